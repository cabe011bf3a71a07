/*
 * Plays real sound files through WaveControl and checks both what the control says (mode, signals,
 * thrown StepFailure) and what a MonitorRecorder hears. Tests that listen follow one order: write
 * a file into the fresh folder made by init(), start the recorder, play, run the event loop until
 * the mode changes, then measure the recorded samples. The failure tests check the text of the
 * exception, the mode left behind and the time taken. The suite serves two runs, with and without
 * a sound server, and m_expectNoServer decides which tests are skipped in each.
 */
#include "common/failure.h"
#include "demomedia.h"
#include "sound/wavecontrol.h"
#include "support/filefixture.h"
#include "support/soundcheck.h"
#include "support/usage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

[[nodiscard]] bool writeTone(const QString &path, int hz, double seconds,
                             int rate = demo::sampleRate)
{
    return demo::writeSound(path, demo::tone({hz}, seconds, rate), rate);
}

// A 16-bit sound file holding `repeats` copies of the interleaved frames.
[[nodiscard]] bool writeSoundFile(const char *path, int rate, int channels, int container,
                                  const std::vector<short> &frames, int repeats = 1)
{
    // The struct starts zeroed because libsndfile reads it as input when writing; rate, channels
    // and format are what it needs to create the file.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = container | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path, SFM_WRITE, &info);
    if (!file)
        return false;
    // libsndfile counts frames, not samples: 7200 shorts in 9 channels are 800 frames.
    const sf_count_t count = sf_count_t(frames.size()) / channels;
    bool written = true;
    // The loop ends at the first short write, so a full disk shows up as false and not as a
    // shorter file.
    for (int i = 0; i < repeats && written; ++i)
        written = sf_writef_short(file, frames.data(), count) == count;
    // sf_close comes first in the expression so that the file is closed even after a failed write.
    // Its own result counts too, since closing may still have to update the header.
    return sf_close(file) == 0 && written;
}

// A tone at half of full scale, the same in every channel, in any encoding.
[[nodiscard]] bool writeToneAs(const QString &path, int format, int hz, double seconds, int rate,
                               int channels)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const std::vector<short> tone = demo::tone({hz}, seconds, rate);
    std::vector<double> frames;
    // Each mono sample is repeated once per channel, which gives interleaved frames. Dividing by
    // 32768 maps 16-bit values to the range -1 to 1 that libsndfile scales to the target encoding,
    // so 16384 becomes 0.5 in each of them.
    for (short sample : tone)
        frames.insert(frames.end(), std::size_t(channels), sample / 32768.0);
    const bool written =
        sf_writef_double(file, frames.data(), sf_count_t(tone.size())) == sf_count_t(tone.size());
    return sf_close(file) == 0 && written;
}

// A RIFF/WAVE header for 16-bit mono PCM that announces `dataBytes` of samples.
QByteArray waveHeader(quint32 dataBytes, quint16 formatTag = 1)
{
    QByteArray header;
    auto u32 = [&](quint32 v) { header.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](quint16 v) { header.append(reinterpret_cast<const char *>(&v), 2); };
    header += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's head make 36, plus the samples.
    u32(36 + dataBytes);
    header += "WAVEfmt ";
    u32(16);
    u16(formatTag);
    u16(1);
    u32(44100);
    // Bytes per second, which must agree with the fields around it: 44100 frames of 2 bytes each
    // are 88200. So waveHeader(88200) announces exactly one second.
    u32(88200);
    u16(2);
    u16(16);
    header += "data";
    u32(dataBytes);
    return header;
}

// What the control has told of its sounds: "started I.wav", "ended I.wav",
// "stopped I.wav", in order.
QStringList &toldOf(WaveControl &control, QStringList &told)
{
    QObject::connect(&control, &WaveControl::soundStarted,
                     [&told](const QString &file) { told << "started " + file; });
    QObject::connect(&control, &WaveControl::soundEnded,
                     [&told](const QString &file) { told << "ended " + file; });
    QObject::connect(&control, &WaveControl::soundStopped,
                     [&told](const QString &file) { told << "stopped " + file; });
    return told;
}

} // namespace

