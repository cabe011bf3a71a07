/*
 * Checks how FailureRule turns the outcome of a handler into reports, standard error lines and,
 * for fatal failures, the end of the program. The tests wire it to a ProgramEnd whose exit
 * function is a lambda and to a recorder in place of the real reports, so that the process itself
 * goes on. One table-driven test combines the kind of exception with an end decided before or
 * inside the handler. The others follow a sequence of calls on one rule, where the order decides
 * which report is standing.
 */
#include "app/failurerule.h"
#include "common/failure.h"
#include "common/programend.h"
#include "support/stderrcapture.h"

#include <QTest>

#include <stdexcept>

using namespace veltrano;
using veltrano::test::StderrCapture;

namespace
{

// Records what would have been shown, and whether the program had already
// decided to end when the fatal report came up.
struct RecordedReports : FailureReports {
    // Keeps a reference, so the ProgramEnd must outlive this object; the tests declare it first
    // for that reason.
    explicit RecordedReports(const ProgramEnd &end) : end(end) {}
    void showMediaFailure(const QString &heading, const QString &message) override
    {
        // Reports are only appended, and clearing counts without removing any, so the list is a
        // history rather than what is showing now.
        media << heading + QStringLiteral(": ") + message;
    }
    void clearMediaFailure() override { ++cleared; }
    void showFatalFailure(const QString &message) override
    {
        fatal << message;
        // Sampled during the call, because afterwards the end is decided in any case and the order
        // could no longer be seen.
        endingDuringFatal = end.ending();
    }
    const ProgramEnd &end;
    QStringList media;
    QStringList fatal;
    bool endingDuringFatal = false;
    int cleared = 0;
};

enum class Throw { Nothing, Media, Fatal, Unexpected };

} // namespace

// Lets the enum travel through the test table as a QVariant; the macro has to stand at global
// scope, outside any namespace.
Q_DECLARE_METATYPE(Throw)

class TestFailureRule : public QObject
{
    Q_OBJECT
private slots:
    void run_data();
    void run();
    void aCommandThatWorksTakesTheReportAway();
    void aFailureOutsideAnyHandlerIsOnlyNoted();
    void anAwaitedDeviceIsReportedUntilItIsBack();
};

void TestFailureRule::run_data()
{
    QTest::addColumn<Throw>("thrown");
    QTest::addColumn<bool>("atStart");
    QTest::addColumn<int>("decidedBefore"); // -1: the program is not ending before the run
    QTest::addColumn<int>("decidedInside"); // -1: the handler decides no end
    // Kept apart from the next column because a handler can run and still fail.
    QTest::addColumn<bool>("handlerRuns");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("mediaReport"); // empty: none
    QTest::addColumn<QString>("fatalReport"); // empty: none
    QTest::addColumn<QString>("stderrLine");  // empty: nothing
    QTest::addColumn<QList<int>>("exits");

    // Must match the step and reason thrown in run(), joined by a colon and a space; change both
    // together.
    const QString picture =
        QStringLiteral("showing picture \"3.jpg\" from /srv/show: file not found in /srv/show");
    const QString inCommand = QStringLiteral("A command could not be carried out: ") + picture;
    const QString atStart = QStringLiteral("The opening sound could not be played: ") + picture;
    const QString port = QStringLiteral("reading serial port 1 (/dev/ttyS0): port lost");
    QTest::newRow("a handler that succeeds")
        << Throw::Nothing << false << -1 << -1 << true << true << ""
        << ""
        << "" << QList<int>{};
    // The heading belongs to the report alone; the standard error line carries just the step and
    // the reason.
    QTest::newRow("a media failure: reported, the show goes on")
        << Throw::Media << false << -1 << -1 << true << false << inCommand << "" << picture
        << QList<int>{};
    QTest::newRow("a media failure at start: the opening sound's own heading")
        << Throw::Media << true << -1 << -1 << true << false << atStart << "" << picture
        << QList<int>{};
    QTest::newRow("a fatal failure: reported, then the end with 1")
        << Throw::Fatal << false << -1 << -1 << true << false << "" << port << port
        << QList<int>{1};
    // An exception other than StepFailure has no step, so its what() text stands alone in both
    // places.
    QTest::newRow("an unexpected exception: as a fatal failure")
        << Throw::Unexpected << false << -1 << -1 << true << false << ""
        << "boom"
        << "boom" << QList<int>{1};
    // The end is decided with 0, yet the exit list stays empty: deciding does not by itself call
    // the exit function.
    QTest::newRow("the program ended while the handler waited: it returns, nothing reported")
        << Throw::Nothing << false << -1 << 0 << true << true << ""
        << ""
        << "" << QList<int>{};
    QTest::newRow("the program is ending: the handler does not run")
        << Throw::Nothing << false << 0 << -1 << false << false << ""
        << ""
        << "" << QList<int>{};
    // The status decided first wins: the handler decides 0 and then throws, so the exit gets 0 and
    // not the usual 1.
    QTest::newRow("a fatal failure once the end is decided: reported, the end keeps its status")
        << Throw::Fatal << false << -1 << 0 << true << false << "" << port << port << QList<int>{0};
}

