#include "jpegdecode.h"

#include <QTransform>

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace veltrano
{

namespace
{

// Four bytes a pixel in the order of QImage::Format_RGB32 (0xAARRGGBB in a
// native word), the fourth 0xFF.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr J_COLOR_SPACE nativeRgb32 = JCS_EXT_BGRA;
#else
constexpr J_COLOR_SPACE nativeRgb32 = JCS_EXT_ARGB;
#endif

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to the decode, past libjpeg's own frames (plain C).
// Warnings (corrupt data the decoder steps over) are not printed: a file
// cut short is told by its markers, before the decode.
struct Decoder {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    std::jmp_buf failed{};
    char message[JMSG_LENGTH_MAX] = {};
    bool timedOut = false;
    bool stopped = false;
};

[[noreturn]] void jumpBack(j_common_ptr info)
{
    auto *decoder = reinterpret_cast<Decoder *>(info->client_data);
    info->err->format_message(info, decoder->message);
    std::longjmp(decoder->failed, 1);
}

void stayQuiet(j_common_ptr) {}

// Everything between the jump's set-up and its landing is libjpeg's C and
// trivial values: nothing is left undestroyed by the jump.
bool run(Decoder &decoder, const QByteArray &bytes, int eighths, QImage &target,
         std::chrono::steady_clock::time_point deadline, const std::function<bool(double)> &goOn)
{
    jpeg_decompress_struct &info = decoder.info;
    if (setjmp(decoder.failed) != 0)
        return false;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = nativeRgb32;
    info.scale_num = static_cast<unsigned int>(eighths);
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    target = QImage(int(info.output_width), int(info.output_height), QImage::Format_RGB32);
    if (target.isNull()) {
        std::snprintf(decoder.message, sizeof decoder.message, "out of memory");
        return false;
    }
    // As many rows at a time as the decoder gives at once.
    JSAMPROW rows[16];
    while (info.output_scanline < info.output_height) {
        if (std::chrono::steady_clock::now() > deadline) {
            decoder.timedOut = true;
            return false;
        }
        if (goOn && !goOn(double(info.output_scanline) / info.output_height)) {
            decoder.stopped = true;
            return false;
        }
        const int count = std::min(int(info.rec_outbuf_height), 16);
        for (int i = 0; i < count; ++i)
            rows[i] = target.scanLine(
                std::min(int(info.output_scanline) + i, int(info.output_height) - 1));
        jpeg_read_scanlines(&info, rows, JDIMENSION(count));
    }
    jpeg_finish_decompress(&info);
    return true;
}

} // namespace

JpegDecode decodeJpegScaled(const QByteArray &bytes, int eighths,
                            std::chrono::milliseconds decodeTime,
                            const std::function<bool(double)> &goOn)
{
    const auto deadline = std::chrono::steady_clock::now() + decodeTime;
    Decoder decoder;
    decoder.info.err = jpeg_std_error(&decoder.errors);
    decoder.errors.error_exit = jumpBack;
    decoder.errors.output_message = stayQuiet;
    decoder.info.client_data = &decoder;
    jpeg_create_decompress(&decoder.info);

    JpegDecode result;
    QImage picture;
    const bool done = run(decoder, bytes, eighths, picture, deadline, goOn);
    jpeg_destroy_decompress(&decoder.info);
    if (done)
        result.picture = std::move(picture);
    result.timedOut = decoder.timedOut;
    result.stopped = decoder.stopped;
    if (!done && !decoder.timedOut && !decoder.stopped)
        result.error = QString::fromLocal8Bit(decoder.message);
    return result;
}

QImage turnedUpright(const QImage &picture, int orientation)
{
    // 2 to 8: mirrored, turned half round, flipped, flipped and turned a
    // quarter, a quarter, mirrored and a quarter, three quarters.
    switch (orientation) {
    case 2:
        return picture.mirrored(true, false);
    case 3:
        return picture.mirrored(true, true);
    case 4:
        return picture.mirrored(false, true);
    case 5:
        return picture.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6:
        return picture.transformed(QTransform().rotate(90));
    case 7:
        return picture.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8:
        return picture.transformed(QTransform().rotate(270));
    default:
        return picture;
    }
}

} // namespace veltrano