// Holds the test cases and the little state they share. Qt Test calls initTestCase() once and
// init() before each test function and each data row, so no case depends on files left by another.
class TestWaveControl : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void playsTheWholeSoundAtItsLevel_data();
    void playsTheWholeSoundAtItsLevel();
    void openFailures_data();
    void openFailures();
    void commandFailures();
    void closeStopsTheSound();
    void aNewSoundStopsThePlayingOne();
    void playsAgainFromTheBeginning();
    void aBusyWindowThreadLeavesNoHole();
    void withoutASoundServerPlayFailsEachTime() const;
    void aServerThatDoesNotAnswerHoldsNoCommand();
    void aLongFileIsStreamed();

private:
    // Held by pointer so that init() can replace it; the old folder and its files are deleted when
    // the pointer lets go of it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Set once in initTestCase() from the environment and only read afterwards.
    bool m_expectNoServer = false;
};

void TestWaveControl::initTestCase()
{
    // ctest runs this test twice: with the private sound server, and once more
    // with none at all for the case that needs none.
    m_expectNoServer = qEnvironmentVariableIsSet("VELTRANO_TEST_NO_SOUND_SERVER");
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    // Three things must hold: pactl started and ended within 5 seconds, did not crash, and
    // returned 0. A missing pactl therefore counts as no server.
    const bool serverAnswers = pactl.waitForFinished(5000) &&
                               pactl.exitStatus() == QProcess::NormalExit && pactl.exitCode() == 0;
    // The two flags must differ: a server that answers when none is expected is as wrong as none
    // when one is needed. A failure here keeps Qt Test from running any test function, so a wrong
    // setup gives one clear message.
    QVERIFY2(serverAnswers != m_expectNoServer,
             m_expectNoServer ? "a sound server answers although none should be reachable"
                              : "no sound server: run the tests under tools/with-test-session");
}

void TestWaveControl::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The tests use bare names such as "I.wav" and build their WaveControl from
    // MediaFolder::current(), so the working directory has to be the new folder before a test
    // starts.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    // A new test that needs to hear something must be named here, spelled like its function, or it
    // will run and fail in the run without a server. Tests of refused files and commands are left
    // out because they work in both runs.
    static const QStringList needServer{
        "playsTheWholeSoundAtItsLevel", "closeStopsTheSound",
        "aLongFileIsStreamed",          "aNewSoundStopsThePlayingOne",
        "playsAgainFromTheBeginning",   "aBusyWindowThreadLeavesNoHole"};
    // currentTestFunction() gives the name without the data row, so one entry covers all rows of a
    // test. A skip in init() also skips the test itself.
    if (m_expectNoServer && needServer.contains(QLatin1String(QTest::currentTestFunction())))
        QSKIP("needs a sound server; covered by the run with the sound server");
}

void TestWaveControl::playsTheWholeSoundAtItsLevel_data()
{
    // Qt Test checks the type of each streamed value against its column, so rows must give int,
    // int, double, int, int and bool in this order.
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("hz");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("levelKept"); // false: a downmix sets the level

    const int wav = SF_FORMAT_WAV;
    QTest::newRow("16-bit, 440 Hz at 44.1 kHz")
        << (wav | SF_FORMAT_PCM_16) << 440 << 0.5 << 44100 << 1 << true;
    QTest::newRow("16-bit, 1000 Hz at 22.05 kHz")
        << (wav | SF_FORMAT_PCM_16) << 1000 << 0.3 << 22050 << 1 << true;
    QTest::newRow("a click of 50 ms")
        << (wav | SF_FORMAT_PCM_16) << 800 << 0.05 << 44100 << 1 << true;
    QTest::newRow("8-bit") << (wav | SF_FORMAT_PCM_U8) << 500 << 0.3 << 44100 << 1 << true;
    QTest::newRow("24-bit") << (wav | SF_FORMAT_PCM_24) << 500 << 0.3 << 48000 << 1 << true;
    QTest::newRow("32-bit integer") << (wav | SF_FORMAT_PCM_32) << 500 << 0.3 << 44100 << 1 << true;
    QTest::newRow("32-bit float") << (wav | SF_FORMAT_FLOAT) << 500 << 0.3 << 44100 << 1 << true;
    QTest::newRow("64-bit float") << (wav | SF_FORMAT_DOUBLE) << 500 << 0.3 << 44100 << 1 << true;
    QTest::newRow("u-law at 8 kHz") << (wav | SF_FORMAT_ULAW) << 400 << 0.3 << 8000 << 1 << true;
    QTest::newRow("A-law at 8 kHz") << (wav | SF_FORMAT_ALAW) << 400 << 0.3 << 8000 << 1 << true;
    QTest::newRow("stereo") << (wav | SF_FORMAT_PCM_16) << 600 << 0.3 << 44100 << 2 << true;
    // The same tone is in all eight channels, so its pitch and length can still be checked after
    // the downmix; only the peak is left out.
    QTest::newRow("8 channels") << (SF_FORMAT_WAVEX | SF_FORMAT_PCM_16) << 600 << 0.3 << 44100 << 8
                                << false;
}

