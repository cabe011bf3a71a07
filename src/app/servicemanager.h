#pragma once

#include <QObject>
#include <QTimer>

class QWindow;

namespace veltrano
{

// Tells a service manager (a systemd unit of Type=notify) how the program
// is: ready once its window is on the screen, alive for as long as its event
// loop really runs (the watchdog's ping comes from a timer of that loop, so a
// hung or stopped loop stops the pings), and stopping at the end. Without a
// service manager (no NOTIFY_SOCKET) nothing is sent.
class ServiceManagerLink : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceManagerLink)
public:
    ServiceManagerLink();
    ~ServiceManagerLink() override;

    // READY=1 as soon as this window is exposed.
    void readyWhenShown(QWindow *window);
    // The program starts anew in its own process: RELOADING=1 now, and the
    // new run says READY=1 once its window is up (not STOPPING=1 at the end
    // of this one).
    void reloading();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void ready();

    QTimer m_watchdog;
    bool m_ready = false;
    bool m_reloading = false;
};

} // namespace veltrano
