#pragma once

#include "fadecourse.h"

#include <QImage>

namespace veltrano
{

// One channel of a mix: (from * mix.from + colour * mix.colour + to *
// mix.to + 128) / 256, each value 0 to 255. The blend below gives exactly
// this for every channel of every pixel.
constexpr int mixedChannel(int from, int colour, int to, FadeMix mix)
{
    return (from * mix.from + colour * mix.colour + to * mix.to + 128) >> 8;
}

// The mix of two pictures of one size and a colour, into `out` (made again
// only where it is not of that size and format, or shared with another
// image: a fade's steps reuse their memory). Every image is Format_RGB32.
void blendInto(QImage &out, const QImage &from, QRgb colour, const QImage &to, FadeMix mix);

} // namespace veltrano
