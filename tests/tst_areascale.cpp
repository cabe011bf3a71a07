#include "pictures/areascale.h"
#include "support/picturecheck.h"

#include <QTest>

#include <cstring>
#include <vector>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

// The largest difference in any channel of any pixel.
int largestDifference(const QImage &a, const QImage &b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *p = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *q = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            largest = std::max(
                {largest, std::abs(qRed(p[x]) - qRed(q[x])), std::abs(qGreen(p[x]) - qGreen(q[x])),
                 std::abs(qBlue(p[x]) - qBlue(q[x])), std::abs(qAlpha(p[x]) - qAlpha(q[x]))});
    }
    return largest;
}

} // namespace

class TestAreaScale : public QObject
{
    Q_OBJECT
private slots:
    void shrinks_data();
    void shrinks();
    void aFlatColourStaysExactlyThatColour();
    void aSizeThatGrowsIsLeftToSmoothScaling();
};

void TestAreaScale::shrinks_data()
{
    QTest::addColumn<QSize>("from");
    QTest::addColumn<QSize>("to");
    // What the program meets: a picture decoded at a fast scale a little
    // larger than its area, by less than 2 or just over.
    QTest::newRow("1920x1080 to the picture area") << QSize(1920, 1080) << QSize(953, 593);
    QTest::newRow("1000x750 to the picture area") << QSize(1000, 750) << QSize(953, 593);
    // Widths that leave a tail after the vector steps, and a last pair
    // padded past the end of the row.
    QTest::newRow("odd sizes") << QSize(1921, 1083) << QSize(957, 601);
    QTest::newRow("one direction only") << QSize(803, 200) << QSize(803, 77);
    QTest::newRow("to one pixel") << QSize(37, 29) << QSize(1, 1);
    // Far more source rows and pixels per new one than the unrolled sums
    // take.
    QTest::newRow("by more than 10") << QSize(999, 700) << QSize(83, 61);
}

// Against the exact average in full precision, the rounded weights cost at
// most one step of a channel; the vector sums give exactly the plain sums;
// and the rows fed one at a time into the shrinker's own few rows give the
// same as the whole picture.
void TestAreaScale::shrinks()
{
    QFETCH(QSize, from);
    QFETCH(QSize, to);
    const QImage picture = detailedPicture(from);

    const QImage shrunk = areaScaled(picture, to);
    QCOMPARE(shrunk.size(), to);
    QCOMPARE(shrunk.format(), QImage::Format_RGB32);
    const QImage exact = areaAverage(picture, to);
    QVERIFY2(largestDifference(shrunk, exact) <= 1,
             qPrintable(QString::number(largestDifference(shrunk, exact))));
    // Over many pixels the rounding evens out: no bias of a whole step.
    if (to.width() * to.height() >= 1000)
        QVERIFY2(meanDifference(shrunk, exact) < 0.3,
                 qPrintable(QString::number(meanDifference(shrunk, exact))));

    QCOMPARE(largestDifference(areaScaledPlain(picture, to), shrunk), 0);

    AreaShrinker shrinker(from, to);
    QVERIFY(!shrinker.isNull());
    for (int y = 0; y < from.height(); ++y) {
        uchar *row = shrinker.nextRow();
        std::memcpy(row, picture.constScanLine(y), std::size_t(from.width()) * 4);
        shrinker.feed(row);
    }
    QCOMPARE(largestDifference(std::move(shrinker).result(), shrunk), 0);

    // Only the rows from some row on, fed from the first source row they
    // need (as a second thread makes the lower part of a picture): the
    // same pixels as those rows of the whole, wherever the part begins.
    for (const int firstRow : {1, to.height() / 2, to.height() - 1}) {
        if (firstRow < 1 || firstRow >= to.height())
            continue;
        AreaShrinker lower(from, to, firstRow);
        QVERIFY(!lower.isNull());
        QVERIFY(lower.firstSourceRow() > 0);
        for (int y = lower.firstSourceRow(); y < from.height(); ++y) {
            uchar *row = lower.nextRow();
            std::memcpy(row, picture.constScanLine(y), std::size_t(from.width()) * 4);
            lower.feed(row);
        }
        QVERIFY2(largestDifference(std::move(lower).result(),
                                   shrunk.copy(0, firstRow, to.width(), to.height() - firstRow)) ==
                     0,
                 qPrintable(QStringLiteral("from row %1").arg(firstRow)));
    }
}

// The weights' rounding goes to one pixel, so no colour drifts; an opaque
// picture stays opaque.
void TestAreaScale::aFlatColourStaysExactlyThatColour()
{
    QImage picture(1000, 751, QImage::Format_RGB32);
    for (const QRgb colour : {qRgb(0x12, 0x34, 0x56), qRgb(255, 255, 255), qRgb(0, 0, 0)}) {
        picture.fill(colour);
        const QImage shrunk = areaScaled(picture, {333, 250});
        for (int y = 0; y < shrunk.height(); ++y)
            for (int x = 0; x < shrunk.width(); ++x)
                QCOMPARE(shrunk.pixel(x, y), picture.pixel(0, 0));
    }
}

void TestAreaScale::aSizeThatGrowsIsLeftToSmoothScaling()
{
    const QImage picture = detailedPicture({300, 200});
    for (const QSize to : {QSize(600, 100), QSize(100, 400)}) {
        QVERIFY(!AreaShrinker::shrinks(picture.size(), to));
        QCOMPARE(areaScaled(picture, to),
                 picture.scaled(to, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
}

QTEST_GUILESS_MAIN(TestAreaScale)
#include "tst_areascale.moc"
