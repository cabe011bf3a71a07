#include "hours/openinghours.h"
#include "hours/showhours.h"

#include <QSignalSpy>
#include <QTest>

using namespace veltrano;

namespace
{

const QTimeZone berlin("Europe/Berlin");

// A wall-clock time; one with an offset ("...+01:00") is that instant, for
// the hour that comes twice when the clocks go back.
QDateTime inBerlin(const QString &text)
{
    const QDateTime read = QDateTime::fromString(text, Qt::ISODate);
    if (read.timeSpec() == Qt::OffsetFromUTC)
        return read.toTimeZone(berlin);
    return {read.date(), read.time(), berlin};
}

OpeningHours parsed(const QString &spec)
{
    auto read = OpeningHours::parse(spec);
    if (!read)
        qFatal("%s", qPrintable(read.error()));
    return *read;
}

} // namespace

class TestOpeningHours : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void stateAt_data();
    void stateAt();
    void malformed_data();
    void malformed();
    void theWallClockIsFollowedWhereverItGoes();
};

void TestOpeningHours::initTestCase()
{
    QVERIFY2(berlin.isValid(), "the time zone database has no Europe/Berlin");
}

// Moments are Europe/Berlin's wall clock; the next change is checked as an
// instant (UTC), so that a summer-time change that moves it shows.
void TestOpeningHours::stateAt_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("moment");
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("nextChangeUtc"); // empty: none
    QTest::addColumn<QString>("closedUntil");   // the short text of the change

    const QString week = QStringLiteral("Mon-Fri 09:00-18:00, Sat 10:00-16:00");
    // 2026-12-15 is a Tuesday.
    QTest::newRow("before opening")
        << week << "2026-12-15T08:59:59" << false << "2026-12-15T08:00:00Z"
        << "Tue 09:00";
    QTest::newRow("at opening, to the minute")
        << week << "2026-12-15T09:00:00" << true << "2026-12-15T17:00:00Z"
        << "Tue 18:00";
    QTest::newRow("at closing") << week << "2026-12-15T18:00:00" << false << "2026-12-16T08:00:00Z"
                                << "Wed 09:00";
    QTest::newRow("Saturday's own hours")
        << week << "2026-12-19T12:00:00" << true << "2026-12-19T15:00:00Z"
        << "Sat 16:00";
    QTest::newRow("a closed day follows Saturday")
        << week << "2026-12-19T16:30:00" << false << "2026-12-21T08:00:00Z"
        << "Mon 09:00";
    QTest::newRow("on the closed day")
        << week << "2026-12-20T12:00:00" << false << "2026-12-21T08:00:00Z"
        << "Mon 09:00";
    QTest::newRow("a jump back from 18:30 ...")
        << "daily 09:00-18:00"
        << "2026-12-15T18:30:00" << false << "2026-12-16T08:00:00Z"
        << "Wed 09:00";
    QTest::newRow("... to 17:30 opens again")
        << "daily 09:00-18:00"
        << "2026-12-15T17:30:00" << true << "2026-12-15T17:00:00Z"
        << "Tue 18:00";

    const QString night = QStringLiteral("Fri-Sat 22:00-02:00");
    QTest::newRow("past midnight: Friday's night on Saturday")
        << night << "2026-12-19T01:00:00" << true << "2026-12-19T01:00:00Z"
        << "Sat 02:00";
    QTest::newRow("past midnight: Saturday's night on Sunday")
        << night << "2026-12-20T01:59:00" << true << "2026-12-20T01:00:00Z"
        << "Sun 02:00";
    QTest::newRow("past midnight: Sunday's night is not one")
        << night << "2026-12-21T01:00:00" << false << "2026-12-25T21:00:00Z"
        << "Fri 22:00";
    QTest::newRow("a range of days round the weekend")
        << "Fri-Mon 10:00-12:00"
        << "2026-12-21T11:00:00" << true << "2026-12-21T11:00:00Z"
        << "Mon 12:00";
    QTest::newRow("a rule without days holds every day")
        << "22:00-02:00"
        << "2026-12-16T23:00:00" << true << "2026-12-17T01:00:00Z"
        << "Thu 02:00";
    QTest::newRow("after a comma, a range without days takes the days before it")
        << "Mon-Fri 09:00-12:00, 13:00-18:00"
        << "2026-12-19T14:00:00" << false << "2026-12-21T08:00:00Z"
        << "Mon 09:00";
    QTest::newRow("... and holds on those days")
        << "Mon-Fri 09:00-12:00, 13:00-18:00, Sat 10:00-12:00"
        << "2026-12-18T14:00:00" << true << "2026-12-18T17:00:00Z"
        << "Fri 18:00";
    QTest::newRow("two ranges a day") << "Mon-Fri 09:00-12:00 13:00-17:00"
                                      << "2026-12-15T12:30:00" << false << "2026-12-15T12:00:00Z"
                                      << "Tue 13:00";
    QTest::newRow("ranges that touch are one")
        << "daily 09:00-12:00, daily 12:00-17:00"
        << "2026-12-15T11:00:00" << true << "2026-12-15T16:00:00Z"
        << "Tue 17:00";
    QTest::newRow("always open never changes") << "daily 00:00-24:00"
                                               << "2026-12-15T03:00:00" << true << ""
                                               << "";
    QTest::newRow("day names in any case and length")
        << "MONDAY-fri 09:00-18:00"
        << "2026-12-18T10:00:00" << true << "2026-12-18T17:00:00Z"
        << "Fri 18:00";

    // Summer time in Europe/Berlin: 2026-03-29 02:00 CET -> 03:00 CEST, and
    // 2026-10-25 03:00 CEST -> 02:00 CET.
    QTest::newRow("spring: a night range two hours of real time")
        << "daily 01:00-04:00"
        << "2026-03-29T01:30:00" << true << "2026-03-29T02:00:00Z"
        << "Sun 04:00";
    QTest::newRow("spring: the morning after opens at 09:00 CEST")
        << "daily 09:00-18:00"
        << "2026-03-28T20:00:00" << false << "2026-03-29T07:00:00Z"
        << "Sun 09:00";
    QTest::newRow("autumn: a night range four hours of real time")
        << "daily 01:00-04:00"
        << "2026-10-25T01:30:00" << true << "2026-10-25T03:00:00Z"
        << "Sun 04:00";
    QTest::newRow("autumn: the morning after opens at 09:00 CET")
        << "daily 09:00-18:00"
        << "2026-10-24T20:00:00" << false << "2026-10-25T08:00:00Z"
        << "Sun 09:00";
    // The wall clock never shows 02:00-02:59 that spring night: a change
    // set in that hour comes as the clock jumps over it, at 03:00 CEST.
    QTest::newRow("spring: a closing in the skipped hour comes at the jump")
        << "Fri-Sat 22:30-02:00"
        << "2026-03-28T22:49:55" << true << "2026-03-29T01:00:00Z"
        << "Sun 03:00";
    QTest::newRow("spring: an opening in the skipped hour comes at the jump")
        << "daily 02:30-05:00"
        << "2026-03-29T01:30:00" << false << "2026-03-29T01:00:00Z"
        << "Sun 03:00";
    // 02:00-02:59 comes twice that autumn night; the second time round, a
    // change at 02:45 is the one still to come, not the one past.
    QTest::newRow("autumn: the second 02:30 closes at the second 02:45")
        << "Sun 00:00-02:45"
        << "2026-10-25T02:30:00+01:00" << true << "2026-10-25T01:45:00Z"
        << "Sun 02:45";
    QTest::newRow("autumn: the first 02:30 closes at the first 02:45")
        << "Sun 00:00-02:45"
        << "2026-10-25T02:30:00+02:00" << true << "2026-10-25T00:45:00Z"
        << "Sun 02:45";
}

