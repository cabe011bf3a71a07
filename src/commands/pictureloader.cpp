#include "pictureloader.h"

#include "common/failure.h"
#include "mediafile.h"
#include "picturecost.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QLoggingCategory>

namespace veltrano
{

namespace
{

[[noreturn]] void fail(const MediaFolder &folder, const QString &fileName, const QString &cause)
{
    throw StepFailure(Severity::Media,
                      QStringLiteral("showing picture \"%1\" from %2").arg(fileName, folder.path()),
                      cause);
}

// The JPEG decoder reports a file that ends before its picture data does only
// as a warning, and fills the missing part grey. This notes that warning while
// one picture is decoded (the decoder runs on this thread).
class CutShortWatch
{
public:
    CutShortWatch() : m_previous(qInstallMessageHandler(&CutShortWatch::handle)) { s_watch = this; }
    ~CutShortWatch()
    {
        s_watch = nullptr;
        qInstallMessageHandler(m_previous);
    }
    CutShortWatch(const CutShortWatch &) = delete;
    CutShortWatch &operator=(const CutShortWatch &) = delete;
    bool cutShort() const { return m_cutShort; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        CutShortWatch *watch = s_watch;
        if (!watch)
            return;
        if (context.category && qstrcmp(context.category, "qt.gui.imageio.jpeg") == 0 &&
            message.contains(QLatin1String("premature end"), Qt::CaseInsensitive))
            watch->m_cutShort = true;
        if (watch->m_previous)
            watch->m_previous(type, context, message);
    }

    static inline CutShortWatch *s_watch = nullptr;
    QtMessageHandler m_previous;
    bool m_cutShort = false;
};

// Gives the decoder the file until the decode has run too long, then an end
// of file: the decoder stops there as at a file that is cut short.
class DeadlineDevice : public QIODevice
{
public:
    explicit DeadlineDevice(QIODevice &file) : m_file(file)
    {
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    void start(std::chrono::milliseconds limit)
    {
        m_limit = limit;
        m_clock.start();
    }
    bool timedOut() const { return m_timedOut; }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_file.size(); }
    bool seek(qint64 pos) override { return QIODevice::seek(pos) && m_file.seek(pos); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_clock.isValid() && m_clock.elapsed() > m_limit.count()) {
            m_timedOut = true;
            return 0;
        }
        return m_file.read(data, maxSize);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QIODevice &m_file;
    QElapsedTimer m_clock;
    std::chrono::milliseconds m_limit{0};
    bool m_timedOut = false;
};

} // namespace

QImage loadPicture(const MediaFolder &folder, const QString &fileName, QSize shownSize,
                   std::chrono::milliseconds decodeTime, PictureMemo *memo)
{
    MediaFile file = MediaFile::open(folder, fileName);
    if (!file.isOpen())
        fail(folder, fileName, file.cause());
    QFile device;
    if (!device.open(file.release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        fail(folder, fileName, device.errorString());

    // The whole file is read in any case; when its bytes are those of a
    // picture decoded before, that picture is the one shown.
    std::optional<PictureKey> key;
    if (memo) {
        key = PictureMemo::keyOf(device, shownSize);
        if (key)
            if (QImage known = memo->find(*key); !known.isNull())
                return known;
        device.seek(0);
    }

    // A JPEG's markers say what decoding it will cost; read before anything
    // is decoded.
    const std::optional<PictureFacts> jpeg = probeJpeg(device);
    device.seek(0);

    DeadlineDevice timed(device);
    QImageReader reader(&timed);
    // The file's content, not its name, says what it is: a PNG saved as .jpg
    // still shows.
    reader.setDecideFormatFromContent(true);
    QImageReader::setAllocationLimit(int(pictureBounds::fullDecodeMiB));
    if (!reader.canRead())
        fail(folder, fileName,
             QStringLiteral("not a picture Veltrano can read (%1): save it again as JPEG")
                 .arg(reader.errorString()));
    PictureFacts facts = jpeg.value_or(PictureFacts{});
    if (!jpeg)
        facts.size = reader.size();

    // Turned upright as its EXIF orientation says (phone and camera portraits
    // are stored lying on their side); the turn comes after the decode, so a
    // picture stored turned by a quarter is decoded at the shown size turned.
    reader.setAutoTransform(true);
    QSize decodeSize = shownSize;
    if (reader.transformation() & QImageIOHandler::TransformationRotate90)
        decodeSize.transpose();
    if (const QString refusal = refusalFor(facts, decodeSize); !refusal.isEmpty())
        fail(folder, fileName, refusal);
    const bool scalable = decodeSize.isValid() && !decodeSize.isEmpty();
    if (scalable && jpeg) {
        // Decoded at a scale with libjpeg's fast inverse DCT, asked for at
        // exactly that size so that the reader does not scale again itself;
        // the one smooth scale to the shown size comes after.
        reader.setScaledSize(
            jpegDecodedSize(facts.size, jpegDecodeEighths(facts.size, decodeSize)));
    } else if (scalable) {
        reader.setScaledSize(decodeSize);
    }

    QImage picture;
    bool cutShort = false;
    {
        const CutShortWatch watch;
        timed.start(decodeTime);
        picture = reader.read();
        cutShort = watch.cutShort();
    }
    if (timed.timedOut())
        fail(folder, fileName,
             QStringLiteral("decoding took longer than %1 s and was given up: save the picture "
                            "again as a baseline JPEG")
                 .arg(double(decodeTime.count()) / 1000.0));
    if (picture.isNull())
        fail(folder, fileName,
             QStringLiteral("cannot decode the picture data (%1): copy the file again")
                 .arg(reader.errorString()));
    if (cutShort)
        fail(folder, fileName,
             QStringLiteral("the file is cut short: it ends before its picture data "
                            "does; copy it again"));
    if (shownSize.isValid() && !shownSize.isEmpty() && picture.size() != shownSize)
        picture = picture.scaled(shownSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (memo && key)
        memo->remember(*key, picture);
    return picture;
}

} // namespace veltrano
