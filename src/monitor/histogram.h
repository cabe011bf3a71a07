#pragma once

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cstddef>

namespace veltrano
{

// A histogram as Prometheus counts one: for each upper bound, how many
// observations were at or below it; their sum and count; and, beside what
// the format has, the largest one seen, which an alert on "never longer
// than" needs and the buckets only bound.
template <std::size_t N> class Histogram
{
public:
    explicit constexpr Histogram(const std::array<double, N> &bounds) : m_bounds(bounds) {}

    void observe(double value)
    {
        // The buckets are cumulative: the first bound it fits and every one above.
        const auto first = std::lower_bound(m_bounds.begin(), m_bounds.end(), value);
        for (auto i = std::size_t(first - m_bounds.begin()); i < N; ++i)
            ++m_atOrBelow[i];
        ++m_count;
        m_sum += value;
        m_max = std::max(m_max, value);
    }

    const std::array<double, N> &bounds() const { return m_bounds; }
    quint64 atOrBelow(std::size_t bucket) const { return m_atOrBelow[bucket]; }
    quint64 count() const { return m_count; }
    double sum() const { return m_sum; }
    double max() const { return m_max; }

private:
    std::array<double, N> m_bounds;
    std::array<quint64, N> m_atOrBelow{};
    quint64 m_count = 0;
    double m_sum = 0;
    double m_max = 0;
};

// How long the window's thread was held by one thing it did (an event's
// handling, from its start to its end): the longest it could not take a
// cue, paint a frame or answer a peer.
inline constexpr std::array<double, 12> stallBounds{0.001, 0.002, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,   0.25,  0.5,   1.0,  2.5,   10.0};
using StallHistogram = Histogram<stallBounds.size()>;

} // namespace veltrano
