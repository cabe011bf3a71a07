#include "areascale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace veltrano
{

namespace
{

// The weights of the source rows of one new row add up to 2^7, so that a
// column's sum of bytes (at most 255 * 128) fits a signed 16-bit lane; those
// of the pixels along a row add up to 2^14, so that the final sum (at most
// 255 * 2^21) fits a signed 32-bit lane. The sums themselves are exact; only
// the weights are rounded, by less than the picture can show.
constexpr int columnBits = 7;
constexpr int rowBits = 14;
constexpr int shift = columnBits + rowBits;
constexpr int rounding = 1 << (shift - 1);

// For each new pixel along one direction: the first source pixel it covers
// and the weight of each of `span` pixels from there, the same number for
// all of them (the ones past what it covers weigh 0; a pixel one past the
// end may be among them: the row buffer has room for it, and a row one past
// the end is read as the last). A span of pairs, for the row's sums.
struct Taps {
    int span = 0;
    std::vector<int> first;
    std::vector<std::int16_t> weights; // span for each new pixel
};

Taps tapsFor(int from, int to, int bits, bool inPairs)
{
    const int total = 1 << bits;
    const double step = double(from) / to;
    Taps taps;
    taps.first.resize(std::size_t(to));
    std::vector<std::vector<int>> all(static_cast<std::size_t>(to));
    for (int o = 0; o < to; ++o) {
        const double begin = o * step;
        const double end = std::min(double(from), (o + 1) * step);
        // Not the pixels that the rounding of the edges touches by a hair.
        constexpr double hair = 1e-9;
        const int first = std::min(from - 1, int(begin + hair));
        const int last = std::max(first + 1, std::min(from, int(std::ceil(end - hair))));
        // Each weight is where the running total of the exact ones rounds
        // to, less where the one before did: together they are exactly the
        // total (a flat colour stays exactly that colour), and none is more
        // than one step off however many there are.
        std::vector<int> &weights = all[std::size_t(o)];
        double covered = 0;
        int given = 0;
        for (int i = first; i < last; ++i) {
            covered += std::max(0.0, std::min(end, i + 1.0) - std::max(begin, double(i)));
            const int upTo = i + 1 == last ? total : int(std::lround(covered / step * total));
            weights.push_back(upTo - given);
            given = upTo;
        }
        taps.first[std::size_t(o)] = first;
        taps.span = std::max(taps.span, int(weights.size()));
    }
    if (inPairs)
        taps.span += taps.span % 2;
    taps.weights.resize(std::size_t(to) * std::size_t(taps.span), 0);
    for (std::size_t o = 0; o < all.size(); ++o)
        std::ranges::copy(all[o],
                          taps.weights.begin() + std::ptrdiff_t(o * std::size_t(taps.span)));
    return taps;
}

// One new row's column sums: every byte of the covered source rows, weighted.
void sumColumnsPlain(const uchar *const *rows, const std::int16_t *weights, int count, int from,
                     int bytes, std::uint16_t *sums)
{
    for (int i = from; i < bytes; ++i) {
        int sum = 0;
        for (int j = 0; j < count; ++j)
            sum += weights[j] * rows[j][i];
        sums[i] = std::uint16_t(sum);
    }
}

// With the number of rows known when compiled, the loop over them unrolls:
// most pictures are shrunk by less than 3, which covers 2 to 4 rows.
template <int count>
void sumColumns(const uchar *const *rows, const std::int16_t *weights, int bytes,
                std::uint16_t *sums)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i weight[count];
    for (int j = 0; j < count; ++j)
        weight[j] = _mm_set1_epi16(weights[j]);
    for (; i + 16 <= bytes; i += 16) {
        __m128i low = zero;
        __m128i high = zero;
        for (int j = 0; j < count; ++j) {
            const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[j] + i));
            low = _mm_add_epi16(low, _mm_mullo_epi16(_mm_unpacklo_epi8(source, zero), weight[j]));
            high = _mm_add_epi16(high, _mm_mullo_epi16(_mm_unpackhi_epi8(source, zero), weight[j]));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sums + i), low);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sums + i + 8), high);
    }
#elif defined(__ARM_NEON)
    uint8x8_t weight[count];
    for (int j = 0; j < count; ++j)
        weight[j] = vdup_n_u8(std::uint8_t(weights[j]));
    for (; i + 16 <= bytes; i += 16) {
        uint16x8_t low = vdupq_n_u16(0);
        uint16x8_t high = low;
        for (int j = 0; j < count; ++j) {
            const uint8x16_t source = vld1q_u8(rows[j] + i);
            low = vmlal_u8(low, vget_low_u8(source), weight[j]);
            high = vmlal_u8(high, vget_high_u8(source), weight[j]);
        }
        vst1q_u16(sums + i, low);
        vst1q_u16(sums + i + 8, high);
    }
#endif
    sumColumnsPlain(rows, weights, count, i, bytes, sums);
}

