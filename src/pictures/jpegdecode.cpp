#include "jpegdecode.h"

#include "sparememory.h"

#include "areascale.h"

#include <QTransform>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <jpeglib.h>
#include <pthread.h>
#include <sched.h>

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
    bool stopped = false;
};

// Where one decoder's rows go: into a shrinker, which makes the shown rows
// as their rows come in, or straight into rows of a picture; the decoded
// rows from `first` on (those above it are only skipped).
struct RowSink {
    AreaShrinker *shrinker = nullptr;
    uchar *bits = nullptr;
    qsizetype bytesPerLine = 0;
    int first = 0;

    // The rows above this one (of what the sink makes) are made.
    int madeUpTo(const jpeg_decompress_struct &info) const
    {
        return shrinker ? shrinker->madeUpTo() : int(info.output_scanline);
    }
};

// Rows that another thread may make sooner: once those above `from` are
// made and `ready` is set, the decode stops and takes them.
struct Shortcut {
    const std::atomic<bool> *ready = nullptr;
    int from = 0;
};

// What a decode makes, from its `firstRow`th row on: shown rows, made by a
// shrinker where the picture shrinks to the shown size, else rows of the
// picture at its decoded size. Not moved once made: its sink points into it.
struct Target {
    std::optional<AreaShrinker> shrinker;
    QImage picture;
    RowSink sink;
    int rows = 0; // of the whole, the first row's included

    Target() = default;
    ~Target() = default;
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;
    Target(Target &&) = delete;
    Target &operator=(Target &&) = delete;

    // Why there are none: no such rows, or no memory for them.
    QString make(QSize decoded, QSize shownSize, int firstRow, QImage canvas = {})
    {
        const bool shrinks = shownSize.isValid() && shownSize != decoded &&
                             AreaShrinker::shrinks(decoded, shownSize);
        rows = shrinks ? shownSize.height() : decoded.height();
        if (firstRow < 0 || firstRow >= rows)
            return QStringLiteral("no such rows");
        if (shrinks) {
            shrinker.emplace(decoded, shownSize, firstRow, true, std::move(canvas));
            if (shrinker->isNull())
                return QStringLiteral("out of memory");
            sink.shrinker = &*shrinker;
            sink.first = shrinker->firstSourceRow();
            return {};
        }
        const QSize made(decoded.width(), decoded.height() - firstRow);
        picture =
            canvas.size() == made && canvas.format() == QImage::Format_RGB32 && canvas.isDetached()
                ? std::move(canvas)
                : QImage(made, QImage::Format_RGB32);
        if (picture.isNull())
            return QStringLiteral("out of memory");
        sink.bits = picture.bits();
        sink.bytesPerLine = picture.bytesPerLine();
        sink.first = firstRow;
        return {};
    }

    // Every row made, or only those above the sink's madeUpTo().
    QImage made(bool whole) &&
    {
        if (!shrinker)
            return std::move(picture);
        return whole ? std::move(*shrinker).result() : std::move(*shrinker).madeSoFar();
    }
};

bool givenUp(Decoder &decoder, const jpeg_decompress_struct &info,
             std::chrono::steady_clock::time_point deadline,
             const std::function<bool(double)> &goOn, const std::atomic<bool> *unwanted)
{
    if (std::chrono::steady_clock::now() > deadline) {
        decoder.timedOut = true;
        return true;
    }
    if (goOn && !goOn(double(info.output_scanline) / info.output_height)) {
        decoder.stopped = true;
        return true;
    }
    return unwanted && unwanted->load(std::memory_order_relaxed);
}

// The two steps below are each within reach of libjpeg's jump back and
// hold nothing but libjpeg's C and trivial values: what the decode makes
// (the picture, the shrinker, a helper's rows) belongs to the caller, whose
// frame the jump does not leave.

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

