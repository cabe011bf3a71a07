#pragma once

#include "fadecourse.h"

#include <QImage>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace veltrano
{

// Paints a transition's steps at the display's rate: from the picture on
// the screen when the new one arrives, to the new one (a still, or a clip
// whose frames keep coming while it fades in). Each step is drawn for the
// moment it reaches the screen, a frame interval after it is made, so the
// first step already shows some of the new picture, and the last is the
// new picture whole.
//
// A transition begun while none runs holds what the screen shows until
// its picture arrives; begun while one runs, that one goes on meanwhile,
// and the new one starts from the step on the screen when its picture
// arrives. Nothing is ever faded to black unless the transition goes
// through black.
class PictureFader : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PictureFader)
public:
    using Clock = FadeCourse::Clock;
    using Now = std::function<Clock::time_point()>;

    // The steps are timed by `now` (the monotonic clock; a test's own).
    explicit PictureFader(Now now = &Clock::now, QObject *parent = nullptr);
    ~PictureFader() override = default;

    // How often the display shows a new frame (60 a second by default).
    void setFrameInterval(std::chrono::microseconds interval);
    std::chrono::microseconds frameInterval() const { return m_interval; }

    // A transition towards the picture arrive() brings. `onScreen` is what
    // the picture area shows now.
    void begin(const QImage &onScreen, const Transition &transition);
    // The picture begin() waits for, or, while one fades in, its next frame.
    void arrive(const QImage &picture);
    // Nothing fades or waits any more (a cut, or the picture waited for
    // cannot be had); the screen keeps what it shows.
    void stop();
    // Stops only a transition still waiting for its picture.
    void stopWaiting();

    // A transition is begun and not over: pictures go through arrive().
    bool fading() const { return m_running || m_waiting; }
    bool waiting() const { return m_waiting.has_value(); }

    // Steps made, and steps whose moment passed before they could be made
    // (the window's thread was held up): the next step then shows the mix
    // of its own moment.
    struct Figures {
        quint64 steps = 0;
        quint64 missed = 0;
    };
    Figures figures() const { return m_figures; }

    // When the next step is due, where one is.
    std::optional<Clock::time_point> nextStep() const { return m_nextStep; }
    // Makes the step due: the fader's timer calls it at nextStep(), a test
    // with a clock of its own.
    void makeStep();

signals:
    // A step to show now.
    void step(const QImage &picture);
    // The last step, the new picture whole, has been shown.
    void finished();

private:
    void startNext(Clock::time_point now);
    QImage &nextBuffer();

    Now m_now;
    std::chrono::microseconds m_interval{16'667};
    std::optional<FadeCourse> m_running;
    std::optional<Transition> m_waiting;
    QImage m_shown; // the last step handed on, or what the screen showed at begin()
    QImage m_from;
    QImage m_to;
    QImage m_buffers[2]; // the steps' memory, taken in turn
    int m_nextBuffer = 0;
    Clock::time_point m_firstStep; // when the running fade's first step was made
    std::int64_t m_stepsMade = 0;  // of the running fade
    std::optional<Clock::time_point> m_nextStep;
    QTimer m_timer;
    Figures m_figures;
};

} // namespace veltrano
