#pragma once

#include "common/colour.h"
#include "common/commandholder.h"

#include <QLocale>
#include <QString>
#include <QTimer>

#include <chrono>

namespace veltrano
{

class ProgramEnd;
class SerialLink;

// The clock's format in a locale: its long time format (hours, minutes and
// seconds in the locale's order and 12/24-hour style) without the time zone,
// which would not fit the clock's box.
QString clockFormat(const QLocale &locale);

// What a receive cycle writes and calls on its window, besides the command
// text and the execute lamp.
class CycleWindow : public virtual CommandHolder
{
public:
    virtual void setDateText(const QString &text) = 0;
    virtual void setTimeText(const QString &text) = 0;
    virtual void setLoopLamp(BgrColour colour) = 0;
    virtual void setEchoText(const QString &text) = 0;
    virtual void DispatchCommand() = 0;
};

// One tick's work: show the date, wait for the serial line while keeping the
// clock and the loop lamp going and the window served, then echo and carry out
// what arrived.
class ReceiveCycle
{
public:
    // The loop lamp switches once a pass. Passes fall on the system clock's
    // whole seconds, so the clock turns over on time and the lamp keeps step
    // with it, with one pass (a timer and a repaint) a second; when data
    // waits, the pass comes at once.
    static constexpr std::chrono::milliseconds passBeat{1000};

    ReceiveCycle(CycleWindow &window, SerialLink &link, const ProgramEnd &end);

    // Runs one cycle. A tick that comes while a cycle waits starts none.
    void run();

    bool running() const { return m_running; }
    qint16 toggle() const { return m_toggle; }
    quint64 passes() const { return m_passes; }

private:
    void processWindowEvents();
    void showTime(const QLocale &locale, const QString &format);

    CycleWindow &m_window;
    SerialLink &m_link;
    const ProgramEnd &m_end;
    qint16 m_toggle = 0;
    quint64 m_passes = 0;
    bool m_running = false;
    qint64 m_nextPassAt = 0; // ms since the epoch; 0 before the first pass
    qint64 m_shownSecond = -1;
    QTimer m_passDue;
};

} // namespace veltrano
