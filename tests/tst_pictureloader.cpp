#include "common/failure.h"
#include "common/mediafile.h"
#include "pictures/jpegdecode.h"
#include "pictures/pictureloader.h"
#include "pictures/picturememo.h"
#include "support/filefixture.h"
#include "support/jpegbytes.h"
#include "support/picturecheck.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <utility>
#include <vector>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

[[nodiscard]] bool writeJpeg(const QString &path, QSize size, const QColor &colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path, "JPEG", 95);
}

// A JPEG of four flat quadrants (red, green / blue, yellow), stored as it is
// and tagged with an EXIF orientation, as cameras and phones write them.
QByteArray quadrantsWithOrientation(QSize size, int orientation)
{
    QImage image(size, QImage::Format_RGB32);
    const int w = size.width() / 2, h = size.height() / 2;
    QPainter painter(&image);
    painter.fillRect(0, 0, w, h, Qt::red);
    painter.fillRect(w, 0, size.width() - w, h, Qt::green);
    painter.fillRect(0, h, w, size.height() - h, Qt::blue);
    painter.fillRect(w, h, size.width() - w, size.height() - h, Qt::yellow);
    painter.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 100);
    return withExifOrientation(jpeg, orientation);
}

[[nodiscard]] bool writeDetailedJpeg(const QString &path, QSize size)
{
    return detailedPicture(size).save(path, "JPEG", 90);
}

} // namespace

class TestPictureLoader : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void decodesAtTheShownSize();
    void readsTheFileAfreshEveryTime();
    void decidesTheFormatByContent();
    void decodesEveryKindInItsColours_data();
    void decodesEveryKindInItsColours();
    void turnsPicturesUpright_data();
    void turnsPicturesUpright();
    void failures_data();
    void failures();
    void costDecidesWhatIsDecoded_data();
    void costDecidesWhatIsDecoded();
    void probesJpegMarkers();
    void aSlowDecodeIsGivenUp_data();
    void aSlowDecodeIsGivenUp();
    void jpegsAreDecodedAtAFastScale_data();
    void jpegsAreDecodedAtAFastScale();
    void theFastScaleLosesNothingVisible_data();
    void theFastScaleLosesNothingVisible();
    void aPictureShownAgainIsNotDecodedAgain();
    void theMemoKeepsTheLatestWithinItsBudget();
    void aPictureLetGoBecomesTheCanvas_data();
    void aPictureLetGoBecomesTheCanvas();
    void whereNoRoomIsLeftTheOldestBecomesTheCanvas_data();
    void whereNoRoomIsLeftTheOldestBecomesTheCanvas();
    void aCommandsPictureIsMadeInTheCanvas();
    void loadsOnTwoThreadsAsOnOne();
    void twoDecodersGiveWhatOneGives_data();
    void twoDecodersGiveWhatOneGives();
    void noHelperWhereThreadsWaitForAProcessor();
    void theHelperBeginsWhereBothGetThereTogether_data();
    void theHelperBeginsWhereBothGetThereTogether();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestPictureLoader::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

void TestPictureLoader::decodesAtTheShownSize()
{
    // Taller than wide, so a decode that kept the proportions would show.
    QVERIFY(writeJpeg(QStringLiteral("7.jpg"), {1000, 3000}, Qt::red));
    const QImage picture = loadPicture(MediaFolder::current(), QStringLiteral("7.jpg"), {953, 593});
    QCOMPARE(picture.size(), QSize(953, 593));
    QVERIFY(near(picture.pixelColor(476, 296), Qt::red));
}

void TestPictureLoader::readsTheFileAfreshEveryTime()
{
    QVERIFY(writeJpeg(QStringLiteral("1.jpg"), {64, 48}, Qt::red));
    QVERIFY(near(
        loadPicture(MediaFolder::current(), QStringLiteral("1.jpg"), {64, 48}).pixelColor(10, 10),
        Qt::red));
    QVERIFY(writeJpeg(QStringLiteral("1.jpg"), {64, 48}, Qt::blue));
    QVERIFY(near(
        loadPicture(MediaFolder::current(), QStringLiteral("1.jpg"), {64, 48}).pixelColor(10, 10),
        Qt::blue));
}

void TestPictureLoader::decidesTheFormatByContent()
{
    QImage png(40, 30, QImage::Format_RGB32);
    png.fill(Qt::green);
    QVERIFY(png.save(QStringLiteral("2.jpg"), "PNG"));
    const QImage picture = loadPicture(MediaFolder::current(), QStringLiteral("2.jpg"), {80, 60});
    QCOMPARE(picture.size(), QSize(80, 60));
    QVERIFY(near(picture.pixelColor(5, 5), Qt::green));
}

void TestPictureLoader::turnsPicturesUpright_data()
{
    // The corners of the upright picture: top left, top right, bottom left,
    // bottom right, for each EXIF orientation of the stored quadrants.
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QList<QColor>>("corners");
    const QColor r = Qt::red, g = Qt::green, b = Qt::blue, y = Qt::yellow;
    QTest::newRow("1: as stored") << 1 << QList<QColor>{r, g, b, y};
    QTest::newRow("2: mirrored") << 2 << QList<QColor>{g, r, y, b};
    QTest::newRow("3: turned half round") << 3 << QList<QColor>{y, b, g, r};
    QTest::newRow("4: flipped") << 4 << QList<QColor>{b, y, r, g};
    QTest::newRow("5: transposed") << 5 << QList<QColor>{r, b, g, y};
    QTest::newRow("6: a phone held upright") << 6 << QList<QColor>{b, r, y, g};
    QTest::newRow("7: transversed") << 7 << QList<QColor>{y, g, b, r};
    QTest::newRow("8: a phone held the other way") << 8 << QList<QColor>{g, y, r, b};
}

