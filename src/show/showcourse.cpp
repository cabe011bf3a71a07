#include "showcourse.h"

#include "common/logparts.h"

namespace veltrano
{

void ShowCourse::start(Clock::time_point now)
{
    begin(attractPiece(), QStringLiteral("attract"), now, false);
}

void ShowCourse::close()
{
    m_piece = nullptr;
    m_attract = false;
    m_stepEnd.reset();
    m_idleEnd.reset();
    m_awaitingPicture = false;
    m_state = QStringLiteral("closed");
    m_stage.stateChanged(m_state);
}

bool ShowCourse::cue(const QString &text, Clock::time_point now)
{
    const ShowPiece *piece = m_show.cue(text);
    if (!piece)
        return false;
    m_lastCue = now;
    begin(piece, QStringLiteral("cue ") + text, now, true);
    return true;
}

void ShowCourse::commandTaken(Clock::time_point now)
{
    m_lastCue = now;
    begin(nullptr, QStringLiteral("command"), now, false);
}

// A piece begins at its first step; a piece of no steps (one that only
// names what follows) is done at once. Cues that lead only to each other
// without a step go back to the attract after one round.
void ShowCourse::begin(const ShowPiece *piece, QString state, Clock::time_point now, bool stopSound)
{
    std::size_t hops = 0;
    while (piece && piece->steps.empty()) {
        const ShowThen &then = piece->then;
        const ShowPiece *next = then.kind == ShowThen::Kind::Cue && hops++ < m_show.cues.size()
                                    ? m_show.cue(then.cue)
                                    : nullptr;
        if (!next) {
            // The attract always has a step, where there is one.
            piece = attractPiece();
            state = QStringLiteral("attract");
            break;
        }
        piece = next;
        state = QStringLiteral("cue ") + then.cue;
    }
    m_piece = piece;
    m_attract = state == QLatin1String("attract");
    m_state = state;
    m_step = 0;
    m_stepEnd.reset();
    m_awaitingPicture = false;
    m_idleEnd.reset();
    if (!m_attract && idleTime().count() > 0)
        m_idleEnd = m_lastCue + idleTime();
    const bool ownSound = piece && !piece->steps.empty() && !piece->steps.front().sound.isEmpty();
    if (stopSound && !m_playing.isEmpty() && !ownSound) {
        m_playing.clear();
        m_stage.stopSound();
    }
    if (lcShow().isDebugEnabled())
        qCDebug(lcShow).noquote()
            << "now"
            << m_state + (piece ? QString() : QStringLiteral(", nothing to show")) +
                   (m_idleEnd
                        ? QStringLiteral(", back to the attract in %1 ms").arg(idleTime().count())
                        : QString());
    m_stage.stateChanged(m_state);
    if (m_piece)
        runStep(now);
}

namespace
{

// What a step shows and plays, for the technician's log.
QString stepText(const ShowStep &step)
{
    QStringList parts;
    for (const auto &[what, file] :
         {std::pair{"picture", step.picture}, {"clip", step.clip}, {"sound", step.sound}})
        if (!file.isEmpty())
            parts << QStringLiteral("%1 %2").arg(QLatin1String(what), file);
    parts << (step.duration ? QStringLiteral("for %1 ms").arg(step.duration->count())
                            : QStringLiteral("for as long as it plays"));
    return parts.join(QLatin1String(", "));
}

} // namespace

// The step's picture and its sound: both are under way when the step's
// picture reaches the screen. The time of a step that shows a
// picture counts from when it is painted; a picture that fails shows none,
// so its time counts from now.
void ShowCourse::runStep(Clock::time_point now)
{
    const ShowStep &step = m_piece->steps[m_step];
    m_stepEnd.reset();
    m_awaitingPicture = false;
    if (!step.shown().isEmpty() && step.duration) {
        m_awaitingPicture = true;
        m_stepEnd = now + *step.duration; // until the picture is painted
    } else if (step.duration) {
        m_stepEnd = now + *step.duration;
    }
    if (lcShow().isDebugEnabled())
        qCDebug(lcShow).noquote() << m_state << "step" << m_step + 1 << "of"
                                  << m_piece->steps.size() << stepText(step);
    // The picture first, as a visitor sees it at once; the sound is heard
    // within the output's latency either way.
    if (!step.picture.isEmpty())
        m_stage.showPicture(step.picture, step.transition);
    if (!step.clip.isEmpty())
        m_stage.showClip(step.clip, step.loop, step.transition);
    if (!step.sound.isEmpty()) {
        m_playing = step.sound;
        m_stage.playSound(step.sound);
    }
}

void ShowCourse::pictureShown(Clock::time_point now)
{
    if (!m_awaitingPicture || !m_piece)
        return;
    m_awaitingPicture = false;
    const ShowStep &step = m_piece->steps[m_step];
    if (step.duration)
        m_stepEnd = now + *step.duration;
}

void ShowCourse::soundEnded(const QString &fileName, Clock::time_point now)
{
    if (fileName != m_playing)
        return; // the opening sound, say
    m_playing.clear();
    if (!m_piece)
        return;
    const ShowStep &step = m_piece->steps[m_step];
    if (!step.duration && step.sound == fileName)
        stepDone(now);
}

// A step with a sound ends with its sound; one with a clip alone, played
// once, with its clip.
void ShowCourse::clipEnded(const QString &fileName, Clock::time_point now)
{
    if (!m_piece)
        return;
    const ShowStep &step = m_piece->steps[m_step];
    if (!step.duration && step.sound.isEmpty() && !step.loop && step.clip == fileName)
        stepDone(now);
}

void ShowCourse::advance(Clock::time_point now)
{
    if (m_idleEnd && now >= *m_idleEnd) {
        begin(attractPiece(), QStringLiteral("attract"), now, true);
        return;
    }
    // A picture that is never painted (the window hidden) holds no step up
    // for longer than its time from its start.
    if (m_stepEnd && now >= *m_stepEnd)
        stepDone(now);
}

std::optional<ShowCourse::Clock::time_point> ShowCourse::nextWake() const
{
    if (m_stepEnd && m_idleEnd)
        return std::min(*m_stepEnd, *m_idleEnd);
    return m_stepEnd ? m_stepEnd : m_idleEnd;
}

void ShowCourse::stepDone(Clock::time_point now)
{
    m_stepEnd.reset();
    if (m_step + 1 < m_piece->steps.size()) {
        ++m_step;
        runStep(now);
        return;
    }
    pieceDone(now);
}

// The attract starts over; a cue's piece is followed by what it names.
void ShowCourse::pieceDone(Clock::time_point now)
{
    if (m_attract) {
        m_step = 0;
        runStep(now);
        return;
    }
    const ShowThen &then = m_piece->then;
    switch (then.kind) {
    case ShowThen::Kind::Stay:
        return;
    case ShowThen::Kind::Attract:
        begin(attractPiece(), QStringLiteral("attract"), now, true);
        return;
    case ShowThen::Kind::Cue:
        // A cue the show does not have (--check says so) leads to the attract.
        if (const ShowPiece *next = m_show.cue(then.cue))
            begin(next, QStringLiteral("cue ") + then.cue, now, true);
        else
            begin(attractPiece(), QStringLiteral("attract"), now, true);
        return;
    }
}

const ShowPiece *ShowCourse::attractPiece() const
{
    return m_show.attract ? &*m_show.attract : nullptr;
}

std::chrono::milliseconds ShowCourse::idleTime() const
{
    if (m_piece && m_piece->idle)
        return *m_piece->idle;
    return m_show.idle;
}

} // namespace veltrano
