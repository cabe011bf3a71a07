#pragma once

#include <QLoggingCategory>
#include <QStringList>

namespace veltrano
{

// The parts whose decisions a technician can follow when something is odd,
// each a logging category of its own, "veltrano.PART": debug lines off
// unless switched on (--debug PART,..., the settings file's debug=, or
// QT_LOGGING_RULES="veltrano.PART.debug=true"); off, a line costs one test
// of a flag. The program's own reports stay in "veltrano" (reportlog.h).
Q_DECLARE_LOGGING_CATEGORY(lcClips)    // decoders chosen, pipelines' states, GStreamer's words
Q_DECLARE_LOGGING_CATEGORY(lcSound)    // the server's connection, each sound asked and taken
Q_DECLARE_LOGGING_CATEGORY(lcShow)     // a show's course: pieces, steps, what follows
Q_DECLARE_LOGGING_CATEGORY(lcDispatch) // each text carried out: what it asked, how it went
Q_DECLARE_LOGGING_CATEGORY(lcPictures) // decoding ahead, the memo found or missed
Q_DECLARE_LOGGING_CATEGORY(lcFades)    // fades begun, held, ended
Q_DECLARE_LOGGING_CATEGORY(lcWeb)      // the page's logins, sessions and refusals
Q_DECLARE_LOGGING_CATEGORY(lcNetwork)  // texts taken and refused on the network
Q_DECLARE_LOGGING_CATEGORY(lcSerial)   // the serial device opened, lost, waited for
Q_DECLARE_LOGGING_CATEGORY(lcHours)    // the opening hours' changes
Q_DECLARE_LOGGING_CATEGORY(lcGpio)     // GPIO lines asked for and their presses
Q_DECLARE_LOGGING_CATEGORY(lcDisplay)  // the screen kept awake and put to sleep
Q_DECLARE_LOGGING_CATEGORY(lcWindow)   // what held the window's thread 20 ms or more

// The parts' names, as --debug takes them.
QStringList debugPartNames();

// The logging rules that switch the named parts' debug lines on ("all":
// every part's); the first name that is no part where there is one.
struct DebugRules {
    QString rules;
    QString unknown;
};
DebugRules debugRules(const QStringList &parts);

} // namespace veltrano
