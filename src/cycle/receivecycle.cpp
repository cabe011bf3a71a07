#include "receivecycle.h"

#include "common/programend.h"
#include "common/reportlog.h"
#include "serial/seriallink.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>

#include <utility>

namespace veltrano
{

QString clockFormat(const QLocale &locale)
{
    // Format letters outside quotes; a run of 't' names the time zone.
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString kept;
    bool quoted = false;
    for (const QChar c : format) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (quoted || c != QLatin1Char('t'))
            kept += c;
    }
    return kept.simplified();
}

ReceiveCycle::ReceiveCycle(CycleWindow &window, SerialLink &link, const ProgramEnd &end,
                           QTimer *tick)
    : m_window(window), m_link(link), m_end(end), m_tick(tick)
{
    m_passDue.setSingleShot(true);
    m_passDue.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_passDue, &QTimer::timeout, &m_passDue, [this] {
        if (m_runner)
            m_runner([this] { pass(); });
        else
            pass();
    });
    // Characters on the line, or the device lost: a look at once.
    QObject::connect(&m_link, &SerialLink::stirred, &m_passDue, [this] { passSoon(); });
    if (m_tick) {
        // The first tick after a rest comes early; the beat goes on from it.
        // Connected before whoever runs the cycles on the tick, so that the
        // beat is back before a cycle starts.
        QObject::connect(m_tick, &QTimer::timeout, &m_passDue, [this] {
            if (m_beatToRestore > 0)
                m_tick->setInterval(std::exchange(m_beatToRestore, 0));
        });
    }
}

void ReceiveCycle::setInbox(TextInbox *inbox)
{
    m_inbox = inbox;
    if (m_inbox)
        m_inbox->whenPut([this] { passSoon(); });
}

bool ReceiveCycle::running() const
{
    return m_waiting && !m_end.ending();
}

void ReceiveCycle::run()
{
    if (m_waiting || m_end.ending())
        return;
    rest();
    m_waiting = true;
    m_window.setDateText(QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat));
    m_window.clearCommandText();
    m_window.setExecuteLamp(colours::white);
    pass();
}

// Soon, never inside the handler that said so: a sender answered may put its
// next text at once, from inside the command being carried out.
void ReceiveCycle::passSoon()
{
    if (m_waiting)
        m_passDue.start(0);
}

// One look of the waiting cycle. A pass (the time written, the loop lamp
// switched) falls on the system clock's whole seconds, or comes at once when
// something waits; then what waits is carried out, or the next look is set
// for the next beat.
//
// Every look counts the line, and the count also closes a device that was
// lost meanwhile: the port raises its error again on every event pass for as
// long as it stays open.
void ReceiveCycle::pass()
{
    if (!m_waiting)
        return;
    if (m_end.ending()) {
        // The program ends: the cycle never resumes, and nothing is read.
        m_waiting = false;
        m_passDue.stop();
        return;
    }
    const qint64 beat = passBeat.count();
    // Counted once a look: what arrives after it says so, and brings the
    // next look.
    const bool waiting = arrived();
    if (!waiting && nextLook(beat))
        return;
    m_nextPassAt = (QDateTime::currentMSecsSinceEpoch() / beat + 1) * beat;
    const QLocale locale = QLocale::system();
    showTime(locale, clockFormat(locale));
    m_toggle ^= 1;
    if (m_toggle == 1)
        m_window.setLoopLamp(colours::cyan);
    if (m_toggle == 0)
        m_window.setLoopLamp(colours::white);
    ++m_passes;
    if (!waiting && nextLook(beat))
        return;
    const ArrivedText text = takeFirstArrived();
    m_waiting = false;
    m_passDue.stop();
    resume();
    carryOut(text);
}

// Sets the next look for the next pass's beat; false where that is due now.
// Never longer than a beat, so that a clock set back cannot stop the lamp.
bool ReceiveCycle::nextLook(qint64 beat)
{
    const qint64 remaining = qMin(m_nextPassAt - QDateTime::currentMSecsSinceEpoch(), beat);
    if (remaining <= 0)
        return false;
    m_passDue.start(int(remaining));
    return true;
}

// Ticks that fall due while a cycle waits would only be ignored. The timer
// rests meanwhile and then takes up its beat where it would have been, so
// the next cycle starts when it would have anyway.
void ReceiveCycle::rest()
{
    m_firstTickIn = m_tick ? m_tick->remainingTime() : -1;
    m_restedBeat = m_tick ? m_tick->interval() : 0;
    m_resting.start();
    if (m_tick)
        m_tick->stop();
}

