#include "openinghours.h"

#include <QLocale>

#include <algorithm>
#include <array>

namespace veltrano
{

namespace
{

constexpr int minutesPerDay = 24 * 60;
constexpr qint64 msPerMinute = qint64{60} * 1000;
constexpr qint64 msPerDay = qint64{minutesPerDay} * msPerMinute;
constexpr int allDays = 0x7f;
const QString example = QStringLiteral("Mon-Fri 09:00-18:00, Sat 10:00-16:00");

constexpr std::array<QStringView, 7> dayNames{u"monday", u"tuesday",  u"wednesday", u"thursday",
                                              u"friday", u"saturday", u"sunday"};

// Reads the spec left to right; the first thing it cannot read ends it,
// said at its character.
class Reader
{
public:
    explicit Reader(QStringView spec) : m_spec(spec) {}

    Expected<std::vector<OpeningHours::Range>> rules()
    {
        std::vector<OpeningHours::Range> ranges;
        // A rule without days after a comma keeps the days of the one
        // before ("Mon-Fri 09:00-12:00, 13:00-18:00" is the afternoon of
        // those days, as people write it); the first is every day.
        int weekdays = allDays;
        do {
            skipSpace();
            if (!rule(ranges, weekdays))
                return unexpected(m_error);
            skipSpace();
        } while (take(u','));
        if (m_at < m_spec.size()) {
            failAt(m_at, QStringLiteral("\"%1\" was not expected: rules are separated "
                                        "by commas")
                             .arg(m_spec.mid(m_at, 1)));
            return unexpected(m_error);
        }
        return ranges;
    }

private:
    bool rule(std::vector<OpeningHours::Range> &ranges, int &weekdays)
    {
        if (m_at < m_spec.size() && m_spec[m_at].isLetter() && !days(weekdays))
            return false;
        bool any = false;
        for (skipSpace(); m_at < m_spec.size() && m_spec[m_at].isDigit(); skipSpace()) {
            OpeningHours::Range range{weekdays, 0, 0};
            if (!time(range.startMinute, false) || !expect(u'-', "a \"-\" between two times") ||
                !time(range.endMinute, true))
                return false;
            if (range.endMinute == range.startMinute)
                return fail(QStringLiteral("a range opens and closes at the same time"));
            if (range.endMinute < range.startMinute)
                range.endMinute += minutesPerDay; // past midnight, into the next day
            ranges.push_back(range);
            any = true;
        }
        return any || failAt(m_at, QStringLiteral("a time range such as 09:00-18:00 is missing"));
    }

    bool days(int &weekdays)
    {
        const qsizetype start = m_at;
        int first = 0;
        if (!day(first))
            return false;
        if (first < 0) {
            weekdays = allDays;
            return true;
        }
        int last = first;
        if (take(u'-')) {
            if (!day(last))
                return false;
            if (last < 0)
                return failAt(start, QStringLiteral("\"daily\" is no end of a range of days"));
        }
        weekdays = 0;
        for (int d = first;; d = (d + 1) % 7) { // Fri-Mon wraps round the weekend
            weekdays |= 1 << d;
            if (d == last)
                break;
        }
        return true;
    }

    // A day's index from Monday, -1 for "daily".
    bool day(int &index)
    {
        const qsizetype start = m_at;
        while (m_at < m_spec.size() && m_spec[m_at].isLetter())
            ++m_at;
        const QString word = m_spec.mid(start, m_at - start).toString().toLower();
        if (word == QLatin1String("daily")) {
            index = -1;
            return true;
        }
        for (std::size_t d = 0; d < dayNames.size(); ++d)
            if (word.size() >= 3 && dayNames[d].startsWith(word)) {
                index = int(d);
                return true;
            }
        return failAt(start, QStringLiteral("\"%1\" is no day (Mon, Tue, Wed, Thu, Fri, Sat, "
                                            "Sun, or daily)")
                                 .arg(m_spec.mid(start, m_at - start)));
    }

    // HH:MM; 24:00 only as a range's end.
    bool time(int &minute, bool end)
    {
        const qsizetype start = m_at;
        const auto number = [this](int digitsMin, int digitsMax) {
            int value = 0;
            int digits = 0;
            while (m_at < m_spec.size() && m_spec[m_at].isDigit() && digits < digitsMax) {
                value = value * 10 + m_spec[m_at++].digitValue();
                ++digits;
            }
            return digits >= digitsMin ? value : -1;
        };
        const int hours = number(1, 2);
        const bool colon = take(u':');
        const int minutes = colon ? number(2, 2) : -1;
        const bool word = m_at < m_spec.size() && m_spec[m_at].isLetterOrNumber();
        if (hours < 0 || minutes < 0 || word || minutes > 59 || hours > 24 ||
            (hours == 24 && (minutes != 0 || !end)))
            return failAt(start, QStringLiteral("a time is HH:MM, from 00:00 to 23:59 (24:00 as "
                                                "a range's end)"));
        minute = hours * 60 + minutes;
        return true;
    }

