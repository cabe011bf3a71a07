#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace veltrano
{

class MediaFolder;

// Reads and decodes a picture file of the media folder afresh, at the size it
// will be shown at, so that a large photograph is not decoded at full size only
// to be shrunk.
// Throws a media failure naming the file and the cause when the file is missing
// or cannot be decoded; nothing has been shown by then.
QImage loadPicture(const MediaFolder &folder, const QString &fileName, QSize shownSize);

} // namespace veltrano
