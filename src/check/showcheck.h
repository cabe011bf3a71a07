#pragma once

// The check before opening: what a visitor would meet, said before the
// doors open, as a table a technician reads. Every cue of the show (and
// the built-in table's commands, where they count) with each file it uses
// as its command would find it: there and readable, a picture's kind, size,
// orientation and what its first showing costs on this machine, a sound's
// format and length, a clip's codec, size and length and what decodes it
// here and on a Raspberry Pi, what the program refuses (Ogg, a picture too
// large, a clip this machine cannot decode);
// the folder's files that no cue uses; the show's own mistakes (a then that
// names no cue, cues that lead only to each other). It uses show/,
// commands/, pictures/, sound/, clips/ and common/, and needs no display.

#include "filecheck.h"

#include <QSize>
#include <QString>

#include <vector>

namespace veltrano
{

struct Show;

// One line of the table: a cue (or the attract, a command of the built-in
// table, nothing for the folder's own files), a file or a line of the show
// file, the verdict and what was found.
struct CheckRow {
    QString cue;
    QString file;
    Verdict verdict = Verdict::Ok;
    QString what;

    bool operator==(const CheckRow &) const = default;
};

struct CheckReport {
    QString heading;
    std::vector<CheckRow> rows;

    // A visitor would meet something wrong: the status to end with is 1.
    bool wrong() const;
    // The heading, the rows in columns, and a last line that sums them up.
    QString table() const;
};

// Checks `show` (none: the built-in table alone) against the files of
// `folder`, pictures decoded for a picture area of `shownSize`.
CheckReport checkShow(const MediaFolder &folder, const Show *show, QSize shownSize);

} // namespace veltrano
