#include "jpegdecode.h"

#include "areascale.h"

#include <QTransform>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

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
    Decoder()
    {
        info.err = jpeg_std_error(&errors);
        errors.error_exit = jumpBack;
        errors.output_message = stayQuiet;
        info.client_data = this;
        jpeg_create_decompress(&info);
    }
    ~Decoder() { jpeg_destroy_decompress(&info); }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    [[noreturn]] static void jumpBack(j_common_ptr info)
    {
        auto *decoder = static_cast<Decoder *>(info->client_data);
        info->err->format_message(info, decoder->message);
        std::longjmp(decoder->failed, 1);
    }
    static void stayQuiet(j_common_ptr) {}

    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    std::jmp_buf failed{};
    char message[JMSG_LENGTH_MAX] = {};
    bool timedOut = false;
    bool stopped = false; // its goOn said so
    bool quit = false;    // the other decoder of the picture gave up
};

// Where one decoder's rows go: into its band of the shrinker, or straight
// into the picture's rows; the decoded rows from `first` to before `end`.
struct RowSink {
    AreaShrinker::Band *band = nullptr;
    uchar *bits = nullptr;
    qsizetype bytesPerLine = 0;
    int first = 0;
    int end = 0;
};

// How far into a picture the first of two decoders sharing it goes, by the
// scale decoded at. The second must still read the entropy-coded data of
// every row above its own, which costs (measured on photographs) 0.6 of a
// whole decode at full size, 0.7 at half, 0.77 at a quarter and 0.89 at an
// eighth; the two finish together where the first's share is 1 / (2 - that).
double firstShare(int eighths)
{
    switch (eighths) {
    case 8:
        return 0.71;
    case 4:
        return 0.77;
    case 2:
        return 0.81;
    case 1:
        return 0.90;
    default:
        return 0.75;
    }
}

// Below this many pixels in the file, a second decoder (a thread started
// for it, its own reading of the markers) saves less than it costs.
constexpr qint64 sharedFrom = 1'000'000;

bool givenUp(Decoder &decoder, const jpeg_decompress_struct &info,
             std::chrono::steady_clock::time_point deadline,
             const std::function<bool(double)> &goOn, const std::atomic<bool> &otherQuit)
{
    if (std::chrono::steady_clock::now() > deadline) {
        decoder.timedOut = true;
        return true;
    }
    if (goOn && !goOn(double(info.output_scanline) / info.output_height)) {
        decoder.stopped = true;
        return true;
    }
    if (otherQuit.load(std::memory_order_relaxed)) {
        decoder.quit = true;
        return true;
    }
    return false;
}

// The two steps below are each within reach of libjpeg's jump back and
// hold nothing but libjpeg's C and trivial values: what the decode makes
// (the picture, the shrinker, a second decoder's thread) belongs to the
// caller, whose frame the jump does not leave.

// Reads the markers and sets the decode going at the scale asked for.
bool started(Decoder &decoder, const QByteArray &bytes, int eighths)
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
    return true;
}

// Decodes the sink's rows: those above it only as far as the entropy-coded
// data (no pixels made); to the file's end when they are the last ones.
bool decodedRows(Decoder &decoder, const RowSink &sink,
                 std::chrono::steady_clock::time_point deadline,
                 const std::function<bool(double)> &goOn, const std::atomic<bool> &otherQuit)
{
    jpeg_decompress_struct &info = decoder.info;
    if (setjmp(decoder.failed) != 0)
        return false;
    if (sink.first > 0 &&
        jpeg_skip_scanlines(&info, JDIMENSION(sink.first)) != JDIMENSION(sink.first)) {
        std::snprintf(decoder.message, sizeof decoder.message, "rows missing");
        return false;
    }
    const auto end = JDIMENSION(sink.end);
    while (info.output_scanline < end) {
        if (givenUp(decoder, info, deadline, goOn, otherQuit))
            return false;
        if (sink.band) {
            JSAMPROW row = sink.band->nextRow();
            jpeg_read_scanlines(&info, &row, 1);
            sink.band->feed(row);
            continue;
        }
        // As many rows at a time as the decoder gives at once.
        JSAMPROW rows[16];
        const auto count = std::min(
            {JDIMENSION(info.rec_outbuf_height), JDIMENSION(16), end - info.output_scanline});
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = sink.bits + qsizetype(info.output_scanline + i) * sink.bytesPerLine;
        jpeg_read_scanlines(&info, rows, count);
    }
    if (end == info.output_height)
        jpeg_finish_decompress(&info);
    return true;
}

