/*
 * Turns a file name into a verdict with a sentence of facts. The public calls go through
 * lookedAt(), which keeps one map for each kind of file, so a second request for a name returns
 * the stored verdict without touching the file. Behind it a picture is decoded and timed, a sound
 * is opened, and a clip is examined through lookAtClipFile(). A step that fails ends the look with
 * Wrong and its cause.
 */
#include "filecheck.h"

#include "clips/clipfacts.h"
#include "pictures/pictureloader.h"
#include "sound/soundfile.h"

#include <QBuffer>
#include <QImageReader>

namespace veltrano
{

namespace
{

// What a picture is and what decoding it takes, from its markers or its
// reader, as the decode judged it.
struct PictureKind {
    QString kind;
    QSize size;
    bool turned = false;
    qint64 decodeBytes = 0;
};

// Takes the facts from the JPEG markers where there are any, and otherwise asks QImageReader.
// Without scaling a picture costs 4 bytes a pixel: 4000x3000 gives 48,000,000 bytes, which
// mebibytes() writes as 45.8 MiB. The products are worked out in qint64, as a large picture could
// overflow int.
PictureKind kindOf(const PictureFile &file, QSize shownSize)
{
    if (const std::optional<PictureFacts> &jpeg = file.jpeg()) {
        // at() throws for a Kind without an entry, so a Kind added to PictureFacts needs a name
        // here too.
        static const std::map<PictureFacts::Kind, QString> names{
            {PictureFacts::Kind::BaselineJpeg, QStringLiteral("JPEG")},
            {PictureFacts::Kind::ProgressiveJpeg, QStringLiteral("progressive JPEG")},
            {PictureFacts::Kind::CmykJpeg, QStringLiteral("CMYK JPEG")},
            {PictureFacts::Kind::Other, QStringLiteral("JPEG")}};
        const bool baseline = jpeg->kind == PictureFacts::Kind::BaselineJpeg;
        // EXIF orientation 1 is upright as stored; other values count as turned. Only a baseline
        // JPEG is costed with the shown size in mind.
        return {names.at(jpeg->kind), jpeg->size, jpeg->orientation != 1,
                baseline ? scaledDecodeBytes(jpeg->size, shownSize)
                         : 4 * qint64(jpeg->size.width()) * jpeg->size.height()};
    }
    // The buffer reads from bytes and the reader from the buffer, so they are declared in this
    // order and destroyed in the reverse one.
    QByteArray bytes = file.bytes();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    return {QString::fromLatin1(reader.format()).toUpper(), size,
            reader.transformation() != QImageIOHandler::TransformationNone,
            4 * qint64(size.width()) * size.height()};
}

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024 * 1024), 'f', 1) + QStringLiteral(" MiB");
}

} // namespace

// Each file is looked at once, however many cues use it.
const FileVerdict &FileCheck::lookedAt(std::map<QString, FileVerdict> &seen, const QString &name,
                                       FileVerdict (FileCheck::*look)(const QString &) const)
{
    auto found = seen.find(name);
    // The look runs only for a new name. References into a std::map stay valid while entries are
    // added, so a returned verdict can be used as long as this FileCheck lives.
    if (found == seen.end())
        found = seen.emplace(name, (this->*look)(name)).first;
    return found->second;
}

FileCheck::FileCheck(MediaFolder folder, QSize shownSize)
    : m_folder(std::move(folder)), m_shownSize(shownSize)
{
}

const FileVerdict &FileCheck::picture(const QString &name)
{
    return lookedAt(m_pictures, name, &FileCheck::lookAtPicture);
}

const FileVerdict &FileCheck::sound(const QString &name)
{
    return lookedAt(m_sounds, name, &FileCheck::lookAtSound);
}

