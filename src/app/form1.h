#pragma once

#include "app/design.h"
#include "commands/dispatcher.h"
#include "commands/mediafile.h"
#include "commands/picturememo.h"
#include "commands/wavecontrol.h"
#include "serial/receivecycle.h"
#include "serial/seriallink.h"

#include <QTimer>
#include <QWidget>

#include <utility>
#include <vector>

class QLineEdit;
class QPushButton;

namespace veltrano
{

class FailureRule;
class Lamp;
class MediaStrip;
class PictureBox;
class ProgramEnd;

// The program's one window: its design, its state (the command text and the
// serial link) and its four handlers. The work of each handler is done by the
// pieces it calls: the command table, the picture loader, the sound control,
// the serial link and the receive cycle.
class Form1 : public QWidget, public CommandWindow, public CycleWindow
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

    // Operations.
    void DispatchCommand() override;
    void ShowPicture(const QString &fileName) override;
    void PlayWave(const QString &fileName) override;

    // Kiosk mode: the window may take any size, and the whole design is scaled
    // uniformly to the largest size that fits, centred, with bars of the
    // window's colour where the proportions differ.
    void setScalable(bool scalable);
    double designScale() const { return m_scale; }

    QString Instring;
    // The folder the pictures and sounds come from: by default the working
    // directory's path when the window is made.
    const MediaFolder media;
    // The sound engine behind MMCWave, which only shows it.
    WaveControl sound;
    // The last pictures decoded, so that a picture shown again is not
    // decoded again.
    PictureMemo pictures;
    SerialLink Comm1;
    QTimer Timer1;
    ReceiveCycle cycle;

    // The controls, by their design names.
    QLineEdit *Text_SERIAL_IN;
    QLineEdit *Text_DATE;
    QLineEdit *Text_TIME;
    QLineEdit *txtJPG;
    QPushButton *cmdJPG;
    Lamp *LED_EXE;
    Lamp *LED_LOOP;
    PictureBox *Image1;
    MediaStrip *MMCWave;

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void build();
    void layOut(double scale);
    double fittingScale() const;
    void fitFont(QLineEdit *box, const QString &text) const;

    QString &instring() override { return Instring; }
    void setExecuteLamp(BgrColour colour) override;
    void setLoopLamp(BgrColour colour) override;
    void setDateText(const QString &text) override;
    void setTimeText(const QString &text) override;
    void setEchoText(const QString &text) override;
    void commandCarriedOut() override;

    FailureRule &m_rule;
    ProgramEnd &m_end;
    std::vector<std::pair<const design::Control *, QWidget *>> m_controls;
    bool m_scalable = false;
    double m_scale = 1.0;
};

} // namespace veltrano
