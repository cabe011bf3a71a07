#pragma once

// The app: the window Form1 with its design and handlers (the commands
// themselves are carried out by dispatch/'s Dispatcher), the failure rule
// and its reports, the options and settings file (one table of options), the
// service manager and the status, and the program's start and end. The top
// room: it uses every other, and none uses it.

#include "app/design.h"
#include "common/mediafile.h"
#include "common/presshold.h"
#include "cycle/receivecycle.h"
#include "dispatch/dispatcher.h"
#include "serial/seriallink.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QLineEdit;
class QPushButton;
class QTimer;

namespace veltrano
{

class FailureRule;
class Lamp;
class MediaStrip;
class PictureBox;
class ProgramEnd;
class ShowHours;

// The program's one window: its design and its four handlers. The work of
// each handler is done by the pieces it calls: the serial link, the receive
// cycle, which drives the window through CycleWindow, and the dispatcher,
// which carries out the commands (the command table, the pictures, the
// sound) and shows them through CommandScreen.
//
// Every child has its design name as its object name, the timer Timer1, the
// serial link Comm1 and the sound control behind MMCWave (MMCWaveControl)
// included: tests and tools find them with findChild.
class Form1 : public QWidget, public CycleWindow, private CommandScreen, private CommandReports
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Form1)
public:
    Form1(FailureRule &rule, ProgramEnd &end, SerialLink::DeviceResolver resolver = portDeviceName,
          MediaFolder mediaFolder = MediaFolder::current(), QWidget *parent = nullptr);
    ~Form1() override;

    // Handlers.
    void Form_Load();
    void Form_Unload();
    void Timer1_Timer();
    void cmdJPG_Click();

    // What carries out the commands, with their events and counts.
    Dispatcher &commands() { return m_commands; }
    const Dispatcher &commands() const { return m_commands; }

    // A serial device that cannot be opened or is lost is waited for, and the
    // show goes on meanwhile, instead of ending the program.
    void setReconnect(bool reconnect, bool advise = true);

    // The serial line's texts end at a line end, each line one text (see
    // ReceiveCycle::setLineEnds); off: each chunk read is one text.
    void setLineEnds(bool on) { m_cycle.setLineEnds(on); }

    // The memory the pictures kept in memory may take, in MiB: the pictures
    // of the show are decoded ahead into it, as many as fit. 0: none are
    // decoded ahead, and the last few shown are kept (12 MiB).
    void setPictureMemory(qint64 mib);

    // Kiosk mode: the window may take any size, and the whole design is scaled
    // uniformly to the largest size that fits, centred, with bars of the
    // window's colour where the proportions differ.
    void setScalable(bool scalable);
    double designScale() const { return m_scale; }

    // Outside the opening hours texts are echoed and counted (as "closed")
    // but not carried out, no sound is played, and the window is covered in
    // black: where the display server cannot put the screen to sleep, and
    // where a touch woke it. Set before Form_Load.
    void setShowHours(const ShowHours *hours);

    // The sound server's output the sounds play on (empty: its default), and
    // their volume in percent. Set before Form_Load.
    void setSoundOutput(const QString &device, int volumePercent);

    // Keys: a key pressed in the window whose character is a command is
    // carried out as a text from the serial line would be, at its first
    // press (PressHold): USB keypads and button boxes that type. A key's
    // auto-repeat does nothing. Off: the window takes keys as it always has.
    void setKeys(bool on, std::chrono::milliseconds hold = PressHold::defaultHold);

    // Texts from the network, carried out by the receive cycle in turn with
    // the serial line's.
    TextInbox &inbox() { return m_inbox; }

    // The serial device, and whether it is open, waited for or closed.
    QString serialDevice() const;
    QString serialState() const;

    // The picture area: where a kiosk's reports show, covering no control.
    QWidget *pictureArea() const;

    // What the window holds, for a look from outside.
    QString instring() const { return Instring; }
    const ReceiveCycle &cycle() const { return m_cycle; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

    // Carries out the text, if it is a command (a benchmark wraps it to time it).
    CommandOutcome DispatchCommand(const ArrivedText &arrived) override;
    void failed(const ArrivedText &arrived, const CommandOutcome &outcome) override;

private:
    // The operation Form_Load plays the opening sound with.
    void PlayWave(const QString &fileName);

    void build();
    void showOpen(bool open);
    void runHandler(const std::function<void()> &handler);
    void layOut(double scale);
    double fittingScale() const;
    void fitFont(QLineEdit *box, const QString &text) const;

    // What the receive cycle writes.
    void setDateText(const QString &text) override;
    void setTimeText(const QString &text) override;
    void setExecuteLamp(BgrColour colour) override;
    void setLoopLamp(BgrColour colour) override;
    void setEchoText(const QString &text) override;
    void clearCommandText() override;

    // What the dispatcher shows, and tells the failure rule.
    QSize pictureSize() const override;
    void showPicture(const QImage &picture) override;
    QImage shownPicture() const override;
    std::chrono::microseconds frameInterval() const override;
    void commandBegun() override;
    void paintNow() override;
    void carriedOut() override;
    QString takeFailure(const StepFailure &failure) override;
    void noted(const QString &step, const QString &cause) override;

    FailureRule &m_rule;
    ProgramEnd &m_end;
    // The command text: what was read from the line or taken from the entry
    // box, and " " once a command has been carried out or a cycle waits.
    QString Instring;

    // Children, by their design names. The sound engine behind MMCWave, which
    // only shows it, is the dispatcher's.
    QTimer *Timer1;
    SerialLink *Comm1;
    QLineEdit *Text_SERIAL_IN = nullptr;
    QLineEdit *Text_DATE = nullptr;
    QLineEdit *Text_TIME = nullptr;
    QLineEdit *txtJPG = nullptr;
    QPushButton *cmdJPG = nullptr;
    Lamp *LED_EXE = nullptr;
    Lamp *LED_LOOP = nullptr;
    PictureBox *Image1 = nullptr;
    MediaStrip *MMCWave = nullptr;

    // With the folder the pictures and sounds come from: by default the
    // working directory's path when the window is made.
    Dispatcher m_commands;
    TextInbox m_inbox;
    ReceiveCycle m_cycle;
    std::vector<std::pair<const design::Control *, QWidget *>> m_controls;
    std::optional<PressHold> m_keys; // set while keys are taken
    QWidget *m_closedCover = nullptr;
    bool m_scalable = false;
    bool m_loaded = false; // Form_Load has run: the show begins at each opening
    double m_scale = 1.0;
};

} // namespace veltrano
