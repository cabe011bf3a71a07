/*
 * Feeds PressHold edges on named lines, each with an invented time point, and checks which ones it
 * reports as a press. Time is an argument of press(), so a minute of signals runs without waiting.
 * One test walks a table of edge lists, the other a long steady flicker.
 */
#include "common/presshold.h"

#include <QTest>

using namespace veltrano;
using namespace std::chrono_literals;

// Edges as "LINE@MS" items, what was acted on as the same.
using Edges = QStringList;

class TestPressHold : public QObject
{
    Q_OBJECT
private slots:
    void firstEdgeAndHold_data();
    void firstEdgeAndHold();
    void aSensorThatFlickersForAMinute();
};

void TestPressHold::firstEdgeAndHold_data()
{
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<Edges>("edges");
    QTest::addColumn<Edges>("acted");

    QTest::newRow("one press, at its first edge") << 300 << Edges{"A@0"} << Edges{"A@0"};
    QTest::newRow("bounces within the hold do nothing")
        << 300 << Edges{"A@0", "A@2", "A@5", "A@11", "A@40"} << Edges{"A@0"};
    QTest::newRow("a second press after the hold")
        << 300 << Edges{"A@0", "A@3", "A@1000"} << Edges{"A@0", "A@1000"};
    // The limit is inclusive: 300 - 0 = 300 ms of quiet is enough for a new press.
    QTest::newRow("exactly the hold after the last edge")
        << 300 << Edges{"A@0", "A@300"} << Edges{"A@0", "A@300"};
    // An ignored edge restarts the hold. A@450 comes 250 ms after A@200, and A@700 comes 250 ms
    // after A@450, so neither counts, though both are more than 300 ms after A@0.
    QTest::newRow("bounces at release keep the line held")
        << 300 << Edges{"A@0", "A@200", "A@450", "A@700"} << Edges{"A@0"};
    // B@400 counts because B was last seen at 6.
    QTest::newRow("two lines at once, each its own hold")
        << 300 << Edges{"A@0", "B@1", "A@5", "B@6", "B@400"} << Edges{"A@0", "B@1", "B@400"};
    QTest::newRow("no hold: every edge")
        << 0 << Edges{"A@0", "A@0", "A@1"} << Edges{"A@0", "A@0", "A@1"};
    QTest::newRow("a long hold for a sensor")
        << 30000 << Edges{"PIR@0", "PIR@10000", "PIR@45000"} << Edges{"PIR@0", "PIR@45000"};
}

void TestPressHold::firstEdgeAndHold()
{
    QFETCH(int, holdMs);
    QFETCH(Edges, edges);
    QFETCH(Edges, acted);

    PressHold hold{std::chrono::milliseconds(holdMs)};
    const PressHold::Clock::time_point start{};
    Edges got;
    for (const QString &edge : edges) {
        const QString line = edge.section(QLatin1Char('@'), 0, 0);
        const int ms = edge.section(QLatin1Char('@'), 1).toInt();
        if (hold.press(line, start + std::chrono::milliseconds(ms)))
            got << edge;
    }
    QCOMPARE(got, acted);
}

// A motion sensor that signals every 100 ms for a minute starts the cue once;
// once it has been quiet for the hold, the next signal starts it again.
void TestPressHold::aSensorThatFlickersForAMinute()
{
    PressHold hold(300ms);
    const PressHold::Clock::time_point start{};
    int acted = 0;
    // The last signal falls at 59.9 s, as 60 s itself is excluded.
    for (auto at = 0ms; at < 60s; at += 100ms)
        acted += hold.press(QStringLiteral("PIR"), start + at) ? 1 : 0;
    QCOMPARE(acted, 1);
    // 400 ms after that last signal, so past the hold.
    QVERIFY(hold.press(QStringLiteral("PIR"), start + 60s + 300ms));
}

QTEST_GUILESS_MAIN(TestPressHold)
#include "tst_presshold.moc"
