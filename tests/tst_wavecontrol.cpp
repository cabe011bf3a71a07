#include "commands/dispatcher.h"
#include "commands/wavecontrol.h"
#include "common/failure.h"
#include "demomedia.h"
#include "support/soundcheck.h"
#include "support/usage.h"

#include <QAudioDevice>
#include <QDir>
#include <QFileInfo>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

void writeTone(const QString &path, int hz, double seconds, int rate = demo::sampleRate)
{
    QVERIFY(demo::writeSound(path, demo::tone({hz}, seconds, rate), rate));
}

// A 16-bit sound file holding `repeats` copies of the interleaved frames.
void writeSoundFile(const char *path, int rate, int channels, int container,
                    const std::vector<short> &frames, int repeats = 1)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = container | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path, SFM_WRITE, &info);
    QVERIFY(file);
    for (int i = 0; i < repeats; ++i)
        sf_writef_short(file, frames.data(), sf_count_t(frames.size()) / channels);
    sf_close(file);
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A RIFF/WAVE header for 16-bit mono PCM that announces `dataBytes` of samples.
QByteArray waveHeader(quint32 dataBytes, quint16 formatTag = 1)
{
    QByteArray header;
    auto u32 = [&](quint32 v) { header.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](quint16 v) { header.append(reinterpret_cast<const char *>(&v), 2); };
    header += "RIFF";
    u32(36 + dataBytes);
    header += "WAVEfmt ";
    u32(16);
    u16(formatTag);
    u16(1);
    u32(44100);
    u32(88200);
    u16(2);
    u16(16);
    header += "data";
    u32(dataBytes);
    return header;
}

} // namespace

class TestWaveControl : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void playsTheWholeSound_data();
    void playsTheWholeSound();
    void openFailures_data();
    void openFailures();
    void commandFailures();
    void closeStopsTheSound();
    void aNewSoundStopsThePlayingOne();
    void playsAgainFromTheBeginning();
    void silentWithoutOutputDevice();
    void aLongFileIsStreamed();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    bool m_haveOutput = false;
    bool m_expectNoOutput = false;
};

void TestWaveControl::initTestCase()
{
    // ctest runs this test twice: with the private sound server, and once more
    // with none at all for the case that needs none.
    m_expectNoOutput = qEnvironmentVariableIsSet("VELTRANO_TEST_NO_SOUND_SERVER");
    m_haveOutput = !QMediaDevices::defaultAudioOutput().isNull();
    QVERIFY2(m_haveOutput != m_expectNoOutput,
             m_expectNoOutput ? "a sound output exists although no server should be reachable"
                              : "no sound output: run the tests under tools/with-test-session");
}

void TestWaveControl::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
    static const QStringList needOutput{"playsTheWholeSound", "closeStopsTheSound",
                                        "aLongFileIsStreamed", "aNewSoundStopsThePlayingOne",
                                        "playsAgainFromTheBeginning"};
    if (m_expectNoOutput && needOutput.contains(QLatin1String(QTest::currentTestFunction())))
        QSKIP("needs a sound output; covered by the run with the sound server");
}

void TestWaveControl::playsTheWholeSound_data()
{
    QTest::addColumn<int>("hz");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("rate");

    QTest::newRow("440 Hz at 44.1 kHz") << 440 << 0.5 << 44100;
    QTest::newRow("1000 Hz at 22.05 kHz") << 1000 << 0.3 << 22050;
    QTest::newRow("a short click of 50 ms") << 800 << 0.05 << 44100;
}

void TestWaveControl::playsTheWholeSound()
{
    QFETCH(int, hz);
    QFETCH(double, seconds);
    QFETCH(int, rate);

    writeTone(QStringLiteral("G.wav"), hz, seconds, rate);
    MonitorRecorder recorder;
    QVERIFY(recorder.start());

    WaveControl control;
    playWaveOn(control, QStringLiteral("G.wav"));
    QCOMPARE(control.mode(), WaveControl::Mode::Playing);
    QTRY_COMPARE_WITH_TIMEOUT(control.mode(), WaveControl::Mode::Open, 5000);
    QTest::qWait(300);

    const auto sounds = heardSounds(recorder.stop());
    QCOMPARE(sounds.size(), std::size_t(1));
    QVERIFY2(std::abs(sounds[0].hz - hz) < hz * 0.03, qPrintable(QString::number(sounds[0].hz)));
    // Played to its end: nothing cut off (the fades take a few milliseconds).
    QVERIFY2(std::abs(sounds[0].seconds - seconds) < 0.02,
             qPrintable(QString::number(sounds[0].seconds)));
}

void TestWaveControl::openFailures_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<QString>("cause");

    QTest::newRow("missing") << QByteArray() << "No such file";
    QTest::newRow("text file") << QByteArray("not a sound at all\n") << "Format not recognised";
    QTest::newRow("empty") << QByteArray("") << "Format not recognised";
    QTest::newRow("corrupt header")
        << QByteArray("RIFF\x10\0\0\0WAVEfmX ", 16) + QByteArray(64, '\x7f') << "";
    QTest::newRow("no frames") << waveHeader(0) << "no sound frames";
    QTest::newRow("header claims data, none follows") << waveHeader(88200) << "no sound frames";
    QTest::newRow("unknown encoding") << waveHeader(4, 0x1234) + QByteArray(4, '\0') << "";
    QTest::newRow("nine channels") << QByteArray("nine channels") << "9 channels are not supported";
}

