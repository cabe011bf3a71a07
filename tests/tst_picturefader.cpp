/*
 * Replays short scripts against a PictureFader whose clock the test sets by hand, and compares
 * each step handed to the screen, with its time, to a list. The _data function holds the scripts
 * and the expected steps; the test slot plays one row. Steps come back through the step and
 * finished signals, which update the test's idea of the screen and append to the list. That screen
 * is then what the next "begin" hands to the fader, so order within a script matters.
 */
#include "fades/picturefader.h"

#include <QTest>

#include <cmath>
#include <map>

using namespace veltrano;
using Clock = PictureFader::Clock;

// Nothing is kept between rows: each one builds its own clock, fader and screen.
class TestPictureFader : public QObject
{
    Q_OBJECT
private slots:
    void theStepsFollowTheClock_data();
    void theStepsFollowTheClock();
};

namespace
{

// Each colour at full: "green" is 0,255,0 here, not the 0,128,0 of its
// web name.
QImage plain(const QString &name)
{
    // A name that is not in the map makes at() throw, so a misspelt colour in a script cannot pass
    // unnoticed.
    const std::map<QString, QRgb> colours{{"black", qRgb(0, 0, 0)},
                                          {"white", qRgb(255, 255, 255)},
                                          {"red", qRgb(255, 0, 0)},
                                          {"green", qRgb(0, 255, 0)},
                                          {"blue", qRgb(0, 0, 255)}};
    // One pixel is enough, since the pictures are of one colour and a step is judged by its pixel
    // at 0,0.
    QImage picture(1, 1, QImage::Format_RGB32);
    picture.fill(colours.at(name));
    return picture;
}

// "r,g,b" in percent of full.
QString percent(QRgb pixel)
{
    // Rounding to whole percent hides how a mix was rounded to 8 bits: a tenth of 255 is 25.5, and
    // both 25 and 26 give 10.
    const auto of = [](int channel) { return QString::number(std::lround(channel * 100.0 / 255)); };
    return of(qRed(pixel)) + ',' + of(qGreen(pixel)) + ',' + of(qBlue(pixel));
}

} // namespace

