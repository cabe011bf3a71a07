#include "jpegdecode.h"

#include "areascale.h"

#include <QTransform>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <optional>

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

bool pastDeadline(Decoder &decoder, const jpeg_decompress_struct &info,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool(double)> &goOn)
{
    if (std::chrono::steady_clock::now() > deadline) {
        decoder.timedOut = true;
        return true;
    }
    if (goOn && !goOn(double(info.output_scanline) / info.output_height)) {
        decoder.stopped = true;
        return true;
    }
    return false;
}

// Everything between the jump's set-up and its landing is libjpeg's C and
// trivial values: what the decode makes (the picture, the shrinker) belongs
// to the caller, whose frame the jump does not leave.
bool run(Decoder &decoder, const QByteArray &bytes, int eighths, QSize shrinkTo, QImage &target,
         std::optional<AreaShrinker> &shrinker, std::chrono::steady_clock::time_point deadline,
         const std::function<bool(double)> &goOn)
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
    const QSize decoded(int(info.output_width), int(info.output_height));
    if (shrinkTo.isValid() && shrinkTo != decoded && AreaShrinker::shrinks(decoded, shrinkTo)) {
        // Row by row into the shrinker, which makes the shown rows as their
        // rows come in.
        shrinker.emplace(decoded, shrinkTo);
        if (shrinker->isNull()) {
            std::snprintf(decoder.message, sizeof decoder.message, "out of memory");
            return false;
        }
        while (info.output_scanline < info.output_height) {
            if (pastDeadline(decoder, info, deadline, goOn))
                return false;
            JSAMPROW row = shrinker->nextRow();
            jpeg_read_scanlines(&info, &row, 1);
            shrinker->feed(row);
        }
        jpeg_finish_decompress(&info);
        return true;
    }
    target = QImage(decoded, QImage::Format_RGB32);
    if (target.isNull()) {
        std::snprintf(decoder.message, sizeof decoder.message, "out of memory");
        return false;
    }
    // As many rows at a time as the decoder gives at once.
    JSAMPROW rows[16];
    while (info.output_scanline < info.output_height) {
        if (pastDeadline(decoder, info, deadline, goOn))
            return false;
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

JpegDecode decodeJpegScaled(const QByteArray &bytes, int eighths, QSize shownSize,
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
    std::optional<AreaShrinker> shrinker;
    const bool done = run(decoder, bytes, eighths, shownSize, picture, shrinker, deadline, goOn);
    jpeg_destroy_decompress(&decoder.info);
    if (done && shrinker)
        result.picture = std::move(*shrinker).result();
    else if (done && shownSize.isValid() && picture.size() != shownSize)
        result.picture = areaScaled(picture, shownSize); // grown: Qt's smooth scaling
    else if (done)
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
