#pragma once

#include "common/mediafile.h"

#include <QSize>
#include <QString>

#include <chrono>
#include <map>

namespace veltrano
{

// What the check says of one thing: all is well, worth knowing, or what a
// visitor would meet as a failure.
enum class Verdict { Ok, Note, Wrong };

struct FileVerdict {
    Verdict verdict = Verdict::Ok;
    QString what;
};

// A first show that takes longer than this is one a visitor waits for.
inline constexpr std::chrono::milliseconds slowFirstShow{100};

// The media folder's files as a command would find them, each looked at
// once however many cues use it: a picture decoded as its command decodes
// it, at the size it is shown at, timed; a sound opened as its command
// opens it.
class FileCheck
{
public:
    FileCheck(MediaFolder folder, QSize shownSize);

    const FileVerdict &picture(const QString &name);
    const FileVerdict &sound(const QString &name);
    const FileVerdict &clip(const QString &name);

private:
    const FileVerdict &lookedAt(std::map<QString, FileVerdict> &seen, const QString &name,
                                FileVerdict (FileCheck::*look)(const QString &) const);
    FileVerdict lookAtPicture(const QString &name) const;
    FileVerdict lookAtSound(const QString &name) const;
    FileVerdict lookAtClip(const QString &name) const;

    MediaFolder m_folder;
    QSize m_shownSize;
    std::map<QString, FileVerdict> m_pictures, m_sounds, m_clips;
};

} // namespace veltrano