// What the second decoder of a picture does, on its own thread.
struct SecondDecoder {
    Decoder decoder;
    RowSink sink;
    bool done = false;

    void run(const QByteArray &bytes, int eighths, std::chrono::steady_clock::time_point deadline,
             std::atomic<bool> &quit)
    {
        done = started(decoder, bytes, eighths) && decodedRows(decoder, sink, deadline, {}, quit);
        if (!done)
            quit.store(true, std::memory_order_relaxed);
    }
};

void tellFailure(JpegDecode &result, const Decoder &decoder)
{
    result.timedOut = decoder.timedOut;
    result.stopped = decoder.stopped;
    if (!decoder.timedOut && !decoder.stopped)
        result.error = QString::fromLocal8Bit(decoder.message);
}

} // namespace

JpegDecode decodeJpegScaled(const QByteArray &bytes, int eighths, QSize shownSize,
                            std::chrono::milliseconds decodeTime,
                            const std::function<bool(double)> &goOn, DecodeThreads threads)
{
    const auto deadline = std::chrono::steady_clock::now() + decodeTime;
    JpegDecode result;
    Decoder decoder;
    if (!started(decoder, bytes, eighths)) {
        tellFailure(result, decoder);
        return result;
    }
    const jpeg_decompress_struct &info = decoder.info;
    const QSize decoded(int(info.output_width), int(info.output_height));
    const auto outOfMemory = [&] {
        result.error = QStringLiteral("out of memory");
        return result;
    };

    // Row by row into the shrinker, which makes the shown rows as their rows
    // come in; or, where nothing is shrunk, into the picture itself.
    std::optional<AreaShrinker> shrinker;
    QImage picture;
    const bool shrinks =
        shownSize.isValid() && shownSize != decoded && AreaShrinker::shrinks(decoded, shownSize);
    if (shrinks)
        shrinker.emplace(decoded, shownSize);
    else
        picture = QImage(decoded, QImage::Format_RGB32);
    if (shrinks ? shrinker->isNull() : picture.isNull())
        return outOfMemory();
    const int rowsMade = shrinks ? shownSize.height() : decoded.height();
    RowSink mine{shrinks ? &shrinker->firstBand() : nullptr, shrinks ? nullptr : picture.bits(),
                 picture.bytesPerLine(), 0, decoded.height()};

    // A large picture is shared by two decoders, the second on a thread of
    // its own making the lower rows.
    std::optional<SecondDecoder> second;
    std::atomic<bool> quit = false;
    std::thread helper;
    const int splitRow = int(std::lround(rowsMade * firstShare(eighths)));
    if (threads == DecodeThreads::Two && std::thread::hardware_concurrency() > 1 &&
        qint64(info.image_width) * info.image_height >= sharedFrom && splitRow > 0 &&
        splitRow < rowsMade) {
        second.emplace();
        second->sink = mine;
        if (shrinks) {
            second->sink.band = &shrinker->splitAt(splitRow);
            second->sink.first = second->sink.band->firstSourceRow();
            mine.end = mine.band->endSourceRow();
        } else {
            second->sink.first = mine.end = splitRow;
        }
        try {
            // Their rows are made before either begins: nothing is
            // allocated on the second thread, where it could not be caught.
            if (shrinks) {
                mine.band->nextRow();
                second->sink.band->nextRow();
            }
        } catch (const std::bad_alloc &) {
            return outOfMemory();
        }
        const auto secondRuns = [&] { second->run(bytes, eighths, deadline, quit); };
        try {
            helper = std::thread(secondRuns);
        } catch (const std::system_error &) {
            secondRuns(); // no thread to be had: the same rows, one after the other
        }
    } else if (shrinks) {
        try {
            mine.band->nextRow();
        } catch (const std::bad_alloc &) {
            return outOfMemory();
        }
    }

    const bool done = decodedRows(decoder, mine, deadline, goOn, quit);
    if (!done)
        quit.store(true, std::memory_order_relaxed);
    if (helper.joinable())
        helper.join();

    // The reason a decode stopped is the one that stopped first: a decoder
    // that quit because the other gave up has none of its own.
    if (!done && !decoder.quit) {
        tellFailure(result, decoder);
        return result;
    }
    if (second && !second->done) {
        tellFailure(result, second->decoder);
        return result;
    }
    if (shrinker)
        result.picture = std::move(*shrinker).result();
    else if (shownSize.isValid() && picture.size() != shownSize)
        result.picture = areaScaled(picture, shownSize); // grown: Qt's smooth scaling
    else
        result.picture = std::move(picture);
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
