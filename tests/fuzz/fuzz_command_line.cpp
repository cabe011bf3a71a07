// The command line: the arguments the program is started with, each ended
// by a NUL byte in the input (options, --listen, --allow, --notify,
// --metrics, --hours, --gpio ...), read over an empty settings file.

#include "fuzzinput.h"
#include "fuzzoptions.h"

#include <QSettings>

using namespace veltrano;
using namespace veltrano::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The program's name comes first, as the system gives it.
    QStringList arguments{QStringLiteral("veltrano")};
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const QByteArray &argument : bytes.split('\0'))
        arguments << QString::fromLocal8Bit(argument);
    if (bytes.endsWith('\0'))
        arguments.removeLast();
    QSettings settings(scratchFolder() + QStringLiteral("/none.conf"), QSettings::IniFormat);
    readOptionsAsAtStart(arguments, settings);
    return 0;
}