void TestPictureLoader::turnsPicturesUpright()
{
    QFETCH(int, orientation);
    QFETCH(QList<QColor>, corners);

    QVERIFY(writeFile(QStringLiteral("6.jpg"), quadrantsWithOrientation({400, 200}, orientation)));
    // Decoded at the shown size whichever way it was stored.
    const QImage shown = loadPicture(MediaFolder::current(), QStringLiteral("6.jpg"), {90, 30});
    QCOMPARE(shown.size(), QSize(90, 30));
    const QList<QColor> seen{shown.pixelColor(5, 3), shown.pixelColor(84, 3),
                             shown.pixelColor(5, 26), shown.pixelColor(84, 26)};
    for (int i = 0; i < 4; ++i)
        QVERIFY2(near(seen[i], corners[i]),
                 qPrintable(QStringLiteral("corner %1: %2, not %3")
                                .arg(i)
                                .arg(seen[i].name(), corners[i].name())));
}

void TestPictureLoader::failures_data()
{
    QTest::addColumn<QByteArray>("content"); // a null array: no file at all
    QTest::addColumn<QString>("cause");

    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::yellow);
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG");
    }
    // A real photograph-sized JPEG, so that cutting it leaves a valid header
    // and part of the picture data.
    QImage noisy(640, 480, QImage::Format_RGB32);
    for (int y = 0; y < noisy.height(); ++y)
        for (int x = 0; x < noisy.width(); ++x)
            noisy.setPixel(x, y, qRgb((x * 7) % 256, (y * 13) % 256, (x * y) % 256));
    QByteArray big;
    {
        QBuffer buffer(&big);
        buffer.open(QIODevice::WriteOnly);
        noisy.save(&buffer, "JPEG", 90);
    }
    // The same file, claiming 30000 x 30000 pixels in its frame header.
    QByteArray forged = jpeg;
    const qsizetype frame = forged.indexOf(QByteArray("\xff\xc0", 2));
    QVERIFY(frame > 0);
    forged[frame + 5] = char(0x75);
    forged[frame + 6] = char(0x30);
    forged[frame + 7] = char(0x75);
    forged[frame + 8] = char(0x30);

    QByteArray scrambled = jpeg.left(300);
    for (int i = 0; i < 4000; ++i)
        scrambled += char((i * 7919) % 251);

    QTest::newRow("missing") << QByteArray() << "file not found";
    QTest::newRow("a folder") << QByteArray("<folder>") << "is a folder";
    QTest::newRow("a FIFO, refused without waiting for a writer")
        << QByteArray("<fifo>") << "is not a regular file";
    QTest::newRow("empty") << QByteArray("") << "not a picture";
    QTest::newRow("text named .jpg") << QByteArray("hello, not a picture\n") << "not a picture";
    QTest::newRow("header only") << jpeg.left(400) << "cannot decode";
    QTest::newRow("scrambled after the header") << scrambled << "cannot decode";
    QTest::newRow("cut short") << big.left(big.size() * 6 / 10) << "cut short";
    QTest::newRow("cut short by its end marker") << big.chopped(2) << "cut short";
    // A baseline JPEG is judged by its decode at the shown size: 30000 x 30000
    // decodes at 1/8 within bounds (and then turns out cut short), 65000 x
    // 65000 would not fit even so.
    QByteArray huge = forged;
    huge[frame + 5] = char(0xFD);
    huge[frame + 6] = char(0xE8);
    huge[frame + 7] = char(0xFD);
    huge[frame + 8] = char(0xE8);
    QTest::newRow("30000 x 30000 in the header") << forged << "cut short";
    QTest::newRow("65000 x 65000 in the header")
        << huge << "too large to show: 65000 x 65000 pixels would take 252 MiB";
}

void TestPictureLoader::failures()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, cause);

    const QString kind = content == "<folder>" ? QStringLiteral("folder")
                         : content == "<fifo>" ? QStringLiteral("fifo")
                         : content.isNull()    ? QStringLiteral("missing")
                                               : QStringLiteral("file");
    QVERIFY(makeFileOfKind(QStringLiteral("3.jpg"), kind, content));
    try {
        loadPicture(MediaFolder::current(), QStringLiteral("3.jpg"), {953, 593});
        QFAIL("the picture loaded");
    } catch (const StepFailure &failure) {
        QCOMPARE(failure.severity(), Severity::Media);
        QVERIFY2(failure.message().contains(QStringLiteral("\"3.jpg\"")),
                 qPrintable(failure.message()));
        QVERIFY2(failure.detail().contains(cause), qPrintable(failure.message()));
    }
}

void TestPictureLoader::costDecidesWhatIsDecoded_data()
{
    using Kind = PictureFacts::Kind;
    QTest::addColumn<int>("kind");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("scans");
    QTest::addColumn<QString>("refusal"); // empty: decoded

    const auto row = [](const char *name, Kind kind, QSize size, int scans, const char *refusal) {
        QTest::newRow(name) << int(kind) << size << scans << QString::fromLatin1(refusal);
    };
    row("a 108 MP baseline camera file", Kind::BaselineJpeg, {12000, 9000}, 1, "");
    row("the largest baseline JPEG there can be", Kind::BaselineJpeg, {65535, 65535}, 1,
        "would take 256 MiB even decoded at 1/8");
    row("a progressive 6000 x 4000", Kind::ProgressiveJpeg, {6000, 4000}, 10, "");
    row("a progressive 8192 x 8192", Kind::ProgressiveJpeg, {8192, 8192}, 10,
        "as a progressive JPEG is decoded whole and would take 384 MiB");
    row("a progressive JPEG of thousands of scans", Kind::ProgressiveJpeg, {1000, 1000}, 3000,
        "a progressive JPEG of 3000 scans (at most 100)");
    row("a CMYK 5000 x 5000", Kind::CmykJpeg, {5000, 5000}, 1, "");
    row("a CMYK 8192 x 8192", Kind::CmykJpeg, {8192, 8192}, 1, "as a CMYK JPEG");
    row("a PNG 7000 x 7000", Kind::Other, {7000, 7000}, 0, "");
    row("a PNG 9000 x 8000", Kind::Other, {9000, 8000}, 0,
        "as a picture of this format is decoded whole and would take 275 MiB");
}