void TestWaveControl::playsTheWholeSoundAtItsLevel()
{
    QFETCH(int, format);
    QFETCH(int, hz);
    QFETCH(double, seconds);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(bool, levelKept);

    QVERIFY(writeToneAs(QStringLiteral("G.wav"), format, hz, seconds, rate, channels));
    // Recording must be running before the sound starts, or the beginning would be missing and the
    // measured length too short.
    MonitorRecorder recorder;
    QVERIFY(recorder.start());

    WaveControl control(MediaFolder::current());
    QElapsedTimer played;
    played.start();
    playWaveOn(control, QStringLiteral("G.wav"));
    // The mode is Playing as soon as the command returns, before the event loop has run again.
    QCOMPARE(control.mode(), WaveControl::Mode::Playing);
    // This runs the event loop while it waits, which lets the control learn that the output is
    // done. After a natural end the file stays open, hence Open and not Closed.
    QTRY_COMPARE_WITH_TIMEOUT(control.mode(), WaveControl::Mode::Open, 5000);
    // The end comes from the output, once it has played everything: never
    // before the sound can have been heard whole.
    QVERIFY2(played.elapsed() >= qint64(seconds * 1000) - 5,
             qPrintable(QStringLiteral("ended after %1 ms").arg(played.elapsed())));
    // Gives the recorder time to take in the tail, and anything wrongly played after the end.
    QTest::qWait(300);

    const auto samples = recorder.stop();
    const auto sounds = heardSounds(samples);
    QCOMPARE(sounds.size(), std::size_t(1));
    // Three percent of the pitch: 440 Hz may be off by about 13 Hz. A file played at the wrong
    // sample rate would miss by far more.
    QVERIFY2(std::abs(sounds[0].hz - hz) < hz * 0.03, qPrintable(QString::number(sounds[0].hz)));
    // Played to its end: nothing cut off (the fades take a few milliseconds).
    QVERIFY2(std::abs(sounds[0].seconds - seconds) < 0.05,
             qPrintable(QString::number(sounds[0].seconds)));
    // Half of full scale, whatever the encoding.
    const int peak =
        peakBetween(samples, sounds[0].startSeconds, sounds[0].startSeconds + sounds[0].seconds);
    if (levelKept)
        QVERIFY2(std::abs(peak - 16384) < 16384 / 10, qPrintable(QString::number(peak)));
}

void TestWaveControl::openFailures_data()
{
    QTest::addColumn<QString>("kind"); // file (with the content), missing, folder, fifo, 9 channels
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("cause");

    // The cause ends in "in " because openFailures() adds the current folder, which is not known
    // until the test runs.
    QTest::newRow("missing") << "missing" << QByteArray() << "file not found in ";
    QTest::newRow("a folder") << "folder" << QByteArray() << "is a folder";
    QTest::newRow("a FIFO") << "fifo" << QByteArray() << "is not a regular file";
    QTest::newRow("text file") << "file" << QByteArray("not a sound at all\n")
                               << "Format not recognised";
    QTest::newRow("empty") << "file" << QByteArray("") << "Format not recognised";
    // The length 16 is given because the text holds zero bytes; without it QByteArray would stop
    // at the first one. The chunk is named "fmX " where a WAVE file has "fmt ", so the start looks
    // right and the format is never found.
    QTest::newRow("corrupt header")
        << "file" << QByteArray("RIFF\x10\0\0\0WAVEfmX ", 16) + QByteArray(64, '\x7f')
        << "not a sound file Veltrano can read";
    // A complete header that honestly announces no samples, unlike the next row, which promises
    // one second and ends after the header.
    QTest::newRow("no frames") << "file" << waveHeader(0) << "no sound frames";
    QTest::newRow("header claims data, none follows")
        << "file" << waveHeader(88200) << "no sound frames";
    // The four bytes that follow match the announced size, so the format tag is the only thing
    // wrong with this file.
    QTest::newRow("unknown encoding") << "file" << waveHeader(4, 0x1234) + QByteArray(4, '\0')
                                      << "not a sound file Veltrano can read";
    QTest::newRow("nine channels")
        << "9 channels" << QByteArray() << "9 channels are not supported";
    // Found by fuzzing: the sound library's Ogg reader keeps 5.7 KB each time
    // it is handed this (an Ogg Vorbis file cut short after its first page).
    QTest::newRow("an Ogg file cut short")
        << "file"
        << QByteArray::fromHex("4f67675300020000000000000000b4d4d90200000000840d3827011e01"
                               "766f726269730000000001401f00000000000070620000000000009901")
        << "an Ogg file, which Veltrano does not play: save it again as WAV";
}