// Decoded once, as its command would decode it the first time: what that
// took is what a visitor waits for the first time it is cued (unless it is
// decoded ahead).
FileVerdict FileCheck::lookAtPicture(const QString &name) const
{
    const PictureFile file(m_folder, name);
    if (!file.readable())
        return {Verdict::Wrong, file.cause()};
    // The clock covers decoded() alone: the file is opened before it and kindOf() runs after it,
    // so neither counts in the time reported.
    const auto started = std::chrono::steady_clock::now();
    const Expected<QImage> shown = file.decoded(m_shownSize);
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    if (!shown)
        return {Verdict::Wrong, shown.error()};
    const PictureKind kind = kindOf(file, m_shownSize);
    FileVerdict verdict{Verdict::Ok,
                        QStringLiteral("%1 %2x%3, %4; decoded in %5 ms, %6")
                            .arg(kind.kind)
                            .arg(kind.size.width())
                            .arg(kind.size.height())
                            .arg(kind.turned ? QStringLiteral("turned") : QStringLiteral("upright"))
                            .arg(took.count(), 0, 'f', 1)
                            .arg(mebibytes(kind.decodeBytes))};
    if (kind.turned) {
        verdict.verdict = Verdict::Note;
        verdict.what += QStringLiteral("; stored on its side, shown upright as its EXIF "
                                       "orientation says");
    }
    // Exactly 100 ms is not slow, 100.1 ms is. A picture can get both remarks, and either one
    // turns Ok into Note.
    if (took > slowFirstShow) {
        verdict.verdict = Verdict::Note;
        verdict.what += QStringLiteral("; a visitor waits that long the first time it is "
                                       "shown: --picture-memory decodes it ahead, or save it "
                                       "smaller");
    }
    return verdict;
}

const FileVerdict &FileCheck::clip(const QString &name)
{
    return lookedAt(m_clips, name, &FileCheck::lookAtClip);
}

// Found and readable, then what it is made of and what decodes it, here
// and on a Raspberry Pi: a clip this machine cannot decode is one a visitor
// would not see.
FileVerdict FileCheck::lookAtClip(const QString &name) const
{
    // Opened only to learn whether the name can be found and read; lookAtClipFile() then works
    // from the path.
    Expected<MediaFile> file = MediaFile::open(m_folder, name);
    if (!file)
        return {Verdict::Wrong, file.error()};
    const Expected<ClipFacts> facts = lookAtClipFile(m_folder.filePath(name));
    if (!facts)
        return {Verdict::Wrong, facts.error()};
    // 30, 29.97, or a clip of stills ten minutes apart, 0.001667.
    const QString rate =
        facts->framesPerSecond > 0
            ? QStringLiteral(" at %1 frames a second").arg(facts->framesPerSecond, 0, 'g', 4)
            : QString();
    // Each arg() call fills the lowest numbered markers still left, so the calls must follow the
    // order %1 to %10. A clip that passes is a Note, not Ok, and so counts among the report's
    // notes.
    return {Verdict::Note,
            QStringLiteral("a clip: %1, %2, %3x%4%5, %6 s, %7; decoded here by %8 (%9); %10")
                .arg(facts->container.isEmpty() ? QStringLiteral("no container") : facts->container,
                     facts->codecName)
                .arg(facts->size.width())
                .arg(facts->size.height())
                .arg(rate)
                .arg(double(facts->length.count()) / 1000, 0, 'f', 1)
                .arg(facts->hasSound ? QStringLiteral("with sound") : QStringLiteral("silent"),
                     facts->decoder,
                     facts->inHardware ? QStringLiteral("in hardware")
                                       : QStringLiteral("with the processor"),
                     onRaspberryPi(facts->codec, facts->size))};
}

FileVerdict FileCheck::lookAtSound(const QString &name) const
{
    Expected<MediaFile> file = MediaFile::open(m_folder, name);
    if (!file)
        return {Verdict::Wrong, file.error()};
    const auto sound = SoundFile::open(std::move(*file));
    if (!sound)
        return {Verdict::Wrong, sound.error()};
    const SoundFile &opened = **sound;
    // The cast keeps the fraction of the length: 66150 frames at 44100 Hz give 1.5 s, where whole
    // numbers would give 1.
    return {Verdict::Ok, QStringLiteral("%1, %2 Hz, %3 channel%4, %5 s")
                             .arg(opened.format())
                             .arg(opened.sampleRate())
                             .arg(opened.channels())
                             .arg(opened.channels() == 1 ? QString() : QStringLiteral("s"))
                             .arg(double(opened.frames()) / opened.sampleRate(), 0, 'f', 1)};
}

} // namespace veltrano
