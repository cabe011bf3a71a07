#include "picturecost.h"

#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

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

    // Bytes taken so far.
    qint64 position() const { return m_before + m_at; }

private:
    bool refill()
    {
        m_before += m_buffer.size();
        m_buffer = m_device.read(qint64{64} * 1024);
        m_at = 0;
        return !m_buffer.isEmpty();
    }

    QIODevice &m_device;
    QByteArray m_buffer;
    qsizetype m_at = 0;
    qint64 m_before = 0; // bytes of the buffers before this one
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

// Sequential and Huffman-coded: every block of every component costs at
// least two bits of scan data (a DC code and an end of block), whatever the
// picture shows.
bool isSequentialHuffman(int marker)
{
    return marker == 0xC0 || marker == 0xC1;
}

// What a frame says of its components, for the least scan data it needs.
struct Frame {
    int marker = 0;
    int components = 0;
    qint64 blocks = 0; // 8 x 8 blocks of all components
};

// Markers that stand alone, without a length: TEM and the restart markers.
bool standsAlone(int marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

qint64 mib(double bytes)
{
    return qint64(std::ceil(bytes / (1024.0 * 1024.0)));
}

// The next marker between segments, past stray bytes and fill bytes; -1 at
// the end of the file.
int nextMarker(ByteReader &in)
{
    for (;;) {
        const int byte = in.next();
        if (byte < 0)
            return -1;
        if (byte != 0xFF)
            continue;
        int marker = in.next();
        while (marker == 0xFF)
            marker = in.next();
        return marker;
    }
}

// The marker that ends a scan's coded data: the next one that is no stuffed
// byte and no restart marker; -1 at the end of the file.
int markerAfterScan(ByteReader &in)
{
    for (;;) {
        if (!in.toNextFF())
            return -1;
        int after = in.next();
        while (after == 0xFF)
            after = in.next();
        if (after < 0)
            return -1;
        if (after != 0x00 && !standsAlone(after))
            return after;
    }
}

// A segment's length field; -1 at the end of the file.
int segmentLength(ByteReader &in)
{
    const int high = in.next(), low = in.next();
    return high < 0 || low < 0 ? -1 : (high << 8) | low;
}

// The frame header: the picture's size, its components and their blocks.
// False at the end of the file.
bool readFrame(ByteReader &in, int length, PictureFacts &facts, Frame &frame)
{
    const int precision = in.next();
    const int h1 = in.next(), h0 = in.next(), w1 = in.next(), w0 = in.next();
    frame.components = in.next();
    if (precision < 0 || frame.components < 0)
        return false;
    facts.size = QSize((w1 << 8) | w0, (h1 << 8) | h0);
    std::vector<std::pair<int, int>> sampling; // horizontal, vertical
    for (int i = 0; i < frame.components && 8 + 3 * (i + 1) <= length; ++i) {
        in.next();
        const int factors = in.next();
        in.next();
        if (factors < 0)
            return false;
        sampling.emplace_back(std::max(1, factors >> 4), std::max(1, factors & 15));
    }
    int hMax = 1, vMax = 1;
    for (const auto &[h, v] : sampling) {
        hMax = std::max(hMax, h);
        vMax = std::max(vMax, v);
    }
    for (const auto &[h, v] : sampling)
        frame.blocks += (qint64(facts.size.width()) * h / hMax / 8) *
                        (qint64(facts.size.height()) * v / vMax / 8);
    return in.skip(length - 8 - 3 * qint64(sampling.size()));
}

bool isExif(const QByteArray &segment)
{
    return segment.startsWith("Exif") && segment.size() > 6 && segment[4] == 0 && segment[5] == 0;
}

// EXIF's orientation from an APP1 segment's content: "Exif", two zero bytes
// and a TIFF structure whose first directory may hold tag 0x0112; 1 where
// there is none.
int exifOrientation(const QByteArray &segment)
{
    if (!isExif(segment))
        return 1;
    const QByteArray tiff = segment.mid(6);
    if (tiff.size() < 8 || (!tiff.startsWith("II") && !tiff.startsWith("MM")))
        return 1;
    const bool little = tiff.startsWith("II");
    const auto number = [&](qsizetype at, int bytes) -> qint64 {
        if (at < 0 || at + bytes > tiff.size())
            return -1;
        qint64 value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= qint64(uchar(tiff[at + i])) << (8 * (little ? i : bytes - 1 - i));
        return value;
    };
    const qint64 directory = number(4, 4);
    const qint64 entries = number(directory, 2);
    for (qint64 i = 0; i < entries; ++i) {
        const qint64 entry = directory + 2 + 12 * i;
        if (number(entry, 2) == 0x0112 && number(entry + 2, 2) == 3) {
            const qint64 value = number(entry + 8, 2);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

} // namespace

// Walks the file's segments and scans to its end-of-image marker, so that
// the scans are counted and a file that ends before its picture data does is
// known before the decoder would fill the rest grey. A scan's coded data,
// most of a file, is searched for markers, not walked byte by byte.
std::optional<PictureFacts> probeJpeg(QIODevice &device)
{
    ByteReader in(device);
    if (in.next() != 0xFF || in.next() != 0xD8)
        return std::nullopt;
    PictureFacts facts;
    bool framed = false;
    Frame frame;
    qint64 scanBytes = 0;
    bool exifRead = false;
    int marker = nextMarker(in);
    while (marker >= 0 && marker != 0xD9) {
        if (standsAlone(marker)) {
            marker = nextMarker(in);
            continue;
        }
        const int length = segmentLength(in);
        if (length < 0)
            break;
        if (length < 2)
            return std::nullopt;
        if (isFrameHeader(marker) && !framed) {
            framed = true;
            frame.marker = marker;
            facts.kind = isProgressive(marker) ? PictureFacts::Kind::ProgressiveJpeg
                                               : PictureFacts::Kind::BaselineJpeg;
            if (!readFrame(in, length, facts, frame)) {
                if (frame.components < 0)
                    return std::nullopt;
                break;
            }
        } else if (marker == 0xE1 && !exifRead) {
            // The first EXIF segment counts (an XMP one may come before).
            QByteArray segment;
            for (int i = 0; i < length - 2; ++i) {
                const int byte = in.next();
                if (byte < 0)
                    break;
                segment += char(byte);
            }
            exifRead = isExif(segment);
            facts.orientation = exifOrientation(segment);
        } else if (!in.skip(length - 2)) {
            break;
        }
        if (marker == 0xDA) {
            ++facts.scans;
            const qint64 scanStart = in.position();
            marker = markerAfterScan(in);
            scanBytes += in.position() - scanStart;
        } else {
            marker = nextMarker(in);
        }
    }
    if (!framed)
        return std::nullopt;
    // An end marker where the scans hold less than the frame needs is a file
    // whose header promises more than it has: cut short all the same.
    facts.complete =
        marker == 0xD9 && (!isSequentialHuffman(frame.marker) || scanBytes * 4 >= frame.blocks);
    if (frame.components == 4)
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

qint64 scaledDecodeBytes(QSize fullSize, QSize shownSize)
{
    const QSize decoded = jpegDecodedSize(fullSize, jpegDecodeEighths(fullSize, shownSize));
    return qint64(decoded.width()) * decoded.height() * 4;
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
        const auto bytes = double(scaledDecodeBytes(facts.size, shownSize));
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