void sumColumns(const uchar *const *rows, const std::int16_t *weights, int count, int bytes,
                std::uint16_t *sums)
{
    switch (count) {
    case 1:
        return sumColumns<1>(rows, weights, bytes, sums);
    case 2:
        return sumColumns<2>(rows, weights, bytes, sums);
    case 3:
        return sumColumns<3>(rows, weights, bytes, sums);
    case 4:
        return sumColumns<4>(rows, weights, bytes, sums);
    default:
        // A picture shrunk by more: the first four rows with vectors, the
        // rest added to them.
        sumColumns<4>(rows, weights, bytes, sums);
        for (int j = 4; j < count; ++j)
            for (int i = 0; i < bytes; ++i)
                sums[i] = std::uint16_t(sums[i] + weights[j] * rows[j][i]);
    }
}

// One new pixel from the column sums of the source pixels it covers.
void sumAlongPlain(const std::uint16_t *sums, const std::int16_t *weights, int count, uchar *out)
{
    for (int channel = 0; channel < 4; ++channel) {
        std::int32_t sum = 0;
        for (int k = 0; k < count; ++k)
            sum += std::int32_t(weights[k]) * sums[k * 4 + channel];
        out[channel] = uchar((sum + rounding) >> shift);
    }
}

// A row of new pixels from the column sums.
void sumAlongPlain(const std::uint16_t *sums, const Taps &across, uchar *out)
{
    for (std::size_t x = 0; x < across.first.size(); ++x)
        sumAlongPlain(sums + std::size_t(across.first[x]) * 4,
                      &across.weights[x * std::size_t(across.span)], across.span, out + x * 4);
}

#if defined(__SSE2__)
struct Lanes {
    __m128i lanes;
};

// Two pixels' channels side by side, each pair times its two weights and
// added in one step.
template <int pairs> __m128i sumPairs(const std::uint16_t *sums, const Lanes *weights)
{
    __m128i sum = _mm_set1_epi32(rounding);
    for (std::ptrdiff_t k = 0; k < pairs; ++k) {
        const __m128i two = _mm_unpacklo_epi16(
            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(sums + k * 8)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(sums + k * 8 + 4)));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(two, weights[k].lanes));
    }
    return _mm_srai_epi32(sum, shift);
}

template <int pairs>
void sumAlong(const std::uint16_t *sums, const int *first, const Lanes *weights,
              std::ptrdiff_t count, uchar *out)
{
    std::ptrdiff_t x = 0;
    for (; x + 2 <= count; x += 2) {
        const __m128i a = sumPairs<pairs>(sums + std::size_t(first[x]) * 4, weights + x * pairs);
        const __m128i b =
            sumPairs<pairs>(sums + std::size_t(first[x + 1]) * 4, weights + (x + 1) * pairs);
        const __m128i words = _mm_packs_epi32(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x * 4), _mm_packus_epi16(words, words));
    }
    if (x < count) {
        const __m128i a = sumPairs<pairs>(sums + std::size_t(first[x]) * 4, weights + x * pairs);
        const __m128i words = _mm_packs_epi32(a, a);
        const int pixel = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(out + x * 4, &pixel, 4);
    }
}
#endif

// What the vector instructions need of the weights along a row, made once.
class AlongRow
{
public:
    explicit AlongRow(const Taps &across) : m_across(across)
    {
#if defined(__SSE2__)
        // Each pair of weights in all four 32-bit lanes.
        const auto pairs = std::size_t(across.span / 2);
        m_pairs.resize(across.first.size() * pairs);
        for (std::size_t i = 0; i < m_pairs.size(); ++i)
            m_pairs[i].lanes = _mm_set1_epi32(int(std::uint16_t(across.weights[2 * i])) |
                                              (int(across.weights[2 * i + 1]) << 16));
#endif
    }

    void sum(const std::uint16_t *sums, uchar *out) const
    {
#if defined(__SSE2__)
        const int count = int(m_across.first.size());
        const int *first = m_across.first.data();
        switch (m_across.span / 2) {
        case 1:
            return sumAlong<1>(sums, first, m_pairs.data(), count, out);
        case 2:
            return sumAlong<2>(sums, first, m_pairs.data(), count, out);
        case 3:
            return sumAlong<3>(sums, first, m_pairs.data(), count, out);
        default:
            break;
        }
#elif defined(__ARM_NEON)
        for (std::size_t x = 0; x < m_across.first.size(); ++x) {
            const std::uint16_t *from = sums + std::size_t(m_across.first[x]) * 4;
            const std::int16_t *weights = &m_across.weights[x * std::size_t(m_across.span)];
            uint32x4_t sum = vdupq_n_u32(rounding);
            for (int k = 0; k < m_across.span; ++k)
                sum = vmlal_n_u16(sum, vld1_u16(from + k * 4), std::uint16_t(weights[k]));
            const uint16x4_t narrow = vmovn_u32(vshrq_n_u32(sum, shift));
            const uint8x8_t bytes = vqmovn_u16(vcombine_u16(narrow, narrow));
            vst1_lane_u32(reinterpret_cast<std::uint32_t *>(out + x * 4),
                          vreinterpret_u32_u8(bytes), 0);
        }
        return;
#endif
        sumAlongPlain(sums, m_across, out);
    }

private:
    const Taps &m_across;
#if defined(__SSE2__)
    std::vector<Lanes> m_pairs;
#endif
};

} // namespace

