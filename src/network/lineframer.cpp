/*
 * Gathers a peer's bytes and cuts them into lines, however the pieces they arrive in are split.
 */
#include "lineframer.h"

namespace veltrano
{

void LineFramer::append(QByteArrayView bytes)
{
    if (!m_overlong)
        m_in.append(bytes);
}

void LineFramer::endInput()
{
    if (!m_in.isEmpty() && !m_overlong)
        m_in.append('\n');
}

std::optional<QByteArray> LineFramer::next()
{
    while (!m_overlong) {
        // Settled only once a byte is there, so "GO\r" and a "\n" in the next piece make one line
        // end.
        if (m_afterCr && !m_in.isEmpty()) {
            if (m_in.front() == '\n')
                m_in.remove(0, 1);
            m_afterCr = false;
        }
        qsizetype end = 0;
        // Stops one byte past the longest: with 5, "ABCDE\n" ends at 5 and passes, "ABCDEF"
        // reaches 6 and is overlong.
        while (end < m_in.size() && end <= m_longest && m_in[end] != '\r' && m_in[end] != '\n')
            ++end;
        if (end > m_longest) {
            m_overlong = true;
            m_in.clear();
            break;
        }
        if (end == m_in.size())
            break;
        m_afterCr = m_in[end] == '\r';
        QByteArray line = m_in.left(end);
        m_in.remove(0, end + 1);
        if (!line.isEmpty())
            return line;
    }
    return std::nullopt;
}

QByteArray LineFramer::frame(const QByteArray &unit) const
{
    QByteArray line = unit;
    line.replace('\r', ' ').replace('\n', ' ');
    return line + "\r\n";
}

} // namespace veltrano
