#pragma once

#include "app/failurerule.h"
#include "app/form1.h"
#include "common/programend.h"
#include "support/pty.h"

#include <QList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

class QLineEdit;
class QPushButton;
class QTimer;

namespace veltrano
{
class Lamp;
class MediaStrip;
class PictureBox;
class WaveControl;
} // namespace veltrano

namespace veltrano::test
{

// The window's children, found by their object names as any outside tool
// finds them. Each is checked to be there.
struct FormControls {
    explicit FormControls(const Form1 &form);

    QLineEdit *Text_SERIAL_IN;
    QLineEdit *Text_DATE;
    QLineEdit *Text_TIME;
    QLineEdit *txtJPG;
    QPushButton *cmdJPG;
    Lamp *LED_EXE;
    Lamp *LED_LOOP;
    PictureBox *Image1;
    MediaStrip *MMCWave;
    QTimer *Timer1;
    SerialLink *Comm1;
    WaveControl *sound;
};

// The window as the program builds it, with its port 1 on a pseudo-terminal,
// its working directory a folder of demo media, and the program's end
// recorded instead of leaving the test's event loop.
struct FormRig {
    explicit FormRig(bool withMedia = true);
    ~FormRig();
    FormRig(const FormRig &) = delete;
    FormRig &operator=(const FormRig &) = delete;

    // Form_Load through the failure rule, as the program starts.
    bool load();
    // Shows the window and waits until it is the active one, so that keys
    // and focus go to it as to the operator's.
    bool showActive();

    QTemporaryDir folder;
    Pty pty;
    QList<int> exits;
    ProgramEnd end{[this](int status) { exits << status; }};
    ScreenReports reports{std::chrono::milliseconds(300)};
    FailureReport &report = reports.window();
    FailureRule rule{end, reports};
    std::unique_ptr<Form1> form;
    FormControls ui;
};

} // namespace veltrano::test