void TestWaveControl::openFailures()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(QString, cause);

    // Written by libsndfile itself, so the file is well formed: 800 frames, a tenth of a second at
    // 8000 Hz. It can be refused only for its channel count.
    if (kind == "9 channels")
        QVERIFY(writeSoundFile("H.wav", 8000, 9, SF_FORMAT_WAVEX,
                               std::vector<short>(std::size_t{9} * 800, 1000)));
    else
        QVERIFY(makeFileOfKind(QStringLiteral("H.wav"), kind, content));
    // The message must name the folder that was searched, so the path is added to the expected
    // text.
    if (kind == "missing")
        cause += QDir::currentPath();

    WaveControl control(MediaFolder::current());
    control.setFileName(QStringLiteral("H.wav"));
    QElapsedTimer took;
    took.start();
    try {
        // Setting the name does not fail; opening does. QFAIL leaves the test if no exception
        // comes, so the checks after the catch run only for a refused file.
        control.setCommand(QStringLiteral("Open"));
        QFAIL("the file opened");
    } catch (const StepFailure &failure) {
        QCOMPARE(failure.severity(), Severity::Media);
        // The step says what was being done and the detail says why it failed; an operator needs
        // both, so each is checked on its own.
        QVERIFY2(failure.step().startsWith(QStringLiteral("playing sound \"H.wav\" from ")),
                 qPrintable(failure.message()));
        QVERIFY2(failure.detail().contains(cause), qPrintable(failure.message()));
    }
    // Refused at once: nothing waits for a writer that never comes.
    QVERIFY2(took.elapsed() < 1000, qPrintable(QString::number(took.elapsed())));
    // A refused file leaves the control closed but keeps the name it was given.
    QCOMPARE(control.mode(), WaveControl::Mode::Closed);
    QCOMPARE(control.fileName(), QStringLiteral("H.wav"));
    // Nothing is open, so there is nothing to play.
    QVERIFY_THROWS_EXCEPTION(StepFailure, control.setCommand(QStringLiteral("Play")));
}

void TestWaveControl::commandFailures()
{
    WaveControl control(MediaFolder::current());
    // "play" in lower case is refused like any unknown word: commands are matched by exact case,
    // and an empty one is no command either.
    for (const QString &command : {QStringLiteral("Stop"), QStringLiteral("play"), QString()}) {
        try {
            control.setCommand(command);
            QFAIL(qPrintable(QStringLiteral("command \"%1\" was taken").arg(command)));
        } catch (const StepFailure &failure) {
            QVERIFY2(failure.detail().contains(QStringLiteral("unknown command")),
                     qPrintable(failure.message()));
        }
    }
    try {
        // A known command at the wrong time must give its own cause, not "unknown command".
        control.setCommand(QStringLiteral("Play"));
        QFAIL("played with nothing open");
    } catch (const StepFailure &failure) {
        QVERIFY2(failure.detail().contains(QStringLiteral("no sound file is open")),
                 qPrintable(failure.message()));
    }
    // Closing what is not open is no failure.
    control.setCommand(QStringLiteral("Close"));
    QCOMPARE(control.mode(), WaveControl::Mode::Closed);
}

