/*
 * Makes small clip files with ffmpeg, then checks what lookAtClipFile() tells of them, either the
 * facts of a clip or the cause why it is none. initTestCase() has to run first: it fills the one
 * temporary folder, and the later tests find their files there by names that the data rows repeat.
 * Two tests change which decoders GStreamer has to choose from, by helper objects held while the
 * file is looked at. The last test needs no files and compares the sentences of onRaspberryPi()
 * for a codec and a size.
 */
#include "clips/clipfacts.h"
#include "countclip.h"
#include "gstdecoders.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace veltrano;
using namespace std::chrono_literals;

// Qt Test runs initTestCase() before the other slots, and calls a slot ending in _data to get the
// rows for the test of the same name. A failure in initTestCase() skips all the tests.
class TestClipFacts : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void aClipIsToldAsItIsMade_data();
    void aClipIsToldAsItIsMade();
    void aHardwareDecoderIsToldWherePresent();
    void aFileThatIsNoClipHereSaysWhy_data();
    void aFileThatIsNoClipHereSaysWhy();
    void aRaspberryPiDecodesInHardwareWhatItCan_data();
    void aRaspberryPiDecodesInHardwareWhatItCan();

private:
    // Shared by all the tests and removed with its files when the test object is destroyed.
    QTemporaryDir m_folder;
};

namespace
{

// Runs ffmpeg to its end and tells whether it succeeded. It gives false if ffmpeg cannot be
// started, takes longer than 60 s, crashes or exits with an error.
bool made(const QStringList &arguments)
{
    QProcess ffmpeg;
    // The arguments go to ffmpeg without a shell, so the colons, equals signs and slashes of a
    // lavfi source need no quoting.
    ffmpeg.start("ffmpeg", QStringList{"-loglevel", "error", "-y"} + arguments);
    // The order matters: the exit code means something only once the process has finished, and
    // finished normally.
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit &&
           ffmpeg.exitCode() == 0;
}

} // namespace

