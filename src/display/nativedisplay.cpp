/*
 * Fetches the X and Wayland connections Qt already holds, null when the running platform has none,
 * and runs the registry exchange for callers that bind globals themselves.
 */
#include "nativedisplay.h"

#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>
#include <X11/Xlib.h>

namespace veltrano
{

_XDisplay *qtX11Display()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

wl_display *qtWaylandDisplay()
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return nullptr;
    return static_cast<wl_display *>(
        QGuiApplication::platformNativeInterface()->nativeResourceForIntegration(
            QByteArrayLiteral("wl_display")));
}

void announceWaylandGlobals(wl_display *display, wl_event_queue *queue,
                            const wl_registry_listener &listener, void *data)
{
    auto *wrapped = static_cast<wl_display *>(wl_proxy_create_wrapper(display));
    // A registry made through the wrapper is on the caller's queue from birth; moved there
    // afterwards, its first events could already sit on the default queue.
    wl_proxy_set_queue(reinterpret_cast<wl_proxy *>(wrapped), queue);
    wl_registry *registry = wl_display_get_registry(wrapped);
    wl_proxy_wrapper_destroy(wrapped);
    wl_registry_add_listener(registry, &listener, data);
    // The listener runs inside this call, so `data` need not outlive it.
    wl_display_roundtrip_queue(display, queue);
    wl_registry_destroy(registry);
}

} // namespace veltrano
