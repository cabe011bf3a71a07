#pragma once

#include <QObject>

class QWindow;
struct wl_display;
struct wl_event_queue;
struct zwp_idle_inhibit_manager_v1;
struct zwp_idle_inhibitor_v1;

namespace veltrano
{

// Keeps a Wayland compositor's idle timer (its screen blanking, swayidle and
// the like) from running out while the window shows: an idle inhibitor of the
// idle-inhibit protocol on the window's surface, made again whenever the
// surface is (an output that goes and comes back, a window made anew). Where
// the session is no Wayland one it does nothing; where the compositor lacks
// the protocol it says so once on stderr.
class WaylandIdleInhibit : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WaylandIdleInhibit)
public:
    explicit WaylandIdleInhibit(QWindow *window);
    ~WaylandIdleInhibit() override;

    // Lets the compositor's idle timer run (false), and stops it again.
    void hold(bool awake);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void inhibit();
    void release();

    QWindow *m_window;
    wl_display *m_display = nullptr;
    wl_event_queue *m_queue = nullptr;
    zwp_idle_inhibit_manager_v1 *m_manager = nullptr;
    zwp_idle_inhibitor_v1 *m_inhibitor = nullptr;
    bool m_held = true;
};

} // namespace veltrano
