#include "blend.h"

#include <cstdint>
#include <cstring>

namespace veltrano
{

namespace
{

// Sixteen channels at once, as the processor's vector unit takes them (SSE2
// on a PC, NEON on a Raspberry Pi): a 1920x1080 step is 8 MB of pixels, 60
// times a second, on the window's thread. Sixteen took 1.05 ms a step at
// 1920x1080 here, eight 1.8 and Qt's painter with an opacity 1.3.
constexpr int lanes = 16;
using Bytes = std::uint8_t __attribute__((vector_size(lanes)));
using Wide = std::uint16_t __attribute__((vector_size(lanes * 2)));

void blendRow(std::uint8_t *out, const std::uint8_t *from, const std::uint8_t *to, int bytes,
              const std::uint8_t colour[4], FadeMix mix)
{
    // The colour's part and the rounding are the same for every four
    // pixels.
    Wide constant;
    for (int lane = 0; lane < lanes; ++lane)
        constant[lane] = std::uint16_t(colour[lane % 4] * mix.colour + 128);
    const auto fromWeight = std::uint16_t(mix.from);
    const auto toWeight = std::uint16_t(mix.to);
    int at = 0;
    for (; at + lanes <= bytes; at += lanes) {
        Bytes a;
        Bytes b;
        std::memcpy(&a, from + at, lanes);
        std::memcpy(&b, to + at, lanes);
        const Wide sum = __builtin_convertvector(a, Wide) * fromWeight +
                         __builtin_convertvector(b, Wide) * toWeight + constant;
        const Bytes mixed = __builtin_convertvector(sum >> 8, Bytes);
        std::memcpy(out + at, &mixed, lanes);
    }
    for (; at < bytes; ++at)
        out[at] = std::uint8_t(mixedChannel(from[at], colour[at % 4], to[at], mix));
}

} // namespace

void blendInto(QImage &out, const QImage &from, QRgb colour, const QImage &to, FadeMix mix)
{
    const QSize size = from.size();
    if (out.size() != size || out.format() != QImage::Format_RGB32 || !out.isDetached())
        out = QImage(size, QImage::Format_RGB32);
    // The colour's channels in the order RGB32 keeps them in memory.
    const quint32 pixel = 0xff000000U | colour;
    std::uint8_t channels[4];
    std::memcpy(channels, &pixel, 4);
    const int bytes = size.width() * 4;
    for (int y = 0; y < size.height(); ++y)
        blendRow(out.scanLine(y), from.constScanLine(y), to.constScanLine(y), bytes, channels, mix);
}

} // namespace veltrano
