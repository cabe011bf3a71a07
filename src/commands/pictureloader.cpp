#include "pictureloader.h"

#include "common/failure.h"

#include <QFileInfo>
#include <QImageReader>

namespace veltrano {

namespace {

[[noreturn]] void fail(const QString &fileName, const QString &cause)
{
    throw StepFailure(Severity::Media, QStringLiteral("ShowPicture \"%1\"").arg(fileName), cause);
}

} // namespace

QImage loadPicture(const QString &fileName, QSize shownSize)
{
    const QFileInfo info(fileName);
    if (!info.exists())
        fail(fileName, QStringLiteral("file not found in %1").arg(QFileInfo(".").absoluteFilePath()));

    QImageReader reader(fileName);
    // The file's content, not its name, says what it is: a PNG saved as .jpg
    // still shows.
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        fail(fileName, QStringLiteral("not a picture (%1)").arg(reader.errorString()));
    if (shownSize.isValid() && !shownSize.isEmpty())
        reader.setScaledSize(shownSize);

    QImage picture = reader.read();
    if (picture.isNull())
        fail(fileName, QStringLiteral("cannot decode (%1)").arg(reader.errorString()));
    return picture;
}

} // namespace veltrano
