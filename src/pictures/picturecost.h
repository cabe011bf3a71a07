#pragma once

#include <QSize>
#include <QString>

#include <chrono>
#include <optional>

class QIODevice;

namespace veltrano
{

// What decoding a picture will cost, known from its header and markers
// before any decoding. A baseline JPEG is decoded straight at (about) the
// size it is shown at; every other kind is decoded whole first.
struct PictureFacts {
    enum class Kind { BaselineJpeg, ProgressiveJpeg, CmykJpeg, Other };
    Kind kind = Kind::Other;
    QSize size;    // the picture's full size
    int scans = 0; // a JPEG's scans: a progressive one's are each decoded in turn
    // A JPEG's end-of-image marker follows its scans: the file is not cut short.
    bool complete = true;
    // How the picture is to be turned to be seen upright: EXIF's orientation,
    // 1 (as stored) to 8; 5 to 8 turn it a quarter.
    int orientation = 1;
};

// The bounds a picture must keep, so that no file can take the program's
// memory or freeze the show (the program itself needs about 50 MiB).
namespace pictureBounds
{
// A picture file is read whole before it is decoded; a photograph of 100
// megapixels at a high quality takes about 50 MB.
inline constexpr qint64 fileMiB = 100;
// A baseline JPEG, decoded at the smallest of libjpeg's fast scales that
// still gives the shown size (see jpegDecodeEighths).
inline constexpr qint64 scaledDecodeMiB = 64;
// Everything decoded whole: progressive and CMYK JPEGs, PNG and other formats.
inline constexpr qint64 fullDecodeMiB = 230;
// A progressive JPEG has about ten scans; thousands are made to stall a decoder.
inline constexpr int jpegScans = 100;
// However the cost was judged, a decode that runs this long is given up.
inline constexpr std::chrono::seconds decodeTime{5};
} // namespace pictureBounds

// A JPEG's facts from its markers, reading the device from where it stands
// to its end-of-image marker; nothing when it is no JPEG or its markers are
// broken.
std::optional<PictureFacts> probeJpeg(QIODevice &device);

// The scale, in eighths of the full size, at which a JPEG of this full size is
// decoded for the shown size: the smallest of 1/8, 1/4, 1/2 and 1/1 that is not
// below the shown size either way. Only these scales have the fast (SIMD)
// inverse DCT; the others (3/8, 5/8 ...) cost more than decoding at the next
// fast one and scaling down after.
int jpegDecodeEighths(QSize fullSize, QSize shownSize);

// The size libjpeg decodes a picture of this full size to at eighths/8:
// each side rounded up.
QSize jpegDecodedSize(QSize fullSize, int eighths);

// The bytes a baseline JPEG of this full size takes decoded at the scale
// chosen for the shown size (four a pixel).
qint64 scaledDecodeBytes(QSize fullSize, QSize shownSize);

// Why a picture with these facts is not decoded for the shown size, in words
// for the operator; empty when it may be decoded.
QString refusalFor(const PictureFacts &facts, QSize shownSize);

} // namespace veltrano
