// The settings file as typed by hand (veltrano.conf): read by Qt's INI
// reader and then by the program's own (keys in any case, sections, unquoted
// commas, each value's own reader), as at the start and at SIGHUP.
//
// The input: a byte of choices (bit 0: a command line that overrides some
// keys comes with it), then the file.

#include "fuzzinput.h"
#include "fuzzoptions.h"

#include <QFile>
#include <QSettings>

using namespace veltrano;
using namespace veltrano::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    // A name of its own for each input: Qt keeps files it has read by their
    // name, size and time, and two inputs of one size written within the
    // same millisecond would be taken for one.
    static quint64 count = 0;
    const QString name = QStringLiteral("veltrano-%1.conf").arg(++count);
    const QString path = scratchFile(name, input.rest);
    {
        QSettings settings(path, QSettings::IniFormat);
        QStringList arguments{QStringLiteral("veltrano")};
        if (input.choices & 1)
            arguments << QStringLiteral("--listen") << QStringLiteral("udp:7000")
                      << QStringLiteral("--no-fullscreen") << QStringLiteral("--volume")
                      << QStringLiteral("50");
        readOptionsAsAtStart(arguments, settings);
    }
    QFile::remove(path);
    return 0;
}