void TestWaveControl::closeStopsTheSound()
{
    QVERIFY(writeTone(QStringLiteral("I.wav"), 500, 2.0));
    MonitorRecorder recorder;
    QVERIFY(recorder.start());
    WaveControl control(MediaFolder::current());
    QStringList told;
    toldOf(control, told);
    playWaveOn(control, QStringLiteral("I.wav"));
    // Waits with the event loop running, so about 0.4 s of the 2 s tone is played before Close.
    QTest::qWait(400);
    control.setCommand(QStringLiteral("Close"));
    QCOMPARE(control.mode(), WaveControl::Mode::Closed);
    // Closing what no longer plays stops nothing more.
    control.setCommand(QStringLiteral("Close"));
    // A late or repeated signal would arrive in this time, and the recorder gets to hear anything
    // still coming out of the output.
    QTest::qWait(500);
    // One "stopped" despite two Close commands, and no "ended": a sound cut short is not reported
    // as played to its end.
    QCOMPARE(told, (QStringList{"started I.wav", "stopped I.wav"}));

    // About 0.4 s, with room for a loaded machine's late wake-up; far from
    // the whole 2 s and from what the output had buffered beyond that.
    const auto sounds = heardSounds(recorder.stop());
    QCOMPARE(sounds.size(), std::size_t(1));
    QVERIFY2(sounds[0].seconds > 0.2 && sounds[0].seconds < 1.0,
             qPrintable(QString::number(sounds[0].seconds)));
}

void TestWaveControl::aNewSoundStopsThePlayingOne()
{
    QVERIFY(writeTone(QStringLiteral("J.wav"), 440, 2.0));
    QVERIFY(writeTone(QStringLiteral("K.wav"), 880, 0.5));
    MonitorRecorder recorder;
    QVERIFY(recorder.start());
    WaveControl control(MediaFolder::current());
    QStringList told;
    toldOf(control, told);
    playWaveOn(control, QStringLiteral("J.wav"));
    QTest::qWait(400);
    // No Close comes between the two sounds; playing K.wav must itself stop J.wav.
    playWaveOn(control, QStringLiteral("K.wav"));
    QTRY_COMPARE_WITH_TIMEOUT(control.mode(), WaveControl::Mode::Open, 5000);
    QTest::qWait(300);
    // The order matters: the first sound is reported stopped before the second is reported
    // started, and only the second one ends.
    QCOMPARE(told, (QStringList{"started J.wav", "stopped J.wav", "started K.wav", "ended K.wav"}));

    const auto samples = recorder.stop();
    const auto sounds = heardSounds(samples);
    QVERIFY(!sounds.empty());
    // Measured from the first start to the last end, so it holds whether the recorder hears the
    // change as one sound or as two. About 0.4 s and 0.5 s make 0.9 s, well inside the limits
    // below.
    const double start = sounds.front().startSeconds;
    const double end = sounds.back().startSeconds + sounds.back().seconds;
    // About 0.4 s of the first sound, then the whole second one; not the
    // first sound's remaining 1.6 s.
    QVERIFY2(end - start > 0.7 && end - start < 1.5, qPrintable(QString::number(end - start)));
    // The first window lies within the 0.4 s of J.wav and the next within the 0.5 s of K.wav. Both
    // keep 50 ms away from the outer edges, where fades would disturb the pitch.
    QVERIFY(std::abs(hzBetween(samples, start + 0.05, start + 0.3) - 440) < 15);
    QVERIFY(std::abs(hzBetween(samples, end - 0.4, end - 0.05) - 880) < 25);
    // If the two sounds were heard as one, the last length covers both and says nothing about
    // K.wav alone.
    QVERIFY2(std::abs(sounds.back().seconds - 0.5) < 0.02 || sounds.size() == 1,
             qPrintable(QString::number(sounds.back().seconds)));
}

