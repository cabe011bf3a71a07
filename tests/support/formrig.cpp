#include "formrig.h"

#include "demomedia.h"

#include <QDir>
#include <QTest>

namespace veltrano::test
{

FormRig::FormRig(bool withMedia)
{
    if (withMedia)
        demo::writeDemoMedia(folder.path());
    QDir::setCurrent(folder.path());
    const QString device = pty.slavePath();
    form = std::make_unique<Form1>(rule, end, SerialLink::fixedDevice(device));
    // Once a receive cycle runs, it waits inside whatever processes events
    // until something arrives on the line; tests of the cycle start the timer.
    form->Timer1.stop();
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
