#pragma once

// The show: an exhibit's own cues, read from the show file a technician
// writes (TOML), and the course a show takes through them against a clock.
// Each cue is any text with its piece (a picture, a sound, both, or steps
// in turn) and what follows when the piece ends; the attract shows at the
// start and whenever the show goes back to it. It uses common/ only: what a
// piece's steps show and play is carried out by whoever runs the course.

#include "common/expected.h"
#include "common/transition.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace veltrano
{

// One step of a piece: a picture or a clip, a sound, or a picture or clip
// with a sound at once. It lasts its time where it has one; otherwise until
// its sound ends, or its clip played once ends; a step with a picture alone
// (or a looping clip) and no time stays until a cue or the idle return.
struct ShowStep {
    QString picture;
    QString clip;
    bool loop = false; // the clip begins again at its end
    QString sound;
    std::optional<std::chrono::milliseconds> duration;
    // How its picture or clip replaces what shows: the step's own, else its
    // piece's, else the show's; none: the program's (a cut by default).
    std::optional<Transition> transition;
    int line = 0;

    bool ends() const { return duration || !sound.isEmpty() || (!clip.isEmpty() && !loop); }
    // What the step shows: its picture or its clip.
    QString shown() const { return clip.isEmpty() ? picture : clip; }
};

// What follows when a piece has run out: the attract, nothing (the last
// step stays), or another cue.
struct ShowThen {
    enum class Kind { Attract, Stay, Cue };
    Kind kind = Kind::Attract;
    QString cue;
    int line = 0;
};

// A cue's piece, or the attract's.
struct ShowPiece {
    std::vector<ShowStep> steps;
    ShowThen then;
    // After how long without a cue the show goes back to the attract, where
    // the piece says so itself; 0: never.
    std::optional<std::chrono::milliseconds> idle;
    int line = 0;

    // Ends by itself: its last step does.
    bool ends() const { return steps.empty() || steps.back().ends(); }
};

struct Show {
    QString path;
    std::map<QString, ShowPiece> cues;
    // No attract: the picture on the screen stays when the show goes back.
    std::optional<ShowPiece> attract;
    // 0: the show never goes back by itself.
    std::chrono::milliseconds idle{0};
    // The built-in table's texts are commands too, where the show names no
    // cue of that text.
    bool builtInCues = true;
    // How the show's pictures replace each other where a piece or step does
    // not say; none: the program's.
    std::optional<Transition> transition;

    const ShowPiece *cue(const QString &text) const;
    // Every file the show names, in the order it names them, each once.
    QStringList files() const;
};

// Where a show file is wrong: its line and column (from 1), what is wrong,
// and an example of what would be right.
struct ShowFault {
    int line = 0;
    int column = 0;
    QString what;
    QString example;

    // "show.toml:3:10: ...; e.g. ..."
    QString text(const QString &path) const;
};

// The show a file's text says, or where it is wrong. `path` is kept in the
// show and names the file in faults. Never throws; any bytes are taken.
Expected<Show, ShowFault> readShow(const QByteArray &bytes, const QString &path);

// The show in the file, or what is wrong with it (the file unreadable or too
// large included) in one line as readShow says it.
Expected<Show> readShowFile(const QString &path);

// Where the show file named on the command line or in the settings file
// is: the path as it stands (absolute, or from the working folder, as any
// path given to a program), or else the media folder's file of that name,
// where a show lives beside its pictures. Where neither has it, the path
// as it stands, for the fault to name.
QString showFileIn(const QString &named, const QString &mediaFolder);

// The longest show file read, in bytes.
inline constexpr qsizetype longestShowFile = qsizetype(1024) * 1024;

} // namespace veltrano
