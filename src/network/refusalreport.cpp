/*
 * Logs refusals at a limited rate: while a sender's quiet time runs its refusals are only counted,
 * and the next line about it carries that count.
 */
#include "refusalreport.h"
#include "common/logparts.h"

#include "common/reportlog.h"
#include "listenaddress.h"

namespace veltrano
{

namespace
{
// Senders remembered for their refusals; more are forgotten, oldest first.
constexpr qsizetype sendersKept = 1024;
} // namespace

RefusalReport::RefusalReport(std::chrono::milliseconds quiet) : m_quiet(quiet)
{
    m_clock.start();
}

void RefusalReport::refuse(const QHostAddress &sender, const QString &what)
{
    // An IPv4 sender seen through an IPv6 socket shares one entry with its plain IPv4 form.
    const QString name = plainAddress(sender).toString();
    qCDebug(lcNetwork).noquote() << "refused" << what << "from" << name;
    const qint64 now = m_clock.elapsed();
    auto known = m_said.find(name);
    // With a quiet time of 60000 ms and a line at 0, refusals at 10000 and 59999 are counted; one
    // at 60000 is said, with "2 more".
    if (known != m_said.end() && now - known->at < m_quiet.count()) {
        ++known->since;
        return;
    }
    // Only a new sender sweeps, so `known` is no entry that the erasing could invalidate.
    if (known == m_said.end() && m_said.size() >= sendersKept) {
        for (auto old = m_said.begin(); old != m_said.end();)
            old = now - old->at >= m_quiet.count() ? m_said.erase(old) : std::next(old);
        if (m_said.size() >= sendersKept)
            return; // too many senders at once to say each; their own count is lost
    }
    const int since = known == m_said.end() ? 0 : known->since;
    logLine(QStringLiteral("refused %1 from %2%3; said once a minute per sender")
                .arg(what, name,
                     since > 0 ? QStringLiteral(" (and %1 more from it before)").arg(since)
                               : QString()));
    // Replaces the old entry, restarting its quiet time and count.
    m_said.insert(name, Said{now, 0});
}

} // namespace veltrano
