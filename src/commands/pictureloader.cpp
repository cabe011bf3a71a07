#include "pictureloader.h"

#include "common/failure.h"
#include "mediafile.h"
#include "picturecost.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>

#include <mutex>

namespace veltrano
{

namespace
{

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

// A decode claimed in the memo is released however the load ends.
class ClaimRelease
{
public:
    ClaimRelease(PictureMemo *memo, const std::optional<PictureKey> &key)
        : m_memo(memo && key ? memo : nullptr), m_key(key.value_or(PictureKey{}))
    {
    }
    ~ClaimRelease()
    {
        if (m_memo)
            m_memo->release(m_key);
    }
    ClaimRelease(const ClaimRelease &) = delete;
    ClaimRelease &operator=(const ClaimRelease &) = delete;

private:
    PictureMemo *m_memo;
    PictureKey m_key;
};

// Qt's own bound on what one decode may allocate, above every bound of ours
// (they are checked before decoding). Set once for the process, before the
// first decode on whichever thread.
void boundDecodeAllocations()
{
    static std::once_flag once;
    std::call_once(once,
                   [] { QImageReader::setAllocationLimit(int(pictureBounds::fullDecodeMiB)); });
}

// The size to decode at: the shown size, turned where the picture is stored
// turned by a quarter (the turn comes after the decode).
QSize decodeSizeFor(const QImageReader &reader, QSize shownSize)
{
    QSize decodeSize = shownSize;
    if (reader.transformation() & QImageIOHandler::TransformationRotate90)
        decodeSize.transpose();
    return decodeSize;
}

void askForScaledDecode(QImageReader &reader, const std::optional<PictureFacts> &jpeg,
                        QSize decodeSize)
{
    if (!decodeSize.isValid() || decodeSize.isEmpty())
        return;
    if (jpeg) {
        // Decoded at a scale with libjpeg's fast inverse DCT, asked for at
        // exactly that size so that the reader does not scale again itself;
        // the one smooth scale to the shown size comes after.
        reader.setScaledSize(
            jpegDecodedSize(jpeg->size, jpegDecodeEighths(jpeg->size, decodeSize)));
    } else {
        reader.setScaledSize(decodeSize);
    }
}

// Decodes what the reader reads, within the time allowed; throws as the
// picture's failure where the decode does not give the whole picture.
QImage decode(QImageReader &reader, DeadlineDevice &timed, std::chrono::milliseconds decodeTime,
              const std::optional<PictureFacts> &jpeg, const auto &fail)
{
    timed.start(decodeTime);
    QImage picture = reader.read();
    if (timed.timedOut())
        fail(QStringLiteral("decoding took longer than %1 s and was given up: save the picture "
                            "again as a baseline JPEG")
                 .arg(double(decodeTime.count()) / 1000.0));
    if (picture.isNull())
        fail(QStringLiteral("cannot decode the picture data (%1): copy the file again")
                 .arg(reader.errorString()));
    // The decoder fills what a cut-short file lacks with grey and goes on.
    if (jpeg && !jpeg->complete)
        fail(QStringLiteral("the file is cut short: it ends before its picture data does; copy "
                            "it again"));
    return picture;
}

} // namespace

QImage loadPicture(const MediaFolder &folder, const QString &fileName, QSize shownSize,
                   std::chrono::milliseconds decodeTime, PictureMemo *memo)
{
    const auto fail = [&](const QString &cause) {
        throw StepFailure(
            Severity::Media,
            QStringLiteral("showing picture \"%1\" from %2").arg(fileName, folder.path()), cause);
    };
    MediaFile file = MediaFile::open(folder, fileName);
    if (!file.isOpen())
        fail(file.cause());
    QFile device;
    if (!device.open(file.release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        fail(device.errorString());

    // The whole file is read in any case; when its bytes are those of a
    // picture decoded before, that picture is the one shown.
    std::optional<PictureKey> key;
    if (memo) {
        key = PictureMemo::keyOf(device, shownSize);
        // Another thread decoding the same bytes is waited for, not repeated.
        while (key) {
            if (QImage known = memo->find(*key); !known.isNull())
                return known;
            if (memo->claim(*key))
                break;
        }
        device.seek(0);
    }
    const ClaimRelease claimed(memo, key);

    // A JPEG's markers say what decoding it will cost; read before anything
    // is decoded.
    const std::optional<PictureFacts> jpeg = probeJpeg(device);
    device.seek(0);

    boundDecodeAllocations();
    DeadlineDevice timed(device);
    QImageReader reader(&timed);
    // The file's content, not its name, says what it is: a PNG saved as .jpg
    // still shows.
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        fail(QStringLiteral("not a picture Veltrano can read (%1): save it again as JPEG")
                 .arg(reader.errorString()));
    PictureFacts facts = jpeg.value_or(PictureFacts{});
    if (!jpeg)
        facts.size = reader.size();

    // Turned upright as its EXIF orientation says (phone and camera portraits
    // are stored lying on their side).
    reader.setAutoTransform(true);
    const QSize decodeSize = decodeSizeFor(reader, shownSize);
    if (const QString refusal = refusalFor(facts, decodeSize); !refusal.isEmpty())
        fail(refusal);
    askForScaledDecode(reader, jpeg, decodeSize);

    QImage picture = decode(reader, timed, decodeTime, jpeg, fail);
    if (shownSize.isValid() && !shownSize.isEmpty() && picture.size() != shownSize)
        picture = picture.scaled(shownSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (memo && key)
        memo->remember(*key, picture);
    return picture;
}

} // namespace veltrano
