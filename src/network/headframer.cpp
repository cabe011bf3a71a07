/*
 * Gathers a peer's bytes and gives them back one request head at a time, the empty line that ended
 * it cut away.
 */
#include "headframer.h"

namespace veltrano
{

void HeadFramer::append(QByteArrayView bytes)
{
    if (m_overlong)
        return;
    m_in.append(bytes);
}

std::optional<QByteArray> HeadFramer::next()
{
    if (m_overlong)
        return std::nullopt;
    qsizetype end = m_in.indexOf("\r\n\r\n");
    qsizetype endLength = 4;
    const qsizetype bare = m_in.indexOf("\n\n");
    if (bare >= 0 && (end < 0 || bare < end)) {
        end = bare;
        endLength = 2;
    }
    // The ending counts towards the limit: with 100, a head of 96 bytes and its CRLF CRLF still
    // passes.
    if (end < 0 ? m_in.size() > m_longest : end + endLength > m_longest) {
        m_overlong = true;
        m_in.clear();
        return std::nullopt;
    }
    if (end < 0)
        return std::nullopt;
    QByteArray head = m_in.left(end);
    m_in.remove(0, end + endLength);
    return head;
}

} // namespace veltrano
