#pragma once

#include "app/failurerule.h"
#include "app/form1.h"
#include "common/programend.h"
#include "support/pty.h"

#include <QList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace veltrano::test
{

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
};

} // namespace veltrano::test
