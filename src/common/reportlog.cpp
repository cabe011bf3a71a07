#include "reportlog.h"

#include <QMutex>

#include <cstdio>

namespace veltrano
{

Q_LOGGING_CATEGORY(lcVeltrano, "veltrano")

QString controlsEscaped(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (code < 0x20 || (code >= 0x7F && code < 0xA0))
            escaped += QStringLiteral("\\x%1").arg(int(code), 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

void logLine(const QString &text)
{
    if (!lcVeltrano().isWarningEnabled())
        return;
    // The program's own lines may be written over several; one is kept.
    QString line = text.trimmed();
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray bytes =
        QStringLiteral("veltrano: %1\n").arg(controlsEscaped(line)).toLocal8Bit();
    // Written whole, so that lines from two threads never interleave.
    static QMutex writing;
    const QMutexLocker lock(&writing);
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace veltrano
