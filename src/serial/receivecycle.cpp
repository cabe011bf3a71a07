#include "receivecycle.h"

#include "common/programend.h"
#include "seriallink.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>

namespace veltrano
{

namespace
{

struct RunningMark {
    explicit RunningMark(bool &flag) : flag(flag) { flag = true; }
    ~RunningMark() { flag = false; }
    RunningMark(const RunningMark &) = delete;
    RunningMark &operator=(const RunningMark &) = delete;
    bool &flag;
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

ReceiveCycle::ReceiveCycle(CycleWindow &window, SerialLink &link, const ProgramEnd &end)
    : m_window(window), m_link(link), m_end(end)
{
    // Its only work is to wake the wait when the next pass is due.
    m_passDue.setSingleShot(true);
    m_passDue.setTimerType(Qt::PreciseTimer);
}

void ReceiveCycle::run()
{
    if (m_running)
        return;
    const RunningMark mark(m_running);

    const QLocale locale = QLocale::system();
    const QString clock = clockFormat(locale);
    m_window.setDateText(locale.toString(QDate::currentDate(), QLocale::ShortFormat));
    m_window.instring() = QStringLiteral(" ");
    m_window.setExecuteLamp(colours::white);
    do {
        processWindowEvents();
        showTime(locale, clock);
        m_toggle ^= 1;
        if (m_toggle == 1)
            m_window.setLoopLamp(colours::cyan);
        if (m_toggle == 0)
            m_window.setLoopLamp(colours::white);
        ++m_passes;
    } while (m_link.inBufferCount() < 1);
    m_window.instring() = m_link.input();
    m_window.setEchoText(m_window.instring());
    m_window.DispatchCommand();
}

// Serves the window's pending events, then sleeps until the line has data, an
// event needs serving or the next beat is due, serving events as they come.
// Sleeping instead of polling keeps the processor idle while nothing arrives;
// pacing the passes keeps a pass's own repaints from waking the next pass.
void ReceiveCycle::processWindowEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    m_end.throwIfEnding();

    const qint64 beat = passBeat.count();
    // Counted before every sleep: data already taken into the port's buffer
    // does not wake a sleep.
    while (m_link.inBufferCount() == 0) {
        // Never longer than a beat, so that a clock set back cannot stop the lamp.
        const qint64 remaining = qMin(m_nextPassAt - QDateTime::currentMSecsSinceEpoch(), beat);
        if (remaining <= 0)
            break;
        m_passDue.start(int(remaining));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        m_end.throwIfEnding();
    }
    m_passDue.stop();
    m_nextPassAt = (QDateTime::currentMSecsSinceEpoch() / beat + 1) * beat;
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
