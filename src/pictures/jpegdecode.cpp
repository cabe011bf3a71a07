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

// Rows that another thread may make sooner: once `ready` is set and the
// rows above `from` (set before it) are made, the decode stops and takes
// them. How far the decode is, in rows decoded, goes to `progress`: the
// other thread chooses `from` by it.
struct Shortcut {
    const std::atomic<bool> *ready = nullptr;
    const int *from = nullptr;
    std::atomic<int> *progress = nullptr;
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

    static bool shrinks(QSize decoded, QSize shownSize)
    {
        return shownSize.isValid() && shownSize != decoded &&
               AreaShrinker::shrinks(decoded, shownSize);
    }
    static int rowsMade(QSize decoded, QSize shownSize)
    {
        return shrinks(decoded, shownSize) ? shownSize.height() : decoded.height();
    }
    // What is made from `firstRow` on.
    static QSize madeSize(QSize decoded, QSize shownSize, int firstRow)
    {
        const QSize whole = shrinks(decoded, shownSize) ? shownSize : decoded;
        return {whole.width(), whole.height() - firstRow};
    }
    // The first row made that needs no decoded row above `decodedRow`, or
    // about so: a shrunk row may begin in the row above its share.
    static int firstRowFrom(QSize decoded, QSize shownSize, int decodedRow)
    {
        if (!shrinks(decoded, shownSize))
            return decodedRow;
        return int((qint64(decodedRow) * shownSize.height() + decoded.height() - 1) /
                   decoded.height());
    }

