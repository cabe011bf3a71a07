#include "jpegbytes.h"

namespace veltrano::test
{

QByteArray withExifOrientation(QByteArray jpeg, int orientation)
{
    // APP1 "Exif": a big-endian TIFF header and one IFD entry, 0x0112 SHORT.
    QByteArray exif("\xff\xe1\x00\x22"
                    "Exif\0\0"
                    "MM\x00\x2a\x00\x00\x00\x08"
                    "\x00\x01"
                    "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00"
                    "\x00\x00\x00\x00",
                    36);
    exif[29] = char(orientation);
    const int afterApp0 = 4 + ((uchar(jpeg[4]) << 8) | uchar(jpeg[5]));
    return jpeg.insert(afterApp0, exif);
}

} // namespace veltrano::test
