#pragma once

// The cycle: one tick's work, waiting for the serial line or the inbox that
// every other way in fills, keeping the clock and the loop lamp going
// meanwhile, and handing the text that arrived first to the window through
// CycleWindow. It uses serial/ and common/; it carries out nothing itself, so
// it knows nothing of pictures, sounds or the network.

#include "common/colour.h"
#include "common/failure.h"
#include "textinbox.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace veltrano
{

class ProgramEnd;
class SerialLink;

// The clock's format in a locale: its long time format (hours, minutes and
// seconds in the locale's order and 12/24-hour style) without the time zone,
// which would not fit the clock's box.
QString clockFormat(const QLocale &locale);

// How a text went when it was carried out: what it asked for (nothing, where
// it is no command), and the failure of the step that failed, if one did.
struct CommandOutcome {
    CommandKind kind = CommandKind::None;
    std::optional<StepFailure> failure;

    // The answer to a sender who waits for one.
    CueOutcome answer(const QString &text) const
    {
        if (failure)
            return {false, failure->message()};
        if (kind == CommandKind::None)
            return {false, QStringLiteral("not a command: ") + text};
        return {true, {}};
    }
};

// The window as a receive cycle sees it: what it writes, and where it hands
// over the text it read.
class CycleWindow
{
public:
    virtual ~CycleWindow() = default;

    virtual void setDateText(const QString &text) = 0;
    virtual void setTimeText(const QString &text) = 0;
    virtual void setExecuteLamp(BgrColour colour) = 0;
    virtual void setLoopLamp(BgrColour colour) = 0;
    virtual void setEchoText(const QString &text) = 0;
    // The command text is " " while a cycle waits.
    virtual void clearCommandText() = 0;
    // Carries out the text that arrived, if it is a command, and says how
    // that went: a step that fails ends the command, and comes back in the
    // outcome.
    virtual CommandOutcome DispatchCommand(const ArrivedText &arrived) = 0;
    // A step of the text's command failed (the outcome holds the failure),
    // and its sender knows: the failure goes on to the failure rule.
    virtual void failed(const ArrivedText &arrived, const CommandOutcome &outcome) = 0;
};

// One tick's work: show the date, wait for the serial line (or a text from
// the inbox every other way in fills) while keeping the clock and the loop
// lamp going, then echo and carry out what arrived first.
//
// The wait is no loop: the cycle is a small state machine, driven by the
// tick that begins it, the beat of its passes and the word that something
// arrived (the serial line's readyRead, or a text put into the inbox), each
// served by the event loop as any event is. While a cycle waits the window is
// served as always (a click, a repaint, the window's closing), and its tick
// timer rests: the next cycle begins on the timer's beat once the text has
// been carried out. Every step after the tick's runs through the runner (the
// window's failure rule), as the tick's handler does.
class ReceiveCycle
{
public:
    // The loop lamp switches once a pass. Passes fall on the system clock's
    // whole seconds, so the clock turns over on time and the lamp keeps step
    // with it, with one pass (a timer and a repaint) a second; when data
    // waits, the pass comes at once.
    static constexpr std::chrono::milliseconds passBeat{1000};

    // `tick` is the timer whose ticks run cycles, connected to them after
    // this is made; it may be null where the cycles are run by hand.
    ReceiveCycle(CycleWindow &window, SerialLink &link, const ProgramEnd &end,
                 QTimer *tick = nullptr);

    // Begins a cycle, as the tick's handler: the date, the command text and
    // the execute lamp, and the first pass at once. A tick that comes while a
    // cycle waits begins none.
    void run();

    // Runs a later step of the cycle (a pass, the text carried out); by
    // default the step is simply called. A step that fails throws to it.
    using Runner = std::function<void(const std::function<void()> &step)>;
    void setRunner(Runner runner) { m_runner = std::move(runner); }

    // Texts from the network, taken in turn with the serial line's, in the
    // order they arrived.
    void setInbox(TextInbox *inbox);

    // Says why a text is only echoed, not carried out ("closed until Tue
    // 09:00"), or nothing where it may be; a sender that waits for an answer
    // is told that cause.
    using HoldBack = std::function<QString(const ArrivedText &text)>;
    void setHoldBack(HoldBack holdBack) { m_holdBack = std::move(holdBack); }

    // The serial line's texts end at a line end (CR, LF or CRLF), as a
    // device that sends its commands with println does: each line is one
    // text, without its end, and a line not yet ended waits for the rest.
    // Off (the default): each chunk read from the line is one text, as it
    // came.
    void setLineEnds(bool on) { m_lineEnds = on; }
    // The longest line waited for; more, without an end, is one text.
    static constexpr qsizetype longestUnendedLine = 1024;
    // The whole lines kept waiting to be carried out, one a cycle: a flood
    // (a device gone wrong, noise with line ends in it) would otherwise put
    // a visitor's cue behind hours of others. The oldest go first, so that
    // the newest, the visitor's, is taken; they are counted, and said once
    // a minute at most.
    static constexpr std::size_t linesKept = 16;
    quint64 linesLeftOut() const { return m_linesLeftOut; }

    // A cycle has begun and waits for its text (not once the program's end
    // has been decided: the cycle never resumes).
    bool running() const;
    qint16 toggle() const { return m_toggle; }
    quint64 passes() const { return m_passes; }

private:
    void pass();
    void passSoon();
    bool nextLook(qint64 beat);
    void rest();
    void resume();
    bool arrived();
    bool lineArrived();
    void keepNewestLines();
    ArrivedText takeFirstArrived();
    void carryOut(const ArrivedText &arrived);
    void showTime(const QLocale &locale, const QString &format);

    CycleWindow &m_window;
    SerialLink &m_link;
    const ProgramEnd &m_end;
    QTimer *m_tick;
    TextInbox *m_inbox = nullptr;
    HoldBack m_holdBack;
    Runner m_runner;
    bool m_waiting = false;
    qint16 m_toggle = 0;
    quint64 m_passes = 0;
    int m_serialWaiting = 0; // the line's count at the last look
    bool m_lineEnds = false;
    QString m_unended; // what came after the last line end
    ArrivedText::Clock::time_point m_unendedSince;
    std::deque<ArrivedText> m_lines; // whole lines, not yet carried out
    quint64 m_linesLeftOut = 0;      // the oldest, let go for newer ones
    quint64 m_linesLeftOutSaid = 0;  // of those, said on stderr
    QElapsedTimer m_leftOutSaid;     // when they were said last
    qint64 m_nextPassAt = 0;         // ms since the epoch; 0 before the first pass
    qint64 m_shownSecond = -1;
    // The next pass: on the beat, or at once (a zero timer) when something
    // arrived, so that a step never runs inside another handler.
    QTimer m_passDue;
    // The tick's rest: when it began, the first tick then due (ms; -1: no
    // timer), and the beat to set back once the early first tick after it
    // has come.
    QElapsedTimer m_resting;
    int m_firstTickIn = -1;
    int m_restedBeat = 0;
    int m_beatToRestore = 0; // ms; 0 while the tick keeps its beat
};

} // namespace veltrano
