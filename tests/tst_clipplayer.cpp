#include "clips/clipplayer.h"
#include "countclip.h"
#include "gstdecoders.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace veltrano;

class TestClipPlayer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void aClipPlaysItsFramesInTurn_data();
    void aClipPlaysItsFramesInTurn();
    void aClipThatCannotBePlayedSaysWhy_data();
    void aClipThatCannotBePlayedSaysWhy();
    void aClipWhoseSoundCannotBeHeardShowsItsPictures();
    void aPhonesClipIsShownUpright();
    void aRewindDoesNotHoldTheWindowsThread();
    void aHardwareDecoderIsTakenWherePresent_data();
    void aHardwareDecoderIsTakenWherePresent();
    void aClipThisMachineCannotDecodeSaysWhatToDo_data();
    void aClipThisMachineCannotDecodeSaysWhatToDo();

private:
    QTemporaryDir m_folder;
};

namespace
{

constexpr testing::CountClip counting;
constexpr int framesInClip = testing::CountClip::frames;
constexpr QSize shown(160, 90);
const ClipSound unheard{.device = {}, .volume = 1.0, .heard = false};

// Each file named for its container and codec, with ffmpeg's options for
// the codec at a quality that keeps each frame's grey; WebM takes its sound as Opus.
QList<std::pair<QString, QStringList>> kinds()
{
    return {
        {"h264.mov", {"-c:v", "libx264", "-crf", "4"}},
        {"hevc.mp4", {"-c:v", "libx265", "-crf", "4", "-x265-params", "log-level=error"}},
        {"hevc.mkv", {"-c:v", "libx265", "-crf", "4", "-x265-params", "log-level=error"}},
        {"vp9.webm",
         {"-c:v", "libvpx-vp9", "-crf", "4", "-b:v", "0", "-deadline", "realtime", "-c:a",
          "libopus"}},
        {"vp9.mkv", {"-c:v", "libvpx-vp9", "-crf", "4", "-b:v", "0", "-deadline", "realtime"}},
        {"av1.webm", {"-c:v", "libaom-av1", "-crf", "4", "-cpu-used", "8", "-c:a", "libopus"}},
        {"av1.mp4", {"-c:v", "libaom-av1", "-crf", "4", "-cpu-used", "8"}},
    };
}

// The clip's frames from `first` to its last, each once, in turn.
QList<int> framesFrom(int first)
{
    QList<int> inTurn;
    for (int i = first; i < framesInClip; ++i)
        inTurn << i;
    return inTurn;
}

int frameNumber(const QImage &frame)
{
    return counting.number(frame);
}

} // namespace

void TestClipPlayer::initTestCase()
{
    QVERIFY(m_folder.isValid());
    for (const auto &[name, sound] : {std::pair{"count.mp4", testing::CountClip::Sound::None},
                                      std::pair{"sounding.mp4", testing::CountClip::Sound::Tone}}) {
        const QString fault = counting.make(m_folder.filePath(name), QSize(320, 180), sound);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
    // The containers and codecs exhibits are given, besides MP4 with H.264.
    for (const auto &[name, codec] : kinds()) {
        const QString fault = counting.make(m_folder.filePath(name), QSize(320, 180),
                                            testing::CountClip::Sound::Tone, codec);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
    for (const QStringList &arguments : {
             // A sound alone in an MP4 file, as a phone's voice memo is.
             QStringList{"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
                         m_folder.filePath("voice.mp4")},
             // A heavy 1080p clip (moving noise at a high rate), as a
             // technician's master may be.
             QStringList{"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=3,noise=alls=30:allf=t",
                         "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12",
                         m_folder.filePath("heavy.mp4")},
             // Wider than any decoder is let decode.
             QStringList{"-f", "lavfi", "-i", "testsrc2=s=10000x2000:r=1:d=1", "-c:v", "libx264",
                         "-preset", "ultrafast", m_folder.filePath("too-wide.mp4")},
         }) {
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", QStringList{"-loglevel", "error", "-y"} + arguments);
        QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
    }
}

namespace
{

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray aJpeg()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    picture.save(&buffer, "JPEG");
    return bytes;
}

} // namespace

void TestClipPlayer::aClipPlaysItsFramesInTurn_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<ClipPlayer::Ending>("ending");
    QTest::addColumn<int>("loops");
    QTest::addColumn<int>("rewoundAfter"); // frames; 0: not rewound
    QTest::newRow("once") << "count.mp4" << ClipPlayer::Ending::Once << 1 << 0;
    QTest::newRow("looping") << "count.mp4" << ClipPlayer::Ending::Loop << 4 << 0;
    QTest::newRow("rewound half-way, then once")
        << "count.mp4" << ClipPlayer::Ending::Once << 1 << framesInClip / 2;
    QTest::newRow("rewound in its second turn, then looping")
        << "count.mp4" << ClipPlayer::Ending::Loop << 2 << framesInClip + 5;
    for (const auto &[name, codec] : kinds()) {
        QTest::addRow("%s, once", qPrintable(name)) << name << ClipPlayer::Ending::Once << 1 << 0;
        QTest::addRow("%s, looping", qPrintable(name))
            << name << ClipPlayer::Ending::Loop << 2 << 0;
    }
}

