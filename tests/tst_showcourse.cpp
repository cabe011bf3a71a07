/*
 * Plays scripts of timed events to a ShowCourse and compares what it asks of its stage, and the
 * state it ends in, with what is expected. Time is a number taken from the script, so half a
 * minute of idling takes no real waiting. Before each call to the course the test sets the stage's
 * clock to the time it passes to the course, and the stage writes that time in front of what it is
 * asked. Between two script lines the test also plays the timer, waking the course at the times it
 * asks for.
 */
#include "common/failure.h"
#include "show/showcourse.h"

#include <QTest>

using namespace veltrano;
using namespace std::chrono_literals;
using Clock = ShowCourse::Clock;

namespace
{

// The stage as a list of what it was asked, in order, each at the time
// (ms) of the call that asked it; a file named "bad" fails as a missing
// one does.
class Stage : public ShowStage
{
public:
    QStringList said;
    // Set by the test before it calls the course; the stage does not move it on. A call made
    // without setting it would be recorded at the time of the one before.
    qint64 now = 0;
    void showPicture(const QString &file, const std::optional<Transition> &transition) override
    {
        // Recorded before the failure is thrown, so a picture that fails still appears in the
        // list.
        say("picture " + file + fade(transition));
        if (file.startsWith(QLatin1String("bad")))
            throw StepFailure(Severity::Media, "Image1.Picture", file + ": missing");
    }
    void showClip(const QString &file, bool loop,
                  const std::optional<Transition> &transition) override
    {
        // Both values go in by one call of arg, so a "%" in the file name is not taken for a place
        // to fill.
        say(QStringLiteral("clip %1%2").arg(file, loop ? QStringLiteral(" looping") : QString()) +
            fade(transition));
    }
    void playSound(const QString &file) override { say("sound " + file); }
    void stopSound() override { say(QStringLiteral("stop")); }
    void stateChanged(const QString &state) override { say("state " + state); }

private:
    // The number goes in first: it has no "%" in it, so the second arg can only fill %2.
    void say(const QString &what) { said << QStringLiteral("%1 %2").arg(now).arg(what); }
    // " fade 800", " fade 800 through #000000", "" where the step names none.
    static QString fade(const std::optional<Transition> &transition)
    {
        // Without a transition nothing is added, so steps that have no fade keep their plain text.
        if (!transition)
            return {};
        // The length is counted in milliseconds: fade = 0.8 in the show reads " fade 800" here.
        QString text = QStringLiteral(" fade %1").arg(transition->length.count());
        if (transition->kind == Transition::Kind::Through)
            text += QStringLiteral(" through ") + QColor(transition->colour).name();
        return text;
    }
};

// One show for all the scripts; a change to a cue's seconds, sound or then moves the times
// expected in the rows that use it. The idle time of 30 s holds for the cues that do not set their
// own, as cue.long does with 0.
const QByteArray showText = R"(
idle = 30
[attract]
steps = [ { picture = "att1.jpg", seconds = 10 }, { picture = "att2.jpg", seconds = 10 } ]
[cue.1]
picture = "one.jpg"
sound = "one.wav"
[cue.seq]
then = "stay"
steps = [ { picture = "a.jpg", seconds = 2 }, { picture = "b.jpg", sound = "b.wav" },
          { picture = "c.jpg", seconds = 1 } ]
[cue.chain]
picture = "x.jpg"
seconds = 1
then = "1"
[cue.long]
idle = 0
picture = "l.jpg"
[cue.alias]
then = "1"
[cue.loop1]
then = "loop2"
[cue.loop2]
then = "loop1"
[cue.nowhere]
sound = "n.wav"
then = "missing"
[cue.film]
clip = "film.mp4"
then = "seq"
[cue.waves]
steps = [ { clip = "waves.mp4", loop = true, seconds = 3 }, { clip = "end.mp4", sound = "end.wav" } ]
[cue.broken]
steps = [ { picture = "bad.jpg", seconds = 2 }, { picture = "ok.jpg", seconds = 2 } ]
[cue.dissolve]
fade = 0.8
steps = [ { picture = "d1.jpg", seconds = 1 }, { clip = "d2.mp4", fade = 2, fade-through = "black" } ]
)";

} // namespace