void TestPictureLoader::costDecidesWhatIsDecoded()
{
    QFETCH(int, kind);
    QFETCH(QSize, size);
    QFETCH(int, scans);
    QFETCH(QString, refusal);

    const PictureFacts facts{PictureFacts::Kind(kind), size, scans};
    const QString said = refusalFor(facts, {953, 593});
    if (refusal.isEmpty())
        QVERIFY2(said.isEmpty(), qPrintable(said));
    else
        QVERIFY2(said.contains(refusal), qPrintable(said));
}

namespace
{

QByteArray jpegOf(const QImage &image, bool progressive)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(progressive);
    writer.setQuality(90);
    writer.write(image);
    return bytes;
}

QImage noise(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            seed = seed * 1664525U + 1013904223U;
            image.setPixel(x, y, seed >> 8);
        }
    return image;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The threads of this process, as the kernel lists them.
qsizetype threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

std::optional<PictureFacts> probe(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return probeJpeg(buffer);
}

} // namespace

void TestPictureLoader::probesJpegMarkers()
{
    const QImage picture = noise({320, 200});
    const auto baseline = probe(jpegOf(picture, false));
    QVERIFY(baseline);
    QCOMPARE(int(baseline->kind), int(PictureFacts::Kind::BaselineJpeg));
    QCOMPARE(baseline->size, QSize(320, 200));
    QCOMPARE(baseline->scans, 1);

    const QByteArray progressiveBytes = jpegOf(picture, true);
    const auto progressive = probe(progressiveBytes);
    QVERIFY(progressive);
    QCOMPARE(int(progressive->kind), int(PictureFacts::Kind::ProgressiveJpeg));
    QCOMPARE(progressive->size, QSize(320, 200));
    QVERIFY2(progressive->scans > 1 && progressive->scans < 20,
             qPrintable(QString::number(progressive->scans)));

    // Its last scan repeated hundreds of times, as files made to stall a
    // decoder are: counted, and refused before any decoding.
    const qsizetype last = progressiveBytes.lastIndexOf(QByteArray("\xff\xda", 2));
    const QByteArray scan = progressiveBytes.mid(last, progressiveBytes.size() - 2 - last);
    QByteArray stalling = progressiveBytes.left(last);
    for (int i = 0; i < 500; ++i)
        stalling += scan;
    stalling += QByteArray("\xff\xd9", 2);
    const auto many = probe(stalling);
    QVERIFY(many);
    QCOMPARE(many->scans, progressive->scans - 1 + 500);
    QVERIFY(writeFile(QStringLiteral("4.jpg"), stalling));
    try {
        loadPicture(MediaFolder::current(), QStringLiteral("4.jpg"), {953, 593});
        QFAIL("the stalling file was decoded");
    } catch (const StepFailure &failure) {
        QVERIFY2(failure.detail().contains(QStringLiteral("scans (at most 100)")),
                 qPrintable(failure.message()));
    }

    // Whole files end in their end-of-image marker; what follows it (a phone
    // maker's trailer) is no part of the picture.
    QVERIFY(baseline->complete);
    QVERIFY(progressive->complete);
    const QByteArray baselineBytes = jpegOf(picture, false);
    QVERIFY(probe(baselineBytes + QByteArray(300, '\x5a'))->complete);
    for (const QByteArray &cut : {baselineBytes.chopped(2), baselineBytes.chopped(1),
                                  baselineBytes.left(baselineBytes.size() / 2),
                                  progressiveBytes.left(progressiveBytes.size() / 2)}) {
        const auto facts = probe(cut);
        QVERIFY(facts);
        QVERIFY2(!facts->complete, qPrintable(QString::number(cut.size())));
    }
    QVERIFY(writeFile(QStringLiteral("8.jpg"), baselineBytes + QByteArray("TRAILER\0\x01", 9)));
    QCOMPARE(loadPicture(MediaFolder::current(), QStringLiteral("8.jpg"), {160, 100}).size(),
             QSize(160, 100));

    QVERIFY(!probe(QByteArray("\x89PNG\r\n\x1a\n", 8)));
    QVERIFY(!probe(QByteArray("\xff\xd8\xff\xd9", 4)));
}

void TestPictureLoader::decodesEveryKindInItsColours_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QColor>("left");
    QTest::addColumn<QColor>("right");
    QTest::newRow("baseline colour") << "baseline" << QColor(200, 40, 40) << QColor(30, 60, 220);
    QTest::newRow("baseline grey") << "grey" << QColor(40, 40, 40) << QColor(210, 210, 210);
    QTest::newRow("progressive") << "progressive" << QColor(200, 40, 40) << QColor(30, 60, 220);
    QTest::newRow("CMYK") << "cmyk" << QColor(200, 40, 40) << QColor(30, 60, 220);
}

// Left half one colour, right half another, shown at half the size: every
// kind of JPEG comes out in its own colours, opaque.
void TestPictureLoader::decodesEveryKindInItsColours()
{
    QFETCH(QString, kind);
    QFETCH(QColor, left);
    QFETCH(QColor, right);
    QImage image(800, 600, QImage::Format_RGB32);
    image.fill(left);
    QPainter(&image).fillRect(400, 0, 400, 600, right);
    if (kind == QLatin1String("grey"))
        image = image.convertToFormat(QImage::Format_Grayscale8);
    if (kind == QLatin1String("cmyk")) {
        // qemu-user refuses the vfork-style clone that QProcess starts
        // programs with (EINVAL), so ImageMagick cannot be run from there.
        if (qEnvironmentVariableIsSet("VELTRANO_TEST_EMULATED"))
            QSKIP("starts ImageMagick, which a program under qemu-user cannot start");
        QVERIFY(image.save(QStringLiteral("rgb.png")));
        // Written the way print workflows write them, by ImageMagick.
        QCOMPARE(QProcess::execute(QStringLiteral("convert"),
                                   {QStringLiteral("rgb.png"), QStringLiteral("-colorspace"),
                                    QStringLiteral("CMYK"), QStringLiteral("-quality"),
                                    QStringLiteral("95"), QStringLiteral("2.jpg")}),
                 0);
    } else {
        QVERIFY(writeFile(QStringLiteral("2.jpg"), jpegOf(image, kind == "progressive")));
    }
    const std::optional<PictureFacts> facts = probe(fileBytes(QStringLiteral("2.jpg")));
    QVERIFY(facts);
    const auto expected = kind == QLatin1String("cmyk") ? PictureFacts::Kind::CmykJpeg
                          : kind == QLatin1String("progressive")
                              ? PictureFacts::Kind::ProgressiveJpeg
                              : PictureFacts::Kind::BaselineJpeg;
    QCOMPARE(int(facts->kind), int(expected));

    const QImage shown = loadPicture(MediaFolder::current(), QStringLiteral("2.jpg"), {400, 300});
    QCOMPARE(shown.size(), QSize(400, 300));
    for (const auto &[x, colour] : {std::pair{100, left}, std::pair{300, right}}) {
        const QColor seen = shown.pixelColor(x, 150);
        QVERIFY2(near(seen, colour),
                 qPrintable(seen.name() + QLatin1String(" for ") + colour.name()));
        QCOMPARE(seen.alpha(), 255);
    }
}

