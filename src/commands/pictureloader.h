#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include "picturecost.h"
#include "picturememo.h"

#include <chrono>

namespace veltrano
{

class MediaFolder;

// Reads and decodes a picture file of the media folder afresh, at the size it
// will be shown at, so that a large photograph is not decoded at full size only
// to be shrunk.
// Throws a media failure naming the file and the cause when the file is missing
// or cannot be decoded; nothing has been shown by then.
// A picture is judged by what decoding it costs before it is decoded (see
// pictureBounds), and a decode that runs longer than `decodeTime` is given up.
// With a memo, a file whose bytes were decoded for this size before is read
// but not decoded again.
QImage loadPicture(const MediaFolder &folder, const QString &fileName, QSize shownSize,
                   std::chrono::milliseconds decodeTime = pictureBounds::decodeTime,
                   PictureMemo *memo = nullptr);

} // namespace veltrano
