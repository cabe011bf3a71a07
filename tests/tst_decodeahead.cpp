#include "common/failure.h"
#include "common/mediafile.h"
#include "pictures/decodeahead.h"
#include "pictures/knownfiles.h"
#include "pictures/pictureloader.h"
#include "pictures/picturememo.h"
#include "pictures/sparememory.h"
#include "support/filefixture.h"
#include "support/picturecheck.h"
#include "support/usage.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <sys/resource.h>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

const QSize shown(320, 200);

QByteArray jpegOf(const QColor &colour, QSize size = {640, 400})
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

QColor colourOf(const QImage &picture)
{
    return picture.pixelColor(picture.width() / 2, picture.height() / 2);
}

const QStringList names{"0.jpg", "1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"};

} // namespace

Q_DECLARE_METATYPE(veltrano::PictureFile::Ahead)

class TestDecodeAhead : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void decodesAsManyAsTheBudgetHolds_data();
    void decodesAsManyAsTheBudgetHolds();
    void aFileChangedAddedOrRemovedIsShownAsOnDisk();
    void aLoadDuringAnotherThreadsDecodeTakesItsResult();
    void aCommandWaitsOnlyForADecodeThatGoesOn_data();
    void aCommandWaitsOnlyForADecodeThatGoesOn();
    void anIdleWorkerTakesNoProcessor();
    void aStoppedWorkerEndsAfterThePictureUnderWay();
    void whatIsNoRegularFileIsPassedOver();
    void aDecodeAheadSaysWhatBecameOfIt_data();
    void aDecodeAheadSaysWhatBecameOfIt();
    void aDecodeAheadGivesWayToItsCommand();
    void aCommandsNewPictureFindsItsMemoryReady();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<KnownFiles> m_known;
};

// Memory as the program keeps it: what is let go goes back to the system,
// so memory a command writes to is new to the process unless it was kept.
void TestDecodeAhead::initTestCase()
{
    memoryGoesBackWhenFreed();
}

void TestDecodeAhead::init()
{
    m_known.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_known = std::make_unique<KnownFiles>(MediaFolder(m_dir->path()));
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(writeFile(m_dir->filePath(names[i]), jpegOf(QColor::fromHsv(i * 50, 200, 200))));
}

void TestDecodeAhead::decodesAsManyAsTheBudgetHolds_data()
{
    QTest::addColumn<int>("fitting"); // pictures the budget holds
    QTest::newRow("all of them") << 6;
    QTest::newRow("half of them") << 3;
    QTest::newRow("none") << 0;
}

void TestDecodeAhead::decodesAsManyAsTheBudgetHolds()
{
    QFETCH(int, fitting);
    const qint64 each = qint64(shown.width()) * shown.height() * 4;
    PictureMemo memo(fitting * each + each / 2);
    const MediaFolder folder(m_dir->path());
    DecodeAhead ahead(folder, names, memo, *m_known);
    ahead.start(shown);
    QTRY_VERIFY(ahead.idle());
    QCOMPARE(ahead.decodes(), fitting);
    QCOMPARE(memo.count(), fitting);
    QVERIFY(memo.heldBytes() <= memo.budget());
    // The first ones are there, decoded for the shown size, and shown from
    // memory; the rest are decoded when they are asked for.
    for (int i = 0; i < names.size(); ++i) {
        const QImage picture =
            loadPicture(folder, names[i], shown, pictureBounds::decodeTime, &memo);
        QCOMPARE(picture.size(), shown);
        QVERIFY(near(colourOf(picture), QColor::fromHsv(i * 50, 200, 200)));
    }
    QCOMPARE(ahead.decodes(), fitting);
}