void TestPictureLoader::aSlowDecodeIsGivenUp_data()
{
    QTest::addColumn<bool>("progressive");
    QTest::addColumn<QSize>("size");
    QTest::newRow("progressive") << true << QSize(2000, 1500);
    // Decoded row by row into the shown pixels; at 1/1, as the shown size asks.
    QTest::newRow("baseline") << false << QSize(1200, 800);
}

void TestPictureLoader::aSlowDecodeIsGivenUp()
{
    QFETCH(bool, progressive);
    QFETCH(QSize, size);
    QVERIFY(writeFile(QStringLiteral("5.jpg"), jpegOf(noise(size), progressive)));
    // Within the program's bound it is shown ...
    QCOMPARE(loadPicture(MediaFolder::current(), QStringLiteral("5.jpg"), {953, 593}).size(),
             QSize(953, 593));
    // ... and a decode that runs past its time is given up, not waited for.
    try {
        loadPicture(MediaFolder::current(), QStringLiteral("5.jpg"), {953, 593},
                    std::chrono::milliseconds(1));
        QFAIL("decoded although past its time");
    } catch (const StepFailure &failure) {
        QVERIFY2(failure.detail().contains(QStringLiteral("decoding took longer than")),
                 qPrintable(failure.message()));
    }
}

void TestPictureLoader::jpegsAreDecodedAtAFastScale_data()
{
    QTest::addColumn<QSize>("full");
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<int>("eighths");

    // The smallest of 1/8, 1/4, 1/2 and 1/1 that still covers the shown size
    // both ways; never one of the slow scales in between.
    QTest::newRow("1920x1080: 1/2 would be too low") << QSize(1920, 1080) << QSize(953, 593) << 8;
    QTest::newRow("4000x3000: 1/4") << QSize(4000, 3000) << QSize(953, 593) << 2;
    QTest::newRow("12000x9000: 1/8") << QSize(12000, 9000) << QSize(953, 593) << 1;
    QTest::newRow("exactly twice: 1/2") << QSize(1906, 1186) << QSize(953, 593) << 4;
    QTest::newRow("a pixel short of twice: 1/1") << QSize(1904, 1186) << QSize(953, 593) << 8;
    QTest::newRow("tall: the height decides") << QSize(1000, 3000) << QSize(953, 593) << 8;
    QTest::newRow("a kiosk's area: 1/2") << QSize(4000, 3000) << QSize(1402, 872) << 4;
    QTest::newRow("smaller than shown: 1/1") << QSize(640, 480) << QSize(953, 593) << 8;
    QTest::newRow("rounded up as libjpeg does: 1/8") << QSize(7617, 4737) << QSize(953, 593) << 1;
}

void TestPictureLoader::jpegsAreDecodedAtAFastScale()
{
    QFETCH(QSize, full);
    QFETCH(QSize, shown);
    QFETCH(int, eighths);
    QCOMPARE(jpegDecodeEighths(full, shown), eighths);
}

void TestPictureLoader::theFastScaleLosesNothingVisible_data()
{
    QTest::addColumn<QSize>("full");
    QTest::newRow("decoded whole, then scaled") << QSize(1920, 1080);
    QTest::newRow("decoded at 1/2, then scaled") << QSize(2400, 1600);
    QTest::newRow("decoded at 1/4, then scaled") << QSize(4000, 3000);
}

void TestPictureLoader::theFastScaleLosesNothingVisible()
{
    QFETCH(QSize, full);
    const QSize shown(953, 593);
    QVERIFY(writeDetailedJpeg(QStringLiteral("7.jpg"), full));
    const QImage loaded = loadPicture(MediaFolder::current(), QStringLiteral("7.jpg"), shown);
    QCOMPARE(loaded.size(), shown);

    // The best there is: the whole picture, smoothly scaled to the shown size.
    const QImage best = QImage(QStringLiteral("7.jpg"))
                            .scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The reader's own scaling to the shown size, at libjpeg's nearest eighth.
    QImageReader reader(QStringLiteral("7.jpg"));
    reader.setScaledSize(shown);
    const QImage readersOwn = reader.read();

    const double fast = meanDifference(loaded, best);
    const double own = meanDifference(readersOwn, best);
    qInfo("mean difference from the whole picture scaled: %.2f (the reader's own scaling: %.2f)",
          fast, own);
    QVERIFY2(fast <= own + 0.5, qPrintable(QString::number(fast)));
    QVERIFY2(fast < 3.0, qPrintable(QString::number(fast)));

    // Measured against the exact area average of the whole picture: no
    // worse than decoding at the same scale and stretching with Qt's
    // smooth scaling.
    const QImage whole(QStringLiteral("7.jpg"));
    const QImage exact = areaAverage(whole, shown);
    QImageReader sameScale(QStringLiteral("7.jpg"));
    sameScale.setScaledSize(jpegDecodedSize(full, jpegDecodeEighths(full, shown)));
    const QImage qtSmooth =
        sameScale.read().scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const double ours = meanDifference(loaded, exact);
    const double qts = meanDifference(qtSmooth, exact);
    qInfo("mean difference from the exact area average: %.2f (Qt's smooth scaling: %.2f)", ours,
          qts);
    QVERIFY2(ours <= qts + 0.05, qPrintable(QStringLiteral("%1 > %2").arg(ours).arg(qts)));
}

