#include "commands/mediafile.h"
#include "commands/pictureloader.h"
#include "common/failure.h"

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace veltrano;

namespace
{

void writeJpeg(const QString &path, QSize size, const QColor &colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QVERIFY(image.save(path, "JPEG", 95));
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12 &&
           std::abs(a.blue() - b.blue()) < 12;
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
    void failures_data();
    void failures();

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
    writeJpeg(QStringLiteral("7.jpg"), {1000, 3000}, Qt::red);
    const QImage picture = loadPicture(MediaFolder::current(), QStringLiteral("7.jpg"), {953, 593});
    QCOMPARE(picture.size(), QSize(953, 593));
    QVERIFY(near(picture.pixelColor(476, 296), Qt::red));
}

void TestPictureLoader::readsTheFileAfreshEveryTime()
{
    writeJpeg(QStringLiteral("1.jpg"), {64, 48}, Qt::red);
    QVERIFY(near(
        loadPicture(MediaFolder::current(), QStringLiteral("1.jpg"), {64, 48}).pixelColor(10, 10),
        Qt::red));
    writeJpeg(QStringLiteral("1.jpg"), {64, 48}, Qt::blue);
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
    QTest::newRow("30000 x 30000 in the header")
        << forged << "too large to show: 30000 x 30000 pixels";
}

void TestPictureLoader::failures()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, cause);

    if (content == "<folder>")
        QVERIFY(QDir().mkdir(QStringLiteral("3.jpg")));
    else if (content == "<fifo>")
        QCOMPARE(::mkfifo("3.jpg", 0644), 0);
    else if (!content.isNull())
        writeBytes(QStringLiteral("3.jpg"), content);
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

QTEST_GUILESS_MAIN(TestPictureLoader)
#include "tst_pictureloader.moc"
