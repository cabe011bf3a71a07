#include "clips/clipplayer.h"
#include "countclip.h"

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

private:
    QTemporaryDir m_folder;
};

namespace
{

constexpr testing::CountClip counting;
constexpr int framesInClip = testing::CountClip::frames;
constexpr QSize shown(160, 90);

int frameNumber(const QImage &frame)
{
    return counting.number(frame);
}

} // namespace

void TestClipPlayer::initTestCase()
{
    QVERIFY(m_folder.isValid());
    const QString fault = counting.make(m_folder.filePath("count.mp4"), QSize(320, 180));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestClipPlayer::aClipPlaysItsFramesInTurn_data()
{
    QTest::addColumn<ClipPlayer::Ending>("ending");
    QTest::addColumn<int>("loops");
    QTest::addColumn<int>("rewoundAfter"); // frames; 0: not rewound
    QTest::newRow("once") << ClipPlayer::Ending::Once << 1 << 0;
    QTest::newRow("looping") << ClipPlayer::Ending::Loop << 4 << 0;
    QTest::newRow("rewound half-way, then once")
        << ClipPlayer::Ending::Once << 1 << framesInClip / 2;
    QTest::newRow("rewound in its second turn, then looping")
        << ClipPlayer::Ending::Loop << 2 << framesInClip + 5;
}

// Every frame in its turn, none dropped or repeated, also where a looping
// clip begins again; a clip played once ends on its last frame. A clip
// rewound sends nothing more of what it played, and plays from its first
// frame again.
void TestClipPlayer::aClipPlaysItsFramesInTurn()
{
    QFETCH(ClipPlayer::Ending, ending);
    QFETCH(int, loops);
    QFETCH(int, rewoundAfter);
    ClipPlayer player(QStringLiteral("fakesink"));
    QSignalSpy ready(&player, &ClipPlayer::ready);
    QSignalSpy ended(&player, &ClipPlayer::ended);
    QList<int> numbers;
    connect(&player, &ClipPlayer::frame, this, [&](const QImage &frame) {
        QCOMPARE(frame.size(), shown);
        numbers << frameNumber(frame);
    });

    player.prepare(m_folder.filePath("count.mp4"), shown, ending);
    QVERIFY(ready.wait(10000));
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
    ClipPlayer player(QStringLiteral("fakesink"));
    QSignalSpy failed(&player, &ClipPlayer::failed);
    QSignalSpy ready(&player, &ClipPlayer::ready);
    player.prepare(path, shown, ClipPlayer::Ending::Once);
    QVERIFY(failed.size() == 1 || failed.wait(10000));
    QVERIFY2(failed[0][0].toString().contains(cause), qPrintable(failed[0][0].toString()));
    QVERIFY(!failed[0][0].toString().isEmpty());
    QCOMPARE(ready.size(), 0);
}

QTEST_GUILESS_MAIN(TestClipPlayer)
#include "tst_clipplayer.moc"
