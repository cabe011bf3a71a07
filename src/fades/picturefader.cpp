#include "picturefader.h"
#include "common/logparts.h"

#include "blend.h"

#include <algorithm>
#include <utility>

namespace veltrano
{

namespace
{

// What is blended: the area's pixels as the screen shows them, at the
// new picture's size.
QImage asStep(const QImage &picture, QSize size)
{
    QImage shown = picture.size() == size || size.isEmpty()
                       ? picture
                       : picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return shown.convertToFormat(QImage::Format_RGB32);
}

} // namespace

PictureFader::PictureFader(Now now, QObject *parent) : QObject(parent), m_now(std::move(now))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PictureFader::makeStep);
}

void PictureFader::setFrameInterval(std::chrono::microseconds interval)
{
    m_interval =
        std::clamp(interval, std::chrono::microseconds(4'000), std::chrono::microseconds(100'000));
}

void PictureFader::begin(const QImage &onScreen, const Transition &transition)
{
    if (!m_running)
        m_shown = onScreen;
    m_waiting = transition;
    qCDebug(lcFades) << "fade asked for, over" << transition.length.count() << "ms"
                     << (m_running ? "(from the step on the screen)" : "");
}

void PictureFader::arrive(const QImage &picture)
{
    if (m_waiting) {
        qCDebug(lcFades) << "the new picture is there: the fade begins";
        m_to = picture.convertToFormat(QImage::Format_RGB32);
        startNext(m_now());
        return;
    }
    if (m_running)
        m_to = asStep(picture, m_to.size());
}

void PictureFader::stop()
{
    m_waiting.reset();
    m_running.reset();
    m_nextStep.reset();
    m_timer.stop();
    m_from = QImage();
    m_to = QImage();
}

void PictureFader::stopWaiting()
{
    m_waiting.reset();
}

// The new fade starts from the step on the screen, whatever ran before.
void PictureFader::startNext(Clock::time_point now)
{
    m_running.emplace(*std::exchange(m_waiting, std::nullopt));
    m_running->start(now);
    m_from = asStep(m_shown, m_to.size());
    m_firstStep = now;
    m_stepsMade = 0;
    makeStep();
}

// The buffer no image outside the fader holds any more: the screen has
// the other one.
QImage &PictureFader::nextBuffer()
{
    QImage &buffer = m_buffers[m_nextBuffer];
    m_nextBuffer ^= 1;
    return buffer;
}

void PictureFader::makeStep()
{
    m_nextStep.reset();
    if (!m_running)
        return;
    const Clock::time_point now = m_now();
    const auto interval = std::chrono::duration_cast<Clock::duration>(m_interval);
    // The step's moment: when it reaches the screen, a frame after now.
    const Clock::time_point shownAt = now + interval;
    ++m_figures.steps;
    if (m_running->over(shownAt)) {
        m_running.reset();
        m_shown = m_to;
        m_from = QImage();
        emit step(m_shown);
        emit finished();
        return;
    }
    QImage &buffer = nextBuffer();
    blendInto(buffer, m_from, m_running->transition().colour, m_to, m_running->mix(shownAt));
    m_shown = buffer;
    emit step(m_shown);
    // Steps keep to the display's beat from the first one on; a beat
    // missed is counted and skipped, not made up for.
    const std::int64_t due = ++m_stepsMade;
    const auto beats = (m_now() - m_firstStep) / interval + 1;
    if (beats > due) {
        m_figures.missed += quint64(beats - due);
        m_stepsMade = beats;
    }
    m_nextStep = m_firstStep + interval * m_stepsMade;
    m_timer.start(std::chrono::ceil<std::chrono::milliseconds>(
        std::max(*m_nextStep - m_now(), Clock::duration::zero())));
}

} // namespace veltrano