// Decodes the rows into the sink, to the file's end, or until the rows
// below are another thread's (`shortened` is then set).
bool decodedRows(Decoder &decoder, const RowSink &sink,
                 std::chrono::steady_clock::time_point deadline,
                 const std::function<bool(double)> &goOn, const std::atomic<bool> *unwanted,
                 Shortcut shortcut, bool &shortened)
{
    jpeg_decompress_struct &info = decoder.info;
    if (setjmp(decoder.failed) != 0)
        return false;
    // The rows above are skipped a part at a time, to hear when to stop.
    constexpr JDIMENSION skippedAtOnce = 64;
    while (info.output_scanline < JDIMENSION(sink.first)) {
        if (givenUp(decoder, info, deadline, goOn, unwanted))
            return false;
        const JDIMENSION rows = std::min(skippedAtOnce, sink.first - info.output_scanline);
        if (jpeg_skip_scanlines(&info, rows) != rows) {
            std::snprintf(decoder.message, sizeof decoder.message,
                          "fewer rows than its header says");
            return false;
        }
    }
    while (info.output_scanline < info.output_height) {
        if (givenUp(decoder, info, deadline, goOn, unwanted))
            return false;
        if (shortcut.ready && sink.madeUpTo(info) >= shortcut.from &&
            shortcut.ready->load(std::memory_order_acquire)) {
            shortened = true;
            return true;
        }
        if (sink.shrinker) {
            JSAMPROW row = sink.shrinker->nextRow();
            jpeg_read_scanlines(&info, &row, 1);
            sink.shrinker->feed(row);
            continue;
        }
        // As many rows at a time as the decoder gives at once.
        JSAMPROW rows[16];
        const auto count = std::min({JDIMENSION(info.rec_outbuf_height), JDIMENSION(16),
                                     info.output_height - info.output_scanline});
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] =
                sink.bits + qsizetype(info.output_scanline + i - sink.first) * sink.bytesPerLine;
        jpeg_read_scanlines(&info, rows, count);
    }
    jpeg_finish_decompress(&info);
    return true;
}

// How far into a picture the lower rows that a helper makes begin, by the
// scale decoded at. The helper must still read the entropy-coded data of
// every row above them, which costs (measured on photographs) 0.6 of a
// whole decode at full size, 0.7 at half, 0.77 at a quarter and 0.89 at an
// eighth; the two threads get there together where the rows above are
// 1 / (2 - that) of the picture.
double helpedFrom(int eighths)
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

// Whether no thread is waiting for a processor right now: no more threads
// ready to run on the whole machine (this one among them) than processors
// this one may run on. A helper of the lowest priority then takes a
// processor whenever another thread leaves one (and costs nothing while none
// does: measured beside a process that keeps a processor busy). Where threads
// already wait, starting one more moves the others between processors,
// which costs the decode more than its helper gives.
bool noThreadWaitsForAProcessor()
{
#ifdef __linux__
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0)
        return false;
    std::FILE *load = std::fopen("/proc/loadavg", "re");
    if (!load)
        return false;
    int running = 0;
    const bool read = std::fscanf(load, "%*f %*f %*f %d/", &running) == 1;
    std::fclose(load);
    return read && running <= CPU_COUNT(&mine);
#else
    return false;
#endif
}

// Below this many pixels in the file, a helper (a thread started for it,
// its own reading of the markers) saves less than it costs.
constexpr qint64 helpedFromPixels = 1'000'000;

// The lower rows of a large picture, decoded on a thread of its own (of the
// lowest priority, unless asked otherwise), into rows of its own. The thread that asked decodes the
// whole picture as ever and takes these rows instead of decoding them only
// if they are ready when it gets there: it never waits for them, so where
// no processor is free the helper costs it next to nothing, and its
// failures are not the picture's (the decode that asked meets them too).
// Shared with the helper, which may outlive the decode that started it.
struct Helper {
    QByteArray bytes;
    int eighths = 8;
    QSize shownSize;
    int firstRow = 0;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> ready = false;
    bool lowestPriority = true;
    std::atomic<bool> unwanted = false;
    QImage rows; // the rows from firstRow on, once ready