void TestOpeningHours::stateAt()
{
    QFETCH(QString, spec);
    QFETCH(QString, moment);
    QFETCH(bool, open);
    QFETCH(QString, nextChangeUtc);
    QFETCH(QString, closedUntil);

    const OpeningHours::State state = parsed(spec).stateAt(inBerlin(moment));
    QCOMPARE(state.open, open);
    if (nextChangeUtc.isEmpty()) {
        QVERIFY(!state.nextChange);
        return;
    }
    QVERIFY(state.nextChange);
    QCOMPARE(state.nextChange->toUTC(), QDateTime::fromString(nextChangeUtc, Qt::ISODate));
    QCOMPARE(OpeningHours::shortText(*state.nextChange), closedUntil);
}

void TestOpeningHours::malformed_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<int>("character"); // where the line says it is wrong
    QTest::addColumn<QString>("what");

    QTest::newRow("empty") << "" << 1 << "a time range such as 09:00-18:00 is missing";
    QTest::newRow("a day misspelt") << "Mon-Fry 09:00-18:00" << 5 << "\"Fry\" is no day";
    QTest::newRow("a day too short") << "Mo 09:00-18:00" << 1 << "\"Mo\" is no day";
    QTest::newRow("days without hours") << "Mon-Fri" << 8 << "a time range";
    QTest::newRow("no end") << "Mon 09:00" << 10 << "a \"-\" between two times is missing";
    QTest::newRow("minutes out of range") << "daily 09:60-18:00" << 7 << "a time is HH:MM";
    QTest::newRow("hours out of range") << "daily 09:00-25:00" << 13 << "a time is HH:MM";
    QTest::newRow("24:00 opens nothing") << "daily 24:00-02:00" << 7 << "24:00 as a range's end";
    QTest::newRow("no minutes") << "daily 9-18" << 7 << "a time is HH:MM";
    QTest::newRow("opens and closes at once") << "daily 09:00-09:00" << 18 << "the same time";
    QTest::newRow("a rule left empty") << "daily 09:00-18:00, " << 20 << "a time range";
    QTest::newRow("a semicolon for a comma")
        << "Mon 09:00-18:00; Tue 10:00-12:00" << 16 << "separated by commas";
    QTest::newRow("daily as the end of days") << "Mon-daily 09:00-18:00" << 1 << "\"daily\"";
}

