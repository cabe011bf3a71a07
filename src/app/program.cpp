#include "program.h"

#include "common/programend.h"
#include "failurerule.h"
#include "form1.h"

#include <QApplication>

namespace veltrano
{

int runProgram(int &argc, char **argv)
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("veltrano"));
    // The window's unload handler decides when the program ends, not the
    // number of windows open (the failure report is a window too).
    app.setQuitOnLastWindowClosed(false);

    ProgramEnd end;
    ScreenReports reports;
    FailureRule rule(end, reports);
    Form1 form(rule, end);

    rule.run([&] { form.Form_Load(); }, FailureRule::Occasion::Start);
    if (end.ending())
        return end.status();
    form.show();
    return app.exec();
}

} // namespace veltrano
