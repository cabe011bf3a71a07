#include "dispatcher.h"
#include "common/logparts.h"
#include "common/reportlog.h"

#include "commands/commandtable.h"
#include "hours/showhours.h"
#include "sound/wavecontrol.h"

#include <QTimer>

#include <utility>

namespace veltrano
{

namespace
{

// What the steps of a command changed reaches the screen in one paint as
// they end, however they end: the execute lamp's green, with the new picture
// when there is one. Painted then, not when the event loop comes to it: the
// next cycle may turn the lamp white before that, and the green would never
// be seen.
class PaintWhenDone
{
public:
    explicit PaintWhenDone(CommandScreen &screen) : m_screen(screen) {}
    ~PaintWhenDone() { m_screen.paintNow(); }
    PaintWhenDone(const PaintWhenDone &) = delete;
    PaintWhenDone &operator=(const PaintWhenDone &) = delete;

private:
    CommandScreen &m_screen;
};

} // namespace

Dispatcher::Dispatcher(CommandScreen &screen, CommandReports &reports, MediaFolder media,
                       QObject *parent)
    : QObject(parent), m_screen(screen), m_reports(reports), m_media(std::move(media)),
      m_stage(screen, m_media), m_sound(new WaveControl(m_media, this))
{
    m_sound->setObjectName(QStringLiteral("MMCWaveControl"));
    connect(m_sound, &WaveControl::soundStarted, this, &Dispatcher::soundStarted);
    connect(m_sound, &WaveControl::soundEnded, this, &Dispatcher::soundEnded);
    connect(m_sound, &WaveControl::soundStopped, this, &Dispatcher::soundStopped);
    // A sound that stops by itself is no step of a handler, and fails none.
    connect(m_sound, &WaveControl::playbackLost, this,
            [this](const QString &step, const QString &cause) { m_reports.noted(step, cause); });
    connect(m_sound, &WaveControl::soundEnded, this, [this](const QString &file) {
        showStep([this, file](auto now) { m_course->soundEnded(file, now); });
    });
    connect(&m_stage, &PictureStage::clipEnded, this, [this](const QString &file) {
        emit clipEnded(file);
        showStep([this, file](auto now) { m_course->clipEnded(file, now); });
    });
    // What could not be shown after its command was answered fails no step.
    connect(&m_stage, &PictureStage::failed, this,
            [this](const QString &step, const QString &cause) { m_reports.noted(step, cause); });
    m_showWake.setSingleShot(true);
    m_showWake.setTimerType(Qt::PreciseTimer);
    connect(&m_showWake, &QTimer::timeout, this,
            [this] { showStep([this](auto now) { m_course->advance(now); }); });
}

Dispatcher::~Dispatcher() = default;

// The text is taken once: the show's cue of that text, or else the
// table's row (where the show lets the table count) says what to carry out.
CommandOutcome Dispatcher::dispatch(const ArrivedText &arrived)
{
    if (const ShowPiece *cue = m_course ? m_show->cue(arrived.text) : nullptr) {
        const bool picture = cue->steps.empty() || !cue->steps.front().shown().isEmpty();
        return carryOut(arrived, picture ? CommandKind::Picture : CommandKind::Sound,
                        [&] { m_course->cue(arrived.text, ShowCourse::Clock::now()); });
    }
    const std::optional<CommandRow> row =
        m_show && !m_show->builtInCues ? std::nullopt : lookupCommand(arrived.text);
    if (!row) {
        qCDebug(lcDispatch).noquote() << "text" << controlsEscaped(arrived.text) << "from"
                                      << sourceName(arrived.source) << "is no command";
        emit commandTaken(arrived.source, CommandKind::None);
        emit textTaken(arrived.text, arrived.source, CommandKind::None);
        return {};
    }
    const bool picture = row->action == Action::Picture;
    const QString file = QString::fromLatin1(row->file);
    return carryOut(arrived, picture ? CommandKind::Picture : CommandKind::Sound, [&] {
        // A command of the table ends the show's piece that ran; the idle
        // return counts from it.
        if (m_course)
            m_course->commandTaken(ShowCourse::Clock::now());
        if (picture)
            showTablePicture(file);
        else
            PlayWave(file);
    });
}

// A step that fails ends the command there: the steps before it keep their
// effect, and the failure comes back in the outcome. The show's wake is set
// however it went.
CommandOutcome Dispatcher::carryOut(const ArrivedText &arrived, CommandKind kind,
                                    const std::function<void()> &steps)
{
    CommandOutcome outcome{kind, {}};
    emit commandTaken(arrived.source, kind);
    emit textTaken(arrived.text, arrived.source, kind);
    m_pictureArrived = arrived.at;
    m_lastCommand = {arrived.text, QDateTime::currentDateTimeUtc(), arrived.source};
    try {
        const PaintWhenDone paint(m_screen);
        m_screen.commandBegun();
        steps();
        m_reports.carriedOut();
    } catch (const StepFailure &failure) {
        outcome.failure = failure;
    }
    if (m_course)
        wakeShowWhenDue();
    qCDebug(lcDispatch).noquote() << "text" << controlsEscaped(arrived.text) << "from"
                                  << sourceName(arrived.source) << "asked for" << kindName(kind)
                                  << (outcome.failure ? "and failed: " + outcome.failure->message()
                                                      : QStringLiteral("and was carried out"));
    if (outcome.failure)
        return outcome;
    // Once the command's handler has returned, so that it waits for nothing.
    QTimer::singleShot(0, &m_stage, &PictureStage::prepareNextCanvas);
    return outcome;
}

void Dispatcher::setShow(std::shared_ptr<const Show> show)
{
    m_showWake.stop();
    m_course.reset();
    m_stage.clearClips();
    m_show = std::move(show);
    if (!m_show)
        return;
    m_course = std::make_unique<ShowCourse>(*m_show, static_cast<ShowStage &>(*this));
    // Each clip the show names made ready now, so that its cue shows its
    // first frame as a held picture shows.
    const auto ready = [this](const ShowPiece &piece) {
        for (const ShowStep &step : piece.steps)
            if (!step.clip.isEmpty())
                m_stage.makeClipReady(step.clip, step.loop ? ClipPlayer::Ending::Loop
                                                           : ClipPlayer::Ending::Once);
    };
    if (m_show->attract)
        ready(*m_show->attract);
    for (const auto &[name, piece] : m_show->cues)
        ready(piece);
}

void Dispatcher::startShow()
{
    showStep([this](auto now) { m_course->start(now); });
}

// A closed exhibit's screen sleeps: a clip that played would only take the
// processor meanwhile.
void Dispatcher::closeShow()
{
    m_stage.stop();
    if (!m_course)
        return;
    m_showWake.stop();
    m_course->close();
}

QString Dispatcher::showState() const
{
    return m_course ? m_course->state() : QString();
}

// A step of the course that no command brought, under the failure rule
// (which takes what fails in it); the wake for the next one is set however
// it went.
void Dispatcher::showStep(const std::function<void(ShowCourse::Clock::time_point)> &step)
{
    if (!m_course)
        return;
    m_pictureArrived = ArrivedText::Clock::now();
    m_runner([&] { step(ShowCourse::Clock::now()); });
    wakeShowWhenDue();
}

void Dispatcher::wakeShowWhenDue()
{
    const std::optional<ShowCourse::Clock::time_point> due = m_course->nextWake();
    if (!due) {
        m_showWake.stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - ShowCourse::Clock::now());
    m_showWake.start(std::max(wait, std::chrono::milliseconds(0)));
}

void Dispatcher::stopSound()
{
    m_sound->setCommand(QStringLiteral("Close"));
}

// A failed command is said to whoever listens, once its failure is said.
void Dispatcher::failed(const ArrivedText &arrived, const CommandOutcome &outcome)
{
    emit commandFailed(arrived.text, m_reports.takeFailure(*outcome.failure), outcome.kind);
}

bool Dispatcher::open() const
{
    return !m_hours || m_hours->open();
}

QString Dispatcher::heldBack(const ArrivedText &arrived)
{
    if (open())
        return {};
    emit commandTaken(arrived.source, CommandKind::Closed);
    emit textTaken(arrived.text, arrived.source, CommandKind::Closed);
    return m_hours->closedText();
}

void Dispatcher::ShowPicture(const QString &fileName)
{
    showPictureWith(fileName, m_transition);
}

void Dispatcher::showPictureWith(const QString &fileName, const Transition &transition)
{
    m_stage.showPicture(fileName, transition);
}

// A table's picture, or the clip that stands for it where the clips may.
void Dispatcher::showTablePicture(const QString &fileName)
{
    if (const QString clip = m_clipsStandIn ? m_stage.clipFor(fileName) : QString();
        !clip.isEmpty())
        showClip(clip, false, std::nullopt);
    else
        ShowPicture(fileName);
}

// The table's pictures' clips made ready, as a show's are.
void Dispatcher::setClipsStandIn(bool on)
{
    m_clipsStandIn = on;
    if (!on)
        return;
    loadClipEngine();
    for (const CommandRow &row : commandTable())
        if (row.action == Action::Picture)
            if (const QString clip = m_stage.clipFor(QString::fromLatin1(row.file));
                !clip.isEmpty())
                m_stage.makeClipReady(clip, ClipPlayer::Ending::Once);
}

void Dispatcher::PlayWave(const QString &fileName)
{
    playWaveOn(*m_sound, fileName);
}

void Dispatcher::setSoundOutput(const QString &device, int volumePercent)
{
    m_sound->setOutput(device, volumePercent / 100.0);
    m_stage.setClipSound({.device = device, .volume = volumePercent / 100.0, .heard = true});
}

void Dispatcher::setPictureMemory(qint64 mib)
{
    QStringList files;
    for (const CommandRow &row : commandTable())
        if (row.action == Action::Picture && !files.contains(QLatin1String(row.file)))
            files << QString::fromLatin1(row.file);
    m_stage.setPictureMemory(mib, files);
}

// What was handed to the stage is told shown once it is on the screen whole.
void Dispatcher::picturePainted()
{
    const QString shown = m_stage.painted();
    if (shown.isEmpty())
        return;
    const std::chrono::duration<double> since = ArrivedText::Clock::now() - m_pictureArrived;
    emit pictureShown(shown, since.count());
    showStep([this](auto now) { m_course->pictureShown(now); });
}

} // namespace veltrano
