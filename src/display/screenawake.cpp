#include "screenawake.h"

#include "common/reportlog.h"
#include "nativedisplay.h"
#include "waylandidle.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <X11/extensions/scrnsaver.h>
#include <X11/Xlib.h>

namespace veltrano
{

namespace
{

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
const QString path = QStringLiteral("/org/freedesktop/ScreenSaver");
// A session bus that does not answer must not hold up the show's start or end.
constexpr int busTimeoutMs = 2000;

} // namespace

ScreenAwake::ScreenAwake(QWindow *window) : m_wayland(std::make_unique<WaylandIdleInhibit>(window))
{
    if (Display *display = qtX11Display()) {
        int event = 0;
        int error = 0;
        if (XScreenSaverQueryExtension(display, &event, &error)) {
            XScreenSaverSuspend(display, True);
            XFlush(display);
            m_x11Display = display;
        }
    }

    // Asked of whoever holds the name, without asking first whether anyone
    // does: a session without the service answers with an error at once,
    // and nothing here waits for an answer.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage inhibit =
        QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("veltrano") << QStringLiteral("An exhibit is on show");
    // Asked without waiting: the answer, the cookie that releases it, comes
    // while the window already serves commands.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(inhibit, busTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isValid())
            m_cookie = reply.value();
        else if (reply.error().type() != QDBusError::ServiceUnknown)
            logLine(QStringLiteral("the session's screen saver did not take the request to "
                                   "stay awake: %1")
                        .arg(reply.error().message()));
        w->deleteLater();
    });
}

void ScreenAwake::hold(bool awake)
{
    if (m_x11Display && qtX11Display() == m_x11Display) {
        XScreenSaverSuspend(static_cast<Display *>(m_x11Display), awake ? True : False);
        XFlush(static_cast<Display *>(m_x11Display));
    }
    m_wayland->hold(awake);
}

ScreenAwake::~ScreenAwake()
{
    hold(false);
    if (m_cookie) {
        QDBusMessage release =
            QDBusMessage::createMethodCall(service, path, service, QStringLiteral("UnInhibit"));
        release << *m_cookie;
        QDBusConnection::sessionBus().call(release, QDBus::Block, busTimeoutMs);
    }
}

} // namespace veltrano
