#pragma once

#include <QPointer>

#include <functional>
#include <utility>
#include <vector>

namespace veltrano
{

// The end of the program, as seen by code that may be running nested inside an
// event processing when the end is decided: it must be able to tell, and stop
// (see the receive cycle's wait).
class ProgramEnd
{
public:
    using Exit = std::function<void(int status)>;

    // `exit` leaves the event loop; tests put a recorder in its place.
    explicit ProgramEnd(Exit exit = defaultExit()) : m_exit(std::move(exit)) {}

    // Marks the program as ending: from now on no handler runs. The event loop
    // keeps running, so a last report can still be shown.
    void decide(int status);

    // Marks the program as ending with this exit status and leaves the event
    // loop as soon as control returns to it.
    void end(int status);

    // Called once, when the end is decided, while `context` still exists:
    // work that only serves a running show stops there, not at the exit
    // after the last report.
    void whenEnding(QObject *context, std::function<void()> call);

    bool ending() const { return m_ending; }
    int status() const { return m_status; }

private:
    static Exit defaultExit();

    Exit m_exit;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> m_whenEnding;
    bool m_ending = false;
    int m_status = 0;
};

} // namespace veltrano
