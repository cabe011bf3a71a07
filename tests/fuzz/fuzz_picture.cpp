// The picture path whole, as a command takes a file from the show's folder:
// read and hashed, its markers and EXIF walked, its cost judged, decoded at
// the fast scale and shrunk into the picture area (a large one with the
// helper's lower rows), every other format through Qt; the memo and a decode
// ahead too. At the design's picture area or at a size the input chooses.
//
// The input: a byte of choices, then (where chosen) the shown size, then the
// file's bytes.
//   choices & 1: the shown size from the next 4 bytes (width, height, 1-2048
//                each), otherwise the design's picture area
//   choices & 2: decoded ahead into the memo first, then the command finds it
//   choices & 4: a baseline JPEG is also decoded with the helper started
//                whatever the load, and its lower rows alone from the row
//                the other five bits choose (in 32nds of the height)

#include "app/design.h"
#include "common/failure.h"
#include "common/mediafile.h"
#include "fuzzinput.h"
#include "pictures/jpegdecode.h"
#include "pictures/picturecost.h"
#include "pictures/pictureloader.h"
#include "pictures/picturememo.h"

#include <QGuiApplication>
#include <QImage>

using namespace veltrano;
using namespace veltrano::fuzz;

namespace
{

QSize designPictureArea()
{
    for (const design::Control &control : design::controls)
        if (control.kind == design::Kind::PictureBox)
            return {design::pixels(control.width), design::pixels(control.height)};
    finding("the design has no picture area");
}

// What every decode the program shows must keep: the picture fills the size
// asked for, or there is none and a failure says why in words.
void checkShown(const QImage &picture, QSize shownSize, const char *where)
{
    if (picture.isNull())
        finding(where, QStringLiteral("a null picture without a failure"));
    if (picture.size() != shownSize)
        finding(where, QStringLiteral("%1x%2 shown at %3x%4")
                           .arg(picture.width())
                           .arg(picture.height())
                           .arg(shownSize.width())
                           .arg(shownSize.height()));
}

void checkFailure(const StepFailure &failure)
{
    if (failure.severity() != Severity::Media || failure.detail().isEmpty())
        finding("a picture's failure that is not a media failure in words", failure.message());
}

// The helper's way, which the program takes only where a processor is free:
// here whatever the load, so that every input goes through it.
void decodeWithHelper(const PictureFile &file, QSize shownSize, std::uint8_t choices)
{
    const std::optional<PictureFacts> &facts = file.jpeg();
    if (!facts || facts->kind != PictureFacts::Kind::BaselineJpeg ||
        !refusalFor(*facts, shownSize).isEmpty())
        return;
    const int eighths = jpegDecodeEighths(facts->size, shownSize);
    const JpegDecode both = decodeJpegScaled(file.bytes(), eighths, shownSize,
                                             pictureBounds::decodeTime, {}, DecodeThreads::Two);
    if (!both.picture.isNull() && both.picture.size() != shownSize)
        finding("the helped decode", QStringLiteral("a picture of another size"));
    const int firstRow = (choices >> 3) * shownSize.height() / 32;
    const JpegDecode lower =
        decodeJpegLowerRows(file.bytes(), eighths, shownSize, firstRow,
                            std::chrono::steady_clock::now() + pictureBounds::decodeTime);
    // Shrunk rows are as wide as the picture area; rows the decode grows
    // afterwards are as wide as decoded.
    const int decodedWidth = jpegDecodedSize(facts->size, eighths).width();
    if (!lower.picture.isNull() && lower.picture.width() != shownSize.width() &&
        lower.picture.width() != decodedWidth)
        finding("the lower rows", QStringLiteral("rows of another width"));
}

} // namespace

// libFuzzer's signature: the arguments are its to hand over.
// NOLINTNEXTLINE(readability-non-const-parameter)
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Qt's image plugins (PNG, GIF, TIFF, WebP ...) as the program loads them.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    QSize shownSize = designPictureArea();
    if (input.choices & 1) {
        const int width = 1 + int(input.takeNumber(2) % 2048);
        const int height = 1 + int(input.takeNumber(2) % 2048);
        shownSize = {width, height};
    }
    scratchFile(QStringLiteral("7.jpg"), input.rest);
    const MediaFolder folder(scratchFolder());
    PictureMemo memo;

    if (input.choices & 2) {
        const PictureFile file(folder, QStringLiteral("7.jpg"));
        file.decodeAhead(shownSize, memo);
    }
    try {
        const QImage picture = loadPicture(folder, QStringLiteral("7.jpg"), shownSize,
                                           pictureBounds::decodeTime, &memo);
        checkShown(picture, shownSize, "the command's picture");
    } catch (const StepFailure &failure) {
        checkFailure(failure);
    }
    if (input.choices & 4) {
        const PictureFile file(folder, QStringLiteral("7.jpg"));
        decodeWithHelper(file, shownSize, input.choices);
    }
    return 0;
}