void TestOpeningHours::malformed()
{
    QFETCH(QString, spec);
    QFETCH(int, character);
    QFETCH(QString, what);

    const auto read = OpeningHours::parse(spec);
    QVERIFY2(!read, "taken");
    const QString *error = &read.error();
    QVERIFY2(error->contains(QStringLiteral("at character %1:").arg(character)),
             qPrintable(*error));
    QVERIFY2(error->contains(what), qPrintable(*error));
    QVERIFY2(error->contains(QStringLiteral("for example: Mon-Fri 09:00-18:00")),
             qPrintable(*error));
    QVERIFY2(!error->contains(QLatin1Char('\n')), qPrintable(*error));
}

// The state follows the clock it is given, to wherever the clock is set:
// forward past closing, back into the hours, a day ahead.
void TestOpeningHours::theWallClockIsFollowedWhereverItGoes()
{
    QDateTime now = inBerlin(QStringLiteral("2026-12-15T17:59:59"));
    ShowHours hours(parsed(QStringLiteral("Mon-Fri 09:00-18:00")), [&now] { return now; });
    QSignalSpy changed(&hours, &ShowHours::openChanged);
    QVERIFY(hours.open());

    const struct {
        const char *to;
        bool open;
        const char *text;
    } steps[] = {
        {"2026-12-15T18:00:00", false, "closed until Wed 09:00"},
        {"2026-12-15T17:30:00", true, nullptr},                   // set back an hour by hand
        {"2026-12-19T12:00:00", false, "closed until Mon 09:00"}, // a jump to Saturday
        {"2026-12-19T12:00:01", false, "closed until Mon 09:00"}, // no change, no signal
        {"2026-12-21T09:00:00", true, nullptr},
    };
    int changes = 0;
    for (const auto &step : steps) {
        const bool before = hours.open();
        now = inBerlin(QString::fromLatin1(step.to));
        hours.check();
        QCOMPARE(hours.open(), step.open);
        if (before != step.open)
            ++changes;
        QCOMPARE(changed.size(), changes);
        if (step.text)
            QCOMPARE(hours.closedText(), QString::fromLatin1(step.text));
    }
    QCOMPARE(changed.last().constFirst().toBool(), true);
}

QTEST_GUILESS_MAIN(TestOpeningHours)
#include "tst_openinghours.moc"
