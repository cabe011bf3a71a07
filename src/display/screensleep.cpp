/*
 * Turns requests for sleep and waking into calls on the display server. ScreenSleep drops repeated
 * requests through m_asleep, then uses Wayland output power if available and otherwise
 * X11ScreenSleep. That class settles on DPMS or the screen saver once, when built, and reaches the
 * server through XScreenPower, which XlibScreenPower implements on Qt's own connection.
 */
#include "screensleep.h"
#include "common/logparts.h"

#include "common/reportlog.h"
#include "nativedisplay.h"
#include "waylandpower.h"

#include <X11/Xlib.h>
// After Xlib.h, whose types it takes for granted.
#include <X11/extensions/dpms.h>

namespace veltrano
{

namespace
{

class XlibScreenPower : public XScreenPower
{
public:
    explicit XlibScreenPower(Display *display) : m_display(display) {}

    bool dpmsCapable() override
    {
        int event = 0;
        int error = 0;
        return DPMSQueryExtension(m_display, &event, &error) && DPMSCapable(m_display);
    }
    bool dpmsEnabled() override
    {
        CARD16 level = 0;
        BOOL enabled = False;
        // A failed query counts as disabled, so sleep() then enables DPMS itself and wake()
        // disables it again.
        return DPMSInfo(m_display, &level, &enabled) && enabled;
    }
    void setDpmsEnabled(bool enabled) override
    {
        if (enabled)
            DPMSEnable(m_display);
        else
            DPMSDisable(m_display);
        // Xlib buffers requests; unflushed, this one could wait until something else is sent on
        // the connection.
        XFlush(m_display);
    }
    void forceDpms(bool on) override
    {
        DPMSForceLevel(m_display, on ? DPMSModeOn : DPMSModeOff);
        XFlush(m_display);
    }
    bool hasScreenSaver() override { return true; } // in the core protocol
    void forceScreenSaver(bool active) override
    {
        XForceScreenSaver(m_display, active ? ScreenSaverActive : ScreenSaverReset);
        XFlush(m_display);
    }

private:
    Display *m_display;
};

} // namespace

X11ScreenSleep::X11ScreenSleep(XScreenPower &power) : m_power(power)
{
    m_way = m_power.dpmsCapable()      ? Way::Dpms
            : m_power.hasScreenSaver() ? Way::ScreenSaver
                                       : Way::Neither;
}

void X11ScreenSleep::sleep()
{
    switch (m_way) {
    case Way::Dpms:
        // The server refuses to force a level while DPMS is off.
        m_enabledForSleep = !m_power.dpmsEnabled();
        // Remembered for wake(): with DPMS found off, the flag is true, DPMS goes on and the
        // monitor off; waking forces the monitor on, turns DPMS off and clears the flag.
        if (m_enabledForSleep)
            m_power.setDpmsEnabled(true);
        m_power.forceDpms(false);
        break;
    case Way::ScreenSaver:
        m_power.forceScreenSaver(true);
        break;
    case Way::Neither:
        break;
    }
}

void X11ScreenSleep::wake()
{
    switch (m_way) {
    case Way::Dpms:
        // Forced on before DPMS may be disabled below, since no level can be forced once it is
        // off.
        m_power.forceDpms(true);
        if (std::exchange(m_enabledForSleep, false))
            m_power.setDpmsEnabled(false);
        break;
    case Way::ScreenSaver:
        m_power.forceScreenSaver(false);
        break;
    case Way::Neither:
        break;
    }
}

ScreenSleep::ScreenSleep(QWindow *window) : m_wayland(std::make_unique<WaylandOutputPower>(window))
{
    if (Display *display = qtX11Display()) {
        m_xPower = std::make_unique<XlibScreenPower>(display);
        // Holds a reference to *m_xPower, which therefore has to outlive it; the members' order in
        // the class sees to that at destruction.
        m_x11 = std::make_unique<X11ScreenSleep>(*m_xPower);
    }
    if (way() == QLatin1String("none"))
        logLine(QStringLiteral("the display server offers no way to put the screen to sleep "
                               "outside the opening hours (neither DPMS, a screen saver nor "
                               "wlr-output-power-management): the window shows black then"));
}

ScreenSleep::~ScreenSleep()
{
    // A program that ends while closed leaves the screen on, for whatever
    // runs next.
    if (m_asleep.value_or(false))
        wake();
}

QString ScreenSleep::way() const
{
    // Tested in the same order as in sleep() and wake(), so that the name given is the way used.
    if (m_wayland->available())
        return QStringLiteral("output power");
    if (m_x11 && m_x11->way() == X11ScreenSleep::Way::Dpms)
        return QStringLiteral("dpms");
    if (m_x11 && m_x11->way() == X11ScreenSleep::Way::ScreenSaver)
        return QStringLiteral("screen saver");
    return QStringLiteral("none");
}

void ScreenSleep::sleep()
{
    // An empty m_asleep equals neither true nor false, so the first request goes through; a second
    // sleep() finds true and returns.
    if (std::exchange(m_asleep, true) == true)
        return;
    qCDebug(lcDisplay).noquote() << "the screen sleeps, by" << way();
    if (m_wayland->available())
        m_wayland->setOn(false);
    else if (m_x11)
        m_x11->sleep();
}

void ScreenSleep::wake()
{
    if (std::exchange(m_asleep, false) == false)
        return;
    qCDebug(lcDisplay).noquote() << "the screen wakes, by" << way();
    if (m_wayland->available())
        m_wayland->setOn(true);
    else if (m_x11)
        m_x11->wake();
}

} // namespace veltrano