    // Why there are none: no such rows, or no memory for them.
    QString make(QSize decoded, QSize shownSize, int firstRow, QImage canvas = {})
    {
        shrinker.reset();
        sink = {};
        rows = rowsMade(decoded, shownSize);
        if (firstRow < 0 || firstRow >= rows)
            return QStringLiteral("no such rows");
        if (shrinks(decoded, shownSize)) {
            shrinker.emplace(decoded, shownSize, firstRow, true, std::move(canvas));
            if (shrinker->isNull())
                return QStringLiteral("out of memory");
            sink.shrinker = &*shrinker;
            sink.first = shrinker->firstSourceRow();
            return {};
        }
        const QSize made = madeSize(decoded, shownSize, firstRow);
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
        if (shortcut.ready) {
            shortcut.progress->store(int(info.output_scanline), std::memory_order_relaxed);
            if (shortcut.ready->load(std::memory_order_acquire) &&
                sink.madeUpTo(info) >= *shortcut.from) {
                shortened = true;
                return true;
            }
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

// The rows a helper skips at a time while it looks for where its rows are
// to begin: whole rows of the file's blocks (skipping part of one decodes
// it), about eight rows decoded.
JDIMENSION skipStep(const jpeg_decompress_struct &info)
{
#if JPEG_LIB_VERSION >= 70
    const int scaled = info.min_DCT_v_scaled_size;
#else
    const int scaled = info.min_DCT_scaled_size;
#endif
    const auto blockRows = JDIMENSION(std::max(1, info.max_v_samp_factor * scaled));
    return blockRows * std::max<JDIMENSION>(1, 8 / blockRows);
}

// Skips the rows above a helper's a few at a time, counting the rows the
// decode that asked (at `mainAt`) decodes meanwhile: the two counts over
// the same while compare their speeds without a clock. Goes on until
// helperFirstRow says its rows begin here. The row decoded it got to
// (the picture's height where that never came); -1 where the file failed
// or the skipping was given up (givenUp).
int skippedToHelp(Decoder &decoder, const std::atomic<int> &mainAt,
                  std::chrono::steady_clock::time_point deadline, const std::atomic<bool> *unwanted)
{
    jpeg_decompress_struct &info = decoder.info;
    if (setjmp(decoder.failed) != 0)
        return -1;
    const int theirsAtFirst = mainAt.load(std::memory_order_relaxed);
    const int rows = int(info.output_height);
    const JDIMENSION step = skipStep(info);
    for (;;) {
        if (givenUp(decoder, info, deadline, {}, unwanted))
            return -1;
        const int at = int(info.output_scanline);
        const int theirs = mainAt.load(std::memory_order_relaxed);
        // Rates of a few rows say little: the first look is taken an eighth
        // of the way down.
        if (at > 0 && at >= rows / 8) {
            // The time a row skipped here takes, against a row decoded
            // there.
            const double skipCost = double(theirs - theirsAtFirst) / at;
            // Where it has nothing to gain so far, it skips on: the other
            // may yet be held up.
            if (helperFirstRow(rows, theirs, at, skipCost) <= at)
                return at;
        }
        if (at >= rows)
            return rows;
        const JDIMENSION skipped = std::min(step, JDIMENSION(rows - at));
        if (jpeg_skip_scanlines(&info, skipped) != skipped) {
            std::snprintf(decoder.message, sizeof decoder.message,
                          "fewer rows than its header says");
            return -1;
        }
    }
}

// The lower rows of a large picture, decoded on a thread of its own (of the
// lowest priority, unless asked otherwise), into rows of its own. The
// thread that asked decodes the whole picture as ever and takes these rows
// instead of decoding them only if they are ready when it gets there: it
// never waits for them, so where no processor is free the helper costs it
// next to nothing, and its failures are not the picture's (the decode that
// asked meets them too). Where the rows begin the helper chooses as it
// goes, by how fast both threads turn out to be: the share of a decode that
// skipping costs differs with the picture (more for one rich in detail),
// and a thread may start late or get a slower processor. Shared with the
// helper, which may outlive the decode that started it.
struct Helper {
    QByteArray bytes;
    int eighths = 8;
    QSize shownSize;
    std::chrono::steady_clock::time_point deadline;
    bool lowestPriority = true;
    std::atomic<int> mainAt = 0; // rows decoded by the decode that asked
    std::atomic<bool> unwanted = false;
    std::atomic<bool> ready = false;
    int firstRow = 0; // of the rows made, set before ready
    QImage rows;      // the rows from firstRow on, once ready
#ifdef __linux__
    std::optional<cpu_set_t> anywhere; // where it may run once started
#endif

    void run() noexcept
    {
#ifdef SCHED_IDLE
        const sched_param idle{};
        if (lowestPriority)
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
#endif
#ifdef __linux__
        if (anywhere)
            pthread_setaffinity_np(pthread_self(), sizeof *anywhere, &*anywhere);
#endif
        try {
            if (makeRows())
                ready.store(true, std::memory_order_release);
        } catch (const std::bad_alloc &) {
            // No memory for the help: the decode that asked goes on alone.
        }
        // Done with the file's bytes: the next file may be read into them.
        keepFileBytes(std::move(bytes));
    }

    bool makeRows()
    {
        Decoder decoder;
        if (!started(decoder, bytes, eighths))
            return false;
        const int decodedRow = skippedToHelp(decoder, mainAt, deadline, &unwanted);
        if (decodedRow < 0)
            return false;
        const QSize decoded(int(decoder.info.output_width), int(decoder.info.output_height));
        Target target;
        // The first row made whose source rows are all still to come.
        for (firstRow = Target::firstRowFrom(decoded, shownSize, decodedRow);;) {
            if (firstRow >= Target::rowsMade(decoded, shownSize))
                return false;
            const QSize rowsSize = Target::madeSize(decoded, shownSize, firstRow);
            if (!target
                     .make(decoded, shownSize, firstRow, spareRows().take([&](const QImage &kept) {
                         return kept.size() == rowsSize;
                     }))
                     .isEmpty())
                return false;
            if (target.sink.first >= decodedRow)
                break;
            ++firstRow;
        }
        bool shortened = false;
        if (!decodedRows(decoder, target.sink, deadline, {}, &unwanted, {}, shortened))
            return false;
        rows = std::move(target).made(true);
        return true;
    }
};

// Starts the helper's thread, detached, away from the processor this one is
// on: a new thread is put beside the one that made it, where the two share
// a processor, each at half its speed, until the scheduler moves one of
// them some milliseconds later (seen on Linux 6.1: a tenth of a 4000x3000
// decode). Once running elsewhere, the helper may run anywhere.
bool startHelper(const std::shared_ptr<Helper> &helper)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
#ifdef __linux__
    cpu_set_t allowed;
    const int here = sched_getcpu();
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && here >= 0 &&
        CPU_ISSET(here, &allowed) && CPU_COUNT(&allowed) > 1) {
        helper->anywhere = allowed;
        CPU_CLR(here, &allowed);
        pthread_attr_setaffinity_np(&attributes, sizeof allowed, &allowed);
    }
#endif
    auto held = std::make_unique<std::shared_ptr<Helper>>(helper);
    pthread_t thread{};
    const int failed = pthread_create(
        &thread, &attributes,
        [](void *given) -> void * {
            const std::unique_ptr<std::shared_ptr<Helper>> mine(
                static_cast<std::shared_ptr<Helper> *>(given));
            (*mine)->run();
            return nullptr;
        },
        held.get());
    pthread_attr_destroy(&attributes);
    if (failed != 0)
        return false;
    (void)held.release(); // the thread's now
    return true;
}

void tellFailure(JpegDecode &result, const Decoder &decoder)
{
    result.timedOut = decoder.timedOut;
    result.stopped = decoder.stopped;
    if (!decoder.timedOut && !decoder.stopped)
        result.error = QString::fromLocal8Bit(decoder.message);
}

} // namespace

int helperFirstRow(int rows, int mainAt, int helperAt, double skipCost)
{
    // The helper skips a row at skipCost of what the decode that asked takes
    // to decode one, and decodes as fast as it: both get to the end of the
    // helper's first row f together where
    //   (f - helperAt) * skipCost + (rows - f) = f - mainAt.
    if (!(skipCost < 2))
        return rows; // it never catches up
    const double balanced = (rows + mainAt - helperAt * skipCost) / (2 - skipCost);
    if (!(balanced < rows))
        return rows;
    return std::max(helperAt, int(std::ceil(balanced)));
}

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
    if (threads != DecodeThreads::One &&
        qint64(info.image_width) * info.image_height >= helpedFromPixels && target.rows > 1 &&
        (threads == DecodeThreads::Two || noThreadWaitsForAProcessor())) {
        helper = std::make_shared<Helper>();
        helper->bytes = bytes;
        helper->eighths = eighths;
        helper->shownSize = shownSize;
        helper->deadline = deadline;
        helper->lowestPriority = threads == DecodeThreads::TwoIfFree;
        if (!startHelper(helper))
            helper.reset(); // no thread to be had: decoded alone
    }

    bool shortened = false;
    const Shortcut shortcut =
        helper ? Shortcut{&helper->ready, &helper->firstRow, &helper->mainAt} : Shortcut{};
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
            std::memcpy(made.scanLine(helper->firstRow + y), lower.constScanLine(y),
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
