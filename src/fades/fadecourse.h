#pragma once

// Fades: how the picture area goes from one picture to the next. The
// course of a transition against a clock (which mix of the old picture, a
// colour and the new one shows when), the blend that makes a mix's pixels,
// and the fader that paints a fade's steps at the display's rate, holding
// the old picture whole until the new one is there. It uses common/ only:
// what is faded from and to is handed in by whoever shows the pictures.

#include "common/transition.h"

#include <chrono>
#include <optional>

namespace veltrano
{

// A mix of the old picture, the colour passed through and the new picture,
// in 256ths that add up to 256.
struct FadeMix {
    int from = 256;
    int colour = 0;
    int to = 0;
    bool operator==(const FadeMix &) const = default;
};

// One transition's course: held until the new picture is there, then its
// mix moving from the old picture to the new one over the transition's
// length. It keeps no timer: it is told the time with each call.
class FadeCourse
{
public:
    using Clock = std::chrono::steady_clock;

    explicit FadeCourse(const Transition &transition) : m_transition(transition) {}

    // The new picture is there: the fade counts from now. Until then the
    // old picture shows whole.
    void start(Clock::time_point now) { m_start = now; }
    bool started() const { return m_start.has_value(); }

    // The mix at that moment: all of the old picture before the start, all
    // of the new one from the end on.
    FadeMix mix(Clock::time_point at) const;
    // Past its end: the new picture shows whole.
    bool over(Clock::time_point at) const;
    std::optional<Clock::time_point> end() const;

    const Transition &transition() const { return m_transition; }

private:
    Transition m_transition;
    std::optional<Clock::time_point> m_start;
};

} // namespace veltrano
