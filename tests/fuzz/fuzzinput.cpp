#include "fuzzinput.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace veltrano::fuzz
{

FuzzInput::FuzzInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return;
    choices = data[0];
    rest = QByteArray(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
}

std::uint32_t FuzzInput::takeNumber(int count)
{
    std::uint32_t number = 0;
    for (int i = 0; i < count && !rest.isEmpty(); ++i) {
        number |= std::uint32_t(std::uint8_t(rest.front())) << (8 * i);
        rest.remove(0, 1);
    }
    return number;
}

qsizetype PieceLengths::next()
{
    // xorshift32: cheap, and the same lengths for the same seed.
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    // Mostly short pieces, now and then a long one.
    const qsizetype reach = (m_state & 3U) == 0 ? m_longest : std::min(m_longest, m_usually);
    return 1 + qsizetype((m_state >> 2) % std::uint32_t(reach));
}

QString scratchFolder()
{
    static const std::unique_ptr<QTemporaryDir> folder = [] {
        const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                       : QDir::tempPath();
        auto made = std::make_unique<QTemporaryDir>(base + QStringLiteral("/veltrano-fuzz-XXXXXX"));
        if (!made->isValid())
            finding("no scratch folder could be made", made->errorString());
        return made;
    }();
    return folder->path();
}

QString scratchFile(const QString &name, const QByteArray &bytes)
{
    QString path = scratchFolder() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        finding("a scratch file could not be written", path);
    return path;
}

void finding(const char *what, const QString &detail)
{
    std::fprintf(stderr, "FINDING: %s%s%s\n", what, detail.isEmpty() ? "" : ": ",
                 qPrintable(detail));
    std::fflush(stderr);
    std::abort();
}

} // namespace veltrano::fuzz