void TestFailureRule::run()
{
    QFETCH(Throw, thrown);
    QFETCH(bool, atStart);
    QFETCH(int, decidedBefore);
    QFETCH(int, decidedInside);
    QFETCH(bool, handlerRuns);
    QFETCH(bool, succeeds);
    QFETCH(QString, mediaReport);
    QFETCH(QString, fatalReport);
    QFETCH(QString, stderrLine);
    QFETCH(QList<int>, exits);

    QList<int> exited;
    // Notes the status and returns, so the checks below still run after an exit.
    ProgramEnd end([&](int status) { exited << status; });
    RecordedReports reports(end);
    FailureRule rule(end, reports);
    // What stops with the end is told once, as soon as it is decided; what
    // is gone by then is not.
    int told = 0;
    bool goneTold = false;
    QObject stillThere;
    end.whenEnding(&stillThere, [&] { ++told; });
    {
        // This object is destroyed at the closing brace, before any end is decided, so its
        // callback must have been dropped by then.
        QObject gone;
        end.whenEnding(&gone, [&] { goneTold = true; });
    }
    // Comes after both registrations, so that rows ending before the run also count the notice.
    if (decidedBefore >= 0)
        end.decide(decidedBefore);

    bool ran = false;
    StderrCapture errors;
    const bool result = rule.run(
        [&] {
            ran = true;
            // Decided before the throw, which is how a row gets a fatal failure while the program
            // is already ending.
            if (decidedInside >= 0)
                end.decide(decidedInside);
            switch (thrown) {
            case Throw::Nothing:
                break;
            case Throw::Media:
                throw StepFailure(Severity::Media,
                                  QStringLiteral("showing picture \"3.jpg\" from /srv/show"),
                                  QStringLiteral("file not found in /srv/show"));
            case Throw::Fatal:
                throw StepFailure(Severity::Fatal,
                                  QStringLiteral("reading serial port 1 (/dev/ttyS0)"),
                                  QStringLiteral("port lost"));
            case Throw::Unexpected:
                throw std::runtime_error("boom");
            }
        },
        atStart ? FailureRule::Occasion::Start : FailureRule::Occasion::Command);
    const QString said = errors.text();

    QCOMPARE(ran, handlerRuns);
    QCOMPARE(result, succeeds);
    // An empty column stands for no report at all, so it becomes an empty list and not a list
    // holding one empty string.
    QCOMPARE(reports.media, mediaReport.isEmpty() ? QStringList() : QStringList{mediaReport});
    QCOMPARE(reports.fatal, fatalReport.isEmpty() ? QStringList() : QStringList{fatalReport});
    // No handler may run while the fatal report shows.
    if (!fatalReport.isEmpty())
        QVERIFY(reports.endingDuringFatal);
    // Comparing the whole captured text also rules out a second line or a missing line end.
    QCOMPARE(said, stderrLine.isEmpty() ? QString() : "veltrano: " + stderrLine + "\n");
    QCOMPARE(exited, exits);
    // A media failure leaves the program running; anything fatal ends it.
    QCOMPARE(end.ending(), decidedBefore >= 0 || decidedInside >= 0 || !fatalReport.isEmpty());
    // Stays at one even when the handler decides the end and a fatal failure follows it.
    QCOMPARE(told, end.ending() ? 1 : 0);
    QVERIFY(!goneTold);
}