// Two JPEGs of the same size in bytes but different pictures: a comment
// segment after the start marker pads the shorter one.
std::pair<QByteArray, QByteArray> sameLengthJpegs(QSize size, const QColor &a, const QColor &b)
{
    auto encode = [&](const QColor &colour) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 95);
        return bytes;
    };
    QByteArray first = encode(a), second = encode(b);
    const qsizetype longest = std::max(first.size(), second.size());
    for (QByteArray *bytes : {&first, &second}) {
        const qsizetype payload = longest - bytes->size() + 8;
        QByteArray comment("\xff\xfe", 2);
        comment += char((payload + 2) >> 8);
        comment += char((payload + 2) & 0xff);
        comment += QByteArray(payload, 'x');
        bytes->insert(2, comment);
    }
    return {first, second};
}

void TestPictureLoader::aPictureShownAgainIsNotDecodedAgain()
{
    const auto [red, blue] = sameLengthJpegs({320, 200}, Qt::red, Qt::blue);
    QCOMPARE(red.size(), blue.size());
    const QString path = m_dir->filePath(QStringLiteral("7.jpg"));
    QVERIFY(writeFile(path, red));
    QFile file(path);
    const QDateTime written = QFileInfo(path).lastModified();

    PictureMemo memo;
    const QSize shown(160, 100);
    const auto load = [&] {
        return loadPicture(MediaFolder::current(), QStringLiteral("7.jpg"), shown,
                           pictureBounds::decodeTime, &memo);
    };
    const QImage first = load();
    QVERIFY(near(first.pixelColor(80, 50), Qt::red));
    // The same bytes again: the very picture decoded before.
    const QImage again = load();
    QCOMPARE(again.cacheKey(), first.cacheKey());
    // At another size it is decoded for that size.
    const QImage bigger = loadPicture(MediaFolder::current(), QStringLiteral("7.jpg"), {320, 200},
                                      pictureBounds::decodeTime, &memo);
    QCOMPARE(bigger.size(), QSize(320, 200));

    // Replaced by another picture of the same length, with the same time: the
    // new one shows.
    QVERIFY(writeFile(path, blue));
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(written, QFileDevice::FileModificationTime));
    file.close();
    QCOMPARE(QFileInfo(path).lastModified(), written);
    QCOMPARE(QFileInfo(path).size(), qint64(red.size()));
    const QImage replaced = load();
    QVERIFY(near(replaced.pixelColor(80, 50), Qt::blue));

    // A file that fails is not remembered: put right, it shows.
    QVERIFY(writeFile(path, red.left(40)));
    QVERIFY_THROWS_EXCEPTION(StepFailure, load());
    QVERIFY(writeFile(path, red));
    QCOMPARE(load().cacheKey(), first.cacheKey());
}

void TestPictureLoader::theMemoKeepsTheLatestWithinItsBudget()
{
    QImage picture(100, 100, QImage::Format_RGB32);
    const qint64 each = picture.sizeInBytes();
    PictureMemo memo(3 * each);
    const auto key = [](int n) { return PictureKey{100, size_t(n), size_t(n), QSize(100, 100)}; };
    std::vector<qint64> shown;
    for (int n = 0; n < 3; ++n) {
        QImage copy = picture.copy();
        shown.push_back(copy.cacheKey());
        memo.remember(key(n), copy);
    }
    // The oldest is used again, so the next one to go is picture 1.
    QCOMPARE(memo.find(key(0)).cacheKey(), shown[0]);
    memo.remember(key(3), picture.copy());
    QVERIFY(memo.find(key(1)).isNull());
    QCOMPARE(memo.find(key(0)).cacheKey(), shown[0]);
    QCOMPARE(memo.find(key(2)).cacheKey(), shown[2]);
    QCOMPARE(memo.heldBytes(), 3 * each);
    // A picture larger than the whole budget is not kept at all.
    memo.remember(key(4), QImage(200, 200, QImage::Format_RGB32));
    QVERIFY(memo.find(key(4)).isNull());
    QCOMPARE(memo.heldBytes(), 3 * each);
}

void TestPictureLoader::aPictureLetGoBecomesTheCanvas_data()
{
    QTest::addColumn<QSize>("asked");        // the size the canvas is asked for
    QTest::addColumn<bool>("heldElsewhere"); // the picture let go is still shown
    QTest::addColumn<bool>("reused");        // it is the canvas

    QTest::newRow("nobody holds it: it is the canvas") << QSize(100, 100) << false << true;
    QTest::newRow("still shown: let go") << QSize(100, 100) << true << false;
    QTest::newRow("another size: let go") << QSize(120, 100) << false << false;
}

// A picture the budget lets go is the memory of the next decode, its pages
// already in, unless something still holds it; the canvas counts in the
// budget like a picture.
void TestPictureLoader::aPictureLetGoBecomesTheCanvas()
{
    QFETCH(QSize, asked);
    QFETCH(bool, heldElsewhere);
    QFETCH(bool, reused);

    const QSize size(100, 100);
    const qint64 each = qint64(size.width()) * size.height() * 4;
    PictureMemo memo(3 * each);
    const auto key = [&](int n) { return PictureKey{100, size_t(n), size_t(n), size}; };
    QVERIFY(memo.takeCanvas(asked).isNull()); // none yet, and this is the size asked for
    QImage shown;
    const uchar *firstBits = nullptr;
    for (int n = 0; n < 3; ++n) {
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(Qt::darkGreen);
        if (n == 0) {
            firstBits = picture.constBits();
            if (heldElsewhere)
                shown = picture;
        }
        memo.remember(key(n), picture);
    }
    QCOMPARE(memo.heldBytes(), 3 * each);
    // The fourth lets the first go: as the canvas it stays in the budget,
    // and the second goes too.
    QImage fourth(size, QImage::Format_RGB32);
    fourth.fill(Qt::darkGreen);
    memo.remember(key(3), fourth);
    QVERIFY(memo.heldBytes() <= memo.budget());
    QCOMPARE(memo.count(), reused ? 2 : 3);
    const QImage canvas = memo.takeCanvas(asked);
    QCOMPARE(!canvas.isNull(), reused);
    if (reused) {
        QVERIFY(canvas.constBits() == firstBits);
        QCOMPARE(memo.heldBytes(), 2 * each);
    }
    QVERIFY(memo.takeCanvas(asked).isNull()); // taken once
    // One made in idle time is kept where it fits beside the pictures, once.
    QCOMPARE(memo.wantsCanvas(size), memo.heldBytes() + each <= memo.budget());
    if (memo.wantsCanvas(size)) {
        QVERIFY(memo.keepCanvas(QImage(size, QImage::Format_RGB32)));
        QVERIFY(!memo.wantsCanvas(size));
        QVERIFY(!memo.keepCanvas(QImage(size, QImage::Format_RGB32)));
        QCOMPARE(memo.heldBytes(), memo.budget());
    }
}

