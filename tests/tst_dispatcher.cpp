/*
 * Drives a Dispatcher with arrived texts and checks what it returns, signals and asks of its
 * surroundings. Recorder implements both interfaces the dispatcher calls and keeps their calls in
 * one list, so a test can compare the order across the two. Real files in a temporary folder
 * decide which commands succeed. Nothing here paints by itself: a test plays the window's part by
 * calling picturePainted(), and only then can a picture be told shown. Likewise dispatch() only
 * returns a failure, and failed() must follow with the same text and outcome before listeners hear
 * of it.
 */
#include "dispatch/dispatcher.h"
#include "hours/showhours.h"
#include "show/showfile.h"
#include "support/filefixture.h"
#include "support/picturecheck.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

// The window and the failure rule as the dispatcher sees them, each call
// written down in order.
class Recorder : public CommandScreen, public CommandReports
{
public:
    // Shared by the screen and the report calls. Tests that set something up first clear it, so
    // that only the calls of the command under test are compared.
    QStringList calls;

    // Every "picture 320x200" expected below comes from this size, not from the size of the file.
    QSize pictureSize() const override { return {320, 200}; }
    void showPicture(const QImage &picture) override
    {
        calls << QStringLiteral("picture %1x%2").arg(picture.width()).arg(picture.height());
        shown = picture;
    }
    // What showPicture() took last. Until then it has the window's size, but its pixels are not
    // set, so no test may compare them.
    QImage shown{QSize(320, 200), QImage::Format_RGB32};
    QImage shownPicture() const override { return shown; }
    std::chrono::microseconds frameInterval() const override
    {
        // About 60 frames a second. The bounds on the number of fade steps are worked out from
        // this value.
        return std::chrono::microseconds(16'667);
    }
    void commandBegun() override { calls << QStringLiteral("begun"); }
    void paintNow() override { calls << QStringLiteral("paint"); }
    void carriedOut() override { calls << QStringLiteral("carried out"); }
    QString takeFailure(const StepFailure &failure) override
    {
        calls << QStringLiteral("failure");
        // The prefix lets a test tell the text returned here from the failure's own message.
        return QStringLiteral("said: ") + failure.message();
    }
    // No expected list has a "noted" entry, so a call here fails the tests that compare the whole
    // list.
    void noted(const QString &step, const QString &) override { calls << "noted " + step; }
};

ArrivedText arrived(const QString &text, Source source = Source::Serial)
{
    return {text, ArrivedText::Clock::now(), {}, source};
}

} // namespace

class TestDispatcher : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void aTextIsCarriedOutByItsRow_data();
    void aTextIsCarriedOutByItsRow();
    void aFailureIsSaidWithItsKind_data();
    void aFailureIsSaidWithItsKind();
    void aPictureIsToldShownAtItsFirstPaintOnly();
    void aFadeHoldsTheOldPictureUntilTheNewOneIsThere_data();
    void aFadeHoldsTheOldPictureUntilTheNewOneIsThere();
    void outsideTheHoursATextIsHeldBackAndCounted();
    void aShowsCuesComeBeforeTheTable_data();
    void aShowsCuesComeBeforeTheTable();

private:
    // One folder serves the whole run, and its files are removed with the test object.
    QTemporaryDir m_folder;
};

// Qt Test calls this before each test function and each data row, so every row starts from the
// same files. If a check fails here, the row is not run.
void TestDispatcher::init()
{
    QVERIFY(m_folder.isValid());
    // Twice the window's size each way, so it has to be shrunk; A.jpg below is a fifth of it and
    // has to be enlarged.
    QVERIFY(detailedPicture(QSize(640, 400)).save(m_folder.filePath("3.jpg"), "JPEG"));
    QVERIFY(detailedPicture(QSize(64, 40)).save(m_folder.filePath("A.jpg"), "JPEG"));
    // Present but undecodable, which is a different failure from the missing 7.jpg.
    QVERIFY(writeFile(m_folder.filePath("5.jpg"), QByteArray("not a picture at all")));
    QVERIFY(makeFileOfKind(m_folder.filePath("7.jpg"), "missing"));
    QVERIFY(makeFileOfKind(m_folder.filePath("H.wav"), "missing"));
}

