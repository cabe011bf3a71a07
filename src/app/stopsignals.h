#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace veltrano
{

// The signals a service manager or a terminal sends, turned into events of
// the window's thread: SIGTERM (systemctl stop) and SIGINT (Ctrl+C) ask the
// program to end as closing its window does; SIGHUP (systemctl reload) to
// read its settings again. A signal handler may do next to nothing, so it
// only writes the signal's number to a socket the event loop watches. One
// at a time: the handlers are the process's.
//
// Until it is made, the signals are held (holdStopSignals, first thing in
// main, before any thread): one that comes while the program starts, or
// starts anew after a reload, waits for it instead of ending the process by
// the signal's default; several of a kind that wait are one. Where the
// program ends before its window (a check, a listing, a refusal), they are
// let through as they come (releaseStopSignals).
void holdStopSignals();
void releaseStopSignals();

class StopSignals : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StopSignals)
public:
    // Takes the signals held so far, and those to come.
    StopSignals();
    // The signals are held again (a reload's start anew takes them up), with
    // their former actions.
    ~StopSignals() override;

signals:
    // `name` is the signal's, as "SIGTERM".
    void endAsked(const QString &name);
    void reloadAsked();

private:
    void take();

    int m_sockets[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_readable;
};

} // namespace veltrano
