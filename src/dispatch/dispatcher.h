#pragma once

// Dispatch: carrying out a command once it has arrived, and the show's
// course. The show's cue or the command table's row says what a text asks
// for; what it shows (a picture, a clip, a fade to either) is handed to the
// picture stage, what it plays to the sound control; the show's course runs
// on the monotonic clock with one wake; the last command, the counts and
// the events a show controller is told come from here. It uses cycle/ (a
// command's outcome), show/, hours/, commands/, stage/, sound/ and common/;
// it knows the window only as a CommandScreen, and the failure rule only as
// CommandReports, so the tests drive it without widgets.

#include "common/mediafile.h"
#include "common/transition.h"
#include "common/ways.h"
#include "cycle/receivecycle.h"
#include "show/showcourse.h"
#include "stage/picturestage.h"

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

namespace veltrano
{

class ShowHours;
class WaveControl;

// The window as the dispatcher sees it: the picture area (the stage's), the
// execute lamp, and a paint now rather than when the event loop comes to it.
class CommandScreen : public PictureSurface
{
public:
    // A command is being carried out: the execute lamp turns green.
    virtual void commandBegun() = 0;
    // What the command changed, on the screen in one paint.
    virtual void paintNow() = 0;
};

// What the dispatcher tells the failure rule, which is the program's.
class CommandReports
{
public:
    virtual ~CommandReports() = default;
    // A command worked: reports of earlier failures are out of date.
    virtual void carriedOut() = 0;
    // A command's step failed; returns the message said of it.
    virtual QString takeFailure(const StepFailure &failure) = 0;
    // A failure that ended no step (a sound the server dropped).
    virtual void noted(const QString &step, const QString &cause) = 0;
};

class Dispatcher : public QObject, private ShowStage
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Dispatcher)
public:
    // The sound control is made here, a child of this, named MMCWaveControl.
    Dispatcher(CommandScreen &screen, CommandReports &reports, MediaFolder media,
               QObject *parent = nullptr);
    ~Dispatcher() override;

    // Carries out the text if it is a command. A step that fails ends the
    // command there: the steps before it keep their effect, and the failure
    // comes back in the outcome, for the sender's answer, before failed()
    // hands it to the failure rule.
    CommandOutcome dispatch(const ArrivedText &arrived);
    void failed(const ArrivedText &arrived, const CommandOutcome &outcome);

    // The exhibit's own show: its cues are carried out before the built-in
    // table's (which counts only where the show says so), and its course is
    // run against the monotonic clock. Set before startShow().
    void setShow(std::shared_ptr<const Show> show);
    const Show *show() const { return m_show.get(); }
    // The show begins at its attract (at the start, and at each opening).
    void startShow();
    // Outside the opening hours nothing of the show runs.
    void closeShow();
    // "attract", "cue welcome", "closed"; empty without a show.
    QString showState() const;
    // Runs a step of the show that no command brought (a step's time run
    // out, a sound's end): under the failure rule. By default it is called.
    using Runner = ReceiveCycle::Runner;
    void setRunner(Runner runner) { m_runner = std::move(runner); }

    // Why a text is not carried out now (outside the opening hours),
    // counted as held back; empty where it may be.
    QString heldBack(const ArrivedText &arrived);
    void setShowHours(const ShowHours *hours) { m_hours = hours; }
    bool open() const;

    // The operations a command is made of. Each throws a media failure.
    // A picture replaces the last at once, or as the transition given says;
    // ShowPicture(file) uses the table's (setTransition).
    void ShowPicture(const QString &fileName);
    void showPictureWith(const QString &fileName, const Transition &transition);
    void PlayWave(const QString &fileName);
    WaveControl &sound() { return *m_sound; }
    void setSoundOutput(const QString &device, int volumePercent);

    // What reaches the picture area: decoding ahead (started with the size
    // the pictures are shown at, stopped for good at the end), the clips,
    // the fades, and their figures.
    PictureStage &stage() { return m_stage; }
    const PictureStage &stage() const { return m_stage; }
    // The memory the pictures kept may take, in MiB: the table's pictures
    // are decoded ahead into it, as many as fit. 0: none are decoded ahead,
    // and the last few shown are kept (12 MiB).
    void setPictureMemory(qint64 mib);

    // Where a table's command asks for a picture that is absent, a clip of
    // its name plays once in its place ("7.mp4" for "7.jpg"), made ready
    // ahead as a show's clips are; off until asked.
    void setClipsStandIn(bool on);

    // How the built-in table's pictures (and a show's, where it says
    // nothing) replace each other: a cut by default.
    void setTransition(const Transition &transition) { m_transition = transition; }

    // The picture area has been painted: a picture set since is on the screen.
    void picturePainted();

    // The last text carried out as a command, and when; empty before one.
    struct CarriedOut {
        QString text;
        QDateTime at;
        Source source = Source::Serial;
    };
    const CarriedOut &lastCommand() const { return m_lastCommand; }
    const MediaFolder &media() const { return m_media; }

signals:
    // A text was taken: the way it came, and what it asked for.
    void commandTaken(veltrano::Source source, veltrano::CommandKind kind);
    // The same, with the text.
    void textTaken(const QString &text, veltrano::Source source, veltrano::CommandKind kind);
    // What a show controller is told (see CueEvents): a picture a command
    // asked for is on the screen, so many seconds after the command
    // arrived; a sound started, ended or was cut off; a command could not be
    // carried out, with the failure's own message (and whether it asked for
    // a picture or a sound).
    void pictureShown(const QString &fileName, double secondsSinceArrival);
    void soundStarted(const QString &fileName);
    void soundEnded(const QString &fileName);
    void soundStopped(const QString &fileName);
    // A clip played once has shown its last frame (which stays).
    void clipEnded(const QString &fileName);
    void commandFailed(const QString &text, const QString &cause, veltrano::CommandKind kind);
    // The show's attract or a cue's piece has begun, or the show closed.
    void showStateChanged(const QString &state);

private:
    CommandOutcome carryOut(const ArrivedText &arrived, CommandKind kind,
                            const std::function<void()> &steps);
    void showStep(const std::function<void(ShowCourse::Clock::time_point)> &step);
    void wakeShowWhenDue();

    // What the show's course asks.
    void showPicture(const QString &fileName, const std::optional<Transition> &transition) override
    {
        showPictureWith(fileName, transition.value_or(m_transition));
    }
    void showClip(const QString &fileName, bool loop,
                  const std::optional<Transition> &transition) override
    {
        m_stage.showClip(fileName, loop, transition.value_or(m_transition));
    }
    void showTablePicture(const QString &fileName);
    void playSound(const QString &fileName) override { PlayWave(fileName); }
    void stopSound() override;
    void stateChanged(const QString &state) override { emit showStateChanged(state); }

    CommandScreen &m_screen;
    CommandReports &m_reports;
    const MediaFolder m_media;
    PictureStage m_stage;
    WaveControl *m_sound;
    const ShowHours *m_hours = nullptr;
    CarriedOut m_lastCommand;
    bool m_clipsStandIn = false;                     // a table's absent picture's clip plays
    Transition m_transition;                         // the table's: a cut by default
    ArrivedText::Clock::time_point m_pictureArrived; // when its command arrived
    std::shared_ptr<const Show> m_show;
    std::unique_ptr<ShowCourse> m_course;
    QTimer m_showWake; // at the course's next step or idle return
    Runner m_runner = [](const std::function<void()> &step) { step(); };
};

} // namespace veltrano
