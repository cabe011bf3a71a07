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
class StopSignals : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StopSignals)
public:
    StopSignals();
    // The signals' former actions are back.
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