void TestWaveControl::playsAgainFromTheBeginning()
{
    QVERIFY(writeTone(QStringLiteral("L.wav"), 600, 0.3));
    MonitorRecorder recorder;
    QVERIFY(recorder.start());
    WaveControl control(MediaFolder::current());
    QStringList told;
    toldOf(control, told);
    // The second round would be shorter or silent if playing went on from the old position.
    // Waiting for Open first makes each round end by itself, so "ended" is told twice and
    // "stopped" not at all.
    for (int i = 0; i < 2; ++i) {
        playWaveOn(control, QStringLiteral("L.wav"));
        QTRY_COMPARE_WITH_TIMEOUT(control.mode(), WaveControl::Mode::Open, 5000);
        // The pause leaves silence between the rounds, so that they are heard as two sounds.
        QTest::qWait(200);
    }
    QCOMPARE(told, (QStringList{"started L.wav", "ended L.wav", "started L.wav", "ended L.wav"}));
    const auto sounds = heardSounds(recorder.stop());
    QCOMPARE(sounds.size(), std::size_t(2));
    for (const HeardSound &sound : sounds)
        QVERIFY2(std::abs(sound.seconds - 0.3) < 0.02, qPrintable(QString::number(sound.seconds)));
}

void TestWaveControl::aBusyWindowThreadLeavesNoHole()
{
    // The window's thread busy for far longer than the output's buffer, as
    // with a slow picture: the sound must go on regardless.
    QVERIFY(writeTone(QStringLiteral("M.wav"), 440, 2.0));
    MonitorRecorder recorder;
    QVERIFY(recorder.start());
    WaveControl control(MediaFolder::current());
    playWaveOn(control, QStringLiteral("M.wav"));
    QTest::qWait(200);
    QElapsedTimer busy;
    busy.start();
    // Spins on purpose: qWait() would run the event loop, and the thread would not be blocked at
    // all.
    while (busy.elapsed() < 1000) {
    }
    QTRY_COMPARE_WITH_TIMEOUT(control.mode(), WaveControl::Mode::Open, 5000);
    QTest::qWait(300);

    const auto samples = recorder.stop();
    const auto sounds = heardSounds(samples);
    QCOMPARE(sounds.size(), std::size_t(1));
    QVERIFY2(std::abs(sounds[0].seconds - 2.0) < 0.05,
             qPrintable(QString::number(sounds[0].seconds)));
    // A sound that ran dry would fall quiet for a whole period of the
    // output's buffer, tens of milliseconds; the sound itself never does.
    const double hole = longestQuietRun(samples, sounds[0].startSeconds + 0.02,
                                        sounds[0].startSeconds + sounds[0].seconds - 0.02);
    // A 440 Hz tone passes through zero about every 1.1 ms, so its own quiet moments are far below
    // the 10 ms limit, while a dry buffer is well above it.
    QVERIFY2(hole < 0.010, qPrintable(QStringLiteral("a hole of %1 ms").arg(hole * 1000)));
}

void TestWaveControl::withoutASoundServerPlayFailsEachTime() const
{
    if (!m_expectNoServer)
        QSKIP("covered by the run without a sound server");
    QVERIFY(writeTone(QStringLiteral("M.wav"), 440, 0.2));

    WaveControl control(MediaFolder::current());
    // Every sound command says so, so that the operator sees why nothing is
    // heard; the file stays open, ready for when the server is back.
    for (int i = 0; i < 2; ++i) {
        QElapsedTimer took;
        took.start();
        try {
            playWaveOn(control, QStringLiteral("M.wav"));
            QFAIL("played without a sound server");
        } catch (const StepFailure &failure) {
            QCOMPARE(failure.severity(), Severity::Media);
            QVERIFY2(failure.step().startsWith(QStringLiteral("playing sound \"M.wav\" from ")),
                     qPrintable(failure.message()));
            QVERIFY2(failure.detail().contains(QStringLiteral("no sound server")),
                     qPrintable(failure.message()));
        }
        QVERIFY2(took.elapsed() < 1000, qPrintable(QString::number(took.elapsed())));
        // Opening succeeded and only playing failed, so the mode is Open and not Closed.
        QCOMPARE(control.mode(), WaveControl::Mode::Open);
    }
}

