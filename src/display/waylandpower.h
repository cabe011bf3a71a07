#pragma once

class QWindow;
struct wl_display;

namespace veltrano
{

// Switches the Wayland compositor's outputs off and on through the output
// power management protocol of wlroots compositors (sway, labwc, wayfire).
// The outputs are looked up at each switch, so that one plugged in while the
// show ran is switched too. Not available in a session that is no Wayland
// one, or whose compositor lacks the protocol.
class WaylandOutputPower
{
public:
    explicit WaylandOutputPower(QWindow *window);
    ~WaylandOutputPower() = default;
    WaylandOutputPower(const WaylandOutputPower &) = delete;
    WaylandOutputPower &operator=(const WaylandOutputPower &) = delete;
    WaylandOutputPower(WaylandOutputPower &&) = delete;
    WaylandOutputPower &operator=(WaylandOutputPower &&) = delete;

    bool available() const { return m_available; }
    void setOn(bool on);

private:
    wl_display *m_display = nullptr;
    bool m_available = false;
};

} // namespace veltrano
