#include "clips/clipshelf.h"
#include "countclip.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace veltrano;

class TestClipShelf : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void aClipStandsInOnlyForAnAbsentPicture_data();
    void aClipStandsInOnlyForAnAbsentPicture();
    void framesAreShownOrDroppedAsTheScreenPaints_data();
    void framesAreShownOrDroppedAsTheScreenPaints();
    void aClipMadeReadyIsMadeAgainAtANewSize();
    void aClipPlaysUntilItEndsOrAnotherPlays();

private:
    QTemporaryDir m_folder;
};

namespace
{

constexpr testing::CountClip counting;
constexpr QSize shown(160, 90);
const ClipSound unheard{.device = {}, .volume = 1.0, .heard = false};

} // namespace

void TestClipShelf::initTestCase()
{
    QVERIFY(m_folder.isValid());
    for (const char *name : {"count.mp4", "other.mp4"}) {
        const QString fault = counting.make(m_folder.filePath(name), QSize(320, 180));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
}

void TestClipShelf::aClipStandsInOnlyForAnAbsentPicture_data()
{
    QTest::addColumn<QStringList>("files"); // a name ending in / is a folder
    QTest::addColumn<QString>("standIn");
    QTest::newRow("the picture is there") << QStringList{"7.jpg", "7.mp4"} << "";
    QTest::newRow("an MP4 for it") << QStringList{"7.mp4"} << "7.mp4";
    QTest::newRow("an MKV for it") << QStringList{"7.mkv"} << "7.mkv";
    QTest::newRow("WebM before MOV") << QStringList{"7.mov", "7.webm"} << "7.webm";
    QTest::newRow("a folder of its name") << QStringList{"7.mp4/"} << "";
    QTest::newRow("another picture's clip") << QStringList{"8.mp4"} << "";
    QTest::newRow("an upper-case name") << QStringList{"7.MP4"} << "";
    QTest::newRow("nothing") << QStringList{} << "";
}

// "7.mp4" for "7.jpg", only where 7.jpg is absent, only a file.
void TestClipShelf::aClipStandsInOnlyForAnAbsentPicture()
{
    QFETCH(QStringList, files);
    QFETCH(QString, standIn);
    QTemporaryDir folder;
    for (const QString &name : files) {
        if (name.endsWith('/'))
            QVERIFY(QDir(folder.path()).mkdir(name.chopped(1)));
        else
            QVERIFY(QFile(folder.filePath(name)).open(QIODevice::WriteOnly));
    }
    const ClipShelf shelf{MediaFolder(folder.path()), unheard};
    QCOMPARE(shelf.standIn("7.jpg"), standIn);
}

void TestClipShelf::framesAreShownOrDroppedAsTheScreenPaints_data()
{
    QTest::addColumn<int>("paintEvery"); // frames handed on between paints
    QTest::newRow("each frame painted") << 1;
    QTest::newRow("every third frame painted") << 3;
}

// A frame handed on is shown once the screen paints; one handed on before
// the last was painted never reached the screen.
void TestClipShelf::framesAreShownOrDroppedAsTheScreenPaints()
{
    QFETCH(int, paintEvery);
    ClipShelf shelf{MediaFolder(m_folder.path()), unheard};
    QSignalSpy ended(&shelf, &ClipShelf::ended);
    QList<int> numbers;
    connect(&shelf, &ClipShelf::frame, this, [&](const QImage &frame) {
        numbers << counting.number(frame);
        if (numbers.size() % paintEvery == 0)
            shelf.painted();
    });
    shelf.play("count.mp4", ClipPlayer::Ending::Once, shown);
    QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), 10000);
    QCOMPARE(ended.first().first().toString(), QString("count.mp4"));
    shelf.painted();

    const ClipShelf::Figures figures = shelf.figures();
    QCOMPARE(numbers.first(), 0);
    QCOMPARE(numbers.last(), testing::CountClip::frames - 1);
    // Handed on: the first frame once, then every frame in turn (the first
    // again where playing began: it replaces itself, unseen).
    QCOMPARE(figures.shown + figures.dropped, quint64(numbers.size()));
    const auto painted = quint64((numbers.size() + paintEvery - 1) / paintEvery);
    QCOMPARE(figures.shown, painted);
}

// A kiosk's picture area gets its size after the show's clips were made
// ready: they are made again at it, and the first frame is of that size.
void TestClipShelf::aClipMadeReadyIsMadeAgainAtANewSize()
{
    ClipShelf shelf{MediaFolder(m_folder.path()), unheard};
    QList<QSize> sizes;
    connect(&shelf, &ClipShelf::frame, this, [&](const QImage &frame) { sizes << frame.size(); });
    shelf.makeReady("count.mp4", ClipPlayer::Ending::Loop, shown);
    const QSize kiosk(320, 200);
    shelf.resized(kiosk);
    shelf.play("count.mp4", ClipPlayer::Ending::Loop, kiosk);
    QTRY_VERIFY_WITH_TIMEOUT(sizes.size() >= 10, 10000);
    QCOMPARE(sizes, QList<QSize>(sizes.size(), kiosk));
    shelf.clear();
}

// What STATUS names: the clip whose frames come, none once it has ended or
// another picture or clip took its place.
void TestClipShelf::aClipPlaysUntilItEndsOrAnotherPlays()
{
    ClipShelf shelf{MediaFolder(m_folder.path()), unheard};
    QSignalSpy ended(&shelf, &ClipShelf::ended);
    QSignalSpy frames(&shelf, &ClipShelf::frame);
    QCOMPARE(shelf.playing(), QString());
    shelf.play("count.mp4", ClipPlayer::Ending::Loop, shown);
    QCOMPARE(shelf.playing(), QString("count.mp4"));
    QTRY_VERIFY_WITH_TIMEOUT(frames.size() > 3, 10000);
    shelf.play("other.mp4", ClipPlayer::Ending::Once, shown);
    QCOMPARE(shelf.playing(), QString("other.mp4"));
    QVERIFY(ended.wait(10000));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(shelf.playing(), QString());
    shelf.play("count.mp4", ClipPlayer::Ending::Loop, shown);
    shelf.stop();
    QCOMPARE(shelf.playing(), QString());
}

QTEST_GUILESS_MAIN(TestClipShelf)
#include "tst_clipshelf.moc"
