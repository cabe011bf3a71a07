#include "network/lineframer.h"

#include <QTest>

using namespace veltrano;

class TestLineFramer : public QObject
{
    Q_OBJECT
private slots:
    void cutsLines_data();
    void cutsLines();
    void linesComeOutOneAtATime();
};

void TestLineFramer::cutsLines_data()
{
    // Each piece is appended, and every line then complete taken out, before
    // the next; `ended` says the peer shut its side down after the last.
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<bool>("overlong");

    QTest::newRow("CRLF") << QByteArrayList{"8\r\n"} << false << QByteArrayList{"8"} << false;
    QTest::newRow("LF") << QByteArrayList{"8\n9\n"} << false << QByteArrayList{"8", "9"} << false;
    QTest::newRow("CR") << QByteArrayList{"8\r9\r"} << false << QByteArrayList{"8", "9"} << false;
    QTest::newRow("CR, its LF in the next piece")
        << QByteArrayList{"8\r", "\n9\r\n"} << false << QByteArrayList{"8", "9"} << false;
    QTest::newRow("CR, then a line that is not its LF")
        << QByteArrayList{"8\r", "9\n"} << false << QByteArrayList{"8", "9"} << false;
    QTest::newRow("LF CR is two ends: no empty line")
        << QByteArrayList{"8\n\r9\n"} << false << QByteArrayList{"8", "9"} << false;
    QTest::newRow("a line in pieces")
        << QByteArrayList{"he", "ll", "o\n"} << false << QByteArrayList{"hello"} << false;
    QTest::newRow("empty lines ask for nothing")
        << QByteArrayList{"\n\r\n8\n\n\r"} << false << QByteArrayList{"8"} << false;
    QTest::newRow("no end yet: nothing")
        << QByteArrayList{"8"} << false << QByteArrayList{} << false;
    QTest::newRow("no end, input ended: a line")
        << QByteArrayList{"8\n9"} << true << QByteArrayList{"8", "9"} << false;
    QTest::newRow("input ended after an end: no empty line")
        << QByteArrayList{"8\r\n"} << true << QByteArrayList{"8"} << false;
    QTest::newRow("bytes above 0x7F as they are")
        << QByteArrayList{"\xc3\xa9\n"} << false << QByteArrayList{"\xc3\xa9"} << false;
    QTest::newRow("NUL is part of a line") << QByteArrayList{QByteArray("a\0b\n", 4)} << false
                                           << QByteArrayList{QByteArray("a\0b", 3)} << false;
    QTest::newRow("16 bytes and an end") << QByteArrayList{QByteArray(16, 'x') + "\n"} << false
                                         << QByteArrayList{QByteArray(16, 'x')} << false;
    QTest::newRow("16 bytes in pieces, then the end")
        << QByteArrayList{QByteArray(10, 'x'), QByteArray(6, 'x'), "\r\n"} << false
        << QByteArrayList{QByteArray(16, 'x')} << false;
    QTest::newRow("17 bytes without an end: overlong")
        << QByteArrayList{QByteArray(17, 'x')} << false << QByteArrayList{} << true;
    QTest::newRow("17 bytes with an end: overlong")
        << QByteArrayList{QByteArray(17, 'x') + "\n"} << false << QByteArrayList{} << true;
    QTest::newRow("17 bytes in pieces: overlong")
        << QByteArrayList{QByteArray(9, 'x'), QByteArray(8, 'x')} << false << QByteArrayList{}
        << true;
    QTest::newRow("the lines before an overlong one come out, none after")
        << QByteArrayList{"8\n" + QByteArray(40, 'x') + "\n9\n", "7\n"} << false
        << QByteArrayList{"8"} << true;
    QTest::newRow("overlong, then the input ends: nothing more")
        << QByteArrayList{QByteArray(20, 'x')} << true << QByteArrayList{} << true;
}

void TestLineFramer::cutsLines()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(bool, ended);
    QFETCH(QByteArrayList, lines);
    QFETCH(bool, overlong);

    LineFramer framer(16);
    QByteArrayList taken;
    const auto takeAll = [&] {
        while (const std::optional<QByteArray> line = framer.next())
            taken << *line;
    };
    for (const QByteArray &piece : pieces) {
        framer.append(piece);
        takeAll();
    }
    if (ended) {
        framer.endInput();
        takeAll();
    }
    QCOMPARE(taken, lines);
    QCOMPARE(framer.overlong(), overlong);
    if (overlong)
        QCOMPARE(framer.held(), 0);
}

// Lines are taken one by one, as a connection takes them a few ahead: what
// is not taken yet stays held, whole.
void TestLineFramer::linesComeOutOneAtATime()
{
    LineFramer framer(16);
    framer.append("1\n2\r\n3\r");
    QCOMPARE(framer.next(), QByteArray("1"));
    QCOMPARE(framer.held(), 5);
    QCOMPARE(framer.next(), QByteArray("2"));
    QCOMPARE(framer.next(), QByteArray("3"));
    QCOMPARE(framer.next(), std::nullopt);
    framer.append("\n4");
    QCOMPARE(framer.next(), std::nullopt);
    QCOMPARE(framer.held(), 1);
    framer.append("\n");
    QCOMPARE(framer.next(), QByteArray("4"));
}

QTEST_GUILESS_MAIN(TestLineFramer)
#include "tst_lineframer.moc"
