#pragma once

#include <QColor>
#include <QImage>
#include <QSize>

namespace veltrano::test
{

// A picture with detail at every scale, as a photograph has: gradients, edges
// and fine noise (flat pictures would hide what a scale loses).
QImage detailedPicture(QSize size);

// The picture shrunk to `size` by the exact average of the area each new
// pixel covers, weighing the old pixels it covers in part by how much, in
// full precision: the best a shrink can do.
QImage areaAverage(const QImage &picture, QSize size);

// Whether two colours differ by at most `tolerance` in each channel: what
// a JPEG's loss, a scale or a screen leaves of one flat colour.
bool near(const QColor &a, const QColor &b, int tolerance = 11);

// The mean difference per channel between two pictures of one size.
double meanDifference(const QImage &a, const QImage &b);

} // namespace veltrano::test
