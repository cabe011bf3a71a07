#include "servicemanager.h"

#include <QEvent>
#include <QtGlobal>
#include <QWindow>

#include <chrono>

#include <systemd/sd-daemon.h>

namespace veltrano
{

ServiceManagerLink::ServiceManagerLink()
{
    m_watchdog.setObjectName(QStringLiteral("watchdog"));
    // Read directly rather than through sd_watchdog_enabled(), which also
    // wants WATCHDOG_PID to be this process: started through a wrapper (the
    // port-1 launcher), the program is not the service's main process, yet
    // it is the one whose loop must be watched (the unit lets every process
    // of the service notify).
    bool valid = false;
    const qulonglong usec = qEnvironmentVariable("WATCHDOG_USEC").toULongLong(&valid);
    if (valid && usec > 0) {
        // Twice in every watchdog period, as the service manager advises, so
        // that one late ping never counts as a hang.
        m_watchdog.setInterval(std::chrono::milliseconds(usec / 2000));
        connect(&m_watchdog, &QTimer::timeout, this, [] { sd_notify(0, "WATCHDOG=1"); });
    }
}

ServiceManagerLink::~ServiceManagerLink()
{
    if (m_ready && !m_reloading)
        sd_notify(0, "STOPPING=1");
}

void ServiceManagerLink::reloading()
{
    m_reloading = true;
    sd_notifyf(
        0, "RELOADING=1\nMONOTONIC_USEC=%llu",
        static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count()));
}

void ServiceManagerLink::readyWhenShown(QWindow *window)
{
    if (window->isExposed())
        ready();
    else
        window->installEventFilter(this);
}

bool ServiceManagerLink::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed()) {
        watched->removeEventFilter(this);
        ready();
    }
    return false;
}

void ServiceManagerLink::ready()
{
    if (m_ready)
        return;
    m_ready = true;
    sd_notify(0, "READY=1");
    if (m_watchdog.interval() > 0) {
        sd_notify(0, "WATCHDOG=1");
        m_watchdog.start();
    }
}

} // namespace veltrano