// Every frame in its turn, none dropped or repeated, also where a looping
// clip begins again; a clip played once ends on its last frame. A clip
// rewound sends nothing more of what it played, and plays from its first
// frame again.
void TestClipPlayer::aClipPlaysItsFramesInTurn()
{
    QFETCH(QString, file);
    QFETCH(ClipPlayer::Ending, ending);
    QFETCH(int, loops);
    QFETCH(int, rewoundAfter);
    ClipPlayer player(unheard);
    QSignalSpy ready(&player, &ClipPlayer::ready);
    QSignalSpy ended(&player, &ClipPlayer::ended);
    QList<int> numbers;
    connect(&player, &ClipPlayer::frame, this, [&](const QImage &frame) {
        QCOMPARE(frame.size(), shown);
        numbers << frameNumber(frame);
    });

    QSignalSpy failed(&player, &ClipPlayer::failed);
    player.prepare(m_folder.filePath(file), shown, ending);
    QVERIFY2(ready.wait(10000), qPrintable(failed.isEmpty() ? "" : failed[0][0].toString()));
    QCOMPARE(player.firstFrame().size(), shown);
    QCOMPARE(frameNumber(player.firstFrame()), 0);
    player.play();
    if (rewoundAfter > 0) {
        QTRY_VERIFY_WITH_TIMEOUT(numbers.size() >= rewoundAfter, 10000);
        player.rewind();
        numbers.clear();
        QTest::qWait(300);
        QCOMPARE(numbers, QList<int>());
        QVERIFY(player.isReady());
        QCOMPARE(frameNumber(player.firstFrame()), 0);
        player.play();
    }
    if (ending == ClipPlayer::Ending::Once)
        QVERIFY(ended.wait(10000));
    else
        QTRY_VERIFY_WITH_TIMEOUT(numbers.size() >= qsizetype(loops) * framesInClip, 20000);
    player.stop();

    QList<int> expected;
    for (int i = 0; i < loops * framesInClip; ++i)
        expected << i % framesInClip;
    QCOMPARE(numbers.mid(0, expected.size()), expected);
    QCOMPARE(ended.size(), ending == ClipPlayer::Ending::Once ? 1 : 0);
}

void TestClipPlayer::aClipThatCannotBePlayedSaysWhy_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file
    QTest::addColumn<QString>("cause");
    QTest::newRow("missing") << QByteArray() << "file not found";
    QTest::newRow("words") << QByteArray("not a clip, only words\n")
                           << "not a clip Veltrano can play";
    QTest::newRow("zero bytes") << QByteArray("") << "not a clip Veltrano can play";
    QTest::newRow("a JPEG") << aJpeg() << "it is a JPEG picture, not a clip";
    const QByteArray whole = bytesOf(m_folder.filePath("count.mp4"));
    QTest::newRow("cut short") << whole.left(whole.size() / 2) << "not a clip Veltrano can play";
    QTest::newRow("a sound alone") << bytesOf(m_folder.filePath("voice.mp4")) << "has no pictures";
    QTest::newRow("too wide") << bytesOf(m_folder.filePath("too-wide.mp4"))
                              << "its pictures are 10000x2000, larger than Veltrano plays";
    // A Matroska file whose demuxer waits for headers that never come:
    // GStreamer never settles on it (found by fuzzing; its first byte is
    // the fuzz input's choices).
    QTest::newRow("headers that never end")
        << bytesOf(VELTRANO_CLIP_FINDINGS "/headers-that-never-end").mid(1)
        << "GStreamer did not find a first frame in it within 5 s";
}