// A command's picture is made in the canvas, whatever the canvas held
// before, and comes out as it does without one.
void TestPictureLoader::whereNoRoomIsLeftTheOldestBecomesTheCanvas_data()
{
    QTest::addColumn<int>("kept");           // pictures remembered, each of the budget's third
    QTest::addColumn<bool>("heldElsewhere"); // the oldest is still shown
    QTest::addColumn<bool>("reused");        // it is the canvas

    QTest::newRow("full, the oldest free: it is the canvas") << 3 << false << true;
    QTest::newRow("full, the oldest still shown: none") << 3 << true << false;
    QTest::newRow("room left: none taken") << 2 << false << false;
}

// With decoding ahead off the last few pictures fill the budget after a few
// commands: no canvas fits beside them, and each picture never seen was
// decoded into memory new to the process (every other command, 550 faults).
void TestPictureLoader::whereNoRoomIsLeftTheOldestBecomesTheCanvas()
{
    QFETCH(int, kept);
    QFETCH(bool, heldElsewhere);
    QFETCH(bool, reused);

    const QSize size(100, 100);
    const qint64 each = qint64(size.width()) * size.height() * 4;
    PictureMemo memo(3 * each);
    QVERIFY(memo.takeCanvas(size).isNull()); // the size a canvas is for
    QImage shown;
    const uchar *oldestBits = nullptr;
    for (int n = 0; n < kept; ++n) {
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(Qt::darkGreen);
        if (n == 0) {
            oldestBits = picture.constBits();
            if (heldElsewhere)
                shown = picture;
        }
        memo.remember(PictureKey{100, size_t(n), size_t(n), size}, picture);
    }
    const qint64 held = memo.heldBytes();
    QCOMPARE(memo.canvasFromOldest(size), reused);
    QCOMPARE(memo.count(), reused ? kept - 1 : kept);
    QCOMPARE(memo.heldBytes(), held); // the canvas stays counted
    const QImage canvas = memo.takeCanvas(size);
    QCOMPARE(!canvas.isNull(), reused);
    if (reused)
        QCOMPARE(canvas.constBits(), oldestBits);
    QVERIFY(!memo.canvasFromOldest(QSize(120, 100))); // not of the size shown
}

void TestPictureLoader::aCommandsPictureIsMadeInTheCanvas()
{
    const QSize shown(300, 200);
    QVERIFY(writeFile(QStringLiteral("7.jpg"), jpegOf(noise({1200, 800}), false)));
    const QImage alone = loadPicture(MediaFolder::current(), QStringLiteral("7.jpg"), shown);
    PictureMemo memo;
    QVERIFY(memo.wantsCanvas(shown));
    QImage canvas(shown, QImage::Format_RGB32);
    canvas.fill(Qt::magenta);
    const uchar *bits = canvas.constBits();
    QVERIFY(memo.keepCanvas(std::move(canvas)));
    const QImage made = loadPicture(MediaFolder::current(), QStringLiteral("7.jpg"), shown,
                                    pictureBounds::decodeTime, &memo);
    QVERIFY(made.constBits() == bits);
    QCOMPARE(made, alone);
    QVERIFY(memo.wantsCanvas(shown)); // taken: the next is wanted
}

// Pictures are loaded on more than one thread at once (a window's and a
// worker's): each load gives what it gives alone, failures included.
void TestPictureLoader::loadsOnTwoThreadsAsOnOne()
{
    const QByteArray whole = jpegOf(noise({800, 600}), false);
    QVERIFY(writeFile(QStringLiteral("1.jpg"), whole));
    QVERIFY(writeFile(QStringLiteral("2.jpg"), jpegOf(noise({640, 480}), true)));
    QVERIFY(writeFile(QStringLiteral("3.jpg"), whole.left(whole.size() / 2)));
    QVERIFY(writeFile(QStringLiteral("4.jpg"), quadrantsWithOrientation({400, 200}, 6)));
    const QStringList names{"1.jpg", "2.jpg", "3.jpg", "4.jpg"};
    const QSize shown(300, 200);
    // A picture's outcome: its pixels, or the failure's detail.
    const auto outcome = [&](const QString &name) -> std::pair<QImage, QString> {
        try {
            return {loadPicture(MediaFolder::current(), name, shown), QString()};
        } catch (const StepFailure &failure) {
            return {QImage(), failure.detail()};
        }
    };
    std::map<QString, std::pair<QImage, QString>> alone;
    for (const QString &name : names)
        alone[name] = outcome(name);
    QVERIFY(alone["3.jpg"].second.contains(QStringLiteral("cut short")));
    QVERIFY(!alone["1.jpg"].first.isNull() && !alone["4.jpg"].first.isNull());

    // Both threads load every picture, in opposite orders, many times over.
    std::atomic<int> differences = 0;
    const auto loadAll = [&](bool reversed) {
        for (int round = 0; round < 8; ++round) {
            for (qsizetype i = 0; i < names.size(); ++i) {
                const QString &name = names[reversed ? names.size() - 1 - i : i];
                const auto [picture, cause] = outcome(name);
                if (picture != alone[name].first || cause != alone[name].second)
                    ++differences;
            }
        }
    };
    std::unique_ptr<QThread> other(QThread::create(loadAll, true));
    other->start();
    loadAll(false);
    QVERIFY(other->wait(60000));
    QCOMPARE(differences.load(), 0);
}

