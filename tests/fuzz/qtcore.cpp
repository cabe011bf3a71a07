// The start of a target whose code needs Qt's core application (settings,
// the event loop that serves the serial port): made once, before the first
// input, as the program makes its own.

#include <QCoreApplication>

// libFuzzer's signature: the arguments are its to hand over.
// NOLINTNEXTLINE(readability-non-const-parameter)
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication application(*argc, *argv);
    return 0;
}