// A single test function, run once for each script.
class TestShowCourse : public QObject
{
    Q_OBJECT
private slots:
    void theCourseFollowsTheClock_data();
    void theCourseFollowsTheClock();
};

// A script of events at given times (ms from the start; each picture is
// painted 5 ms after it is set unless the script says otherwise) against
// what the stage is asked, in order, and the state at the end.
void TestShowCourse::theCourseFollowsTheClock_data()
{
    // A script line is a verb, a file or cue name where the verb needs one, and last the time,
    // with or without "@".
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("said");
    QTest::addColumn<QString>("state");

    // att1 is painted at 5 and has 10 s, so it is due at 10005 and not yet at 10004. Its successor
    // is painted at 10010 and lasts until 20010. Counting from the request instead would make the
    // first change 5 ms early.
    QTest::newRow("the attract loops, each time from its paint")
        << QStringList{"start 0",  "paint 5",     "at 10004", "at 10005", "paint 10010",
                       "at 20010", "paint 20020", "at 30019", "at 30020"}
        << QStringList{"0 state attract", "0 picture att1.jpg", "10005 picture att2.jpg",
                       "20010 picture att1.jpg", "30020 picture att2.jpg"}
        << "attract";
    // The end of other.mp4 changes nothing, as it is not the clip being shown. The end of film.mp4
    // leads to its then, the cue seq.
    QTest::newRow("a clip played once, then what follows it")
        << QStringList{"start 0", "cue film @100", "paint 110", "clipended other.mp4 @2000",
                       "clipended film.mp4 @5100"}
        << QStringList{"0 state attract",   "0 picture att1.jpg", "100 state cue film",
                       "100 clip film.mp4", "5100 state cue seq", "5100 picture a.jpg"}
        << "cue seq";
    // Painted at 10, the looping clip gives way 3 s later, at 3010. The next step has a clip and a
    // sound: the clip's end at 4000 does not finish it, the sound's end at 5000 does.
    QTest::newRow("a looping clip for its seconds, then a clip until its sound ends")
        << QStringList{"start 0",
                       "cue waves @0",
                       "paint 10",
                       "at 3010",
                       "paint 3015",
                       "clipended end.mp4 @4000",
                       "ended end.wav @5000"}
        << QStringList{"0 state attract",          "0 picture att1.jpg",   "0 state cue waves",
                       "0 clip waves.mp4 looping", "3010 clip end.mp4",    "3010 sound end.wav",
                       "5000 state attract",       "5000 picture att1.jpg"}
        << "attract";
    // Cue 1 names neither seconds nor then, so the end of its sound finishes it and the attract
    // starts again from its first picture.
    QTest::newRow("a cue with its sound, back to the attract when it ends")
        << QStringList{"start 0",   "paint 5", "cue 1 @100", "paint 105", "ended one.wav @5000",
                       "paint 5010"}
        << QStringList{"0 state attract",      "0 picture att1.jpg", "100 state cue 1",
                       "100 picture one.jpg",  "100 sound one.wav",  "5000 state attract",
                       "5000 picture att1.jpg"}
        << "attract";
    // a.jpg is due at 2010, 2 s after its paint at 10. b.jpg has no seconds and waits for its own
    // b.wav, so the end of other.wav is ignored. c.jpg is due at 4005, but then = "stay" keeps it:
    // nothing more is asked and the state stays.
    QTest::newRow("a sequence's times and its sound's end, then it stays")
        << QStringList{"start 0",
                       "cue seq @0",
                       "paint 10",
                       "at 2009",
                       "at 2010",
                       "paint 2020",
                       "ended other.wav @2500",
                       "ended b.wav @3000",
                       "paint 3005",
                       "at 4005"}
        << QStringList{"0 state attract",   "0 picture att1.jpg", "0 state cue seq",
                       "0 picture a.jpg",   "2010 picture b.jpg", "2010 sound b.wav",
                       "3000 picture c.jpg"}
        << "cue seq";
    // cue long has no sound of its own, so b.wav is stopped first, ahead of the new state and
    // picture. The end of b.wav reported at 3000 comes too late to matter. With idle = 0 the cue
    // is still there at 50000, though 30 s were up at 32500.
    QTest::newRow("a cue interrupts a sequence and its sound")
        << QStringList{"start 0",        "cue seq @0", "paint 10",
                       "at 2010",        "paint 2020", "ended open.wav @2100",
                       "cue long @2500", "paint 2510", "ended b.wav @3000",
                       "at 50000"}
        << QStringList{"0 state attract", "0 picture att1.jpg",  "0 state cue seq",
                       "0 picture a.jpg", "2010 picture b.jpg",  "2010 sound b.wav",
                       "2500 stop",       "2500 state cue long", "2500 picture l.jpg"}
        << "cue long";
    // The second cue starts the 30 s anew, so the return comes at 50000 and not at 30000. That cue
    // brings a sound and so needs no stop before it; the attract's first picture has none, and
    // one.wav is stopped.
    QTest::newRow("idle: back to the attract 30 s after the last cue")
        << QStringList{"start 0",     "cue 1 @0", "paint 5",  "cue 1 @20000",
                       "paint 20005", "at 49999", "at 50000", "paint 50005"}
        << QStringList{"0 state attract",       "0 picture att1.jpg",    "0 state cue 1",
                       "0 picture one.jpg",     "0 sound one.wav",       "20000 state cue 1",
                       "20000 picture one.jpg", "20000 sound one.wav",   "50000 stop",
                       "50000 state attract",   "50000 picture att1.jpg"}
        << "attract";
    // The state names the cue that is really shown: after chain it is cue 1, and alias, which has
    // nothing to show, gives cue 1 at once and is not itself announced.
    QTest::newRow("a then chain, and an alias")
        << QStringList{"start 0", "cue chain @0", "paint 5",
                       "at 1005", "paint 1010",   "cue alias @2000"}
        << QStringList{"0 state attract",    "0 picture att1.jpg", "0 state cue chain",
                       "0 picture x.jpg",    "1005 state cue 1",   "1005 picture one.jpg",
                       "1005 sound one.wav", "2000 state cue 1",   "2000 picture one.jpg",
                       "2000 sound one.wav"}
        << "cue 1";
    // loop1 and loop2 lead to each other with nothing to show. The course must notice and not go
    // round for ever, and neither of them is announced as a state.
    QTest::newRow("thens in a loop that shows nothing go to the attract")
        << QStringList{"start 0", "cue loop1 @7"}
        << QStringList{"0 state attract", "0 picture att1.jpg", "7 state attract",
                       "7 picture att1.jpg"}
        << "attract";
    // The cue itself runs as usual; the missing name matters when its sound ends, and the attract
    // takes its place.
    QTest::newRow("a then to a cue the show has not")
        << QStringList{"start 0", "cue nowhere @0", "ended n.wav @1000"}
        << QStringList{"0 state attract", "0 picture att1.jpg", "0 state cue nowhere",
                       "0 sound n.wav",   "1000 state attract", "1000 picture att1.jpg"}
        << "attract";
    // bad.jpg is not painted, so its 2 s run from the request at 0 and end at 2000. Waiting for a
    // paint would hold the show at this step.
    QTest::newRow("a picture that fails: its time from its start, the show goes on")
        << QStringList{"start 0", "cue broken @0", "at 1999", "at 2000", "paint 2005"}
        << QStringList{"0 state attract", "0 picture att1.jpg", "0 state cue broken",
                       "0 picture bad.jpg", "2000 picture ok.jpg"}
        << "cue broken";
    // Closing drops the due times, so nothing is asked at 50000. Opening again starts the attract
    // afresh and does not resume the sequence.
    QTest::newRow("closed: nothing runs, and at the opening the attract")
        << QStringList{"start 0", "cue seq @0", "close 100", "at 50000", "start 60000"}
        << QStringList{"0 state attract",       "0 picture att1.jpg", "0 state cue seq",
                       "0 picture a.jpg",       "100 state closed",   "60000 state attract",
                       "60000 picture att1.jpg"}
        << "attract";
    // The cue's 0.8 s applies to the first step; the second has its own 2 s and colour. The fade
    // adds nothing to a step's time: painted at 900 with 1 s to show, d1.jpg gives way at 1900.
    QTest::newRow("a cue's fade for its steps, a step's own through black")
        << QStringList{"start 0", "paint 5", "cue dissolve @100", "paint 900", "at 1900"}
        << QStringList{"0 state attract", "0 picture att1.jpg", "100 state cue dissolve",
                       "100 picture d1.jpg fade 800", "1900 clip d2.mp4 fade 2000 through #000000"}
        << "cue dissolve";
    // The course turns down the unknown name: nothing is asked of the stage and the attract goes
    // on.
    QTest::newRow("a text the show has not is left to the table")
        << QStringList{"start 0", "cue 7 @0"}
        << QStringList{"0 state attract", "0 picture att1.jpg"} << "attract";
}