// A script at given times (ms; the display's beat every 10 ms) against the
// steps the screen is handed, "ms:r,g,b" in percent, and "ms:done" where
// the new picture is whole. Before each line, the steps due by then are
// made, as the fader's timer makes them. The screen shows `screen` at
// first; "begin crossfade 100" and "begin through 100" (through black)
// start a transition, "arrive red" brings its picture (or a clip's next
// frame), "late" makes a step the window's thread was late for, "run"
// only lets the time pass.
void TestPictureFader::theStepsFollowTheClock_data()
{
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("missed");

    // A step made at t shows the share (t + 10) / 100, so the step at 0 has a tenth and the one at
    // 90 is whole, with "done" at the same time. Nothing follows up to 300.
    QTest::newRow("a crossfade: a tenth a beat, the first already on its way, the last whole")
        << "black" << QStringList{"begin crossfade 100 @0", "arrive red @0", "run @300"}
        << QStringList{"0:10,0,0",  "10:20,0,0",  "20:30,0,0", "30:40,0,0",
                       "40:50,0,0", "50:60,0,0",  "60:70,0,0", "70:80,0,0",
                       "80:90,0,0", "90:100,0,0", "90:done"}
        << 0;
    // At 0 a tenth of the time counts as gone, a fifth of the way out: 80. At 40 half is gone and
    // the screen is black; at 50 it is a fifth of the way in: 20.
    QTest::newRow("through black: out over the first half, in over the second")
        << "white" << QStringList{"begin through 100 @0", "arrive white @0", "run @300"}
        << QStringList{"0:80,80,80",  "10:60,60,60",    "20:40,40,40", "30:20,20,20",
                       "40:0,0,0",    "50:20,20,20",    "60:40,40,40", "70:60,60,60",
                       "80:80,80,80", "90:100,100,100", "90:done"}
        << 0;
    // The time counts from the picture's arrival, not from "begin": the beats fall at 35, 45 and
    // so on, and all ten steps are made.
    QTest::newRow("hold, then fade: nothing changes until the picture is there")
        << "black" << QStringList{"begin crossfade 100 @0", "run @35", "arrive red @35", "run @300"}
        << QStringList{"35:10,0,0",  "45:20,0,0",   "55:30,0,0", "65:40,0,0",
                       "75:50,0,0",  "85:60,0,0",   "95:70,0,0", "105:80,0,0",
                       "115:90,0,0", "125:100,0,0", "125:done"}
        << 0;
    // At 35 the screen has 40 of red. The new fade's first tenth leaves 40 * 0.9 = 36 of it and
    // brings 10 of green.
    QTest::newRow("a cue during a fade starts from the step on the screen")
        << "black" << QStringList{"begin crossfade 100 @0",  "arrive red @0",    "run @35",
                                  "begin crossfade 100 @35", "arrive green @35", "run @300"}
        << QStringList{"0:10,0,0",   "10:20,0,0",  "20:30,0,0",  "30:40,0,0",   "35:36,10,0",
                       "45:32,20,0", "55:28,30,0", "65:24,40,0", "75:20,50,0",  "85:16,60,0",
                       "95:12,70,0", "105:8,80,0", "115:4,90,0", "125:0,100,0", "125:done"}
        << 0;
    // "begin" was handed the screen at 40 of red, but the mix starts from what is shown when green
    // arrives: 80 after the step at 70, so 80 * 0.9 = 72 at 75.
    QTest::newRow("a cue whose picture is not there yet: the fade that runs goes on meanwhile")
        << "black" << QStringList{"begin crossfade 100 @0",  "arrive red @0",
                                  "begin crossfade 100 @35", "run @75",
                                  "arrive green @75",        "run @300"}
        << QStringList{"0:10,0,0",    "10:20,0,0",   "20:30,0,0",   "30:40,0,0",   "40:50,0,0",
                       "50:60,0,0",   "60:70,0,0",   "70:80,0,0",   "75:72,10,0",  "85:64,20,0",
                       "95:56,30,0",  "105:48,40,0", "115:40,50,0", "125:32,60,0", "135:24,70,0",
                       "145:16,80,0", "155:8,90,0",  "165:0,100,0", "165:done"}
        << 0;
    // A 20 ms fade has two beats, so it shows half and then the whole. It starts from full red, as
    // the first fade ended at 90.
    QTest::newRow("a picture that comes after the running fade ended: that one holds whole")
        << "black" << QStringList{"begin crossfade 100 @0", "arrive red @0",
                                  "begin crossfade 20 @35", "run @150",
                                  "arrive green @150",      "run @300"}
        << QStringList{"0:10,0,0",  "10:20,0,0",   "20:30,0,0",   "30:40,0,0", "40:50,0,0",
                       "50:60,0,0", "60:70,0,0",   "70:80,0,0",   "80:90,0,0", "90:100,0,0",
                       "90:done",   "150:50,50,0", "160:0,100,0", "160:done"}
        << 0;
    // The beats at 20 and 30 get one step between them, made at 35, hence one missed. It shows the
    // share for its real time, 45, and the next falls on the old beat at 40.
    QTest::newRow("a beat the window's thread was late for is skipped, not made up")
        << "black"
        << QStringList{"begin crossfade 100 @0", "arrive red @0", "run @15", "late @35", "run @300"}
        << QStringList{"0:10,0,0",  "10:20,0,0", "35:45,0,0", "40:50,0,0",  "50:60,0,0",
                       "60:70,0,0", "70:80,0,0", "80:90,0,0", "90:100,0,0", "90:done"}
        << 1;
    // Blue replaces red in the mix without starting the fade again: there is no step at 25, and
    // the one at 30 has the 40 due then, all of it blue.
    QTest::newRow("a clip fading in: each step mixes its newest frame")
        << "black"
        << QStringList{"begin crossfade 100 @0", "arrive red @0", "run @25", "arrive blue @25",
                       "run @300"}
        << QStringList{"0:10,0,0",  "10:20,0,0",  "20:30,0,0", "30:0,0,40",
                       "40:0,0,50", "50:0,0,60",  "60:0,0,70", "70:0,0,80",
                       "80:0,0,90", "90:0,0,100", "90:done"}
        << 0;
    // No "done" is expected after a stop, and the frame that arrives later makes no step.
    QTest::newRow("stopped: the screen keeps the step it has")
        << "black" << QStringList{"begin crossfade 100 @0", "arrive red @0", "run @25", "stop @25",
                                  "arrive blue @30",        "run @300"}
        << QStringList{"0:10,0,0", "10:20,0,0", "20:30,0,0"} << 0;
}

