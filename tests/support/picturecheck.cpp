#include "picturecheck.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace veltrano::test
{

// A picture with detail at every scale, as a photograph has: gradients, edges
// and fine noise (flat pictures would hide what a scale loses).
QImage detailedPicture(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QRandomGenerator noise(7);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int grain = int(noise.bounded(48)) - 24;
            const int stripe = (x / 37 + y / 23) % 2 ? 60 : 0;
            line[x] = qRgb(qBound(0, x * 255 / size.width() + grain, 255),
                           qBound(0, y * 255 / size.height() + grain + stripe, 255),
                           qBound(0, 128 + grain - stripe, 255));
        }
    }
    return image;
}

// The picture shrunk to `size` by the exact average of the area each new
// pixel covers, weighing the old pixels it covers in part by how much.
QImage areaAverage(const QImage &picture, QSize size)
{
    const QImage source = picture.convertToFormat(QImage::Format_RGB32);
    const int sw = source.width(), sh = source.height();
    // The old pixels a new one covers, and by how much, along one side.
    const auto spans = [](int from, int to) {
        std::vector<std::vector<std::pair<int, double>>> covered(static_cast<std::size_t>(to));
        const double step = double(from) / to;
        for (int i = 0; i < to; ++i) {
            const double start = i * step, end = (i + 1) * step;
            for (int j = int(start); j < from && j < end; ++j) {
                const double part = std::min(end, j + 1.0) - std::max(start, double(j));
                if (part > 0)
                    covered[std::size_t(i)].emplace_back(j, part / step);
            }
        }
        return covered;
    };
    const auto across = spans(sw, size.width()), down = spans(sh, size.height());
    // Rows first, then columns, in full precision.
    std::vector<double> rows(std::size_t(sh) * std::size_t(size.width()) * 3);
    for (int y = 0; y < sh; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            double *out = &rows[(std::size_t(y) * std::size_t(size.width()) + std::size_t(x)) * 3];
            for (const auto &[j, weight] : across[std::size_t(x)]) {
                out[0] += weight * qRed(line[j]);
                out[1] += weight * qGreen(line[j]);
                out[2] += weight * qBlue(line[j]);
            }
        }
    }
    QImage result(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(result.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            double sum[3] = {0, 0, 0};
            for (const auto &[j, weight] : down[std::size_t(y)])
                for (int c = 0; c < 3; ++c)
                    sum[c] +=
                        weight *
                        rows[(std::size_t(j) * std::size_t(size.width()) + std::size_t(x)) * 3 +
                             std::size_t(c)];
            line[x] = qRgb(qRound(sum[0]), qRound(sum[1]), qRound(sum[2]));
        }
    }
    return result;
}

// The mean difference per channel between two pictures of one size.
double meanDifference(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            sum += std::abs(qRed(p[col]) - qRed(q[col])) +
                   std::abs(qGreen(p[col]) - qGreen(q[col])) +
                   std::abs(qBlue(p[col]) - qBlue(q[col]));
    }
    return sum / (3.0 * x.width() * x.height());
}

bool near(const QColor &a, const QColor &b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace veltrano::test
