#pragma once

#include <QLoggingCategory>
#include <QString>

namespace veltrano
{

// The program's own messages: what failed and what to do, for the operator
// and the journal. QT_LOGGING_RULES="veltrano.warning=false" silences them.
Q_DECLARE_LOGGING_CATEGORY(lcVeltrano)

// The one sink for the program's stderr lines: "veltrano: " and the text, on
// one line, so that a journal entry holds the whole report. Safe on any
// thread (the sound library's own thread reports through it too).
void logLine(const QString &text);

// The text with every control character (C0 and C1, DEL) written as \xNN:
// what came from outside (a text sent over the network) may hold ESC or
// NUL, and must reach no terminal or log raw.
QString controlsEscaped(const QString &text);

} // namespace veltrano
