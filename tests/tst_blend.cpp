#include "fades/blend.h"

#include <QRandomGenerator>
#include <QTest>

using namespace veltrano;

class TestBlend : public QObject
{
    Q_OBJECT
private slots:
    void everyChannelIsTheMixOfItsOwn_data();
    void everyChannelIsTheMixOfItsOwn();
    void aStepIsNeverWrittenIntoAPictureHeldElsewhere();
};

namespace
{

QImage noise(QSize size, quint32 seed)
{
    QImage picture(size, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < size.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] = 0xff000000U | (random.generate() & 0xffffffU);
    }
    return picture;
}

} // namespace

// Pictures of random pixels, widths that leave a tail past the vector's
// sixteen channels, every kind of mix and its ends: each channel against
// the formula, worked out one channel at a time.
void TestBlend::everyChannelIsTheMixOfItsOwn_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("colour");
    QTest::addColumn<QRgb>("through");
    QTest::newRow("crossfade half way") << QSize(64, 8) << 128 << 0 << qRgb(0, 0, 0);
    QTest::newRow("crossfade's first step, a width with a tail")
        << QSize(67, 5) << 252 << 0 << qRgb(0, 0, 0);
    QTest::newRow("all old") << QSize(33, 3) << 256 << 0 << qRgb(0, 0, 0);
    QTest::newRow("all new") << QSize(33, 3) << 0 << 0 << qRgb(0, 0, 0);
    QTest::newRow("out to a colour") << QSize(1, 7) << 100 << 156 << qRgb(200, 30, 255);
    QTest::newRow("in from a colour") << QSize(5, 5) << 0 << 77 << qRgb(255, 255, 255);
    QTest::newRow("all colour") << QSize(19, 2) << 0 << 256 << qRgb(12, 34, 56);
    QTest::newRow("a picture area") << QSize(1920, 4) << 17 << 0 << qRgb(0, 0, 0);
}

void TestBlend::everyChannelIsTheMixOfItsOwn()
{
    QFETCH(QSize, size);
    QFETCH(int, from);
    QFETCH(int, colour);
    QFETCH(QRgb, through);
    const FadeMix mix{.from = from, .colour = colour, .to = 256 - from - colour};
    const QImage a = noise(size, 1);
    const QImage b = noise(size, 2);
    QImage out;
    blendInto(out, a, through, b, mix);
    QCOMPARE(out.size(), size);
    QCOMPARE(out.format(), QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            const QRgb want = qRgb(mixedChannel(qRed(p), qRed(through), qRed(q), mix),
                                   mixedChannel(qGreen(p), qGreen(through), qGreen(q), mix),
                                   mixedChannel(qBlue(p), qBlue(through), qBlue(q), mix));
            if (out.pixel(x, y) != want)
                QFAIL(qPrintable(QStringLiteral("at %1,%2: %3, not %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(out.pixel(x, y), 8, 16)
                                     .arg(want, 8, 16)));
        }
}

// The screen keeps the step it was given while the next is made: a step
// made into memory it still holds would change what it shows, torn.
void TestBlend::aStepIsNeverWrittenIntoAPictureHeldElsewhere()
{
    const QImage a = noise(QSize(40, 10), 3);
    const QImage b = noise(QSize(40, 10), 4);
    QImage out;
    blendInto(out, a, 0, b, {.from = 200, .colour = 0, .to = 56});
    const uchar *memory = out.constBits();
    const QImage onScreen = out;
    const QImage shownBefore = onScreen.copy();
    blendInto(out, a, 0, b, {.from = 100, .colour = 0, .to = 156});
    QVERIFY(out.constBits() != memory);
    QCOMPARE(onScreen, shownBefore);
    // Memory nothing else holds is used again: no page faults a step.
    const uchar *own = out.constBits();
    blendInto(out, a, 0, b, {.from = 50, .colour = 0, .to = 206});
    QCOMPARE(out.constBits(), own);
}

QTEST_GUILESS_MAIN(TestBlend)
#include "tst_blend.moc"