// The calls on the window and the failure rule, in their order: the lamp
// first, the picture, the report cleared, and one paint however it went.
void TestDispatcher::aTextIsCarriedOutByItsRow_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<CommandKind>("kind");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QStringList>("calls");
    const QStringList shown{"begun", "picture 320x200", "carried out", "paint"};
    // There is no "failure" entry even here, because dispatch() hands the failure back in its
    // outcome and leaves the failure rule to failed().
    const QStringList failed{"begun", "paint"};
    QTest::newRow("a picture") << "3" << CommandKind::Picture << false << shown;
    // The file is A.jpg, so the text's case must be folded before the name is looked up where file
    // names are case-sensitive.
    QTest::newRow("a lower-case letter") << "a" << CommandKind::Picture << false << shown;
    QTest::newRow("a picture missing") << "7" << CommandKind::Picture << true << failed;
    QTest::newRow("a picture that is none") << "5" << CommandKind::Picture << true << failed;
    QTest::newRow("a sound missing") << "H" << CommandKind::Sound << true << failed;
    // The whole text has to match: "33" is not taken as a "3" with something after it, nor is " 3"
    // trimmed.
    QTest::newRow("two characters") << "33" << CommandKind::None << false << QStringList();
    QTest::newRow("a space around") << " 3" << CommandKind::None << false << QStringList();
    QTest::newRow("empty") << "" << CommandKind::None << false << QStringList();
}

void TestDispatcher::aTextIsCarriedOutByItsRow()
{
    QFETCH(QString, text);
    QFETCH(CommandKind, kind);
    QFETCH(bool, fails);
    QFETCH(QStringList, calls);
    Recorder recorder;
    Dispatcher dispatcher(recorder, recorder, MediaFolder(m_folder.path()));
    QSignalSpy taken(&dispatcher, &Dispatcher::commandTaken);

    // OscTcp differs from the Serial that lastCommand() reports before any command, so the source
    // check below shows whether this command was stored.
    const CommandOutcome outcome = dispatcher.dispatch(arrived(text, Source::OscTcp));

    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.failure.has_value(), fails);
    QCOMPARE(recorder.calls, calls);
    // The signal comes once for every text, also for one that is no command; its kind is then
    // None.
    QCOMPARE(taken.size(), 1);
    QCOMPARE(taken[0][0].value<Source>(), Source::OscTcp);
    QCOMPARE(taken[0][1].value<CommandKind>(), kind);
    // A command is the last one whether or not it could be carried out;
    // a text that is none is not.
    const bool command = kind != CommandKind::None;
    QCOMPARE(dispatcher.lastCommand().text, command ? text : QString());
    // For the empty row the text check cannot tell "not stored" from "stored empty"; the time can.
    QCOMPARE(dispatcher.lastCommand().at.isValid(), command);
    QCOMPARE(dispatcher.lastCommand().source, command ? Source::OscTcp : Source::Serial);
    QCOMPARE(outcome.answer(text).carriedOut, command && !fails);
}

void TestDispatcher::aFailureIsSaidWithItsKind_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<CommandKind>("kind");
    QTest::newRow("picture") << "7" << CommandKind::Picture;
    QTest::newRow("sound") << "H" << CommandKind::Sound;
}

// The failure goes to the failure rule, and what it said to the listeners.
void TestDispatcher::aFailureIsSaidWithItsKind()
{
    QFETCH(QString, text);
    QFETCH(CommandKind, kind);
    Recorder recorder;
    Dispatcher dispatcher(recorder, recorder, MediaFolder(m_folder.path()));
    QSignalSpy failed(&dispatcher, &Dispatcher::commandFailed);
    const ArrivedText command = arrived(text);

    const CommandOutcome outcome = dispatcher.dispatch(command);
    QVERIFY(outcome.failure);
    // dispatch() alone tells the listeners nothing.
    QCOMPARE(failed.size(), 0);
    dispatcher.failed(command, outcome);

    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), text);
    // The "said: " prefix proves that listeners get the failure rule's wording, not the raw
    // message.
    QCOMPARE(failed[0][1].toString(), "said: " + outcome.failure->message());
    QCOMPARE(failed[0][2].value<CommandKind>(), kind);
    QCOMPARE(recorder.calls.last(), QStringLiteral("failure"));
}

void TestDispatcher::aShowsCuesComeBeforeTheTable_data()
{
    QTest::addColumn<bool>("builtIn"); // the show lets the table's texts count
    QTest::addColumn<QString>("text");
    QTest::addColumn<CommandKind>("kind");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("shown"); // the picture told shown at the next paint
    QTest::addColumn<QString>("state");
    // The state expected when a text is not taken: the course stays where startShow() put it.
    const QString attract = "attract";
    QTest::newRow("a cue") << true << "whale" << CommandKind::Picture << false << "3.jpg"
                           << "cue whale";
    // Both sides know "3". The table would show 3.jpg, so A.jpg proves that the cue won.
    QTest::newRow("a cue over the table's text")
        << true << "3" << CommandKind::Picture << false << "A.jpg"
        << "cue 3";
    // The course moves to the cue although its picture fails, so the state changes while nothing
    // is told shown.
    QTest::newRow("a cue whose picture is missing")
        << true << "lost" << CommandKind::Picture << true << ""
        << "cue lost";
    // No gone.mp4 is ever made in the folder. A clip counts as a Picture command.
    QTest::newRow("a cue whose clip is missing")
        << true << "film" << CommandKind::Picture << true << ""
        << "cue film";
    QTest::newRow("a cue that only plays") << true << "talk" << CommandKind::Sound << true << ""
                                           << "cue talk";
    QTest::newRow("the table beside the show")
        << true << "a" << CommandKind::Picture << false << "A.jpg"
        << "command";
    // The same "a" as in the row above, with only the switch changed: it is now no command at all.
    QTest::newRow("only the show's cues")
        << false << "a" << CommandKind::None << false << "" << attract;
    // One letter more than the cue "whale", so a match on the beginning alone would be caught.
    QTest::newRow("neither") << true << "whales" << CommandKind::None << false << "" << attract;
}