    void run() noexcept
    {
#ifdef SCHED_IDLE
        const sched_param idle{};
        if (lowestPriority)
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
#endif
        try {
            const QSize rowsSize = shownSize.isValid()
                                       ? QSize(shownSize.width(), shownSize.height() - firstRow)
                                       : QSize();
            JpegDecode lower = decodeJpegLowerRows(
                bytes, eighths, shownSize, firstRow, deadline, &unwanted,
                spareRows().take([&](const QImage &kept) { return kept.size() == rowsSize; }));
            if (!lower.picture.isNull()) {
                rows = std::move(lower.picture);
                ready.store(true, std::memory_order_release);
            }
        } catch (const std::bad_alloc &) {
            // No memory for the help: the decode that asked goes on alone.
        }
        // Done with the file's bytes: the next file may be read into them.
        keepFileBytes(std::move(bytes));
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

JpegDecode decodeJpegLowerRows(const QByteArray &bytes, int eighths, QSize shownSize, int firstRow,
                               std::chrono::steady_clock::time_point deadline,
                               const std::atomic<bool> *unwanted, QImage canvas)
{
    JpegDecode result;
    Decoder decoder;
    if (!started(decoder, bytes, eighths)) {
        tellFailure(result, decoder);
        return result;
    }
    const QSize decoded(int(decoder.info.output_width), int(decoder.info.output_height));
    Target target;
    if (result.error = target.make(decoded, shownSize, firstRow, std::move(canvas));
        !result.error.isEmpty())
        return result;
    bool shortened = false;
    if (!decodedRows(decoder, target.sink, deadline, {}, unwanted, {}, shortened)) {
        tellFailure(result, decoder);
        return result;
    }
    result.picture = std::move(target).made(true);
    return result;
}

JpegDecode decodeJpegScaled(const QByteArray &bytes, int eighths, QSize shownSize,
                            std::chrono::milliseconds decodeTime,
                            const std::function<bool(double)> &goOn, DecodeThreads threads,
                            QImage canvas)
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

    // Row by row into the shrinker; or, where nothing is shrunk, into the
    // picture itself.
    Target target;
    if (result.error = target.make(decoded, shownSize, 0, std::move(canvas));
        !result.error.isEmpty())
        return result;

    std::shared_ptr<Helper> helper;
    const int helpedRow = int(std::lround(target.rows * helpedFrom(eighths)));
    if (threads != DecodeThreads::One &&
        qint64(info.image_width) * info.image_height >= helpedFromPixels && helpedRow > 0 &&
        helpedRow < target.rows &&
        (threads == DecodeThreads::Two || noThreadWaitsForAProcessor())) {
        helper = std::make_shared<Helper>();
        helper->bytes = bytes;
        helper->eighths = eighths;
        helper->shownSize = shownSize;
        helper->firstRow = helpedRow;
        helper->deadline = deadline;
        helper->lowestPriority = threads == DecodeThreads::TwoIfFree;
        try {
            std::thread([helper] { helper->run(); }).detach();
        } catch (const std::system_error &) {
            helper.reset(); // no thread to be had: decoded alone
        }
    }

    bool shortened = false;
    const Shortcut shortcut{helper ? &helper->ready : nullptr, helpedRow};
    const bool done =
        decodedRows(decoder, target.sink, deadline, goOn, nullptr, shortcut, shortened);
    if (helper)
        helper->unwanted.store(true, std::memory_order_relaxed);
    if (!done) {
        tellFailure(result, decoder);
        return result;
    }
    const bool shrunk = target.shrinker.has_value();
    QImage made = std::move(target).made(!shortened);
    if (shortened) {
        result.helped = true;
        const QImage &lower = helper->rows;
        for (int y = 0; y < lower.height(); ++y)
            std::memcpy(made.scanLine(helpedRow + y), lower.constScanLine(y),
                        std::size_t(lower.bytesPerLine()));
        // Ready, the helper touches its rows no more: the next helper's.
        spareRows().keep(std::move(helper->rows));
    }
    if (!shrunk && shownSize.isValid() && made.size() != shownSize)
        made = areaScaled(made, shownSize); // grown: Qt's smooth scaling
    result.picture = std::move(made);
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