void TestClipPlayer::aClipThatCannotBePlayedSaysWhy()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, cause);
    const QString path = m_folder.filePath(QStringLiteral("%1.mp4").arg(QTest::currentDataTag()));
    if (!cause.startsWith("file not found")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    ClipPlayer player(unheard);
    QSignalSpy failed(&player, &ClipPlayer::failed);
    QSignalSpy ready(&player, &ClipPlayer::ready);
    player.prepare(path, shown, ClipPlayer::Ending::Once);
    QVERIFY(failed.size() == 1 || failed.wait(10000));
    QCOMPARE(failed.size(), 1);
    QVERIFY2(failed[0][0].toString().contains(cause), qPrintable(failed[0][0].toString()));
    QVERIFY(!failed[0][0].toString().isEmpty());
    QCOMPARE(ready.size(), 0);
}

// With no sound server to play on, the clip says so once and its pictures
// come all the same, in turn.
// Left half blue, right half red, stored on its side with a rotation in
// its metadata, as a phone held upright records: shown as ffmpeg shows it
// (its autorotate), the red half at the top and the blue at the bottom,
// stretched to the area as every picture is.
void TestClipPlayer::aPhonesClipIsShownUpright()
{
    const QString plain = m_folder.filePath(QStringLiteral("sideways.mp4"));
    const QString turned = m_folder.filePath(QStringLiteral("phone.mp4"));
    for (const QStringList &arguments :
         {QStringList{"-f", "lavfi", "-i",
                      "color=red:s=320x180:d=1,drawbox=x=0:y=0:w=160:h=180:color=blue:t=fill",
                      "-c:v", "libx264", plain},
          QStringList{"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90", turned}}) {
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", QStringList{"-loglevel", "error", "-y"} + arguments);
        QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
    }
    const auto isRed = [](QRgb pixel) { return qRed(pixel) > 200 && qBlue(pixel) < 60; };
    const auto isBlue = [](QRgb pixel) { return qBlue(pixel) > 200 && qRed(pixel) < 60; };
    for (const auto &[file, upright] : {std::pair{plain, false}, std::pair{turned, true}}) {
        ClipPlayer player(unheard);
        QSignalSpy ready(&player, &ClipPlayer::ready);
        player.prepare(file, shown, ClipPlayer::Ending::Once);
        QVERIFY(ready.wait(10000));
        const QImage first = player.firstFrame();
        QCOMPARE(first.size(), shown);
        const int w = shown.width(), h = shown.height();
        // The four corners' quarters: red above and blue below, or blue on
        // the left and red on the right.
        const bool topLeft = isRed(first.pixel(w / 8, h / 8)),
                   topRight = isRed(first.pixel(w * 7 / 8, h / 8)),
                   bottomLeft = isBlue(first.pixel(w / 8, h * 7 / 8)),
                   bottomRight = isBlue(first.pixel(w * 7 / 8, h * 7 / 8));
        if (upright)
            QVERIFY(topLeft && topRight && bottomLeft && bottomRight);
        else
            QVERIFY(!topLeft && topRight && bottomLeft && !bottomRight);
    }
}

void TestClipPlayer::aClipWhoseSoundCannotBeHeardShowsItsPictures()
{
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:" + m_folder.filePath("no-server").toUtf8());
    ClipPlayer player;
    QSignalSpy failed(&player, &ClipPlayer::failed);
    QSignalSpy ended(&player, &ClipPlayer::ended);
    QList<int> numbers;
    connect(&player, &ClipPlayer::frame, this,
            [&](const QImage &frame) { numbers << frameNumber(frame); });
    player.prepare(m_folder.filePath("sounding.mp4"), shown, ClipPlayer::Ending::Once);
    player.play();
    const bool hasEnded = ended.wait(10000);
    qputenv("PULSE_SERVER", server);
    QVERIFY(hasEnded);
    QCOMPARE(failed.size(), 1);
    QVERIFY2(failed[0][0].toString().startsWith("its sound is not heard"),
             qPrintable(failed[0][0].toString()));
    QCOMPARE(numbers.last(), framesInClip - 1);
    QCOMPARE(numbers, framesFrom(numbers.first()));
}

