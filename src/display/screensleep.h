#pragma once

#include <QObject>

#include <memory>
#include <optional>

class QWindow;

namespace veltrano
{

// What the X server is asked to put the screen to sleep and wake it: its
// display power management (DPMS), or where it has none, its screen saver.
class XScreenPower
{
public:
    virtual ~XScreenPower() = default;
    virtual bool dpmsCapable() = 0;
    virtual bool dpmsEnabled() = 0;
    virtual void setDpmsEnabled(bool enabled) = 0;
    virtual void forceDpms(bool on) = 0;
    virtual bool hasScreenSaver() = 0;
    virtual void forceScreenSaver(bool active) = 0;
};

// The X11 way: the monitor switched off through DPMS, enabled for the time
// it sleeps where the user had it off (and put back so at waking); the
// screen saver forced on where the server has no DPMS (Xvfb, some virtual
// machines).
class X11ScreenSleep
{
public:
    enum class Way { Dpms, ScreenSaver, Neither };

    explicit X11ScreenSleep(XScreenPower &power);
    Way way() const { return m_way; }
    void sleep();
    void wake();

private:
    XScreenPower &m_power;
    Way m_way = Way::Neither;
    bool m_enabledForSleep = false;
};

// Puts the screen to sleep outside the opening hours through the display
// server's own power control, and wakes it: DPMS or the screen saver on
// X11, the output power management protocol on a wlroots compositor (sway,
// labwc, wayfire). Where there is neither it says so once on stderr; the
// window's black cover is then all there is.
class ScreenSleep : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScreenSleep)
public:
    explicit ScreenSleep(QWindow *window);
    ~ScreenSleep() override;

    // How it puts the screen to sleep: "dpms", "screen saver",
    // "output power", or "none".
    QString way() const;
    // Each asks the first time, whatever the screen's state: an earlier run
    // may have left it asleep.
    void sleep();
    void wake();

private:
    std::unique_ptr<XScreenPower> m_xPower;
    std::unique_ptr<X11ScreenSleep> m_x11;
    std::unique_ptr<class WaylandOutputPower> m_wayland;
    std::optional<bool> m_asleep;
};

} // namespace veltrano
