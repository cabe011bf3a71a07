#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace veltrano
{

// What a monitor is told about the running program.
struct ProgramStatus {
    QString version;
    QString name; // the exhibit's, as --name gives it; empty: none
    qint64 uptimeSeconds = 0;
    QString serialDevice;
    QString serialState; // "open", "waited for" or "closed"
    QString lastCommand; // empty before the first
    QDateTime lastCommandAt;
    QString lastCommandSource; // the way it came: "serial", "gpio", "keys", "udp" ...
    QString lastFailure;       // empty before the first
    QDateTime lastFailureAt;
    QString mediaFolder;
    bool soundServerReachable = false;
    // Within the opening hours (always, without them), and the next change:
    // when it opens while closed, when it closes while open; invalid: none.
    bool open = true;
    QDateTime nextChange;
    // What the show file's show runs ("attract", "cue welcome"); empty
    // without one.
    QString showState;
    QString clip; // the clip that plays; empty: none
};

// One line of compact JSON (no line end), times in UTC ISO 8601, a null for
// what has not happened yet.
QByteArray statusLine(const ProgramStatus &status);

} // namespace veltrano