    bool expect(char16_t c, const char *what)
    {
        return take(c) || failAt(m_at, QStringLiteral("%1 is missing").arg(QLatin1String(what)));
    }

    bool take(char16_t c)
    {
        if (m_at < m_spec.size() && m_spec[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    void skipSpace()
    {
        while (m_at < m_spec.size() && m_spec[m_at].isSpace())
            ++m_at;
    }

    bool fail(const QString &what) { return failAt(m_at, what); }
    bool failAt(qsizetype at, const QString &what)
    {
        m_error = QStringLiteral("\"%1\", at character %2: %3; for example: %4")
                      .arg(m_spec)
                      .arg(at + 1)
                      .arg(what, example);
        return false;
    }

    QStringView m_spec;
    qsizetype m_at = 0;
    QString m_error;
};

// A wall-clock moment as milliseconds since the Julian calendar's day 0:
// the clock on the wall, with no time zone, so that summer time and a clock
// set by hand move it as they move the wall clock.
qint64 wallMs(const QDate &date, qint64 msOfDay)
{
    return date.toJulianDay() * msPerDay + msOfDay;
}

// The wall-clock moment in like's zone; invalid where summer time skips it.
QDateTime atWall(qint64 wall, const QDateTime &like)
{
    const QDate date = QDate::fromJulianDay(wall / msPerDay);
    const QTime time = QTime::fromMSecsSinceStartOfDay(int(wall % msPerDay));
    if (like.timeSpec() == Qt::TimeZone)
        return {date, time, like.timeZone()};
    if (like.timeSpec() == Qt::OffsetFromUTC)
        return {date, time, Qt::OffsetFromUTC, like.offsetFromUtc()};
    return {date, time, like.timeSpec()};
}

// The instant after `like` at which the wall clock of like's zone shows
// `wall`, or passes it where summer time skips it.
QDateTime fromWall(qint64 wall, const QDateTime &like)
{
    QDateTime at = atWall(wall, like);
    // The hour the clocks skip has no instant: the change comes when the
    // clock jumps over it, at the first minute it shows again (clocks
    // change on whole minutes; a zone has skipped a whole day at most).
    for (int minute = 1; !at.isValid() && minute <= 25 * 60; ++minute)
        at = atWall(wall + minute * msPerMinute, like);
    // In the hour the clocks go back, a wall time comes twice, an offset's
    // change apart: the change is the first of them still to come.
    const int shift = at.offsetFromUtc() - like.offsetFromUtc();
    QDateTime first;
    for (const QDateTime &candidate : {at, at.addSecs(-shift), at.addSecs(shift)})
        if (candidate.isValid() && candidate > like && candidate.date() == at.date() &&
            candidate.time() == at.time() && (!first.isValid() || candidate < first))
            first = candidate;
    return first.isValid() ? first : at;
}

} // namespace

Expected<OpeningHours> OpeningHours::parse(QStringView spec)
{
    Reader reader(spec);
    auto read = reader.rules();
    if (!read)
        return unexpected(read.error());
    OpeningHours hours;
    hours.m_spec = spec.trimmed().toString();
    hours.m_ranges = std::move(*read);
    return hours;
}

OpeningHours::State OpeningHours::stateAt(const QDateTime &moment) const
{
    const QDate today = moment.date();
    const qint64 now = wallMs(today, moment.time().msecsSinceStartOfDay());
    // The ranges from yesterday (one may run past midnight into today) to a
    // week ahead, merged where they touch.
    constexpr int daysBefore = 1;
    constexpr int daysAfter = 8;
    std::vector<std::pair<qint64, qint64>> open;
    for (int offset = -daysBefore; offset <= daysAfter; ++offset) {
        const QDate day = today.addDays(offset);
        for (const Range &range : m_ranges)
            if (range.weekdays & (1 << (day.dayOfWeek() - 1)))
                open.emplace_back(wallMs(day, range.startMinute * msPerMinute),
                                  wallMs(day, range.endMinute * msPerMinute));
    }
    std::sort(open.begin(), open.end());
    std::vector<std::pair<qint64, qint64>> merged;
    for (const auto &range : open) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }

    // Beyond the week looked at, a range may go on: a change there is none
    // this schedule has (open or closed all the time).
    const qint64 horizon = wallMs(today.addDays(daysAfter), 0);
    State state;
    for (const auto &[start, end] : merged) {
        if (now < start) {
            state.nextChange = fromWall(start, moment);
            return state;
        }
        if (now < end) {
            state.open = true;
            if (end < horizon)
                state.nextChange = fromWall(end, moment);
            return state;
        }
    }
    return state;
}

QString OpeningHours::shortText(const QDateTime &moment)
{
    return QLocale::c().toString(moment, QStringLiteral("ddd HH:mm"));
}

} // namespace veltrano
