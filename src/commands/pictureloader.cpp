#include "pictureloader.h"

#include "common/failure.h"
#include "mediafile.h"

#include <QFile>
#include <QImageReader>
#include <QLoggingCategory>

namespace veltrano
{

namespace
{

// A picture that would take more than this much memory once decoded is
// refused before any decoding starts: a forged header must not be able to
// take the program's memory.
constexpr int largestDecodedMiB = 256;

[[noreturn]] void fail(const QString &fileName, const QString &cause)
{
    throw StepFailure(Severity::Media, QStringLiteral("ShowPicture \"%1\"").arg(fileName), cause);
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

} // namespace

QImage loadPicture(const MediaFolder &folder, const QString &fileName, QSize shownSize)
{
    MediaFile file = MediaFile::open(folder, fileName);
    if (!file.isOpen())
        fail(fileName, file.cause());
    QFile device;
    if (!device.open(file.release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        fail(fileName, device.errorString());

    QImageReader reader(&device);
    // The file's content, not its name, says what it is: a PNG saved as .jpg
    // still shows.
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(largestDecodedMiB);
    if (!reader.canRead())
        fail(fileName, QStringLiteral("not a picture (%1)").arg(reader.errorString()));

    const QSize full = reader.size();
    if (full.isValid() && qint64(full.width()) * full.height() * 4 > qint64(largestDecodedMiB)
                                                                         << 20)
        fail(fileName, QStringLiteral("too large to show: %1 x %2 pixels (at most %3 MiB decoded)")
                           .arg(full.width())
                           .arg(full.height())
                           .arg(largestDecodedMiB));
    // Turned upright as its EXIF orientation says (phone and camera portraits
    // are stored lying on their side); the turn comes after the decode, so a
    // picture stored turned by a quarter is decoded at the shown size turned.
    reader.setAutoTransform(true);
    if (shownSize.isValid() && !shownSize.isEmpty())
        reader.setScaledSize(reader.transformation() & QImageIOHandler::TransformationRotate90
                                 ? shownSize.transposed()
                                 : shownSize);

    QImage picture;
    bool cutShort = false;
    {
        const CutShortWatch watch;
        picture = reader.read();
        cutShort = watch.cutShort();
    }
    if (picture.isNull())
        fail(fileName, QStringLiteral("cannot decode (%1)").arg(reader.errorString()));
    if (cutShort)
        fail(fileName,
             QStringLiteral("the file is cut short: it ends before its picture data does"));
    return picture;
}

} // namespace veltrano
