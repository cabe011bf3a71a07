#include "pictureloader.h"
#include "common/logparts.h"

#include "sparememory.h"

#include "common/failure.h"
#include "common/mediafile.h"
#include "jpegdecode.h"
#include "picturecost.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageReader>

#include <mutex>

namespace veltrano
{

namespace
{

// What a file of no kind the reader knows is said to be.
QString unreadableCause(const QImageReader &reader)
{
    return QStringLiteral("not a picture Veltrano can read (%1): save it again as JPEG")
        .arg(reader.errorString());
}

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
    ClaimRelease(PictureMemo &memo, std::shared_ptr<PictureMemo::Claim> claim)
        : m_memo(memo), m_claim(std::move(claim))
    {
    }
    ~ClaimRelease() { m_memo.release(m_claim); }
    ClaimRelease(const ClaimRelease &) = delete;
    ClaimRelease &operator=(const ClaimRelease &) = delete;

private:
    PictureMemo &m_memo;
    std::shared_ptr<PictureMemo::Claim> m_claim;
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

QString timedOut(std::chrono::milliseconds decodeTime)
{
    return QStringLiteral("decoding took longer than %1 s and was given up: save the picture "
                          "again as a baseline JPEG")
        .arg(double(decodeTime.count()) / 1000.0);
}

QString undecodable(const QString &decodersWords)
{
    return QStringLiteral("cannot decode the picture data (%1): copy the file again")
        .arg(decodersWords);
}

// The decoder fills what a cut-short file lacks with grey and goes on.
QString cutShort()
{
    return QStringLiteral("the file is cut short: it ends before its picture data does; copy "
                          "it again");
}

bool hasSize(QSize size)
{
    return size.isValid() && !size.isEmpty();
}

// Decodes what the reader reads, within the time allowed: the picture, or
// why the decode does not give the whole picture.
QString readWithin(QImageReader &reader, DeadlineDevice &timed,
                   std::chrono::milliseconds decodeTime, const std::optional<PictureFacts> &jpeg,
                   QImage &picture)
{
    timed.start(decodeTime);
    picture = reader.read();
    if (timed.timedOut())
        return timedOut(decodeTime);
    if (picture.isNull())
        return undecodable(reader.errorString());
    if (jpeg && !jpeg->complete)
        return cutShort();
    return {};
}

} // namespace

PictureFile::PictureFile(const MediaFolder &folder, const QString &fileName, KnownFiles *known)
    : m_name(fileName), m_folder(folder.path())
{
    const KnownFiles::Mark before = known ? known->beforeReading(fileName) : KnownFiles::Mark();
    auto file = MediaFile::open(folder, fileName);
    if (!file) {
        m_cause = file.error();
        return;
    }
    m_stamp = file->stamp();
    // Hashed as it is read, while each piece is still in the cache.
    auto bytes = file->readAll(
        pictureBounds::fileMiB * 1024 * 1024, [this](QByteArrayView piece) { m_hash.add(piece); },
        spareFileBytes().take([](const QByteArray &) { return true; }));
    if (!bytes) {
        m_cause = bytes.error();
        return;
    }
    m_bytes = std::move(*bytes);
    if (known && m_stamp)
        known->read(fileName, before, *m_stamp, content());
}

PictureFile::~PictureFile()
{
    keepFileBytes(std::move(m_bytes));
}

// The one place a picture's failure leaves the loader: as the failure of
// the command's step.
QString PictureFile::notAPicture() const
{
    if (!readable())
        return m_cause;
    if (jpeg())
        return {};
    QBuffer buffer;
    buffer.setData(m_bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    return reader.canRead() ? QString() : unreadableCause(reader);
}

void PictureFile::fail(const QString &cause) const
{
    throw StepFailure(Severity::Media,
                      QStringLiteral("showing picture \"%1\" from %2").arg(m_name, m_folder),
                      cause);
}

QImage PictureFile::shown(Decoded decoded) const
{
    if (!decoded.failure.isEmpty())
        fail(decoded.failure);
    return std::move(decoded.picture);
}

ContentId PictureFile::content() const
{
    const PictureKey key = m_hash.key({});
    return {key.bytes, key.low, key.high};
}

const std::optional<PictureFacts> &PictureFile::jpeg() const
{
    if (!m_jpeg) {
        QBuffer buffer;
        buffer.setData(m_bytes);
        buffer.open(QIODevice::ReadOnly);
        m_jpeg = probeJpeg(buffer);
    }
    return *m_jpeg;
}

QImage PictureFile::load(QSize shownSize, std::chrono::milliseconds decodeTime,
                         PictureMemo *memo) const
{
    if (!readable())
        fail(m_cause);
    if (!memo)
        return shown(decode(shownSize, decodeTime, nullptr, nullptr));
    // When the bytes are those of a picture decoded before, that picture is
    // the one shown.
    const PictureKey key = this->key(shownSize);
    // Another thread decoding the same bytes is waited for, not repeated;
    // the wait is bounded (PictureMemo::claim).
    std::shared_ptr<PictureMemo::Claim> claim;
    while (!claim) {
        if (QImage known = memo->find(key); !known.isNull()) {
            qCDebug(lcPictures).noquote() << m_name << "found decoded in the memo";
            return known;
        }
        claim = memo->claim(key);
    }
    const ClaimRelease claimed(*memo, claim);
    qCDebug(lcPictures).noquote() << m_name << "not in the memo: decoded now at"
                                  << shownSize.width() << "x" << shownSize.height();
    QImage picture = shown(decode(shownSize, decodeTime, memo, claim.get()));
    memo->remember(key, picture);
    return picture;
}

Expected<QImage> PictureFile::decoded(QSize shownSize, std::chrono::milliseconds decodeTime) const
{
    if (!readable())
        return unexpected(m_cause);
    Decoded decoded = decode(shownSize, decodeTime, nullptr, nullptr);
    if (!decoded.failure.isEmpty())
        return unexpected(decoded.failure);
    return std::move(decoded.picture);
}

PictureFile::Ahead PictureFile::decodeAhead(QSize shownSize, PictureMemo &memo) const
{
    if (!readable())
        return Ahead::Failed;
    const PictureKey key = this->key(shownSize);
    std::shared_ptr<PictureMemo::Claim> claim;
    while (!claim) {
        if (memo.contains(key))
            return Ahead::Held;
        claim = memo.claim(key, true);
    }
    const ClaimRelease claimed(memo, claim);
    Decoded decoded = decode(shownSize, pictureBounds::decodeTime, &memo, claim.get());
    // A command decodes the same bytes meanwhile: its picture is the one kept.
    if (claim->abandoned())
        return Ahead::GaveWay;
    // Not remembered; its command reports it.
    if (!decoded.failure.isEmpty())
        return Ahead::Failed;
    memo.remember(key, decoded.picture);
    return Ahead::Decoded;
}

PictureFile::Decoded PictureFile::decode(QSize shownSize, std::chrono::milliseconds decodeTime,
                                         PictureMemo *memo, PictureMemo::Claim *claim) const
{
    // A JPEG's markers say what decoding it will cost; read before anything
    // is decoded.
    const std::optional<PictureFacts> &jpeg = this->jpeg();
    if (jpeg && jpeg->kind == PictureFacts::Kind::BaselineJpeg)
        return decodeBaseline(*jpeg, shownSize, decodeTime, memo, claim);

    boundDecodeAllocations();
    QBuffer buffer;
    buffer.setData(m_bytes);
    buffer.open(QIODevice::ReadOnly);
    DeadlineDevice timed(buffer);
    QImageReader reader(&timed);
    // The file's content, not its name, says what it is: a PNG saved as .jpg
    // still shows.
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        return {{}, unreadableCause(reader)};
    PictureFacts facts = jpeg.value_or(PictureFacts{});
    if (!jpeg)
        facts.size = reader.size();

    // Turned upright as its EXIF orientation says (phone and camera portraits
    // are stored lying on their side).
    reader.setAutoTransform(true);
    const QSize decodeSize = decodeSizeFor(reader, shownSize);
    if (const QString refusal = refusalFor(facts, decodeSize); !refusal.isEmpty())
        return {{}, refusal};
    askForScaledDecode(reader, jpeg, decodeSize);

    Decoded decoded;
    decoded.failure = readWithin(reader, timed, decodeTime, jpeg, decoded.picture);
    if (!decoded.failure.isEmpty())
        decoded.picture = {};
    else if (hasSize(shownSize) && decoded.picture.size() != shownSize)
        decoded.picture =
            decoded.picture.scaled(shownSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return decoded;
}

// The photographs of a show: decoded at libjpeg's fast scale straight into
// four bytes a pixel and shrunk as the rows come, by averaging the area each
// new pixel covers, then turned upright as their EXIF orientation says
// (phone and camera portraits are stored lying on their side): turning the
// shrunk picture costs less than turning the decoded one.
PictureFile::Decoded PictureFile::decodeBaseline(const PictureFacts &jpeg, QSize shownSize,
                                                 std::chrono::milliseconds decodeTime,
                                                 PictureMemo *memo, PictureMemo::Claim *claim) const
{
    QSize stretchTo = shownSize;
    if (jpeg.orientation >= 5)
        stretchTo.transpose();
    if (const QString refusal = refusalFor(jpeg, stretchTo); !refusal.isEmpty())
        return {{}, refusal};
    const int eighths = hasSize(stretchTo) ? jpegDecodeEighths(jpeg.size, stretchTo) : 8;
    const auto goOn = [claim](double done) { return !claim || claim->progress(done); };
    // A command's picture is waited for: a large one takes a free processor
    // too. A decode ahead leaves the others to the window.
    const bool ahead = claim && claim->isAhead();
    // A command's picture goes into memory made ready for it (see
    // PictureMemo::takeCanvas).
    QImage canvas = memo && !ahead && hasSize(stretchTo) ? memo->takeCanvas(stretchTo) : QImage();
    JpegDecode decoded = decodeJpegScaled(
        m_bytes, eighths, hasSize(stretchTo) ? stretchTo : QSize(), decodeTime, goOn,
        ahead ? DecodeThreads::One : DecodeThreads::TwoIfFree, std::move(canvas));
    if (decoded.stopped)
        return {}; // given way to a command
    if (decoded.timedOut)
        return {{}, timedOut(decodeTime)};
    if (decoded.picture.isNull())
        return {{}, undecodable(decoded.error)};
    if (!jpeg.complete)
        return {{}, cutShort()};
    return {turnedUpright(decoded.picture, jpeg.orientation), {}};
}

QImage loadPicture(const MediaFolder &folder, const QString &fileName, QSize shownSize,
                   std::chrono::milliseconds decodeTime, PictureMemo *memo, KnownFiles *known)
{
    if (memo && known)
        if (const std::optional<ContentId> content = known->unchanged(fileName))
            if (QImage held = memo->find(content->key(shownSize)); !held.isNull())
                return held;
    return PictureFile(folder, fileName, known).load(shownSize, decodeTime, memo);
}

} // namespace veltrano
