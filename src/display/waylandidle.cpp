/*
 * Keeps at most one idle inhibitor on the window's surface, present only while m_held is true and
 * the surface exists. The constructor binds the manager on a private queue and starts watching the
 * window; from then on hold() and the window's events both go through inhibit() and release().
 * Without a Wayland display or a manager, those two find nothing to do.
 */
#include "waylandidle.h"

#include "common/reportlog.h"
#include "nativedisplay.h"

#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>
#include <QPlatformSurfaceEvent>
#include <QWindow>

#include <wayland-client.h>

#include "idle-inhibit-unstable-v1-client-protocol.h"

#include <cstring>

namespace veltrano
{

namespace
{

void announced(void *data, wl_registry *registry, uint32_t name, const char *interface,
               uint32_t /*version*/)
{
    // `data` is the address of m_manager, which stays null if this interface is never announced.
    if (std::strcmp(interface, zwp_idle_inhibit_manager_v1_interface.name) == 0)
        *static_cast<zwp_idle_inhibit_manager_v1 **>(data) =
            static_cast<zwp_idle_inhibit_manager_v1 *>(
                wl_registry_bind(registry, name, &zwp_idle_inhibit_manager_v1_interface, 1));
}

// Does nothing, but has to be there: libwayland aborts on an event whose listener entry is null.
void withdrawn(void * /*data*/, wl_registry * /*registry*/, uint32_t /*name*/) {}

const wl_registry_listener registryListener{announced, withdrawn};

QPlatformNativeInterface *native()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"))
               ? QGuiApplication::platformNativeInterface()
               : nullptr;
}

} // namespace

WaylandIdleInhibit::WaylandIdleInhibit(QWindow *window) : m_window(window)
{
    m_display = qtWaylandDisplay();
    if (!m_display)
        return;
    m_queue = wl_display_create_queue(m_display);
    announceWaylandGlobals(m_display, m_queue, registryListener, &m_manager);
    if (!m_manager) {
        logLine(QStringLiteral("the Wayland compositor offers no way to keep the screen from "
                               "blanking (zwp_idle_inhibit_manager_v1): turn its blanking off "
                               "itself (swayidle's or the desktop's screen settings)"));
        return;
    }
    m_window->installEventFilter(this);
    // The window may have no surface yet; this then does nothing, and the event filter tries again
    // later.
    inhibit();
}

WaylandIdleInhibit::~WaylandIdleInhibit()
{
    release();
    if (m_manager)
        zwp_idle_inhibit_manager_v1_destroy(m_manager);
    if (m_display)
        wl_display_flush(m_display);
    // Last, because the manager and the inhibitor made from it are attached to this queue.
    if (m_queue)
        wl_event_queue_destroy(m_queue);
}

void WaylandIdleInhibit::hold(bool awake)
{
    // Kept even when no inhibitor can be made now: a surface created after hold(false) gets none,
    // one created after hold(true) does.
    m_held = awake;
    if (awake)
        inhibit();
    else
        release();
}

bool WaylandIdleInhibit::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::PlatformSurface) {
        const auto type = static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType();
        // Released while the surface still exists, as the inhibitor refers to it.
        if (type == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
            release();
        else
            inhibit();
    } else if (watched == m_window && event->type() == QEvent::Expose && !m_inhibitor) {
        // The surface of a window Qt made again may only be there once shown.
        inhibit();
    }
    // The window still has to receive the event itself.
    return false;
}

void WaylandIdleInhibit::inhibit()
{
    // Before the checks, so that an early return leaves no inhibitor from a former surface.
    release();
    QPlatformNativeInterface *wayland = native();
    if (!m_held || !m_manager || !wayland || !m_window->handle())
        return;
    auto *surface = static_cast<wl_surface *>(
        wayland->nativeResourceForWindow(QByteArrayLiteral("surface"), m_window));
    if (!surface)
        return;
    m_inhibitor = zwp_idle_inhibit_manager_v1_create_inhibitor(m_manager, surface);
    wl_display_flush(m_display);
}

void WaylandIdleInhibit::release()
{
    if (!m_inhibitor)
        return;
    zwp_idle_inhibitor_v1_destroy(m_inhibitor);
    // Null makes a second release() harmless and lets the next expose event try for a new
    // inhibitor.
    m_inhibitor = nullptr;
    wl_display_flush(m_display);
}

} // namespace veltrano