void TestWaveControl::openFailures()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, cause);

    if (content == "nine channels") {
        writeSoundFile("H.wav", 8000, 9, SF_FORMAT_WAVEX, std::vector<short>(9 * 800, 1000));
    } else if (!content.isNull()) {
        writeBytes(QStringLiteral("H.wav"), content);
    }
    WaveControl control;
    control.setFileName(QStringLiteral("H.wav"));
    try {
        control.setCommand(QStringLiteral("Open"));
        QFAIL("the file opened");
    } catch (const StepFailure &failure) {
        QCOMPARE(failure.severity(), Severity::Media);
        QVERIFY2(failure.step().contains(QStringLiteral("Open \"H.wav\"")),
                 qPrintable(failure.message()));
        QVERIFY2(!failure.detail().isEmpty() && failure.detail().contains(cause),
                 qPrintable(failure.message()));
    }
    QCOMPARE(control.mode(), WaveControl::Mode::Closed);
    QCOMPARE(control.fileName(), QStringLiteral("H.wav"));
    // Nothing is open, so there is nothing to play.
    QVERIFY_THROWS_EXCEPTION(StepFailure, control.setCommand(QStringLiteral("Play")));
}

void TestWaveControl::commandFailures()
{
    WaveControl control;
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
    writeTone(QStringLiteral("I.wav"), 500, 2.0);
    MonitorRecorder recorder;
    QVERIFY(recorder.start());
    WaveControl control;
    playWaveOn(control, QStringLiteral("I.wav"));
    QTest::qWait(400);
    control.setCommand(QStringLiteral("Close"));
    QCOMPARE(control.mode(), WaveControl::Mode::Closed);
    QTest::qWait(500);

    const auto sounds = heardSounds(recorder.stop());
    QCOMPARE(sounds.size(), std::size_t(1));
    QVERIFY2(sounds[0].seconds > 0.2 && sounds[0].seconds < 0.7,
             qPrintable(QString::number(sounds[0].seconds)));
}

void TestWaveControl::aNewSoundStopsThePlayingOne()
{
    writeTone(QStringLiteral("J.wav"), 440, 2.0);
    writeTone(QStringLiteral("K.wav"), 880, 0.5);
    MonitorRecorder recorder;
    QVERIFY(recorder.start());
    WaveControl control;
    playWaveOn(control, QStringLiteral("J.wav"));
    QTest::qWait(400);
    playWaveOn(control, QStringLiteral("K.wav"));
    QTRY_COMPARE_WITH_TIMEOUT(control.mode(), WaveControl::Mode::Open, 5000);
    QTest::qWait(300);

    const auto samples = recorder.stop();
    const auto sounds = heardSounds(samples);
    QVERIFY(!sounds.empty());
    const double start = sounds.front().startSeconds;
    const double end = sounds.back().startSeconds + sounds.back().seconds;
    // About 0.4 s of the first sound, then the whole second one; not the
    // first sound's remaining 1.6 s.
    QVERIFY2(end - start > 0.7 && end - start < 1.2, qPrintable(QString::number(end - start)));
    QVERIFY(std::abs(hzBetween(samples, start + 0.05, start + 0.3) - 440) < 15);
    QVERIFY(std::abs(hzBetween(samples, end - 0.4, end - 0.05) - 880) < 25);
}

void TestWaveControl::playsAgainFromTheBeginning()
{
    writeTone(QStringLiteral("L.wav"), 600, 0.3);
    MonitorRecorder recorder;
    QVERIFY(recorder.start());
    WaveControl control;
    for (int i = 0; i < 2; ++i) {
        playWaveOn(control, QStringLiteral("L.wav"));
        QTRY_COMPARE_WITH_TIMEOUT(control.mode(), WaveControl::Mode::Open, 5000);
        QTest::qWait(200);
    }
    const auto sounds = heardSounds(recorder.stop());
    QCOMPARE(sounds.size(), std::size_t(2));
    for (const HeardSound &sound : sounds)
        QVERIFY2(std::abs(sound.seconds - 0.3) < 0.02, qPrintable(QString::number(sound.seconds)));
}

void TestWaveControl::silentWithoutOutputDevice()
{
    if (!m_expectNoOutput)
        QSKIP("covered by the run without a sound server");
    writeTone(QStringLiteral("M.wav"), 440, 0.2);

    // The warning goes to stderr: catch it there.
    QTemporaryFile errors;
    QVERIFY(errors.open());
    fflush(stderr);
    const int savedStderr = dup(2);
    dup2(errors.handle(), 2);
    WaveControl control;
    playWaveOn(control, QStringLiteral("M.wav"));
    playWaveOn(control, QStringLiteral("M.wav"));
    fflush(stderr);
    dup2(savedStderr, 2);
    ::close(savedStderr);

    errors.seek(0);
    const QString said = QString::fromLocal8Bit(errors.readAll());
    QCOMPARE(said.count(QStringLiteral("no sound output device")), 1);
}

void TestWaveControl::aLongFileIsStreamed()
{
    // 200 MB of 16-bit stereo: nearly 19 minutes of sound.
    std::vector<short> second(2 * 44100);
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = short(8000 * std::sin(double(i / 2) * 0.0627));
    writeSoundFile("N.wav", 44100, 2, SF_FORMAT_WAV, second, 1134);
    QVERIFY(QFileInfo(QStringLiteral("N.wav")).size() > 200'000'000);

    const qint64 before = residentKiB();
    WaveControl control;
    playWaveOn(control, QStringLiteral("N.wav"));
    QTest::qWait(1500);
    QCOMPARE(control.mode(), WaveControl::Mode::Playing);
    const qint64 grown = residentKiB() - before;
    control.setCommand(QStringLiteral("Close"));
    if (memoryIsMeasurable)
        QVERIFY2(grown < 10 * 1024,
                 qPrintable(QStringLiteral("%1 KiB more while playing").arg(grown)));
}

QTEST_GUILESS_MAIN(TestWaveControl)
#include "tst_wavecontrol.moc"