void TestPictureLoader::twoDecodersGiveWhatOneGives_data()
{
    QTest::addColumn<QSize>("full");
    QTest::addColumn<QString>("sampling"); // ImageMagick's, or Qt's writer (4:2:0, or grey)
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("eighths");
    QTest::addColumn<QSize>("shown");

    const QSize area(953, 593);
    QTest::newRow("at 1/1, shrunk") << QSize(1920, 1080) << ""
                                    << "" << 8 << area;
    QTest::newRow("at 1/1, at its own size") << QSize(1600, 1000) << ""
                                             << "" << 8 << QSize();
    QTest::newRow("at 1/2") << QSize(2400, 1600) << ""
                            << "" << 4 << area;
    QTest::newRow("at 1/4") << QSize(2400, 1800) << ""
                            << "" << 2 << QSize(500, 400);
    QTest::newRow("at 1/8") << QSize(2400, 1600) << ""
                            << "" << 1 << QSize(250, 150);
    QTest::newRow("odd sizes") << QSize(1601, 1001) << ""
                               << "" << 8 << QSize(957, 601);
    QTest::newRow("grey") << QSize(1600, 1000) << "grey"
                          << "" << 8 << area;
    QTest::newRow("4:4:4") << QSize(1600, 1000) << "1x1"
                           << "" << 8 << area;
    QTest::newRow("4:2:2") << QSize(1600, 1000) << "2x1"
                           << "" << 4 << QSize(700, 500);
    QTest::newRow("cut short in its lower rows") << QSize(1600, 1000) << ""
                                                 << "cut 0.8" << 8 << area;
    QTest::newRow("cut short in its upper rows") << QSize(1600, 1000) << ""
                                                 << "cut 0.3" << 8 << area;
    QTest::newRow("scrambled in its lower rows") << QSize(1600, 1000) << ""
                                                 << "scramble 0.85" << 8 << area;
    QTest::newRow("scrambled in its upper rows") << QSize(1600, 1000) << ""
                                                 << "scramble 0.2" << 8 << area;
    QTest::newRow("past its time") << QSize(1920, 1080) << ""
                                   << "time" << 8 << area;
    QTest::newRow("told to stop") << QSize(1920, 1080) << ""
                                  << "stop" << 8 << area;
}

// A command's large picture is shared by two decoders on two threads: the
// second makes the lower rows, and the seam between them must not show.
// Whatever the sampling, scale and damage, the outcome is the one decoder's.
void TestPictureLoader::twoDecodersGiveWhatOneGives()
{
    QFETCH(QSize, full);
    QFETCH(QString, sampling);
    QFETCH(QString, damage);
    QFETCH(int, eighths);
    QFETCH(QSize, shown);

    QImage picture = detailedPicture(full);
    QByteArray bytes;
    if (sampling.contains(QLatin1Char('x'))) {
        if (qEnvironmentVariableIsSet("VELTRANO_TEST_EMULATED"))
            QSKIP("starts ImageMagick, which a program under qemu-user cannot start");
        QVERIFY(picture.save(QStringLiteral("sampled.png")));
        QCOMPARE(
            QProcess::execute(QStringLiteral("convert"),
                              {QStringLiteral("sampled.png"), QStringLiteral("-sampling-factor"),
                               sampling, QStringLiteral("-quality"), QStringLiteral("90"),
                               QStringLiteral("sampled.jpg")}),
            0);
        bytes = fileBytes(QStringLiteral("sampled.jpg"));
    } else {
        if (sampling == QLatin1String("grey"))
            picture = picture.convertToFormat(QImage::Format_Grayscale8);
        bytes = jpegOf(picture, false);
    }
    const std::optional<PictureFacts> facts = probe(bytes);
    QVERIFY(facts && facts->kind == PictureFacts::Kind::BaselineJpeg);

    const QStringList how = damage.split(QLatin1Char(' '));
    const double at = how.size() > 1 ? how[1].toDouble() : 0;
    if (how[0] == QLatin1String("cut"))
        bytes.truncate(qsizetype(bytes.size() * at));
    if (how[0] == QLatin1String("scramble"))
        for (qsizetype i = qsizetype(bytes.size() * at), n = 0; n < 2000; ++i, ++n)
            bytes[i] = char((n * 7919) % 251);
    const auto decodeTime = damage == QLatin1String("time") ? std::chrono::milliseconds(1)
                                                            : std::chrono::milliseconds(20000);
    const bool stop = damage == QLatin1String("stop");
    const JpegDecode one =
        decodeJpegScaled(bytes, eighths, shown, decodeTime, [stop](double) { return !stop; });
    const bool damaged = how[0] == QLatin1String("cut") || how[0] == QLatin1String("scramble");
    if (!damaged) {
        // Nothing went wrong but what the row says.
        QCOMPARE(one.picture.isNull(), !damage.isEmpty());
        QCOMPARE(one.timedOut, damage == QLatin1String("time"));
        QCOMPARE(one.stopped, stop);
    }
    if (!one.picture.isNull())
        QCOMPARE(one.picture.size(), shown.isValid() ? shown : full);

    // What a helper makes: the rows from some row on, after reading only
    // the entropy-coded data of those above; they are the whole's rows.
    if (!one.picture.isNull()) {
        const int height = one.picture.height();
        for (const int firstRow : {1, height * 71 / 100, height - 1}) {
            const JpegDecode lower = decodeJpegLowerRows(
                bytes, eighths, shown, firstRow, std::chrono::steady_clock::now() + decodeTime);
            QVERIFY2(lower.error.isEmpty(), qPrintable(lower.error));
            QVERIFY2(lower.picture ==
                         one.picture.copy(0, firstRow, one.picture.width(), height - firstRow),
                     qPrintable(QStringLiteral("from row %1").arg(firstRow)));
        }
    }

    // With a helper: the same outcome. Halfway, the decode waits for the
    // helper's thread to end (up to a few seconds), so that its rows are
    // ready first however busy the machine.
    // The helpers of the rows before are told they are not wanted, and end.
    qsizetype settled = threadCount();
    (void)QTest::qWaitFor(
        [&] {
            QThread::msleep(20);
            const qsizetype now = threadCount();
            return std::exchange(settled, now) == now;
        },
        5000);
    qsizetype during = -1;
    const auto waitHalfway = [&](double done) {
        if (during < 0)
            during = threadCount();
        if (done >= 0.5 && during > settled) {
            // Not ended in time: the check of `helped` below says so.
            (void)QTest::qWaitFor([&] { return threadCount() < during; }, 10000);
            during = 0;
        }
        return !stop;
    };
    const JpegDecode two =
        decodeJpegScaled(bytes, eighths, shown, decodeTime, waitHalfway, DecodeThreads::Two);
    QCOMPARE(two.timedOut, one.timedOut);
    QCOMPARE(two.stopped, one.stopped);
    QCOMPARE(two.error, one.error);
    QCOMPARE(two.picture.size(), one.picture.size());
    QVERIFY(two.picture == one.picture);
    const bool helped = two.helped;
    if (damage.isEmpty())
        QVERIFY2(helped, "the helper's rows were not taken");
    else if (!damaged)
        QVERIFY(!helped);
}