void TestPictureFader::theStepsFollowTheClock()
{
    QFETCH(QString, screen);
    QFETCH(QStringList, script);
    QFETCH(QStringList, steps);
    QFETCH(int, missed);
    const Clock::time_point zero{};
    Clock::time_point now = zero;
    // The fader reads `now` by reference, so each assignment below moves its time.
    PictureFader fader([&now] { return now; });
    fader.setFrameInterval(std::chrono::milliseconds(10));
    QImage onScreen = plain(screen);
    QStringList handed;
    const auto ms = [&] {
        return QString::number(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - zero).count());
    };
    // Fader and test live on one thread, so this runs within the call that makes the step, while
    // `now` still holds the time of that step.
    connect(&fader, &PictureFader::step, this, [&](const QImage &step) {
        onScreen = step;
        handed << ms() + ':' + percent(step.pixel(0, 0));
    });
    connect(&fader, &PictureFader::finished, this, [&] { handed << ms() + ":done"; });
    for (const QString &line : script) {
        const QStringList words = line.split(' ');
        // The last word is the time with an "@" before it: "@35" becomes 35 ms after zero.
        const auto at = zero + std::chrono::milliseconds(words.last().mid(1).toLongLong());
        // nextStep() is asked again after every step, as each one can set the next or end the
        // fade. A beat due exactly at the line's time is made before the line acts; "late" leaves
        // the overdue ones alone.
        for (auto due = fader.nextStep(); due && *due <= at && words[0] != "late";
             due = fader.nextStep()) {
            // The clock is set to the beat itself first, so a step made here is never late.
            now = *due;
            fader.makeStep();
        }
        now = at;
        if (words[0] == "begin") {
            const std::chrono::milliseconds length(words[2].toLongLong());
            fader.begin(onScreen, words[1] == "through" ? Transition::through(qRgb(0, 0, 0), length)
                                                        : Transition::crossfade(length));
            // A transition counts as running from "begin" on, even before its picture has arrived.
            QVERIFY(fader.fading());
        } else if (words[0] == "arrive") {
            fader.arrive(plain(words[1]));
        } else if (words[0] == "late") {
            // Made at the line's time with earlier beats still due, which is what a busy thread
            // would do.
            fader.makeStep();
        } else if (words[0] == "stop") {
            fader.stop();
            QVERIFY(!fader.fading());
        } else {
            // Any other word ends up here, so a misspelt command fails and does not merely let
            // time pass.
            QCOMPARE(words[0], QStringLiteral("run"));
        }
    }
    // The whole list is compared, so an extra step, a missing one or a wrong order fails as well
    // as a wrong colour.
    QCOMPARE(handed, steps);
    QCOMPARE(fader.figures().missed, quint64(missed));
    // Holds for every row, whether its fade ran to the end or was stopped.
    QVERIFY(!fader.fading());
}

QTEST_GUILESS_MAIN(TestPictureFader)
#include "tst_picturefader.moc"