void ReceiveCycle::resume()
{
    if (m_firstTickIn < 0 || m_end.ending() || m_restedBeat <= 0)
        return;
    const qint64 overdue = m_resting.elapsed() - m_firstTickIn;
    // Its first tick comes early; that tick sets the beat back.
    m_tick->start(int(overdue <= 0 ? -overdue : m_restedBeat - overdue % m_restedBeat));
    m_beatToRestore = m_restedBeat;
}

// Whether a text waits: characters on the line (counted, which also takes up
// a lost device), or one in the inbox.
bool ReceiveCycle::arrived()
{
    m_serialWaiting = m_link.inBufferCount();
    if (m_lineEnds)
        return lineArrived() || (m_inbox && !m_inbox->empty());
    return m_serialWaiting > 0 || (m_inbox && !m_inbox->empty());
}

// With line ends: what waits on the line is read at once and cut into its
// whole lines; a line is there once its end is. An empty line (the LF of a
// CRLF read apart from its CR, or a device's blank line) is no text.
bool ReceiveCycle::lineArrived()
{
    if (m_serialWaiting > 0) {
        if (m_unended.isEmpty())
            m_unendedSince = m_link.waitingSince();
        m_unended += m_link.input();
        qsizetype start = 0;
        for (qsizetype i = 0; i < m_unended.size(); ++i) {
            const QChar c = m_unended[i];
            if (c != QLatin1Char('\r') && c != QLatin1Char('\n'))
                continue;
            if (i > start)
                m_lines.push_back(
                    {m_unended.sliced(start, i - start), m_unendedSince, {}, Source::Serial});
            start = i + 1;
        }
        m_unended.remove(0, start);
        // A device that never ends its lines (the wrong setting, or noise)
        // must not grow this for days: what has waited for its end this
        // long is taken as it is, as a text without line ends would be.
        if (m_unended.size() > longestUnendedLine) {
            m_lines.push_back(
                {std::exchange(m_unended, QString()), m_unendedSince, {}, Source::Serial});
        }
        m_serialWaiting = 0;
        keepNewestLines();
    }
    return !m_lines.empty();
}

void ReceiveCycle::keepNewestLines()
{
    if (m_lines.size() <= linesKept)
        return;
    const std::size_t over = m_lines.size() - linesKept;
    m_lines.erase(m_lines.begin(), m_lines.begin() + qsizetype(over));
    m_linesLeftOut += over;
    if (m_leftOutSaid.isValid() && m_leftOutSaid.elapsed() < 60'000)
        return;
    m_leftOutSaid.start();
    logLine(QStringLiteral("the serial line sends more lines than can be carried out: %1 of the "
                           "oldest were left out (%2 since the start), the newest %3 kept; said "
                           "once a minute")
                .arg(m_linesLeftOut - m_linesLeftOutSaid)
                .arg(m_linesLeftOut)
                .arg(linesKept));
    m_linesLeftOutSaid = m_linesLeftOut;
}

// The serial line's waiting characters, read as one chunk, or the inbox's
// oldest text, whichever came first.
ArrivedText ReceiveCycle::takeFirstArrived()
{
    if (m_lineEnds) {
        if (m_inbox && !m_inbox->empty() &&
            (m_lines.empty() || m_inbox->front().at < m_lines.front().at))
            return m_inbox->take();
        ArrivedText line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }
    if (m_inbox && !m_inbox->empty() &&
        (m_serialWaiting < 1 || m_inbox->front().at < m_link.waitingSince()))
        return m_inbox->take();
    const ArrivedText::Clock::time_point since = m_link.waitingSince();
    return {m_link.input(), since, {}, Source::Serial};
}

// Echoed and carried out; a sender that waits for an answer gets one, also
// when a step failed.
void ReceiveCycle::carryOut(const ArrivedText &arrived)
{
    m_window.setEchoText(arrived.text);
    if (const QString held = m_holdBack ? m_holdBack(arrived) : QString(); !held.isEmpty()) {
        if (arrived.answer)
            arrived.answer({false, held});
        return;
    }
    const CommandOutcome outcome = m_window.DispatchCommand(arrived);
    if (arrived.answer)
        arrived.answer(outcome.answer(arrived.text));
    if (outcome.failure)
        m_window.failed(arrived, outcome);
}

// The text changes once a second, so it is formatted, and the time zone looked
// up, only when the second has changed.
void ReceiveCycle::showTime(const QLocale &locale, const QString &format)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now / 1000 == m_shownSecond)
        return;
    m_shownSecond = now / 1000;
    m_window.setTimeText(locale.toString(QDateTime::fromMSecsSinceEpoch(now).time(), format));
}

} // namespace veltrano
