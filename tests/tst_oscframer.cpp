#include "network/oscframer.h"

#include <QTest>

using namespace veltrano;

namespace
{

const QByteArray end("\xC0", 1);
const QByteArray esc("\xDB", 1);

// A size as OSC 1.0's stream framing puts it before a packet.
QByteArray sized(const QByteArray &packet)
{
    const auto size = quint32(packet.size());
    const char bytes[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    return QByteArray(bytes, 4) + packet;
}

} // namespace

class TestOscFramer : public QObject
{
    Q_OBJECT
private slots:
    void cutsPackets_data();
    void cutsPackets();
    void answersAreFramedAsThePeerFramesItsOwn_data();
    void answersAreFramedAsThePeerFramesItsOwn();
};

void TestOscFramer::cutsPackets_data()
{
    // Each piece is appended, and every packet then complete taken out,
    // before the next; `ended`: the peer shut its side down after the last.
    // The framer takes packets of 16 bytes at most.
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<QByteArrayList>("packets");
    QTest::addColumn<bool>("overlong");

    QTest::newRow("SLIP, END at both ends")
        << QByteArrayList{end + "/a" + end} << false << QByteArrayList{"/a"} << false;
    QTest::newRow("SLIP, END after each only")
        << QByteArrayList{"/a" + end + "/b" + end} << false << QByteArrayList{"/a", "/b"} << false;
    QTest::newRow("SLIP, double ENDs between: no empty packet")
        << QByteArrayList{end + "/a" + end + end + "/b" + end} << false
        << QByteArrayList{"/a", "/b"} << false;
    QTest::newRow("SLIP, escaped END and ESC")
        << QByteArrayList{end + "/" + esc + "\xDC" + esc + "\xDD" + end} << false
        << QByteArrayList{"/" + end + esc} << false;
    QTest::newRow("SLIP, an escape split between pieces")
        << QByteArrayList{end + "/" + esc, QByteArray("\xDC") + end} << false
        << QByteArrayList{"/" + end} << false;
    QTest::newRow("SLIP, ESC before another byte stands for that byte")
        << QByteArrayList{"/" + esc + "x" + end} << false << QByteArrayList{"/x"} << false;
    QTest::newRow("SLIP, no END yet: nothing")
        << QByteArrayList{end + "/a"} << false << QByteArrayList{} << false;
    QTest::newRow("SLIP, input ended without the last END")
        << QByteArrayList{end + "/a" + end + "/b"} << true << QByteArrayList{"/a", "/b"} << false;
    QTest::newRow("SLIP, 16 bytes escaped to 32")
        << QByteArrayList{end + QByteArray(8, '\xC0').replace("\xC0", esc + "\xDC") +
                          QByteArray(8, 'x') + end}
        << false << QByteArrayList{QByteArray(8, '\xC0') + QByteArray(8, 'x')} << false;
    QTest::newRow("SLIP, 17 bytes: overlong, nothing after")
        << QByteArrayList{"/a" + end + QByteArray(17, 'x') + end + "/b" + end} << false
        << QByteArrayList{"/a"} << true;
    QTest::newRow("SLIP, no END for ever: overlong before the buffer fills")
        << QByteArrayList{QByteArray(20, 'x'), QByteArray(20, 'x')} << false << QByteArrayList{}
        << true;
    QTest::newRow("size prefix") << QByteArrayList{sized("/a") + sized("/bcd")} << false
                                 << QByteArrayList{"/a", "/bcd"} << false;
    QTest::newRow("size prefix, in pieces across the size")
        << QByteArrayList{sized("/a").left(2), sized("/a").mid(2) + sized("/b").left(5),
                          sized("/b").mid(5)}
        << false << QByteArrayList{"/a", "/b"} << false;
    QTest::newRow("size prefix, END bytes are data")
        << QByteArrayList{sized("/" + end)} << false << QByteArrayList{"/" + end} << false;
    QTest::newRow("size prefix, a size of 0 passed over")
        << QByteArrayList{sized("") + sized("/a")} << false << QByteArrayList{"/a"} << false;
    QTest::newRow("size prefix, 16 bytes") << QByteArrayList{sized(QByteArray(16, 'x'))} << false
                                           << QByteArrayList{QByteArray(16, 'x')} << false;
    QTest::newRow("size prefix, a size past the longest: overlong at once")
        << QByteArrayList{sized("/a") + QByteArray("\x00\x00\x00\x11", 4)} << false
        << QByteArrayList{"/a"} << true;
    QTest::newRow("size prefix, 2 GiB announced: overlong at once")
        << QByteArrayList{QByteArray("\x00\x00\x00\x04/abc", 8) + QByteArray("\x7f\xff\xff\xff", 4)}
        << false << QByteArrayList{"/abc"} << true;
    QTest::newRow("size prefix, a packet cut short by the end of input")
        << QByteArrayList{sized("/abcdef").left(6)} << true << QByteArrayList{} << false;
}

void TestOscFramer::cutsPackets()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(bool, ended);
    QFETCH(QByteArrayList, packets);
    QFETCH(bool, overlong);

    OscFramer framer(16);
    QByteArrayList taken;
    const auto takeAll = [&] {
        while (const std::optional<QByteArray> packet = framer.next())
            taken << *packet;
    };
    for (const QByteArray &piece : pieces) {
        framer.append(piece);
        takeAll();
    }
    if (ended) {
        framer.endInput();
        takeAll();
    }
    QCOMPARE(taken, packets);
    QCOMPARE(framer.overlong(), overlong);
    // What is held stays below what the connection reads ahead.
    QVERIFY(framer.held() <= 2 * 16 + 2);
    if (overlong)
        QCOMPARE(framer.held(), 0);
}

void TestOscFramer::answersAreFramedAsThePeerFramesItsOwn_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("framed");

    QTest::newRow("SLIP from a peer that starts with END")
        << end << QByteArray("/ok" + end + esc)
        << QByteArray(end + "/ok" + esc + "\xDC" + esc + "\xDD" + end);
    QTest::newRow("SLIP from a peer that starts with the packet")
        << QByteArray("/") << QByteArray("/ok") << QByteArray(end + "/ok" + end);
    QTest::newRow("size prefix") << QByteArray(1, '\0') << QByteArray("/ok" + end)
                                 << QByteArray("\x00\x00\x00\x04/ok\xC0", 8);
}

void TestOscFramer::answersAreFramedAsThePeerFramesItsOwn()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, framed);

    OscFramer framer(16);
    framer.append(first);
    QCOMPARE(framer.frame(answer), framed);
}

QTEST_APPLESS_MAIN(TestOscFramer)
#include "tst_oscframer.moc"
