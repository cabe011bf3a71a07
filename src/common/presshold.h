#pragma once

#include <QHash>
#include <QString>

#include <chrono>

namespace veltrano
{

// Buttons, sensors and keys: a press is acted on at its first edge, at once,
// and its source (a GPIO line, a key) is not listened to again until it has
// been quiet for the hold time. Bounces, a key's auto-repeat and a sensor
// that keeps signalling do nothing, however long they go on; nothing waits
// for a level to settle before acting.
class PressHold
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds defaultHold{300};

    explicit PressHold(std::chrono::milliseconds hold = defaultHold) : m_hold(hold) {}

    // Whether a press of `source` at `at` is acted on.
    bool press(const QString &source, Clock::time_point at);

    std::chrono::milliseconds hold() const { return m_hold; }

private:
    std::chrono::milliseconds m_hold;
    // The last edge of each source, acted on or not.
    QHash<QString, Clock::time_point> m_lastEdge;
};

} // namespace veltrano
