#pragma once

// The display server's own connection, as Qt holds it, for the requests Qt
// has no API for (the screen kept awake, put to sleep).

// Xlib's own name for its Display, declared without Xlib.h, whose macros
// (None, Bool, Status) would clash with Qt's names in every includer.
struct _XDisplay; // NOLINT(bugprone-reserved-identifier)
struct wl_display;
struct wl_event_queue;
struct wl_registry_listener;

namespace veltrano
{

// Qt's X connection; null in a session that is no X11 one.
_XDisplay *qtX11Display();

// Qt's Wayland connection; null in a session that is no Wayland one.
wl_display *qtWaylandDisplay();

// Announces the compositor's globals to `listener` on `queue`, a queue of
// the caller's own, so that nothing of Qt's traffic is dispatched there:
// one round trip. What the listener binds outlives the registry.
void announceWaylandGlobals(wl_display *display, wl_event_queue *queue,
                            const wl_registry_listener &listener, void *data);

} // namespace veltrano
