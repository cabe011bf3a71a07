#pragma once

#include "openinghours.h"

#include <QObject>
#include <QTimer>

#include <functional>

namespace veltrano
{

// Whether the show is open now, by the opening hours and the wall clock,
// looked at once a second: a clock set by hand, summer time or a resume from
// suspend is seen within a second, as nothing depends on a timer started
// hours before.
class ShowHours : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ShowHours)
public:
    using WallClock = std::function<QDateTime()>;

    // The state is worked out at once; the looking starts with start().
    explicit ShowHours(OpeningHours hours, WallClock clock = &QDateTime::currentDateTime,
                       QObject *parent = nullptr);
    ~ShowHours() override = default;

    void start();
    // Looks at the clock now (the timer's work, also for tests).
    void check();

    bool open() const { return m_state.open; }
    const OpeningHours::State &state() const { return m_state; }
    // "closed until Tue 09:00" (or "closed" where it never opens again).
    QString closedText() const;

signals:
    void openChanged(bool open);

private:
    OpeningHours m_hours;
    WallClock m_clock;
    OpeningHours::State m_state;
    QTimer m_look;
};

} // namespace veltrano