void TestDecodeAhead::aFileChangedAddedOrRemovedIsShownAsOnDisk()
{
    PictureMemo memo(qint64{64} * 1024 * 1024);
    const MediaFolder folder(m_dir->path());
    QVERIFY(QFile::remove(m_dir->filePath(QStringLiteral("5.jpg"))));
    DecodeAhead ahead(folder, names, memo, *m_known);
    ahead.start(shown);
    QTRY_VERIFY(ahead.idle());
    QCOMPARE(ahead.decodes(), 5);
    QCOMPARE(ahead.reads(), 5);

    // Changed in place, and added: decoded again without being asked for.
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("1.jpg")), jpegOf(Qt::black)));
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("5.jpg")), jpegOf(Qt::white)));
    // Not while the folder is still changing: a command right after a
    // change has the processors to itself.
    QTest::qWait(int(DecodeAhead::settleTime.count() / 2));
    QCOMPARE(ahead.decodes(), 5);
    QTRY_COMPARE_WITH_TIMEOUT(ahead.decodes(), 7, 5000);
    QTRY_VERIFY(ahead.idle());
    // Only they were read again, once each, as they were when the folder was
    // still; the four that did not change were not.
    QCOMPARE(ahead.reads(), 7);
    for (const auto &[name, colour] :
         {std::pair{"1.jpg", QColor(Qt::black)}, std::pair{"5.jpg", QColor(Qt::white)}}) {
        const QImage picture =
            loadPicture(folder, QLatin1String(name), shown, pictureBounds::decodeTime, &memo);
        QVERIFY2(near(colourOf(picture), colour), name);
    }
    QCOMPARE(ahead.decodes(), 7);
    // Removed: its command says so, whatever was decoded before.
    QVERIFY(QFile::remove(m_dir->filePath(QStringLiteral("2.jpg"))));
    QVERIFY_THROWS_EXCEPTION(StepFailure, loadPicture(folder, QStringLiteral("2.jpg"), shown,
                                                      pictureBounds::decodeTime, &memo));
}