// A text is the show's cue where the show has one, else the table's
// command where the show lets the table count; the course says which.
void TestDispatcher::aShowsCuesComeBeforeTheTable()
{
    QFETCH(bool, builtIn);
    QFETCH(QString, text);
    QFETCH(CommandKind, kind);
    QFETCH(bool, fails);
    QFETCH(QString, shown);
    QFETCH(QString, state);
    // The switch stands before the first header because in TOML a key after [attract] would belong
    // to that table.
    const QByteArray file = QByteArray("built-in-cues = ") + (builtIn ? "true" : "false") +
                            "\n[attract]\npicture = \"A.jpg\"\n"
                            "[cue.whale]\npicture = \"3.jpg\"\n[cue.3]\npicture = \"A.jpg\"\n"
                            "[cue.lost]\npicture = \"7.jpg\"\n[cue.talk]\nsound = \"H.wav\"\n"
                            "[cue.film]\nclip = \"gone.mp4\"\n";
    auto show = readShow(file, "show.toml");
    QVERIFY2(show, show ? "" : qPrintable(show.error().text("show.toml")));
    Recorder recorder;
    Dispatcher dispatcher(recorder, recorder, MediaFolder(m_folder.path()));
    // The show is moved out of the result here, so it must not be read from `show` afterwards.
    dispatcher.setShow(std::make_shared<const Show>(std::move(*show)));
    dispatcher.startShow();
    // Uses up the attract picture's own "shown" before the spy exists; otherwise it could be
    // counted as the cue's.
    dispatcher.picturePainted();
    QCOMPARE(dispatcher.showState(), QStringLiteral("attract"));
    recorder.calls.clear();
    QSignalSpy pictures(&dispatcher, &Dispatcher::pictureShown);

    const CommandOutcome outcome = dispatcher.dispatch(arrived(text));
    // A picture is told shown at a paint, so without this call the spy would stay empty even for a
    // good cue.
    dispatcher.picturePainted();

    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.failure.has_value(), fails);
    QCOMPARE(pictures.size(), shown.isEmpty() ? 0 : 1);
    if (!shown.isEmpty())
        QCOMPARE(pictures[0][0].toString(), shown);
    QCOMPARE(dispatcher.showState(), state);
    // What the window is asked is as for any command: one paint, however
    // it went.
    QCOMPARE(recorder.calls.count("paint"), kind == CommandKind::None ? 0 : 1);
}

void TestDispatcher::aPictureIsToldShownAtItsFirstPaintOnly()
{
    Recorder recorder;
    Dispatcher dispatcher(recorder, recorder, MediaFolder(m_folder.path()));
    QSignalSpy shown(&dispatcher, &Dispatcher::pictureShown);

    // A paint with no picture waiting tells nothing, and neither does the one after the failed
    // "7".
    dispatcher.picturePainted();
    QCOMPARE(shown.size(), 0);
    dispatcher.dispatch(arrived("7"));
    dispatcher.picturePainted();
    QCOMPARE(shown.size(), 0);
    dispatcher.dispatch(arrived("3"));
    // The dispatcher has asked for a paint by now, but the window has not yet reported one.
    QCOMPARE(shown.size(), 0);
    dispatcher.picturePainted();
    dispatcher.picturePainted();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0][0].toString(), QStringLiteral("3.jpg"));
    QVERIFY(shown[0][1].toDouble() >= 0);
}

// With the table's fade: a picture decoded before fades in from within its
// command; one never seen is decoded aside and the screen keeps the old
// one meanwhile; one that cannot be read or is no picture fails its
// command at once, as without a fade, and nothing waits. The picture is
// told shown at its fade's end only.
void TestDispatcher::aFadeHoldsTheOldPictureUntilTheNewOneIsThere_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("seenBefore");
    QTest::addColumn<QStringList>("inTheCommand");
    // Also stands for "succeeds and starts a fade": the test checks the failure and fading()
    // against it.
    QTest::addColumn<bool>("shownAtTheEnd");
    QTest::newRow("decoded before: its first step in the command's paint")
        << "3" << true << QStringList{"begun", "picture 320x200", "carried out", "paint"} << true;
    // The command counts as carried out before its picture is there, so "carried out" comes with
    // no picture call.
    QTest::newRow("never seen: the old picture stays, the fade follows the decode")
        << "3" << false << QStringList{"begun", "carried out", "paint"} << true;
    QTest::newRow("missing: failed at once")
        << "7" << false << QStringList{"begun", "paint"} << false;
    QTest::newRow("no picture: failed at once")
        << "5" << false << QStringList{"begun", "paint"} << false;
}