void TestWaveControl::aServerThatDoesNotAnswerHoldsNoCommand()
{
    // A socket that takes the connection and never says a word: the sound
    // server hung, or something else listening where it should be.
    QLocalServer silent;
    // The socket is in the test's own folder, so its name cannot clash with another run.
    QVERIFY(silent.listen(m_dir->filePath(QStringLiteral("silent"))));
    // A null value means the variable was not set, which differs from set but empty; the guard
    // below needs this to put back the same state.
    const QByteArray before = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(silent.fullServerName()));
    // The guard runs on every way out, also when a failed check returns early. Without it later
    // tests would talk to the silent socket.
    const auto restore = qScopeGuard([&before] {
        if (before.isNull())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", before);
    });
    QVERIFY(writeTone(QStringLiteral("M.wav"), 440, 0.2));

    WaveControl control(MediaFolder::current());
    QStringList told;
    toldOf(control, told);
    // The spy must exist before the first sound, and its wait() runs the event loop that delivers
    // the loss.
    QSignalSpy lost(&control, &WaveControl::playbackLost);
    // Each command returns at once; each sound is said to be lost once the
    // server has had its time to answer, and the file stays open.
    for (int i = 1; i <= 2; ++i) {
        QElapsedTimer took;
        took.start();
        playWaveOn(control, QStringLiteral("M.wav"));
        // The command may not wait for the server: it returns within 100 ms in mode Playing,
        // although nothing has answered yet.
        QVERIFY2(took.elapsed() < 100, qPrintable(QString::number(took.elapsed())));
        QCOMPARE(control.mode(), WaveControl::Mode::Playing);
        QVERIFY(lost.wait(int(SoundOutput::answerTimeout.count()) + 2000));
        // The loss may not be told too early either, or a slow server would be given up before its
        // time; 50 ms are allowed for timer tolerance.
        QVERIFY2(took.elapsed() >= SoundOutput::answerTimeout.count() - 50,
                 qPrintable(QString::number(took.elapsed())));
        QCOMPARE(lost.size(), 1);
        // takeFirst() empties the spy, so the count is 1 again in the next round. The reason is
        // the signal's second argument.
        QVERIFY2(lost.takeFirst().at(1).toString().contains(QStringLiteral("does not answer")),
                 qPrintable(told.join(", ")));
        QCOMPARE(control.mode(), WaveControl::Mode::Open);
        QCOMPARE(told.size(), 2 * i);
        // Each round adds two entries: in round 2 the list holds 4 and the check starts at index
        // 2. A lost sound is told as stopped, not as ended.
        QCOMPARE(told.mid(qsizetype{2} * (i - 1)), (QStringList{"started M.wav", "stopped M.wav"}));
    }
    // Stopped before the server's time is up, a sound is not said lost.
    playWaveOn(control, QStringLiteral("M.wav"));
    control.setCommand(QStringLiteral("Close"));
    // Here wait() must time out: Close has to cancel the pending wait for the server, so half a
    // second past the limit nothing has been told.
    QVERIFY(!lost.wait(int(SoundOutput::answerTimeout.count()) + 500));
}

void TestWaveControl::aLongFileIsStreamed()
{
    // 200 MB of 16-bit stereo: nearly 19 minutes of sound.
    std::vector<short> second(std::size_t{2} * 44100);
    for (std::size_t i = 0; i < second.size(); ++i) {
        const std::size_t frame = i / 2; // both channels alike
        // 0.0627 radians per frame at 44100 frames per second is a tone of about 440 Hz.
        second[i] = short(8000 * std::sin(double(frame) * 0.0627));
    }
    // One second is 88200 shorts or 176400 bytes; 1134 copies make 200,037,600 bytes, just over
    // the size checked next. Only that one second is ever held in memory here.
    QVERIFY(writeSoundFile("N.wav", 44100, 2, SF_FORMAT_WAV, second, 1134));
    QVERIFY(QFileInfo(QStringLiteral("N.wav")).size() > 200'000'000);

    // Measured after the file is written, so that the test's own buffer is not counted as growth.
    const qint64 before = residentKiB();
    WaveControl control(MediaFolder::current());
    playWaveOn(control, QStringLiteral("N.wav"));
    QTest::qWait(1500);
    QCOMPARE(control.mode(), WaveControl::Mode::Playing);
    // Taken while the sound still plays, since Close could free the very memory in question.
    const qint64 grown = residentKiB() - before;
    control.setCommand(QStringLiteral("Close"));
    // The limit is 10240 KiB against a file of about 195,000 KiB, so loading even a tenth of it at
    // once would fail.
    if (memoryIsMeasurable)
        QVERIFY2(grown < qint64{10} * 1024,
                 qPrintable(QStringLiteral("%1 KiB more while playing").arg(grown)));
}

// Gives the tests an event loop without needing a display.
QTEST_GUILESS_MAIN(TestWaveControl)
#include "tst_wavecontrol.moc"