void TestShowCourse::theCourseFollowsTheClock()
{
    QFETCH(QStringList, script);
    QFETCH(QStringList, said);
    QFETCH(QString, state);
    const auto show = readShow(showText, "show.toml");
    QVERIFY2(show, show ? "" : qPrintable(show.error().text("show.toml")));
    // Declared before the course, as the show is, so both outlive the course that works with them.
    Stage stage;
    ShowCourse course(*show, stage);
    // The script's times count from this point, so an event at 100 is 100 ms after it, whatever
    // the real clock says.
    const Clock::time_point zero{};
    for (const QString &line : script) {
        // The last word is the time: "cue film @100" and "paint 110" give 100 and 110. The copy is
        // there because remove changes the string it is called on.
        const QStringList words = line.split(' ');
        const auto at =
            zero + std::chrono::milliseconds(QString(words.last()).remove(u'@').toLongLong());
        // The course never asks to be woken later than a due time it has.
        // The timer that wakes the course, at the times it asks for.
        for (auto wake = course.nextWake(); wake && *wake < at && words[0] != "start";
             wake = course.nextWake()) {
            // The clock is set to the wake's own time, so what this wake asks is recorded when it
            // was due and not at the time of the next script line. A wake due exactly at the
            // line's time is left to the line. The loop ends only if each advance moves the next
            // wake on or clears it.
            stage.now = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - zero).count();
            course.advance(*wake);
        }
        // Back to the line's own time, after any wakes before it.
        stage.now = std::chrono::duration_cast<std::chrono::milliseconds>(at - zero).count();
        if (words[0] == "start") {
            course.start(at);
        } else if (words[0] == "cue") {
            // The stage's failure for bad.jpg comes out through cue, and the script has to go on
            // after it to show that the course does too.
            try {
                const bool taken = course.cue(words[1], at);
                // cue must say whether the show has the name: true for loop1, though it shows
                // nothing itself, and false for 7. The comparison is skipped when the step throws.
                QCOMPARE(taken, show->cue(words[1]) != nullptr);
            } catch (const StepFailure &) {
                // Thrown to whoever ran the cue; the course is at its step.
            }
        } else if (words[0] == "paint") {
            course.pictureShown(at);
        } else if (words[0] == "ended") {
            course.soundEnded(words[1], at);
        } else if (words[0] == "clipended") {
            course.clipEnded(words[1], at);
        } else if (words[0] == "close") {
            course.close();
        } else {
            // What is none of the verbs above must be "at", so a misspelled verb fails the test
            // instead of passing as a plain wake.
            QCOMPARE(words[0], QStringLiteral("at"));
            try {
                course.advance(at);
            } catch (const StepFailure &) {
            }
        }
    }
    // The whole list is compared, so a request that is extra, missing, out of order or at another
    // millisecond fails the row.
    QCOMPARE(stage.said, said);
    QCOMPARE(course.state(), state);
}

// The stage only writes text down, so no GUI application is needed.
QTEST_GUILESS_MAIN(TestShowCourse)
#include "tst_showcourse.moc"
