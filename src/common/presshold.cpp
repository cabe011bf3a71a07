#include "presshold.h"

namespace veltrano
{

bool PressHold::press(const QString &source, Clock::time_point at)
{
    const auto last = m_lastEdge.constFind(source);
    const bool quiet = last == m_lastEdge.constEnd() || at - *last >= m_hold;
    m_lastEdge.insert(source, at);
    return quiet;
}

} // namespace veltrano