void TestFailureRule::aCommandThatWorksTakesTheReportAway()
{
    ProgramEnd end([](int) {});
    RecordedReports reports(end);
    FailureRule rule(end, reports);
    // The exception must not leave run(), or the test would stop here; the result is not needed.
    rule.run([] {
        throw StepFailure(Severity::Media,
                          QStringLiteral("showing picture \"3.jpg\" from /srv/show"),
                          QStringLiteral("file not found"));
    });
    QCOMPARE(reports.media.size(), 1);
    QCOMPARE(reports.cleared, 0);
    // The next command works: the report goes, the show is clean again.
    rule.commandCarriedOut();
    QCOMPARE(reports.cleared, 1);
}

void TestFailureRule::aFailureOutsideAnyHandlerIsOnlyNoted()
{
    // QFAIL returns only from the lambda, but it still marks the test as failed if the exit
    // function is ever called.
    ProgramEnd end([](int) { QFAIL("the program ended"); });
    RecordedReports reports(end);
    FailureRule rule(end, reports);
    StderrCapture errors;
    rule.note(QStringLiteral("playing sound \"G.wav\" from /srv/show"),
              QStringLiteral("the sound server went away\nwhile it played"));
    // One line for the journal, and the show goes on without a report.
    QCOMPARE(errors.text(), QStringLiteral("veltrano: playing sound \"G.wav\" from /srv/show: the "
                                           "sound server went away while it played\n"));
    QVERIFY(reports.media.isEmpty() && reports.fatal.isEmpty());
    QVERIFY(!end.ending());
}

void TestFailureRule::anAwaitedDeviceIsReportedUntilItIsBack()
{
    ProgramEnd end([](int) { QFAIL("the program ended"); });
    RecordedReports reports(end);
    FailureRule rule(end, reports);
    StderrCapture errors;
    rule.deviceAwaited(QStringLiteral("reading serial port 1 (/dev/x)"),
                       QStringLiteral("port lost: gone"));
    const QString awaited =
        QStringLiteral("Waiting for the serial device: reading serial port 1 (/dev/x): port "
                       "lost: gone");
    // A missing device uses the media report with a heading of its own, and the program keeps
    // running.
    QCOMPARE(reports.media, QStringList{awaited});
    // A command that works leaves the device's report standing; a media
    // failure's report shows over it, and gives way to it again.
    rule.commandCarriedOut();
    QCOMPARE(reports.cleared, 0);
    rule.run([] {
        throw StepFailure(Severity::Media, QStringLiteral("showing picture \"3.jpg\" from /s"),
                          QStringLiteral("file not found"));
    });
    rule.commandCarriedOut();
    // Four adds up as the first wait, its repeat after the first command, the picture failure, and
    // the wait shown again after the second command.
    QCOMPARE(reports.media.size(), 4);
    QCOMPARE(reports.media.last(), awaited);
    QCOMPARE(reports.cleared, 0);
    // Back: the report goes.
    rule.deviceBack(QStringLiteral("serial port 1 (/dev/x)"), true);
    // The first clearing of the whole test: while the device was awaited, finished commands put
    // its report back instead of clearing.
    QCOMPARE(reports.cleared, 1);
    // One that was missing at start was never open before.
    rule.deviceAwaited(QStringLiteral("opening serial device /dev/y"),
                       QStringLiteral("the device does not exist"));
    // The flag only picks the wording: true gives "is open again", false gives "is there now;
    // opened".
    rule.deviceBack(QStringLiteral("serial device /dev/y"), false);
    // Five lines for five events. The repeated waiting reports add none, and neither do the
    // commands that worked.
    QCOMPARE(errors.text(),
             QStringLiteral("veltrano: reading serial port 1 (/dev/x): port lost: gone\n"
                            "veltrano: showing picture \"3.jpg\" from /s: file not found\n"
                            "veltrano: serial port 1 (/dev/x) is open again\n"
                            "veltrano: opening serial device /dev/y: the device does not exist\n"
                            "veltrano: serial device /dev/y is there now; opened\n"));
    QVERIFY(!end.ending());
}

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestFailureRule)
#include "tst_failurerule.moc"
