#pragma once

// Opening hours: when the show is open, from the wall clock's date and time
// alone (what --hours says, read and checked here), and ShowHours
// (showhours.h), which wakes the window at each change. It uses common/
// only; what closed means for the screen and the cues is the window's.

#include "common/expected.h"

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QTimeZone>

#include <optional>
#include <variant>
#include <vector>

namespace veltrano
{

// When the show is open, in wall-clock time: "Mon-Fri 09:00-18:00, Sat
// 10:00-16:00", "daily 09:00-18:00", "22:00-02:00" (a range that ends before
// it starts runs past midnight, into the next day; a rule without days holds
// every day). Days are English abbreviations or names, in any case.
//
// Everything is worked out from the wall clock's date and time alone, so
// that a clock set by hand, summer time and a resume from suspend give the
// state the clock on the wall says, whatever happened before.
class OpeningHours
{
public:
    // One day's range: minutes since the opening day's midnight, the end up
    // to 48 hours for a range past midnight.
    struct Range {
        int weekdays = 0; // a bit per day, Monday the lowest
        int startMinute = 0;
        int endMinute = 0;
    };

    // What the spec says, or where it is wrong, with an example.
    static Expected<OpeningHours> parse(QStringView spec);

    struct State {
        bool open = false;
        // The next opening or closing, in the time zone asked about; none
        // where the show never closes (or never opens).
        std::optional<QDateTime> nextChange;
    };
    State stateAt(const QDateTime &moment) const;

    // "Tue 09:00": a change as a visitor reads it.
    static QString shortText(const QDateTime &moment);

    const QString &spec() const { return m_spec; }

private:
    QString m_spec;
    std::vector<Range> m_ranges;
};

} // namespace veltrano
