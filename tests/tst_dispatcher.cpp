/*
 * Runs single command texts through DispatchCommand and carryOutManualCommand against a window
 * that records calls instead of showing or playing anything. Each data row gives a text, the exact
 * list of steps expected and the text that must remain afterwards. The steps pass through one
 * helper, which can also refuse a chosen step, so the same window serves the failure rows. Every
 * row gets a new window, so nothing carries over between rows.
 */
#include "commands/dispatcher.h"
#include "common/failure.h"

#include <QTest>

using namespace veltrano;

namespace
{

// Records every step in order; the command text is recorded as it stands when
// the action runs, to show that it was reset before.
class RecordingWindow : public CommandWindow
{
public:
    // Starts as a value that no row expects, so a manual entry that is not copied into the text
    // shows up, even an empty one.
    QString text = QStringLiteral("unchanged");
    QStringList steps;
    // Prefix of the step to refuse; while empty, no step fails.
    QString failAt;

    // Hands out a reference, so what the dispatcher writes lands in the field that the tests
    // compare.
    QString &instring() override { return text; }
    void setExecuteLamp(BgrColour colour) override
    {
        // Six hex digits padded with zeros: value 0xff00 becomes "00ff00", not "ff00".
        step(QStringLiteral("lamp %1").arg(colour.value, 6, 16, QLatin1Char('0')));
    }
    void ShowPicture(const QString &file) override
    {
        // The brackets make a blank visible: "[ ]" means the text was already one space when the
        // picture was asked for.
        step(QStringLiteral("picture %1 [%2]").arg(file, text));
    }
    void PlayWave(const QString &file) override
    {
        step(QStringLiteral("sound %1 [%2]").arg(file, text));
    }
    void commandCarriedOut() override { step(QStringLiteral("carried out")); }

private:
    void step(const QString &what)
    {
        // Checked before the step is noted, so a refused step is missing from the list and only
        // those done before it remain.
        if (!failAt.isEmpty() && what.startsWith(failAt))
            throw StepFailure(Severity::Media, failAt, QStringLiteral("refused"));
        steps << what;
    }
};

} // namespace

class TestDispatcher : public QObject
{
    Q_OBJECT
private slots:
    void dispatch_data();
    void dispatch();
    void failingStepKeepsEarlierSteps_data();
    void failingStepKeepsEarlierSteps();
    void manualEntry_data();
    void manualEntry();
};

void TestDispatcher::dispatch_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("textAfter");

    QTest::newRow("7") << "7" << QStringList{"lamp 00ff00", "picture 7.jpg [ ]", "carried out"}
                       << " ";
    QTest::newRow("a shows A") << "a"
                               << QStringList{"lamp 00ff00", "picture A.jpg [ ]", "carried out"}
                               << " ";
    // The file name does not always follow the letter: E expects C.jpg and f expects D.jpg, so
    // upper-casing the command is not enough.
    QTest::newRow("E shows C") << "E"
                               << QStringList{"lamp 00ff00", "picture C.jpg [ ]", "carried out"}
                               << " ";
    QTest::newRow("f shows D") << "f"
                               << QStringList{"lamp 00ff00", "picture D.jpg [ ]", "carried out"}
                               << " ";
    // With the f row above, this marks the change from pictures to sounds.
    QTest::newRow("g plays G") << "g"
                               << QStringList{"lamp 00ff00", "sound G.wav [ ]", "carried out"}
                               << " ";
    QTest::newRow("Z plays Z") << "Z"
                               << QStringList{"lamp 00ff00", "sound Z.wav [ ]", "carried out"}
                               << " ";
    // Two characters are no command: not even the lamp step is expected, and the text stays
    // instead of becoming a space.
    QTest::newRow("AB") << "AB" << QStringList{} << "AB";
    QTest::newRow("empty") << "" << QStringList{} << "";
    // One space is also what a finished command leaves behind, so dispatching again without new
    // input must do nothing.
    QTest::newRow("space") << " " << QStringList{} << " ";
    // The line end is not stripped here: these three characters are ignored as a whole.
    QTest::newRow("7 and a line end") << "7\r\n" << QStringList{} << "7\r\n";
}

void TestDispatcher::dispatch()
{
    QFETCH(QString, text);
    QFETCH(QStringList, steps);
    QFETCH(QString, textAfter);

    RecordingWindow window;
    window.text = text;
    DispatchCommand(window);
    // Comparing whole lists checks order and number too, so an extra or swapped step fails the
    // row.
    QCOMPARE(window.steps, steps);
    QCOMPARE(window.text, textAfter);
}

void TestDispatcher::failingStepKeepsEarlierSteps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("failAt");
    QTest::addColumn<QStringList>("stepsDone");
    QTest::addColumn<QString>("textAfter");

    // The lamp comes before the reset, so "3" is still in the text when it fails.
    QTest::newRow("lamp fails: nothing changed") << "3"
                                                 << "lamp" << QStringList{} << "3";
    // The reset comes before the action and is not undone by its failure; "carried out" must not
    // follow.
    QTest::newRow("picture fails: lamp green, text reset")
        << "3"
        << "picture" << QStringList{"lamp 00ff00"} << " ";
    QTest::newRow("sound fails: lamp green, text reset")
        << "h"
        << "sound" << QStringList{"lamp 00ff00"} << " ";
}

void TestDispatcher::failingStepKeepsEarlierSteps()
{
    QFETCH(QString, text);
    QFETCH(QString, failAt);
    QFETCH(QStringList, stepsDone);
    QFETCH(QString, textAfter);

    RecordingWindow window;
    window.text = text;
    window.failAt = failAt;
    QVERIFY_THROWS_EXCEPTION(StepFailure, DispatchCommand(window));
    QCOMPARE(window.steps, stepsDone);
    QCOMPARE(window.text, textAfter);
}

void TestDispatcher::manualEntry_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("textAfter");

    QTest::newRow("0 at start") << "0"
                                << QStringList{"lamp 00ff00", "picture 0.jpg [ ]", "carried out"}
                                << " ";
    QTest::newRow("lower-case letter")
        << "k" << QStringList{"lamp 00ff00", "sound K.wav [ ]", "carried out"} << " ";
    // Nothing is carried out, yet the text goes from "unchanged" to empty: the entry is stored
    // first and judged afterwards.
    QTest::newRow("empty box") << "" << QStringList{} << "";
    QTest::newRow("two digits") << "12" << QStringList{} << "12";
    // Blanks around a valid digit are not trimmed, so neither this entry nor the next one counts
    // as 7.
    QTest::newRow("space before") << " 7" << QStringList{} << " 7";
    QTest::newRow("space after") << "7 " << QStringList{} << "7 ";
}

void TestDispatcher::manualEntry()
{
    QFETCH(QString, entry);
    QFETCH(QStringList, steps);
    QFETCH(QString, textAfter);

    RecordingWindow window;
    carryOutManualCommand(window, entry);
    QCOMPARE(window.steps, steps);
    QCOMPARE(window.text, textAfter);

    // The same entry again carries out the same command again.
    window.steps.clear();
    // The list was emptied first, so this comparison sees the second run alone; rejected entries
    // must again give no steps.
    carryOutManualCommand(window, entry);
    QCOMPARE(window.steps, steps);
}

QTEST_GUILESS_MAIN(TestDispatcher)
#include "tst_dispatcher.moc"