// Going back to the first frame while a heavy clip decodes waits for the
// decoder's frame: done on GStreamer's threads, it holds the window's
// thread no more than a few milliseconds, and the clip plays again (that
// it does so from its first frame, the rows above with the counting clip
// show).
void TestClipPlayer::aRewindDoesNotHoldTheWindowsThread()
{
    ClipPlayer player(unheard);
    QSignalSpy ready(&player, &ClipPlayer::ready);
    int frames = 0;
    connect(&player, &ClipPlayer::frame, this, [&](const QImage &) { ++frames; });
    const QSize large(1920, 1080);
    player.prepare(m_folder.filePath("heavy.mp4"), large, ClipPlayer::Ending::Loop);
    QVERIFY(ready.wait(10000));
    const QImage first = player.firstFrame();
    QList<qint64> held;
    for (int turn = 0; turn < 5; ++turn) {
        frames = 0;
        player.play();
        QTRY_VERIFY_WITH_TIMEOUT(frames >= 10, 10000);
        QElapsedTimer timer;
        timer.start();
        player.rewind();
        held << timer.nsecsElapsed() / 1000;
        QTest::qWait(100);
    }
    std::sort(held.begin(), held.end());
    qInfo("the rewinds held the window's thread %lld to %lld us", held.first(), held.last());
#ifndef __SANITIZE_ADDRESS__
    QVERIFY2(held.last() < 5000, qPrintable(QString::number(held.last())));
#endif
    frames = 0;
    player.play();
    QTRY_VERIFY_WITH_TIMEOUT(frames >= 1, 10000);
    QVERIFY(player.isPlaying());
    player.stop();
    QCOMPARE(first.size(), large);
}

void TestClipPlayer::aHardwareDecoderIsTakenWherePresent_data()
{
    QTest::addColumn<bool>("hardwareThere");
    QTest::addColumn<QString>("decoder");
    QTest::newRow("none: FFmpeg's") << false << "avdec_h264";
    QTest::newRow("a Raspberry Pi 4's") << true << testing::standInName;
}

// Where the machine has a hardware decoder of the clip's codec (a Pi 4's
// V4L2 decoder of H.264), GStreamer takes it by its rank, and the frames
// come from it, in turn; FFmpeg's where it has none.
void TestClipPlayer::aHardwareDecoderIsTakenWherePresent()
{
    QFETCH(bool, hardwareThere);
    QFETCH(QString, decoder);
    std::optional<testing::HardwareStandIn> hardware;
    if (hardwareThere) {
        hardware.emplace();
        QVERIFY(hardware->there());
    }
    ClipPlayer player(unheard);
    QSignalSpy ready(&player, &ClipPlayer::ready);
    QSignalSpy ended(&player, &ClipPlayer::ended);
    QList<int> numbers;
    connect(&player, &ClipPlayer::frame, this,
            [&](const QImage &frame) { numbers << frameNumber(frame); });
    player.prepare(m_folder.filePath("count.mp4"), shown, ClipPlayer::Ending::Once);
    QVERIFY(ready.wait(10000));
    QCOMPARE(player.decoder(), decoder);
    QCOMPARE(player.decodesInHardware(), hardwareThere);
    player.play();
    QVERIFY(ended.wait(10000));
    QCOMPARE(numbers, framesFrom(0));
}

void TestClipPlayer::aClipThisMachineCannotDecodeSaysWhatToDo_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("pictures"); // their caps, whose decoders are taken out
    QTest::addColumn<QString>("said");
    QTest::newRow("HEVC") << "hevc.mp4"
                          << "video/x-h265"
                          << "GStreamer has no H.265 (Main Profile) decoder here; install "
                             "gstreamer1.0-libav";
    QTest::newRow("AV1") << "av1.webm"
                         << "video/x-av1"
                         << "GStreamer has no AV1 decoder here; install gstreamer1.0-plugins-bad";
}

// A clip whose pictures this machine has no decoder for (HEVC on a machine
// without FFmpeg's decoders) is said as that, with what to install, not as
// a broken file, and not as a sound alone where its sound decodes.
void TestClipPlayer::aClipThisMachineCannotDecodeSaysWhatToDo()
{
    QFETCH(QString, file);
    QFETCH(QString, pictures);
    QFETCH(QString, said);
    ClipPlayer player(unheard);
    const testing::DecodersTakenOut none(qPrintable(pictures));
    QVERIFY(none.count() > 0);
    QSignalSpy failed(&player, &ClipPlayer::failed);
    QSignalSpy ready(&player, &ClipPlayer::ready);
    player.prepare(m_folder.filePath(file), shown, ClipPlayer::Ending::Once);
    QVERIFY(failed.wait(10000));
    const QString cause = failed[0][0].toString();
    QVERIFY2(cause.startsWith("this machine cannot decode it: ") && cause.contains(said),
             qPrintable(cause));
    QCOMPARE(ready.size(), 0);
}

QTEST_GUILESS_MAIN(TestClipPlayer)
#include "tst_clipplayer.moc"
