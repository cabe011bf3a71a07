#include "picturecost.h"

#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace veltrano
{

namespace
{

// Reads a device byte by byte through a buffer of its own.
class ByteReader
{
public:
    explicit ByteReader(QIODevice &device) : m_device(device) {}

    // -1 at the end.
    int next()
    {
        if (m_at == m_buffer.size() && !refill())
            return -1;
        return uchar(m_buffer[m_at++]);
    }

    bool skip(qint64 count)
    {
        while (count > 0) {
            if (m_at == m_buffer.size() && !refill())
                return false;
            const qint64 step = std::min<qint64>(count, m_buffer.size() - m_at);
            m_at += step;
            count -= step;
        }
        return true;
    }

    // Skips to the next 0xFF byte, past it; false at the end. A scan's coded
    // data is most of a file and is searched, not walked byte by byte.
    bool toNextFF()
    {
        for (;;) {
            const char *from = m_buffer.constData() + m_at;
            const auto *found = static_cast<const char *>(
                std::memchr(from, 0xFF, std::size_t(m_buffer.size() - m_at)));
            if (found) {
                m_at = found - m_buffer.constData() + 1;
                return true;
            }
            if (!refill())
                return false;
        }
    }

private:
    bool refill()
    {
        m_buffer = m_device.read(qint64{64} * 1024);
        m_at = 0;
        return !m_buffer.isEmpty();
    }

    QIODevice &m_device;
    QByteArray m_buffer;
    qsizetype m_at = 0;
};

bool isFrameHeader(int marker)
{
    // SOF0 to SOF15, less DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool isProgressive(int marker)
{
    return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

qint64 mib(double bytes)
{
    return qint64(std::ceil(bytes / (1024.0 * 1024.0)));
}

} // namespace

std::optional<PictureFacts> probeJpeg(QIODevice &device)
{
    ByteReader in(device);
    if (in.next() != 0xFF || in.next() != 0xD8)
        return std::nullopt;
    PictureFacts facts;
    bool framed = false;
    int components = 0;
    for (;;) {
        int byte = in.next();
        if (byte < 0)
            break; // cut short: the decoder says so
        if (byte != 0xFF)
            continue; // stray bytes between segments
        int marker = in.next();
        while (marker == 0xFF)
            marker = in.next();
        if (marker < 0 || marker == 0xD9)
            break;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length
        const int high = in.next(), low = in.next();
        if (high < 0 || low < 0)
            break;
        const int length = (high << 8) | low;
        if (length < 2)
            return std::nullopt;
        if (isFrameHeader(marker) && !framed) {
            const int precision = in.next();
            const int h1 = in.next(), h0 = in.next(), w1 = in.next(), w0 = in.next();
            components = in.next();
            if (precision < 0 || components < 0)
                return std::nullopt;
            facts.size = QSize((w1 << 8) | w0, (h1 << 8) | h0);
            framed = true;
            if (isProgressive(marker))
                facts.kind = PictureFacts::Kind::ProgressiveJpeg;
            else
                facts.kind = PictureFacts::Kind::BaselineJpeg;
            if (!in.skip(length - 8))
                break;
            continue;
        }
        if (!in.skip(length - 2))
            break;
        if (marker == 0xDA) {
            ++facts.scans;
            // A sequential JPEG's cost does not grow with its scans (one a
            // component at most): its header says all, and the rest of the
            // file, most of it, need not be read here.
            if (facts.kind == PictureFacts::Kind::BaselineJpeg)
                break;
            // The scan's coded data runs to the next marker that is no
            // stuffed byte and no restart marker.
            for (;;) {
                if (!in.toNextFF())
                    break;
                int after = in.next();
                while (after == 0xFF)
                    after = in.next();
                if (after < 0)
                    break;
                if (after == 0x00 || (after >= 0xD0 && after <= 0xD7))
                    continue;
                if (after == 0xD9)
                    return framed ? std::optional(facts) : std::nullopt;
                // Another segment: read its length next round.
                const int h = in.next(), l = in.next();
                if (h < 0 || l < 0)
                    break;
                const int segment = (h << 8) | l;
                if (after == 0xDA) {
                    ++facts.scans;
                    if (!in.skip(segment - 2))
                        break;
                    continue;
                }
                if (isFrameHeader(after) || segment < 2 || !in.skip(segment - 2))
                    break;
            }
            break;
        }
    }
    if (!framed)
        return std::nullopt;
    if (components == 4)
        facts.kind = PictureFacts::Kind::CmykJpeg;
    return facts;
}

QSize jpegDecodedSize(QSize fullSize, int eighths)
{
    return {int((qint64(fullSize.width()) * eighths + 7) / 8),
            int((qint64(fullSize.height()) * eighths + 7) / 8)};
}

int jpegDecodeEighths(QSize fullSize, QSize shownSize)
{
    if (!shownSize.isValid() || shownSize.isEmpty() || fullSize.isEmpty())
        return 8;
    for (int eighths : {1, 2, 4}) {
        const QSize decoded = jpegDecodedSize(fullSize, eighths);
        if (decoded.width() >= shownSize.width() && decoded.height() >= shownSize.height())
            return eighths;
    }
    return 8;
}

QString refusalFor(const PictureFacts &facts, QSize shownSize)
{
    using namespace pictureBounds;
    const qint64 width = facts.size.width(), height = facts.size.height();
    if (width <= 0 || height <= 0)
        return {};
    const QString pixels = QStringLiteral("%1 x %2 pixels").arg(width).arg(height);

    if (facts.scans > jpegScans)
        return QStringLiteral("a progressive JPEG of %1 scans (at most %2) would take too long to "
                              "decode: save it again as a baseline JPEG")
            .arg(facts.scans)
            .arg(jpegScans);

    if (facts.kind == PictureFacts::Kind::BaselineJpeg) {
        // libjpeg decodes at the scale chosen below; only that is held.
        const int eighths = jpegDecodeEighths(facts.size, shownSize);
        const QSize decoded = jpegDecodedSize(facts.size, eighths);
        const double bytes = double(decoded.width()) * double(decoded.height()) * 4;
        if (mib(bytes) > scaledDecodeMiB)
            return QStringLiteral("too large to show: %1 would take %2 MiB even decoded at %3/8 of "
                                  "its size (at most %4 MiB): save it smaller")
                .arg(pixels)
                .arg(mib(bytes))
                .arg(eighths)
                .arg(scaledDecodeMiB);
        return {};
    }

    // Decoded whole: a progressive JPEG keeps all its coefficients (about
    // 3 bytes a pixel) besides the picture, a CMYK one more again.
    const double perPixel = facts.kind == PictureFacts::Kind::ProgressiveJpeg ? 6
                            : facts.kind == PictureFacts::Kind::CmykJpeg      ? 8
                                                                              : 4;
    const double bytes = double(width) * double(height) * perPixel;
    if (mib(bytes) > fullDecodeMiB) {
        const QString kind = facts.kind == PictureFacts::Kind::ProgressiveJpeg
                                 ? QStringLiteral("a progressive JPEG")
                             : facts.kind == PictureFacts::Kind::CmykJpeg
                                 ? QStringLiteral("a CMYK JPEG")
                                 : QStringLiteral("a picture of this format");
        return QStringLiteral("too large to show: %1 as %2 is decoded whole and would take %3 MiB "
                              "(at most %4 MiB): save it as a baseline RGB JPEG or smaller")
            .arg(pixels, kind)
            .arg(mib(bytes))
            .arg(fullDecodeMiB);
    }
    return {};
}

} // namespace veltrano