// A command's decode starts its helper only where no thread waits for a
// processor: with every processor kept busy by another thread, it decodes
// alone (no thread more as it begins its rows), the same picture.
void TestPictureLoader::noHelperWhereThreadsWaitForAProcessor()
{
    const QByteArray bytes = jpegOf(detailedPicture({1920, 1080}), false);
    const QSize shown(953, 593);
    const JpegDecode alone = decodeJpegScaled(bytes, 8, shown, std::chrono::seconds(20));
    QVERIFY(!alone.picture.isNull());

    std::atomic<bool> busy = true;
    std::vector<std::thread> spinners;
    spinners.reserve(std::size_t(QThread::idealThreadCount()));
    for (int i = 0; i < QThread::idealThreadCount(); ++i)
        spinners.emplace_back([&busy] {
            while (busy.load(std::memory_order_relaxed)) {
            }
        });
    // Threads more as the decode begins its rows than before it.
    const auto threadsMore = [&](DecodeThreads how) {
        const qsizetype before = threadCount();
        qsizetype seen = -1;
        const JpegDecode decoded = decodeJpegScaled(
            bytes, 8, shown, std::chrono::seconds(20),
            [&](double) {
                if (seen < 0)
                    seen = threadCount() - before;
                return true;
            },
            how);
        return std::pair{seen, decoded.picture};
    };
    const auto [ifFree, ifFreePicture] = threadsMore(DecodeThreads::TwoIfFree);
    // Told to, it starts one all the same (and the count shows it).
    const auto [anyway, anywayPicture] = threadsMore(DecodeThreads::Two);
    busy = false;
    for (std::thread &spinner : spinners)
        spinner.join();
    QCOMPARE(ifFree, 0);
    QCOMPARE(anyway, 1);
    QVERIFY(ifFreePicture == alone.picture);
    QVERIFY(anywayPicture == alone.picture);
}

// Where the helper's rows begin, from how far each thread is and what a
// row skipped costs against one decoded: where both would get there at
// once, worked out by hand from (f - helper) * cost + (rows - f) = f - main.
void TestPictureLoader::theHelperBeginsWhereBothGetThereTogether_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("mainAt");
    QTest::addColumn<int>("helperAt");
    QTest::addColumn<double>("skipCost");
    QTest::addColumn<int>("first");

    // A photograph at a quarter: skipping costs 0.8 of a decode, so the
    // helper takes the lower sixth: 750 / 1.2.
    QTest::newRow("rich in detail, from the top") << 750 << 0 << 0 << 0.8 << 625;
    // Fewer details cost less to skip: 750 / 1.4 = 535.7, the row after.
    QTest::newRow("smooth, from the top") << 750 << 0 << 0 << 0.6 << 536;
    // Halfway, the other at 400 and the helper at 500: (750 + 400 - 400) / 1.2.
    QTest::newRow("halfway, ahead of the other") << 750 << 400 << 500 << 0.8 << 625;
    // The other late or held up gives the helper more: (750 + 200 - 560 *
    // 0.8) / 1.2 = 418.3, which it is past already: its rows begin where it is.
    QTest::newRow("the other held up: from here") << 750 << 200 << 560 << 0.8 << 560;
    // The other stopped meanwhile (a cost of 0): halfway between it and the end.
    QTest::newRow("the other stopped") << 750 << 375 << 400 << 0.0 << 563;
    // A helper that skips slower than the other decodes: behind, it never
    // gets there first ((1000 + 100 - 200 * 1.5) / 0.5 = 1600, past the
    // end); ahead, it begins where it is ((1000 - 900) / 0.5 = 200).
    QTest::newRow("a slow helper behind") << 1000 << 100 << 200 << 1.5 << 1000;
    QTest::newRow("a slow helper ahead") << 1000 << 0 << 600 << 1.5 << 600;
    QTest::newRow("slower than the other can ever catch") << 1000 << 0 << 0 << 2.0 << 1000;
    QTest::newRow("no rate at all")
        << 1000 << 0 << 100 << std::numeric_limits<double>::quiet_NaN() << 1000;
}

void TestPictureLoader::theHelperBeginsWhereBothGetThereTogether()
{
    QFETCH(int, rows);
    QFETCH(int, mainAt);
    QFETCH(int, helperAt);
    QFETCH(double, skipCost);
    QFETCH(int, first);
    QCOMPARE(helperFirstRow(rows, mainAt, helperAt, skipCost), first);
}

QTEST_GUILESS_MAIN(TestPictureLoader)
#include "tst_pictureloader.moc"
