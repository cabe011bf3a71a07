/*
 * Holds the last state worked out from the opening hours and, on each timer tick or direct
 * check(), replaces it, signalling only if open has flipped.
 */
#include "showhours.h"
#include "common/logparts.h"

namespace veltrano
{

namespace
{

constexpr int lookEveryMs = 1000;

} // namespace

// m_state is worked out from m_hours and m_clock, so both must stay declared before it in the
// class.
ShowHours::ShowHours(OpeningHours hours, WallClock clock, QObject *parent)
    : QObject(parent), m_hours(std::move(hours)), m_clock(std::move(clock)),
      m_state(m_hours.stateAt(m_clock()))
{
    m_look.setInterval(lookEveryMs);
    connect(&m_look, &QTimer::timeout, this, &ShowHours::check);
}

void ShowHours::start()
{
    m_look.start();
}

void ShowHours::check()
{
    const bool wasOpen = m_state.open;
    m_state = m_hours.stateAt(m_clock());
    // The new state is already kept, so closedText() has the current next change even without a
    // signal.
    if (m_state.open == wasOpen)
        return;
    qCDebug(lcHours).noquote() << (m_state.open ? "open" : "closed") << "now; next change"
                               << (m_state.nextChange ? OpeningHours::shortText(*m_state.nextChange)
                                                      : QStringLiteral("none"));
    emit openChanged(m_state.open);
}

QString ShowHours::closedText() const
{
    if (!m_state.nextChange)
        return QStringLiteral("closed");
    return QStringLiteral("closed until %1").arg(OpeningHours::shortText(*m_state.nextChange));
}

} // namespace veltrano
