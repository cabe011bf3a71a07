#include "fadecourse.h"

#include <algorithm>
#include <cmath>

namespace veltrano
{

namespace
{

// A share of 256, rounded, of a part of the way from 0 to 1.
int share(double part)
{
    return int(std::lround(std::clamp(part, 0.0, 1.0) * 256));
}

} // namespace

FadeMix FadeCourse::mix(Clock::time_point at) const
{
    if (!m_start || at <= *m_start)
        return {};
    if (m_transition.cuts() || over(at))
        return {.from = 0, .colour = 0, .to = 256};
    const double part = std::chrono::duration<double>(at - *m_start) /
                        std::chrono::duration<double>(m_transition.length);
    if (m_transition.kind == Transition::Kind::Crossfade) {
        const int to = share(part);
        return {.from = 256 - to, .colour = 0, .to = to};
    }
    // Out to the colour over the first half, in from it over the second.
    if (part < 0.5) {
        const int colour = share(part * 2);
        return {.from = 256 - colour, .colour = colour, .to = 0};
    }
    const int to = share(part * 2 - 1);
    return {.from = 0, .colour = 256 - to, .to = to};
}

bool FadeCourse::over(Clock::time_point at) const
{
    const std::optional<Clock::time_point> last = end();
    return last && at >= *last;
}

std::optional<FadeCourse::Clock::time_point> FadeCourse::end() const
{
    if (!m_start)
        return std::nullopt;
    return *m_start + (m_transition.cuts() ? std::chrono::milliseconds(0) : m_transition.length);
}

} // namespace veltrano
