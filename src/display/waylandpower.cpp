#include "waylandpower.h"

#include "common/reportlog.h"
#include "nativedisplay.h"

#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include "wlr-output-power-management-unstable-v1-client-protocol.h"

#include <QScreen>

#include <cstring>
#include <optional>
#include <vector>

namespace veltrano
{

namespace
{

// What the registry announced: the power manager. The outputs are Qt's own:
// an output bound twice would have the compositor tell the window's surface
// about both, and Qt knows only its own.
struct Globals {
    zwlr_output_power_manager_v1 *manager = nullptr;
};

void announced(void *data, wl_registry *registry, uint32_t name, const char *interface,
               uint32_t /*version*/)
{
    auto *globals = static_cast<Globals *>(data);
    if (std::strcmp(interface, zwlr_output_power_manager_v1_interface.name) == 0)
        globals->manager = static_cast<zwlr_output_power_manager_v1 *>(
            wl_registry_bind(registry, name, &zwlr_output_power_manager_v1_interface, 1));
}

void withdrawn(void * /*data*/, wl_registry * /*registry*/, uint32_t /*name*/) {}

const wl_registry_listener registryListener{announced, withdrawn};

// What an output's power object was last told: its mode, or that it failed.
struct Told {
    std::optional<uint32_t> mode;
    bool failed = false;
};

void powerMode(void *data, zwlr_output_power_v1 * /*power*/, uint32_t mode)
{
    static_cast<Told *>(data)->mode = mode;
}

void powerFailed(void *data, zwlr_output_power_v1 * /*power*/)
{
    static_cast<Told *>(data)->failed = true;
}

const zwlr_output_power_v1_listener powerListener{powerMode, powerFailed};

// The globals, on a queue of this call's own; `use` runs before they are
// let go.
template <typename Use> void withGlobals(wl_display *display, Use use)
{
    wl_event_queue *queue = wl_display_create_queue(display);
    Globals globals;
    announceWaylandGlobals(display, queue, registryListener, &globals);
    use(globals, queue);
    if (globals.manager)
        zwlr_output_power_manager_v1_destroy(globals.manager);
    wl_display_flush(display);
    wl_event_queue_destroy(queue);
}

} // namespace

WaylandOutputPower::WaylandOutputPower(QWindow * /*window*/)
{
    m_display = qtWaylandDisplay();
    if (!m_display)
        return;
    withGlobals(m_display, [this](const Globals &globals, wl_event_queue *) {
        m_available = globals.manager != nullptr;
    });
}

void WaylandOutputPower::setOn(bool on)
{
    if (!m_available)
        return;
    const uint32_t mode = on ? ZWLR_OUTPUT_POWER_V1_MODE_ON : ZWLR_OUTPUT_POWER_V1_MODE_OFF;
    withGlobals(m_display, [mode, this](const Globals &globals, wl_event_queue *queue) {
        if (!globals.manager)
            return;
        const QList<QScreen *> screens = QGuiApplication::screens();
        std::vector<zwlr_output_power_v1 *> powers;
        std::vector<Told> told(std::size_t(screens.size()));
        for (qsizetype i = 0; i < screens.size(); ++i) {
            auto *output = static_cast<wl_output *>(
                QGuiApplication::platformNativeInterface()->nativeResourceForScreen(
                    QByteArrayLiteral("output"), screens[i]));
            if (!output)
                continue;
            powers.push_back(
                zwlr_output_power_manager_v1_get_output_power(globals.manager, output));
            zwlr_output_power_v1_add_listener(powers.back(), &powerListener, &told[std::size_t(i)]);
            zwlr_output_power_v1_set_mode(powers.back(), mode);
        }
        // The outputs' modes as they are once the compositor has handled the
        // requests.
        wl_display_roundtrip_queue(m_display, queue);
        for (zwlr_output_power_v1 *power : powers)
            zwlr_output_power_v1_destroy(power);
        QStringList left;
        for (qsizetype i = 0; i < screens.size(); ++i)
            if (told[std::size_t(i)].failed || told[std::size_t(i)].mode.value_or(mode) != mode)
                left << screens[i]->name();
        if (!left.isEmpty())
            logLine(QStringLiteral("the Wayland compositor did not switch %1 %2%3")
                        .arg(left.join(QStringLiteral(", ")),
                             mode == ZWLR_OUTPUT_POWER_V1_MODE_ON ? QStringLiteral("on")
                                                                  : QStringLiteral("off"),
                             mode == ZWLR_OUTPUT_POWER_V1_MODE_ON
                                 ? QString()
                                 : QStringLiteral(": the window shows black")));
    });
}

} // namespace veltrano
