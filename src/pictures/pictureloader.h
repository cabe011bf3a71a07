#pragma once

// Pictures: a picture file read once and turned into the pixels of the
// picture area, at the size it is shown at. What a picture may cost is
// judged from its markers before it is decoded; baseline JPEGs are decoded
// by libjpeg-turbo and shrunk as their rows come (a command's large one with
// a helper thread), everything else by Qt; the memo keeps pictures decoded,
// and decoding ahead fills it before the commands come. It uses common/ (the
// media folder, failures) and nothing of the commands, the cycle, the
// serial line, the network or the window.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include "common/expected.h"
#include "knownfiles.h"
#include "picturecost.h"
#include "picturememo.h"

#include <chrono>
#include <optional>

namespace veltrano
{

class MediaFolder;

// A picture file's bytes, read once: the bytes the memo's check hashes are
// the bytes probed and decoded, so a file replaced meanwhile cannot give
// the check one picture and the decoder another.
class PictureFile
{
public:
    // Reads the whole file; where it cannot be read, readable() is false
    // and cause() says why, in the operator's words. What was read is told
    // to `known`, where there is one.
    PictureFile(const MediaFolder &folder, const QString &fileName, KnownFiles *known = nullptr);
    ~PictureFile();
    PictureFile(const PictureFile &) = delete;
    PictureFile &operator=(const PictureFile &) = delete;

    bool readable() const { return m_cause.isEmpty(); }
    QString cause() const { return m_cause; }
    const QByteArray &bytes() const { return m_bytes; }
    // What the memo knows these bytes by, when shown at this size.
    PictureKey key(QSize shownSize) const { return m_hash.key(shownSize); }
    ContentId content() const;
    // The file's stamp when it was opened to be read.
    const std::optional<FileStamp> &stamp() const { return m_stamp; }
    // A JPEG's facts from its markers (probed once, when first asked for).
    const std::optional<PictureFacts> &jpeg() const;

    // A command's picture at the size it will be shown at; see loadPicture.
    QImage load(QSize shownSize, std::chrono::milliseconds decodeTime = pictureBounds::decodeTime,
                PictureMemo *memo = nullptr) const;

    // The picture at the size it will be shown at, decoded afresh, or why
    // not in the words its command would report: for a check that says
    // what it finds rather than failing a step.
    Expected<QImage>
    decoded(QSize shownSize,
            std::chrono::milliseconds decodeTime = pictureBounds::decodeTime) const;

    // Why the file is no picture at all, from its first bytes, as its
    // decode would find (it cannot be read, or is of no kind Veltrano
    // reads); empty where it may be one.
    QString notAPicture() const;
    // Throws the media failure its command says, for this cause.
    [[noreturn]] void fail(const QString &cause) const;

    // What became of a decode ahead of the picture's command.
    enum class Ahead {
        Decoded, // it is in the memo
        Held,    // it was in the memo already
        GaveWay, // its command came and decodes it itself (see PictureMemo::claim)
        Failed,  // it cannot be read or decoded: its command says why
    };
    // Decodes the picture into the memo before its command comes.
    Ahead decodeAhead(QSize shownSize, PictureMemo &memo) const;

private:
    // A decode's picture, or why there is none; neither where it stopped to
    // give way.
    struct Decoded {
        QImage picture;
        QString failure;
    };

    QImage shown(Decoded decoded) const;
    // With a memo, the decode holds `claim` in it, and a command's picture
    // is made in the memo's canvas.
    Decoded decode(QSize shownSize, std::chrono::milliseconds decodeTime, PictureMemo *memo,
                   PictureMemo::Claim *claim) const;
    Decoded decodeBaseline(const PictureFacts &jpeg, QSize shownSize,
                           std::chrono::milliseconds decodeTime, PictureMemo *memo,
                           PictureMemo::Claim *claim) const;

    QString m_name;
    QString m_folder;
    QString m_cause; // why it cannot be read; empty when it was read
    QByteArray m_bytes;
    std::optional<FileStamp> m_stamp;
    ContentHash m_hash;
    mutable std::optional<std::optional<PictureFacts>> m_jpeg;
};

// Reads and decodes a picture file of the media folder afresh, at the size it
// will be shown at, so that a large photograph is not decoded at full size only
// to be shrunk.
// Throws a media failure naming the file and the cause when the file is missing
// or cannot be decoded; nothing has been shown by then.
// A picture is judged by what decoding it costs before it is decoded (see
// pictureBounds), and a decode that runs longer than `decodeTime` is given up.
// With a memo, a file whose bytes were decoded for this size before is read
// but not decoded again; where `known` says nothing can have changed the file
// since it was read, it is not even read.
QImage loadPicture(const MediaFolder &folder, const QString &fileName, QSize shownSize,
                   std::chrono::milliseconds decodeTime = pictureBounds::decodeTime,
                   PictureMemo *memo = nullptr, KnownFiles *known = nullptr);

} // namespace veltrano