void TestClipFacts::initTestCase()
{
    QVERIFY(m_folder.isValid());
    const testing::CountClip counting;
    // make() returns a fault text, so an empty one means that the file was made.
    QVERIFY(
        counting.make(m_folder.filePath("h264.mp4"), {320, 180}, testing::CountClip::Sound::Tone)
            .isEmpty());
    QVERIFY(counting
                .make(m_folder.filePath("hevc.mkv"), {320, 180}, testing::CountClip::Sound::None,
                      {"-c:v", "libx265", "-x265-params", "log-level=error"})
                .isEmpty());
    // 25 frames a second for 2 s, with no sound source: the row for this file expects 25.0, 2000
    // ms and no sound.
    QVERIFY(made({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=2", "-c:v", "libvpx-vp9",
                  "-deadline", "realtime", m_folder.filePath("vp9.webm")}));
    // A sound track alone in an MP4 container, for the row that expects a refusal for want of
    // pictures.
    QVERIFY(made(
        {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", m_folder.filePath("voice.mp4")}));
    // Ten hours: 60 frames, one each ten minutes.
    QVERIFY(made({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=1/600:d=36000", "-c:v", "libx264",
                  "-preset", "ultrafast", "-g", "1", m_folder.filePath("ten-hours.mp4")}));
    // Wider than any decoder is let decode.
    QVERIFY(made({"-f", "lavfi", "-i", "testsrc2=s=10000x2000:r=1:d=1", "-c:v", "libx264",
                  "-preset", "ultrafast", m_folder.filePath("too-wide.mp4")}));
    QFile words(m_folder.filePath("words.mp4"));
    // The file is closed, and its buffer written out, when `words` goes out of scope at the end of
    // this function, before a test reads it.
    QVERIFY(words.open(QIODevice::WriteOnly) && words.write("only words\n") > 0);
}

void TestClipFacts::aClipIsToldAsItIsMade_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("container");
    QTest::addColumn<ClipCodec>("codec");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("framesPerSecond");
    QTest::addColumn<int>("lengthMs");
    QTest::addColumn<bool>("hasSound");
    QTest::newRow("MP4, H.264, with sound")
        << "h264.mp4"
        << "Quicktime" << ClipCodec::H264 << QSize(320, 180) << 30.0 << 1000 << true;
    QTest::newRow("MKV, HEVC, silent")
        << "hevc.mkv"
        << "Matroska" << ClipCodec::Hevc << QSize(320, 180) << 30.0 << 1000 << false;
    QTest::newRow("WebM, VP9, silent")
        << "vp9.webm"
        << "WebM" << ClipCodec::Vp9 << QSize(640, 360) << 25.0 << 2000 << false;
    // 60 frames of 600 s each are 36,000 s, or 36,000,000 ms, which still fits the int column.
    QTest::newRow("ten hours") << "ten-hours.mp4"
                               << "Quicktime" << ClipCodec::H264 << QSize(320, 180) << 1.0 / 600
                               << 36'000'000 << false;
}

// What the check says of a clip: its container, codec, size, rate, length
// and sound, and the decoder of this machine's that GStreamer chooses.
void TestClipFacts::aClipIsToldAsItIsMade()
{
    QFETCH(QString, file);
    QFETCH(QString, container);
    QFETCH(ClipCodec, codec);
    QFETCH(QSize, size);
    QFETCH(double, framesPerSecond);
    QFETCH(int, lengthMs);
    QFETCH(bool, hasSound);
    const Expected<ClipFacts> facts = lookAtClipFile(m_folder.filePath(file));
    // The message asks for error() only where there is no value. This check must stay ahead of the
    // uses of facts-> below, since it leaves the test on failure.
    QVERIFY2(facts, qPrintable(facts ? QString() : facts.error()));
    QCOMPARE(facts->container, container);
    QCOMPARE(facts->codec, codec);
    QCOMPARE(facts->size, size);
    // QCOMPARE compares doubles with a small relative tolerance, so 1/600 need not match to the
    // last bit.
    QCOMPARE(facts->framesPerSecond, framesPerSecond);
    // A container rounds its length to its own ticks, and AAC's first
    // block adds its priming.
    QVERIFY2(std::chrono::abs(facts->length - std::chrono::milliseconds(lengthMs)) <= 50ms,
             qPrintable(QString::number(facts->length.count())));
    QCOMPARE(facts->hasSound, hasSound);
    // These rows expect a software decoder, so they hold only where GStreamer chooses one for each
    // of the codecs.
    QVERIFY2(!facts->decoder.isEmpty() && !facts->inHardware, qPrintable(facts->decoder));
    QVERIFY(!facts->codecName.isEmpty());
}

// The decoder told is the one playbin would take: a hardware decoder of a
// higher rank than FFmpeg's where the machine has one (a Pi 4's of H.264).
void TestClipFacts::aHardwareDecoderIsToldWherePresent()
{
    const testing::HardwareStandIn hardware;
    QVERIFY(hardware.there());
    const Expected<ClipFacts> facts = lookAtClipFile(m_folder.filePath("h264.mp4"));
    QVERIFY2(facts, qPrintable(facts ? QString() : facts.error()));
    QCOMPARE(facts->decoder, QString::fromLatin1(testing::standInName));
    QVERIFY(facts->inHardware);
}

// Each cause is only the beginning of the expected message, as the test compares with
// startsWith().
void TestClipFacts::aFileThatIsNoClipHereSaysWhy_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("takenOut"); // the pictures whose decoders are taken out
    QTest::addColumn<QString>("cause");
    QTest::newRow("missing") << "none.mp4"
                             << ""
                             << "file not found";
    QTest::newRow("words") << "words.mp4"
                           << ""
                           << "not a clip Veltrano can play";
    QTest::newRow("a sound alone") << "voice.mp4"
                                   << ""
                                   << "it has no pictures, only sound";
    QTest::newRow("too wide") << "too-wide.mp4"
                              << ""
                              << "its pictures are 10000x2000, larger than Veltrano plays";
    // The same file passes in aClipIsToldAsItIsMade(); only the missing decoders make it fail
    // here.
    QTest::newRow("HEVC on a machine without its decoders")
        << "hevc.mkv"
        << "video/x-h265"
        << "this machine cannot decode it: GStreamer has no H.265";
}

void TestClipFacts::aFileThatIsNoClipHereSaysWhy()
{
    QFETCH(QString, file);
    QFETCH(QString, takenOut);
    QFETCH(QString, cause);
    // Optional because most rows take nothing out. Declared outside the if, it lives until after
    // the look at the file.
    std::optional<testing::DecodersTakenOut> none;
    if (!takenOut.isEmpty())
        none.emplace(qPrintable(takenOut));
    const Expected<ClipFacts> facts = lookAtClipFile(m_folder.filePath(file));
    // Has to come before error() is read, which is there only when the look failed.
    QVERIFY(!facts);
    QVERIFY2(facts.error().startsWith(cause), qPrintable(facts.error()));
}

// The sizes lie on both sides of the limits named in the sentences: for H.264, 1920x1080 just fits
// and 3840x2160 does not; for HEVC, 3840x2160 fits within 4096x2160 and 7680x4320 does not.
void TestClipFacts::aRaspberryPiDecodesInHardwareWhatItCan_data()
{
    QTest::addColumn<ClipCodec>("codec");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("said");
    QTest::newRow("H.264 1080p") << ClipCodec::H264 << QSize(1920, 1080)
                                 << "a Raspberry Pi 4 decodes it in hardware, a Pi 5 with its "
                                    "processor (save it as HEVC for a Pi 5's hardware)";
    QTest::newRow("H.264 4K") << ClipCodec::H264 << QSize(3840, 2160)
                              << "larger than a Raspberry Pi 4's H.264 decoder takes (1920x1080): "
                                 "a Pi 4 and a Pi 5 decode it with their processor; save it as "
                                 "HEVC for their hardware";
    QTest::newRow("HEVC 4K") << ClipCodec::Hevc << QSize(3840, 2160)
                             << "a Raspberry Pi 4 and a Pi 5 decode it in hardware";
    QTest::newRow("HEVC 8K") << ClipCodec::Hevc << QSize(7680, 4320)
                             << "larger than a Raspberry Pi's HEVC decoder takes (4096x2160): a "
                                "Pi 4 and a Pi 5 decode it with their processor; save it at "
                                "3840x2160 or less";
    // Three codecs share one sentence. The first entry spells out std::pair because the list's
    // element type is deduced from it.
    for (const auto &[name, codec] :
         {std::pair{"VP9", ClipCodec::Vp9}, {"AV1", ClipCodec::Av1}, {"other", ClipCodec::Other}})
        QTest::addRow("%s 1080p", name)
            << codec << QSize(1920, 1080)
            << "a Raspberry Pi 4 and a Pi 5 decode it only with their processor: save it as HEVC "
               "for their hardware (or H.264 up to 1920x1080 for a Pi 4's)";
}

void TestClipFacts::aRaspberryPiDecodesInHardwareWhatItCan()
{
    QFETCH(ClipCodec, codec);
    QFETCH(QSize, size);
    QFETCH(QString, said);
    // Compares the whole sentence, so a change of wording in onRaspberryPi() needs the rows
    // changed too.
    QCOMPARE(onRaspberryPi(codec, size), said);
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestClipFacts)
#include "tst_clipfacts.moc"
