#pragma once

// The app: the window Form1 with its design and handlers, the failure rule
// and its reports, the options and settings file (one table of options), the
// service manager and the status, and the program's start and end. The top
// room: it uses every other, and none uses it.

#include "app/design.h"
#include "common/mediafile.h"
#include "common/presshold.h"
#include "cycle/receivecycle.h"
#include "pictures/knownfiles.h"
#include "pictures/picturememo.h"
#include "serial/seriallink.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QLineEdit;
class QPushButton;
class QTimer;

namespace veltrano
{

class DecodeAhead;
class FailureRule;
class Lamp;
class MediaStrip;
class PictureBox;
class ProgramEnd;
class ShowHours;
class WaveControl;

// The program's one window: its design and its four handlers. The work of
// each handler is done by the pieces it calls: the command table, the picture
// loader, the sound control, the serial link and the receive cycle, which
// drives the window through CycleWindow.
//
// Every child has its design name as its object name, the timer Timer1, the
// serial link Comm1 and the sound control behind MMCWave (MMCWaveControl)
// included: tests and tools find them with findChild.
class Form1 : public QWidget, public CycleWindow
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

    // A serial device that cannot be opened or is lost is waited for, and the
    // show goes on meanwhile, instead of ending the program.
    void setReconnect(bool reconnect);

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

    // The last text carried out as a command, and when; empty before one.
    struct CarriedOut {
        QString text;
        QDateTime at;
        QString source; // the way it came ("serial", "keys", "udp" ...)
    };
    const CarriedOut &lastCommand() const { return m_lastCommand; }
    // The serial device, and whether it is open, waited for or closed.
    QString serialDevice() const;
    QString serialState() const;

    // The picture area: where a kiosk's reports show, covering no control.
    QWidget *pictureArea() const;

    // What the window holds, for a look from outside.
    QString instring() const { return Instring; }
    const MediaFolder &media() const { return m_media; }
    qint64 pictureMemoryBytes() const { return m_pictures.heldBytes(); }
    const ReceiveCycle &cycle() const { return m_cycle; }

signals:
    // A text was carried out: the way it came ("serial", "manual", "udp",
    // "osc-tcp" ...) and what it asked for ("picture", "sound", or "none":
    // no command, only echoed).
    void commandTaken(const QString &source, const QString &kind);
    // What a show controller is told (see CueEvents): a picture a command
    // asked for is on the screen, so many seconds after the command
    // arrived; a sound started, ended or was cut off; a command could not be
    // carried out, with the failure's own message.
    void pictureShown(const QString &fileName, double secondsSinceArrival);
    void soundStarted(const QString &fileName);
    void soundEnded(const QString &fileName);
    void soundStopped(const QString &fileName);
    void commandFailed(const QString &text, const QString &cause);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

    // Carries out the text, if it is a command (a benchmark wraps it to time it).
    CommandOutcome DispatchCommand(const ArrivedText &arrived) override;
    void failed(const ArrivedText &arrived, const StepFailure &failure) override;

private:
    // Operations.
    void ShowPicture(const QString &fileName);
    void PlayWave(const QString &fileName);

    void build();
    QString heldBack(const QString &source);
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

    FailureRule &m_rule;
    ProgramEnd &m_end;
    // The command text: what was read from the line or taken from the entry
    // box, and " " once a command has been carried out or a cycle waits.
    QString Instring;
    // The folder the pictures and sounds come from: by default the working
    // directory's path when the window is made.
    const MediaFolder m_media;
    // The last pictures decoded, so that a picture shown again is not
    // decoded again, and the files that need not be read again for it.
    PictureMemo m_pictures;
    KnownFiles m_known;
    std::unique_ptr<DecodeAhead> m_ahead;

    // Children, by their design names. The sound engine behind MMCWave, which
    // only shows it, is m_sound.
    QTimer *Timer1;
    SerialLink *Comm1;
    WaveControl *m_sound;
    QLineEdit *Text_SERIAL_IN = nullptr;
    QLineEdit *Text_DATE = nullptr;
    QLineEdit *Text_TIME = nullptr;
    QLineEdit *txtJPG = nullptr;
    QPushButton *cmdJPG = nullptr;
    Lamp *LED_EXE = nullptr;
    Lamp *LED_LOOP = nullptr;
    PictureBox *Image1 = nullptr;
    MediaStrip *MMCWave = nullptr;

    TextInbox m_inbox;
    CarriedOut m_lastCommand;
    QString m_pictureToShow; // the file of the picture set, until it is painted
    ArrivedText::Clock::time_point m_pictureArrived; // when its command arrived
    ReceiveCycle m_cycle;
    std::vector<std::pair<const design::Control *, QWidget *>> m_controls;
    const ShowHours *m_hours = nullptr;
    std::optional<PressHold> m_keys; // set while keys are taken
    QWidget *m_closedCover = nullptr;
    bool m_scalable = false;
    double m_scale = 1.0;
};

} // namespace veltrano
