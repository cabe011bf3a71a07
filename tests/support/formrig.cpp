#include "formrig.h"

#include "app/widgets.h"
#include "demomedia.h"
#include "sound/wavecontrol.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace veltrano::test
{

namespace
{

template <class T> T *child(const Form1 &form, const char *name)
{
    auto *found = form.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("the window has no %s", name);
    return found;
}

// The window, made in its working directory as the program makes it there,
// with the demo media or none.
std::unique_ptr<Form1> formIn(const QString &folder, bool withMedia, FailureRule &rule,
                              ProgramEnd &end, const QString &device)
{
    if (withMedia && !demo::writeDemoMedia(folder))
        qFatal("cannot write the demo media into %s", qPrintable(folder));
    if (!QDir::setCurrent(folder))
        qFatal("cannot work in %s", qPrintable(folder));
    return std::make_unique<Form1>(rule, end, SerialLink::fixedDevice(device));
}

} // namespace

FormControls::FormControls(const Form1 &form)
    : Text_SERIAL_IN(child<QLineEdit>(form, "Text_SERIAL_IN")),
      Text_DATE(child<QLineEdit>(form, "Text_DATE")),
      Text_TIME(child<QLineEdit>(form, "Text_TIME")), txtJPG(child<QLineEdit>(form, "txtJPG")),
      cmdJPG(child<QPushButton>(form, "cmdJPG")), LED_EXE(child<Lamp>(form, "LED_EXE")),
      LED_LOOP(child<Lamp>(form, "LED_LOOP")), Image1(child<PictureBox>(form, "Image1")),
      MMCWave(child<MediaStrip>(form, "MMCWave")), Timer1(child<QTimer>(form, "Timer1")),
      Comm1(child<SerialLink>(form, "Comm1")), sound(child<WaveControl>(form, "MMCWaveControl"))
{
}

FormRig::FormRig(bool withMedia)
    : form(formIn(folder.path(), withMedia, rule, end, pty.slavePath())), ui(*form)
{
    // Once a receive cycle runs, it waits inside whatever processes events
    // until something arrives on the line; tests of the cycle start the timer.
    ui.Timer1->stop();
}

FormRig::~FormRig()
{
    form.reset();
    report.hide();
}

bool FormRig::load()
{
    return rule.run([this] { form->Form_Load(); }, FailureRule::Occasion::Start);
}

// NOLINTNEXTLINE(readability-make-member-function-const): it shows the rig's window
bool FormRig::showActive()
{
    form->show();
    form->activateWindow();
    return QTest::qWaitForWindowActive(form.get());
}

} // namespace veltrano::test
