#pragma once

#include "showfile.h"

#include <QString>

#include <chrono>
#include <optional>

namespace veltrano
{

// What a show's course asks of whoever carries out its steps. showPicture
// and playSound throw a media failure as a command's steps do.
class ShowStage
{
public:
    virtual ~ShowStage() = default;
    // The transition the step names (none: the program's own) says how the
    // picture or clip replaces what shows.
    virtual void showPicture(const QString &fileName,
                             const std::optional<Transition> &transition) = 0;
    // A clip in the picture area, from its first frame on; played once, its
    // last frame stays.
    virtual void showClip(const QString &fileName, bool loop,
                          const std::optional<Transition> &transition) = 0;
    virtual void playSound(const QString &fileName) = 0;
    // The piece that played a sound is over, and no step of the next plays
    // one of its own.
    virtual void stopSound() = 0;
    // The attract or a cue's piece has begun: "attract", "cue welcome"; and
    // "closed" outside the opening hours.
    virtual void stateChanged(const QString &state) = 0;
};

// The course a show takes: which piece runs and which of its steps, when the
// step ends, and when the show goes back to the attract. It keeps no timer:
// it is told the time with each call (a monotonic clock's), says when it
// next wants to be woken (nextWake), and is woken with advance(). A step's
// time counts from its picture on the screen (pictureShown), or from its
// start where it shows none.
class ShowCourse
{
public:
    using Clock = std::chrono::steady_clock;

    ShowCourse(const Show &show, ShowStage &stage) : m_show(show), m_stage(stage) {}

    // The attract, as the show starts, or opens. A sound that plays (the
    // opening sound) is left to end.
    void start(Clock::time_point now);
    // The cue of the show with this text, begun at once in place of
    // whatever ran; false where the show has no such cue. A step that fails
    // throws out of here, with the course at that step.
    bool cue(const QString &text, Clock::time_point now);
    // A command that is no cue of the show (the built-in table's) ends the
    // piece that ran; the idle return counts from it.
    void commandTaken(Clock::time_point now);
    // The running step's picture has been painted.
    void pictureShown(Clock::time_point now);
    // A sound has played to its end.
    void soundEnded(const QString &fileName, Clock::time_point now);
    // A clip played once has shown its last frame.
    void clipEnded(const QString &fileName, Clock::time_point now);
    // A step's time or the idle time has run out, where one has.
    void advance(Clock::time_point now);
    std::optional<Clock::time_point> nextWake() const;

    // Outside the opening hours nothing runs, until start().
    void close();

    // "attract", "cue welcome", "closed"; "" before start().
    QString state() const { return m_state; }
    // The running piece's step, from 0.
    std::size_t step() const { return m_step; }

private:
    void begin(const ShowPiece *piece, QString state, Clock::time_point now, bool stopSound);
    const ShowPiece *attractPiece() const;
    void runStep(Clock::time_point now);
    void stepDone(Clock::time_point now);
    void pieceDone(Clock::time_point now);
    std::chrono::milliseconds idleTime() const;

    const Show &m_show;
    ShowStage &m_stage;
    const ShowPiece *m_piece = nullptr;
    bool m_attract = false;
    QString m_state;
    std::size_t m_step = 0;
    bool m_awaitingPicture = false;
    QString m_playing; // the sound a step played, until it ends or is stopped
    std::optional<Clock::time_point> m_stepEnd;
    std::optional<Clock::time_point> m_idleEnd;
    Clock::time_point m_lastCue;
};

} // namespace veltrano