// While one thread decodes a file's bytes, a load of the same bytes on
// another waits and takes that result instead of decoding them again.
void TestDecodeAhead::aLoadDuringAnotherThreadsDecodeTakesItsResult()
{
    PictureMemo memo;
    // Patient enough for a busy machine's test: the bound has its own case
    // (aCommandWaitsOnlyForADecodeThatGoesOn).
    memo.setPatience(std::chrono::seconds(30));
    const MediaFolder folder(m_dir->path());
    QFile file(m_dir->filePath(QStringLiteral("3.jpg")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const PictureKey key = PictureMemo::keyOf(file.readAll(), shown);
    const auto claim = memo.claim(key); // "decoding" here
    QVERIFY(claim);

    std::atomic<bool> returned = false;
    QImage loaded;
    std::unique_ptr<QThread> command(QThread::create([&] {
        loaded =
            loadPicture(folder, QStringLiteral("3.jpg"), shown, pictureBounds::decodeTime, &memo);
        returned = true;
    }));
    command->start();
    QTest::qWait(300);
    QVERIFY(!returned); // it waits for the decode under way
    // What the decode gave: a picture of its own, not the file's colour.
    QImage decodedHere(shown, QImage::Format_RGB32);
    decodedHere.fill(Qt::magenta);
    memo.remember(key, decodedHere);
    memo.release(claim);
    QVERIFY(command->wait(5000));
    QCOMPARE(loaded.cacheKey(), decodedHere.cacheKey());
    QCOMPARE(memo.count(), 1);

    // A decode that failed leaves the next load to decode for itself.
    PictureMemo other;
    const auto failing = other.claim(key);
    QVERIFY(failing);
    std::unique_ptr<QThread> retry(QThread::create([&] {
        loaded =
            loadPicture(folder, QStringLiteral("3.jpg"), shown, pictureBounds::decodeTime, &other);
    }));
    retry->start();
    QTest::qWait(100);
    other.release(failing);
    QVERIFY(retry->wait(5000));
    QVERIFY(near(colourOf(loaded), QColor::fromHsv(150, 200, 200)));
}

void TestDecodeAhead::aCommandWaitsOnlyForADecodeThatGoesOn_data()
{
    QTest::addColumn<bool>("ahead");    // the decode under way is one ahead
    QTest::addColumn<double>("done");   // how far it is when the command comes
    QTest::addColumn<bool>("goingOn");  // it keeps going meanwhile
    QTest::addColumn<bool>("released"); // it ends (and is waited for)
    QTest::addColumn<bool>("waited");   // the command waited for it

    QTest::newRow("another command's, ended") << false << 0.0 << true << true << true;
    // Waited for up to the patience, then decoded beside it.
    QTest::newRow("another command's, never ending") << false << 0.9 << true << false << false;
    QTest::newRow("ahead, just begun: given up at once") << true << 0.1 << true << true << false;
    QTest::newRow("ahead, past half and going on: waited for")
        << true << 0.6 << true << true << true;
    QTest::newRow("ahead, past half but starved: given up")
        << true << 0.6 << false << true << false;
}

// A command never waits long for a decode of the same bytes: not for one
// ahead that has far to go or does not move on (a worker of the lowest
// priority on a busy machine), and not beyond the patience for any.
void TestDecodeAhead::aCommandWaitsOnlyForADecodeThatGoesOn()
{
    QFETCH(bool, ahead);
    QFETCH(double, done);
    QFETCH(bool, goingOn);
    QFETCH(bool, released);
    QFETCH(bool, waited);

    PictureMemo memo;
    memo.setPatience(std::chrono::milliseconds(released ? 30'000 : 300));
    // Long enough for a busy machine to let the decode under way move on.
    memo.setProgressLook(std::chrono::milliseconds(150));
    const PictureKey key{100, 1, 2, shown};
    const auto underWay = memo.claim(key, ahead);
    QVERIFY(underWay);
    QVERIFY(underWay->progress(done));

    // The decode under way, on a thread of its own: it moves on a step a
    // millisecond while it goes on, and ends after 400 ms if it ends.
    std::atomic<bool> stop = false;
    std::unique_ptr<QThread> decoding(QThread::create([&] {
        QElapsedTimer clock;
        clock.start();
        double at = done;
        while (!stop && clock.elapsed() < 400) {
            QThread::msleep(1);
            if (goingOn)
                at = std::min(0.99, at + 0.001);
            underWay->progress(at);
        }
        if (released)
            memo.release(underWay);
    }));
    decoding->start();

    QElapsedTimer clock;
    clock.start();
    const auto commands = memo.claim(key);
    const qint64 took = clock.elapsed();
    stop = true;
    QVERIFY(decoding->wait(5000));
    QCOMPARE(!commands, waited);
    // Given up means told to stop; waited for means left alone.
    QCOMPARE(underWay->abandoned(), ahead && !waited);
    if (ahead && !waited && goingOn)
        QVERIFY2(took < 150, qPrintable(QString::number(took))); // at once, not after 400 ms
    if (commands)
        memo.release(commands);
    // Nothing is left claimed: the next claim is at once.
    if (!released)
        memo.release(underWay);
    QVERIFY(memo.claim(key));
}

void TestDecodeAhead::anIdleWorkerTakesNoProcessor()
{
    PictureMemo memo(qint64{64} * 1024 * 1024);
    DecodeAhead ahead(MediaFolder(m_dir->path()), names, memo, *m_known);
    ahead.start(shown);
    QTRY_VERIFY(ahead.idle());
    const double before = cpuSeconds();
    QTest::qWait(1000);
    // A worker that polled for work would take the whole second.
    QVERIFY2(cpuSeconds() - before < 0.1, qPrintable(QString::number(cpuSeconds() - before)));
}

// A program that is ending stops decoding ahead without waiting for it: the
// picture under way is finished, no other is begun, and a later change in
// the folder begins nothing.
void TestDecodeAhead::aStoppedWorkerEndsAfterThePictureUnderWay()
{
    PictureMemo memo(qint64{64} * 1024 * 1024);
    memo.setPatience(std::chrono::seconds(30));
    // A command decoding 2.jpg holds the worker there.
    QFile file(m_dir->filePath(QStringLiteral("2.jpg")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const auto command = memo.claim(PictureMemo::keyOf(file.readAll(), shown));
    QVERIFY(command);
    DecodeAhead ahead(MediaFolder(m_dir->path()), names, memo, *m_known);
    ahead.start(shown);
    QTRY_COMPARE(ahead.decodes(), 2);
    QTest::qWait(100);
    ahead.stop();
    memo.release(command);
    QTRY_VERIFY(ahead.idle());
    // 2.jpg, whose command's decode came to nothing, is the worker's last.
    QVERIFY2(ahead.decodes() <= 3, qPrintable(QString::number(ahead.decodes())));
    const int decoded = ahead.decodes();
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("0.jpg")), jpegOf(Qt::white)));
    ahead.start(shown);
    QTest::qWait(300);
    QVERIFY(ahead.idle());
    QCOMPARE(ahead.decodes(), decoded);
    QCOMPARE(memo.count(), decoded);
}

// A FIFO would block an open until a writer comes, and the program's end
// with it; a folder, a progressive JPEG (decoded whole) are left to their
// commands.
void TestDecodeAhead::whatIsNoRegularFileIsPassedOver()
{
    QVERIFY(makeFileOfKind(m_dir->filePath(QStringLiteral("1.jpg")), QStringLiteral("fifo")));
    QVERIFY(makeFileOfKind(m_dir->filePath(QStringLiteral("2.jpg")), QStringLiteral("folder")));
    QImage picture(640, 400, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    QImageWriter writer(m_dir->filePath(QStringLiteral("3.jpg")), "jpeg");
    writer.setProgressiveScanWrite(true);
    QVERIFY(writer.write(picture));
    PictureMemo memo(qint64{64} * 1024 * 1024);
    {
        DecodeAhead ahead(MediaFolder(m_dir->path()), names, memo, *m_known);
        ahead.start(shown);
        QTRY_VERIFY(ahead.idle());
        QCOMPARE(ahead.decodes(), 3);
    }
    QCOMPARE(memo.count(), 3);
}

void TestDecodeAhead::aDecodeAheadSaysWhatBecameOfIt_data()
{
    QTest::addColumn<QString>("kind"); // what stands at 3.jpg (filefixture.h)
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("heldBefore");
    QTest::addColumn<PictureFile::Ahead>("outcome");

    const QByteArray picture = jpegOf(Qt::darkCyan);
    QTest::newRow("a picture: decoded")
        << "file" << picture << false << PictureFile::Ahead::Decoded;
    QTest::newRow("in the memo already: held")
        << "file" << picture << true << PictureFile::Ahead::Held;
    QTest::newRow("missing: failed")
        << "missing" << QByteArray() << false << PictureFile::Ahead::Failed;
    QTest::newRow("a folder: failed")
        << "folder" << QByteArray() << false << PictureFile::Ahead::Failed;
    QTest::newRow("no picture: failed")
        << "file" << QByteArray("not a picture") << false << PictureFile::Ahead::Failed;
    QTest::newRow("cut short: failed")
        << "file" << picture.left(picture.size() / 2) << false << PictureFile::Ahead::Failed;
}

// What a decode ahead comes to is its answer, not a failure thrown: only a
// picture decoded is in the memo afterwards.
void TestDecodeAhead::aDecodeAheadSaysWhatBecameOfIt()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(bool, heldBefore);
    QFETCH(PictureFile::Ahead, outcome);

    const QString path = m_dir->filePath(QStringLiteral("3.jpg"));
    QVERIFY(makeFileOfKind(path, kind, content));
    PictureMemo memo(qint64{64} * 1024 * 1024);
    const PictureFile file(MediaFolder(m_dir->path()), QStringLiteral("3.jpg"));
    QImage before(shown, QImage::Format_RGB32);
    before.fill(Qt::magenta);
    if (heldBefore)
        memo.remember(file.key(shown), before);
    QCOMPARE(file.decodeAhead(shown, memo), outcome);
    const bool decoded = outcome == PictureFile::Ahead::Decoded;
    QCOMPARE(memo.count(), decoded || heldBefore ? 1 : 0);
    if (decoded)
        QVERIFY(near(colourOf(memo.find(file.key(shown))), Qt::darkCyan));
    if (heldBefore)
        QCOMPARE(memo.find(file.key(shown)).cacheKey(), before.cacheKey());
}

// A command that comes while its picture is decoded ahead, and the decode
// has far to go, decodes it itself: the decode ahead stops and says it gave
// way, and the command's picture is the one kept.
void TestDecodeAhead::aDecodeAheadGivesWayToItsCommand()
{
    const QSize large(4000, 3000);
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(detailedPicture(large).save(&buffer, "JPEG", 90));
    }
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("3.jpg")), bytes));
    const PictureKey key = PictureMemo::keyOf(bytes, large);
    PictureMemo memo(qint64{256} * 1024 * 1024);
    std::atomic<PictureFile::Ahead> outcome = PictureFile::Ahead::Failed;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        outcome = PictureFile(MediaFolder(m_dir->path()), QStringLiteral("3.jpg"))
                      .decodeAhead(large, memo);
    }));
    worker->start();
    // The command comes as soon as the decode ahead has begun: a 4000x3000
    // picture's decode has far to go then, however busy the machine.
    QElapsedTimer clock;
    clock.start();
    while (!memo.decoding(key) && !clock.hasExpired(10'000))
        QThread::usleep(100);
    QVERIFY(memo.decoding(key));
    const auto command = memo.claim(key);
    QVERIFY(command);
    QVERIFY(worker->wait(30'000));
    QCOMPARE(outcome.load(), PictureFile::Ahead::GaveWay);
    QImage commands(large, QImage::Format_RGB32);
    commands.fill(Qt::magenta);
    memo.remember(key, commands);
    memo.release(command);
    QCOMPARE(memo.count(), 1);
    QCOMPARE(memo.find(key).cacheKey(), commands.cacheKey());
}

// A picture never seen before is decoded into memory made ready before:
// the command's thread faults no page in for it (a picture area's 550 pages
// cost 6 ms on this project's machine). The worker makes the first canvas
// once it has gone through its plan.
void TestDecodeAhead::aCommandsNewPictureFindsItsMemoryReady()
{
    // The address sanitizer's allocator keeps freed memory aside and maps
    // new memory for each block: its page faults say nothing of the program's.
    if (!veltrano::test::memoryIsMeasurable)
        QSKIP("page faults mean nothing under the address sanitizer");
    const QSize area(953, 593);
    PictureMemo memo(qint64{64} * 1024 * 1024);
    const MediaFolder folder(m_dir->path());
    DecodeAhead ahead(folder, names, memo, *m_known);
    QVERIFY(memo.takeCanvas(area).isNull()); // the size the window asks for
    ahead.start(area);
    // A worker of the lowest priority beside busy processes takes its time.
    QTRY_VERIFY_WITH_TIMEOUT(ahead.idle(), 60'000);
    QVERIFY(!memo.wantsCanvas(area));
    // The photographs written next are for commands: decoding ahead, which
    // would see them in the folder and, on a slow machine (emulated), decode
    // one before its command, is over.
    ahead.stop();

    // Two photographs never seen, of one size in bytes (a comment of its own
    // after the start marker); the first one shown, as a show's first
    // command would, so that reading the second needs no new memory.
    QByteArray photo;
    {
        QBuffer buffer(&photo);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(detailedPicture({1920, 1080}).save(&buffer, "JPEG", 90));
    }
    for (const char *name : {"8.jpg", "9.jpg"}) {
        const QByteArray comment = QByteArray("\xff\xfe\x00\x07", 4) + name;
        QVERIFY(writeFile(m_dir->filePath(QLatin1String(name)),
                          photo.left(2) + comment + photo.mid(2)));
    }
    const qsizetype threads =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    loadPicture(folder, QStringLiteral("8.jpg"), area, pictureBounds::decodeTime, &memo);
    // Its helper, told it is no longer wanted, gives the file's memory back
    // as it ends; between two commands it has, however busy the machine.
    QTRY_VERIFY_WITH_TIMEOUT(QDir(QStringLiteral("/proc/self/task"))
                                     .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                     .size() <= threads,
                             60'000);
    // The window makes the next canvas once the command is on the screen.
    QVERIFY(memo.wantsCanvas(area));
    memo.prepareCanvas(area);
    QVERIFY(!memo.wantsCanvas(area));
    const qint64 held = memo.heldBytes();
    const auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    const long before = faults();
    const QImage shown =
        loadPicture(folder, QStringLiteral("9.jpg"), area, pictureBounds::decodeTime, &memo);
    const long taken = faults() - before;
    QCOMPARE(shown.size(), area);
    QVERIFY2(taken < 100, qPrintable(QString::number(taken)));
    // The picture is held where the canvas was.
    QCOMPARE(memo.heldBytes(), held);
    QVERIFY(memo.wantsCanvas(area));
}

QTEST_GUILESS_MAIN(TestDecodeAhead)
#include "tst_decodeahead.moc"
