#include "receivecycle.h"

#include "common/failure.h"
#include "common/programend.h"
#include "serial/seriallink.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QScopedValueRollback>
#include <QTime>

#include <utility>

namespace veltrano
{

namespace
{

// Ticks that fall due while a cycle waits would only wake the wait to be
// ignored. The timer rests meanwhile and then takes up its beat where it
// would have been, so the next cycle starts when it would have anyway.
class TickRest
{
public:
    // `beatToRestore` is set to the timer's interval when its first tick
    // after the rest comes early, for that tick to set it back.
    TickRest(QTimer *timer, const ProgramEnd &end, int &beatToRestore)
        : m_timer(timer), m_end(end), m_beatToRestore(beatToRestore),
          m_interval(timer ? timer->interval() : 0),
          m_firstTickIn(timer ? timer->remainingTime() : -1)
    {
        m_resting.start();
        if (m_timer)
            m_timer->stop();
    }
    ~TickRest()
    {
        if (m_firstTickIn < 0 || m_end.ending() || m_interval <= 0)
            return;
        const qint64 overdue = m_resting.elapsed() - m_firstTickIn;
        m_timer->start(int(overdue <= 0 ? -overdue : m_interval - overdue % m_interval));
        m_beatToRestore = m_interval;
    }
    TickRest(const TickRest &) = delete;
    TickRest &operator=(const TickRest &) = delete;

private:
    QTimer *m_timer;
    const ProgramEnd &m_end;
    int &m_beatToRestore;
    const int m_interval;
    const int m_firstTickIn;
    QElapsedTimer m_resting;
};

} // namespace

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
    // Its only work is to wake the wait when the next pass is due.
    m_passDue.setSingleShot(true);
    m_passDue.setTimerType(Qt::PreciseTimer);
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

void ReceiveCycle::run()
{
    if (m_running)
        return;
    const QScopedValueRollback running(m_running, true);
    const TickRest rest(m_tick, m_end, m_beatToRestore);

    const QLocale locale = QLocale::system();
    const QString clock = clockFormat(locale);
    m_window.setDateText(locale.toString(QDate::currentDate(), QLocale::ShortFormat));
    m_window.clearCommandText();
    m_window.setExecuteLamp(colours::white);
    do {
        if (!processWindowEvents())
            return; // the program ends: the cycle never resumes
        showTime(locale, clock);
        m_toggle ^= 1;
        if (m_toggle == 1)
            m_window.setLoopLamp(colours::cyan);
        if (m_toggle == 0)
            m_window.setLoopLamp(colours::white);
        ++m_passes;
    } while (!arrived());
    carryOut(takeFirstArrived());
}

// Counts the line at every look: the count also closes a device that was lost.
bool ReceiveCycle::arrived()
{
    const bool serial = m_link.inBufferCount() > 0;
    return serial || (m_inbox && !m_inbox->empty());
}

// The serial line's waiting characters, read as one chunk, or the inbox's
// oldest text, whichever came first.
ArrivedText ReceiveCycle::takeFirstArrived()
{
    if (m_inbox && !m_inbox->empty() &&
        (m_link.inBufferCount() < 1 || m_inbox->front().at < m_link.waitingSince()))
        return m_inbox->take();
    const ArrivedText::Clock::time_point since = m_link.waitingSince();
    return {m_link.input(), since, {}, QStringLiteral("serial")};
}

// Echoed and carried out; a sender that waits for an answer gets one, also
// when a step fails, whose failure then goes on to the failure rule.
void ReceiveCycle::carryOut(const ArrivedText &arrived)
{
    m_carryingFrom = arrived.source;
    m_carryingSince = arrived.at;
    m_window.setEchoText(arrived.text);
    if (const QString held = m_holdBack ? m_holdBack(arrived) : QString(); !held.isEmpty()) {
        if (arrived.answer)
            arrived.answer({false, held});
        return;
    }
    if (!arrived.answer) {
        m_window.DispatchCommand(arrived.text);
        return;
    }
    try {
        arrived.answer(m_window.DispatchCommand(arrived.text)
                           ? CueOutcome{true, {}}
                           : CueOutcome{false, QStringLiteral("not a command: ") + arrived.text});
    } catch (const StepFailure &failure) {
        arrived.answer({false, failure.message()});
        throw;
    } catch (const std::exception &error) {
        arrived.answer({false, QString::fromLocal8Bit(error.what())});
        throw;
    }
}

// Serves the window's pending events, then sleeps until the line has data, a
// text is in the inbox, an event needs serving or the next beat is due, serving events as they
// come. Sleeping instead of polling keeps the processor idle while nothing arrives; pacing the
// passes keeps a pass's own repaints from waking the next pass. False once the program's end has
// been decided meanwhile.
//
// Every sleep ends in a count, which also closes a device that was lost
// while it slept: the port raises its error again on every event pass for as
// long as it stays open.
bool ReceiveCycle::processWindowEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (m_end.ending())
        return false;

    const qint64 beat = passBeat.count();
    // Counted before every sleep: data already taken into the port's buffer
    // does not wake a sleep.
    while (!arrived()) {
        // Never longer than a beat, so that a clock set back cannot stop the lamp.
        const qint64 remaining = qMin(m_nextPassAt - QDateTime::currentMSecsSinceEpoch(), beat);
        if (remaining <= 0)
            break;
        m_passDue.start(int(remaining));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (m_end.ending())
            return false;
    }
    m_passDue.stop();
    m_nextPassAt = (QDateTime::currentMSecsSinceEpoch() / beat + 1) * beat;
    return true;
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
