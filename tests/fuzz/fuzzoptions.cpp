#include "fuzzoptions.h"

#include "app/programoptions.h"
#include "fuzzinput.h"

namespace veltrano::fuzz
{

void readOptionsAsAtStart(const QStringList &arguments, QSettings &settings)
{
    const auto read = readProgramOptions(arguments, settings);
    if (!read) {
        const EarlyExit &exit = read.error();
        if ((exit.status != 0 && exit.status != 2) || exit.text.trimmed().isEmpty())
            finding("an early end without words, or with another status",
                    QString::number(exit.status) + QLatin1Char(' ') + exit.text);
        return;
    }
    for (const QString &warning : optionWarnings(*read))
        if (warning.trimmed().isEmpty())
            finding("a warning without words");
}

} // namespace veltrano::fuzz