bool AreaShrinker::shrinks(QSize from, QSize to)
{
    return !from.isEmpty() && !to.isEmpty() && to.width() <= from.width() &&
           to.height() <= from.height();
}

struct AreaShrinker::Plan {
    Plan(QSize from, QSize to)
        : across(tapsFor(from.width(), to.width(), rowBits, true)),
          down(tapsFor(from.height(), to.height(), columnBits, false)), along(across),
          bytes(from.width() * 4),
          // Room for the pixels past the end that the last span may name.
          sums(std::size_t(bytes + 4 * across.span), 0), ring(std::size_t(down.span)),
          rows(std::size_t(down.span))
    {
    }

    const Taps across;
    const Taps down;
    const AlongRow along;
    const int bytes;
    std::vector<std::uint16_t> sums;
    // The last rows fed, at their row number modulo its size: a new row
    // needs at most `down.span` of them, and once the rows that completed it
    // are in, the oldest of them is needed no more.
    std::vector<const uchar *> ring;
    std::vector<uchar> storage; // the ring's rows, when they are kept here
    std::vector<const uchar *> rows;
};

AreaShrinker::AreaShrinker(QSize from, QSize to, int firstRow, bool vectors, QImage canvas)
    : m_from(from), m_vectors(vectors), m_firstRow(firstRow)
{
    Q_ASSERT(shrinks(from, to));
    m_plan = std::make_unique<Plan>(from, to);
    Q_ASSERT(firstRow >= 0 && firstRow < to.height());
    const QSize made(to.width(), to.height() - firstRow);
    m_result =
        canvas.size() == made && canvas.format() == QImage::Format_RGB32 && canvas.isDetached()
            ? std::move(canvas)
            : QImage(made, QImage::Format_RGB32);
    m_made = firstRow;
    m_fed = firstSourceRow();
}

AreaShrinker::~AreaShrinker() = default;

int AreaShrinker::firstSourceRow() const
{
    return m_plan->down.first[std::size_t(m_firstRow)];
}

bool AreaShrinker::isNull() const
{
    return m_result.isNull();
}

uchar *AreaShrinker::nextRow()
{
    Plan &plan = *m_plan;
    // The rows start 4 bytes past a 16-byte boundary: libjpeg-turbo writes
    // rows that start on one with stores that bypass the cache, and these
    // rows are read again at once.
    constexpr std::size_t offBoundary = 4;
    if (plan.storage.empty())
        plan.storage.resize(plan.ring.size() * std::size_t(plan.bytes) + 16);
    const auto base = reinterpret_cast<std::uintptr_t>(plan.storage.data());
    const std::size_t start = (16 - base % 16 + offBoundary) % 16;
    return plan.storage.data() + start +
           std::size_t(m_fed) % plan.ring.size() * std::size_t(plan.bytes);
}

void AreaShrinker::feed(const uchar *row)
{
    Plan &plan = *m_plan;
    const std::size_t ring = plan.ring.size();
    plan.ring[std::size_t(m_fed) % ring] = row;
    ++m_fed;
    // Every new row whose source rows are all in.
    const int span = plan.down.span;
    const int last = m_from.height() - 1;
    while (m_made < m_firstRow + m_result.height()) {
        const int first = plan.down.first[std::size_t(m_made)];
        if (std::min(last, first + span - 1) >= m_fed)
            return;
        for (int j = 0; j < span; ++j)
            plan.rows[std::size_t(j)] = plan.ring[std::size_t(std::min(last, first + j)) % ring];
        const std::int16_t *weights = &plan.down.weights[std::size_t(m_made) * std::size_t(span)];
        uchar *out = m_result.scanLine(m_made - m_firstRow);
        if (m_vectors) {
            sumColumns(plan.rows.data(), weights, span, plan.bytes, plan.sums.data());
            plan.along.sum(plan.sums.data(), out);
        } else {
            sumColumnsPlain(plan.rows.data(), weights, span, 0, plan.bytes, plan.sums.data());
            sumAlongPlain(plan.sums.data(), plan.across, out);
        }
        ++m_made;
    }
}

QImage AreaShrinker::result() &&
{
    Q_ASSERT(m_made == m_firstRow + m_result.height());
    return std::move(m_result);
}

QImage AreaShrinker::madeSoFar() &&
{
    return std::move(m_result);
}

namespace
{

QImage scaled(const QImage &picture, QSize size, bool vectors)
{
    if (picture.format() != QImage::Format_RGB32 || !AreaShrinker::shrinks(picture.size(), size))
        return picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (picture.size() == size)
        return picture;
    AreaShrinker shrinker(picture.size(), size, 0, vectors);
    if (shrinker.isNull())
        return {};
    for (int y = 0; y < picture.height(); ++y)
        shrinker.feed(picture.constScanLine(y));
    return std::move(shrinker).result();
}

} // namespace

QImage areaScaled(const QImage &picture, QSize size)
{
    return scaled(picture, size, true);
}

QImage areaScaledPlain(const QImage &picture, QSize size)
{
    return scaled(picture, size, false);
}

} // namespace veltrano
