#include "reportlog.h"

#include <QMutex>

#include <cstdio>

namespace veltrano
{

Q_LOGGING_CATEGORY(lcVeltrano, "veltrano")

void logLine(const QString &text)
{
    if (!lcVeltrano().isWarningEnabled())
        return;
    QString line = text.trimmed();
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray bytes = QStringLiteral("veltrano: %1\n").arg(line).toLocal8Bit();
    // Written whole, so that lines from two threads never interleave.
    static QMutex writing;
    const QMutexLocker lock(&writing);
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace veltrano
