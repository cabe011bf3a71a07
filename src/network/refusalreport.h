#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QString>

#include <chrono>

namespace veltrano
{

// Says on stderr what was refused from a sender, once in `quiet` per sender
// at most, with how many more were refused since: a flood must not flood
// the journal, and a sender that is refused now and then is still heard of.
class RefusalReport
{
public:
    explicit RefusalReport(std::chrono::milliseconds quiet = std::chrono::minutes(1));

    // "refused <what> from <sender>; said once a minute per sender".
    void refuse(const QHostAddress &sender, const QString &what);

private:
    struct Said {
        qint64 at = 0;
        int since = 0; // refused since, not said
    };
    const std::chrono::milliseconds m_quiet;
    QHash<QString, Said> m_said;
    QElapsedTimer m_clock;
};

} // namespace veltrano
