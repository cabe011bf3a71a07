#pragma once

// The display the window is on: keeping the screen awake while the show is
// open and putting it to sleep while closed, on X11 (the screen saver
// extension, DPMS) and on Wayland (the idle-inhibit and output-power
// protocols), through the native connections Qt holds (nativedisplay.h);
// the session bus the screen savers are asked on. It uses common/ only.

#include <QObject>

#include <memory>
#include <optional>

class QWindow;

namespace veltrano
{

// Keeps the screen from blanking for as long as it lives, the standard ways:
// through the session's org.freedesktop.ScreenSaver service on D-Bus where the
// session offers one (GNOME, KDE, Xfce's power manager), and on X11 by
// suspending the X server's own screen saver and display power management
// for this client (the X server lifts that by itself if the program dies),
// and on Wayland with an idle inhibitor on the window's surface, which the
// compositor's own idle timer (swayidle, labwc's, GNOME's) honours.
// Nothing of the user's settings is changed.
class ScreenAwake : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScreenAwake)
public:
    explicit ScreenAwake(QWindow *window);
    ~ScreenAwake() override;

    // Lets the screen sleep (false) and keeps it awake again (true): what the
    // X server and the Wayland compositor are asked; the session's service
    // keeps its request, as the display server's own power control outranks it.
    void hold(bool awake);

private:
    void *m_x11Display = nullptr;
    std::optional<uint> m_cookie;
    std::unique_ptr<class WaylandIdleInhibit> m_wayland;
};

} // namespace veltrano
