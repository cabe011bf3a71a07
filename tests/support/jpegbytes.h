#pragma once

#include <QByteArray>

namespace veltrano::test
{

// A JPEG as Qt writes it (a JFIF segment first), with an EXIF segment after
// that segment whose only entry is the orientation (1 to 8), as cameras and
// phones write it.
[[nodiscard]] QByteArray withExifOrientation(QByteArray jpeg, int orientation);

} // namespace veltrano::test