void TestDispatcher::aFadeHoldsTheOldPictureUntilTheNewOneIsThere()
{
    QFETCH(QString, text);
    QFETCH(bool, seenBefore);
    QFETCH(QStringList, inTheCommand);
    QFETCH(bool, shownAtTheEnd);
    Recorder recorder;
    Dispatcher dispatcher(recorder, recorder, MediaFolder(m_folder.path()));
    // Runs before the fade is set. "3" gets decoded, then "A" replaces it on the screen, so the
    // fade leads from one picture to another.
    if (seenBefore) {
        dispatcher.dispatch(arrived(text));
        dispatcher.dispatch(arrived("A"));
    }
    dispatcher.setTransition(Transition::crossfade(std::chrono::milliseconds(200)));
    QSignalSpy shown(&dispatcher, &Dispatcher::pictureShown);
    recorder.calls.clear();
    const CommandOutcome outcome = dispatcher.dispatch(arrived(text));
    QCOMPARE(recorder.calls, inTheCommand);
    QCOMPARE(bool(outcome.failure), !shownAtTheEnd);
    // True even while the picture is still being decoded and no step has been shown.
    QCOMPARE(dispatcher.stage().fading(), shownAtTheEnd);
    if (!shownAtTheEnd)
        return;
    // Each try reports one paint and then looks whether the fade is over. The event loop runs
    // between tries, which lets the decode and the steps go on.
    const auto painted = [&] {
        dispatcher.picturePainted();
        return !dispatcher.stage().fading();
    };
    QTRY_VERIFY_WITH_TIMEOUT(painted(), 5000);
    // The pictures dispatched beforehand were never reported painted, and they must not be told
    // now either.
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0][0].toString(), text + ".jpg");
    // The second argument is in seconds, so a 200 ms fade cannot end below 0.2.
    QVERIFY2(shown[0][1].toDouble() >= 0.2, qPrintable(shown[0][1].toString()));
    // Steps at the display's beat, 200 ms of them: about twelve.
    const qsizetype steps = recorder.calls.count("picture 320x200");
    // 200 ms / 16.667 ms is 12 steps, and 13 allows one more at the edge. The low bound of 4
    // leaves room for late steps on a busy machine. A first step made within the command is
    // counted too.
    QVERIFY2(steps >= 4 && steps <= 13, qPrintable(QString::number(steps)));
}

void TestDispatcher::outsideTheHoursATextIsHeldBackAndCounted()
{
    Recorder recorder;
    Dispatcher dispatcher(recorder, recorder, MediaFolder(m_folder.path()));
    QSignalSpy taken(&dispatcher, &Dispatcher::commandTaken);
    // With no hours set, nothing is held back: the empty string means the text may go on to
    // dispatch().
    QCOMPARE(dispatcher.heldBack(arrived("7", Source::Keys)), QString());
    QVERIFY(dispatcher.open());

    QDateTime now(QDate(2027, 1, 2), QTime(20, 0)); // a Saturday evening
    const auto hours = OpeningHours::parse(u"Mon-Fri 09:00-18:00");
    QVERIFY(hours);
    // The clock is read through a reference, so `now` must outlive showHours. A fixed time keeps
    // the result independent of the day the test runs.
    ShowHours showHours(*hours, [&now] { return now; });
    dispatcher.setShowHours(&showHours);

    QVERIFY(!dispatcher.open());
    // Saturday 20:00 lies outside Mon-Fri, and Sunday has no hours, so the next opening is Monday
    // at 09:00.
    QCOMPARE(dispatcher.heldBack(arrived("7", Source::Keys)),
             QStringLiteral("closed until Mon 09:00"));
    // Only the held-back call signals; the earlier one, made while open, did not.
    QCOMPARE(taken.size(), 1);
    QCOMPARE(taken[0][0].value<Source>(), Source::Keys);
    // Closed takes the place of the Picture kind that "7" would otherwise have.
    QCOMPARE(taken[0][1].value<CommandKind>(), CommandKind::Closed);
    // The window is left alone: no lamp, no picture, no paint.
    QCOMPARE(recorder.calls, QStringList());
}

// No GUI application is needed, since the pictures are QImages and Recorder stands where the
// window would be.
QTEST_GUILESS_MAIN(TestDispatcher)
#include "tst_dispatcher.moc"
