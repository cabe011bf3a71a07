/*
 * Drives a CueListener over real loopback sockets with text datagrams, text lines, OSC packets and
 * HTTP requests, and checks what it puts in the inbox, answers, says on stderr and closes. Outside
 * the metrics tests a Rig owns the inbox and the listener, and a Peer or an OscPeer talks to it.
 * The listener gets on with its work while a test waits in a QTRY macro or qWait, and a cue's
 * answer goes out when takeAll() takes its text and calls its answer. Tests that depend on the
 * number of open connections therefore first wait until the listener has taken them.
 */
#include "cycle/textinbox.h"
#include "network/cuelistener.h"
#include "network/oscframer.h"
#include "network/oscpacket.h"
#include "network/portholder.h"
#include "support/filefixture.h"
#include "support/stderrcapture.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <memory>
#include <sys/socket.h>

using namespace veltrano;
using namespace std::chrono_literals;
using veltrano::test::StderrCapture;
using veltrano::test::thisProgramAsNamed;

namespace
{

const QHostAddress here(QHostAddress::LocalHost);
// Another loopback address: a sender on this computer, but not 127.0.0.1.
const QHostAddress neighbour(QStringLiteral("127.0.0.2"));

// A TCP peer, and every line it has been answered so far (without its end).
class Peer : public QTcpSocket
{
public:
    // Each answer line ends in CR LF, the two characters cut off here. A line that has come only
    // in part stays in the socket until a later call, and the list keeps all lines so far, so
    // QTRY_COMPARE can call this again and again.
    QStringList heard()
    {
        while (canReadLine())
            m_heard << QString::fromUtf8(readLine()).chopped(2);
        return m_heard;
    }

private:
    QStringList m_heard;
};

// A listener on a UDP and a TCP port of 127.0.0.1, with the test in the
// receive cycle's place: it takes the texts and answers them.
struct Rig {
    TextInbox inbox;
    // Read through the listener's function at each call, so a test that changes it changes the
    // next status answered.
    QByteArray status = R"({"status":"here"})";
    // Declared after the inbox and the status, so it is destroyed before them: it holds a pointer
    // to the one and a function that reads the other.
    std::unique_ptr<CueListener> listener;
    quint16 udp = 0;
    quint16 tcp = 0;
    quint16 oscUdp = 0;
    quint16 oscTcp = 0;
    // Texts whose command fails when carried out.
    QStringList failing;

    explicit Rig(const QList<SenderNetwork> &allowed = {},
                 CueListener::Limits limits = CueListener::Limits())
        : listener(std::make_unique<CueListener>(
              &inbox, allowed, [this] { return status; }, limits))
    {
        // 0 where a port cannot be had: the test using it fails there.
        auto bound = [this](const ListenAddress &address) {
            const auto port = listener->listen(address);
            return port ? *port : quint16(0);
        };
        // Port 0 asks the system for a free port; listen() gives back the number it got, which the
        // tests then send and connect to.
        udp = bound({ListenAddress::Protocol::Udp, here, 0});
        tcp = bound({ListenAddress::Protocol::Tcp, here, 0});
        oscUdp = bound({ListenAddress::Protocol::Udp, here, 0, ListenAddress::Language::Osc});
        oscTcp = bound({ListenAddress::Protocol::Tcp, here, 0, ListenAddress::Language::Osc});
    }

    // The texts waiting, answered "OK <text>" where an answer is awaited.
    QStringList takeAll()
    {
        QStringList texts;
        while (!inbox.empty()) {
            // Calling a text's answer is what lets its connection go on to the next line, so a
            // test that wants to see a line held back has to look at the inbox before it calls
            // this.
            const ArrivedText text = inbox.take();
            texts << text.text;
            if (text.answer)
                text.answer(failing.contains(text.text)
                                ? CueOutcome{false, QStringLiteral("file not found")}
                                : CueOutcome{true, {}});
        }
        return texts;
    }

    void send(const QByteArray &datagram, const QHostAddress &from = here) const
    {
        // A new socket for each datagram, bound to the sender's address first, since the listener
        // judges a sender by where the datagram comes from.
        QUdpSocket socket;
        socket.bind(from, 0);
        socket.writeDatagram(datagram, here, udp);
    }

    // A connection from `from`, connected (the listener has not taken it yet).
    std::unique_ptr<Peer> connection(const QHostAddress &from = here) const
    {
        auto socket = std::make_unique<Peer>();
        // Bound before connecting, so that the connection comes from that address. Being connected
        // means only that the system has completed the handshake; the listener's connections()
        // tells when it has been taken.
        socket->bind(from, 0);
        socket->connectToHost(here, tcp);
        socket->waitForConnected(2000);
        return socket;
    }
};

// An OSC message as "address arg|arg".
QString described(const OscMessage &message)
{
    QStringList arguments;
    for (const OscArgument &argument : message.arguments)
        arguments << argument.text;
    return QString::fromUtf8(message.address) + QLatin1Char(' ') + arguments.join(QLatin1Char('|'));
}

// Builds an OSC bundle: the 8 bytes of "#bundle" with its zero, an 8-byte time tag of 1, which OSC
// defines as "immediately", then each message behind its size in four bytes, highest first. A
// message of 24 bytes gets 0, 0, 0, 24 before it. The length 16 is given because the literal holds
// zeros.
QByteArray bundleOf(const QByteArrayList &messages)
{
    QByteArray bundle("#bundle\0\0\0\0\0\0\0\0\1", 16);
    for (const QByteArray &message : messages) {
        const auto size = quint32(message.size());
        const char bytes[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
        bundle += QByteArray(bytes, 4) + message;
    }
    return bundle;
}

// A show controller speaking OSC: over UDP from a port of its own, or over
// TCP with SLIP or OSC 1.0's size prefix; what it has been answered.
class OscPeer
{
public:
    OscPeer(const QString &transport, const Rig &rig) : m_transport(transport), m_framer(1 << 16)
    {
        if (transport == QLatin1String("udp")) {
            m_udp.bind(here, 0);
            m_port = rig.oscUdp;
        } else {
            m_tcp.connectToHost(here, rig.oscTcp);
            m_tcp.waitForConnected(2000);
        }
    }

    void send(const QByteArray &packet)
    {
        if (m_transport == QLatin1String("udp")) {
            m_udp.writeDatagram(packet, here, m_port);
            return;
        }
        // This framer serves for one packet and is fed only the byte that tells it the framing, so
        // that frame() wraps the packet in the same one. m_framer is left alone, because it must
        // learn the framing from what the listener sends back.
        OscFramer framer(1 << 16);
        // The framing the peer uses is told by its first byte.
        framer.append(m_transport == QLatin1String("slip") ? QByteArray("\xC0")
                                                           : QByteArray(1, '\0'));
        m_tcp.write(framer.frame(packet));
        m_tcp.waitForBytesWritten(1000);
    }

    QStringList heard()
    {
        while (m_udp.hasPendingDatagrams())
            take(m_udp.receiveDatagram().data());
        if (m_tcp.bytesAvailable() > 0) {
            const QByteArray data = m_tcp.readAll();
            // Answered in the peer's own framing: SLIP begins with END, a
            // size of a small packet with 0.
            const char first = m_transport == QLatin1String("slip") ? '\xC0' : '\0';
            // Checked only while no answer has yet told m_framer its framing, that is, on the
            // first bytes. A mismatch goes in the list, where the comparison shows it. There is at
            // least one byte here, so front() may be called.
            if (m_framer.framing() == OscFramer::Framing::Unknown && data.front() != first)
                m_heard << QStringLiteral("answered in another framing");
            m_framer.append(data);
            // Answers may arrive in part or several at once: append() keeps the bytes, and next()
            // gives one whole packet at a time until none is left.
            while (const std::optional<QByteArray> packet = m_framer.next())
                take(*packet);
        }
        return m_heard;
    }

private:
    void take(const QByteArray &packet)
    {
        // A packet may hold several messages, and a fault is listed beside them, so that an
        // unreadable answer fails the test rather than vanishing.
        const OscPacket read = readOscPacket(packet);
        for (const OscMessage &message : read.messages)
            m_heard << described(message);
        if (!read.fault.isEmpty())
            m_heard << QStringLiteral("unreadable: ") + read.fault;
    }

    QString m_transport;
    QUdpSocket m_udp;
    QTcpSocket m_tcp;
    quint16 m_port = 0;
    OscFramer m_framer;
    QStringList m_heard;
};

} // namespace

// Qt Test runs the private slots in this order, once for each row of the _data slot where there is
// one. Each test builds its own listener, so no connection or waiting text carries over from one
// to the next.
class TestCueListener : public QObject
{
    Q_OBJECT
private slots:
    void aDatagramIsOneText_data();
    void aDatagramIsOneText();
    void aLineIsOneTextWhateverItsEnd_data();
    void aLineIsOneTextWhateverItsEnd();
    void linesAreAnsweredInTurn();
    void linesAreUtf8AndAnswersEscapeControls();
    void aPeerThatHasSaidAllIsStillAnswered();
    void sendersNotAllowedHaveNoEffect_data();
    void sendersNotAllowedHaveNoEffect();
    void aRefusedSenderIsSaidOnceAMinute();
    void connectionsBeyondTheLimitAreRefused();
    void anIdleConnectionIsClosed();
    void aFullInboxStillTakesEveryConnectionsLine();
    void aPeerThatDoesNotReadIsDropped();
    void metricsAnswerOnlyGetMetrics_data();
    void metricsAnswerOnlyGetMetrics();
    void aSlowMetricsClientIsDropped();
    void oscIsAnsweredWhereItCameFrom_data();
    void oscIsAnsweredWhereItCameFrom();
    void aPortTakenNamesItsProgram_data();
    void aPortTakenNamesItsProgram();
};

void TestCueListener::aDatagramIsOneText_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("a command") << QByteArray("7") << QStringList{"7"};
    QTest::newRow("its line end left off: CRLF") << QByteArray("7\r\n") << QStringList{"7"};
    QTest::newRow("LF") << QByteArray("7\n") << QStringList{"7"};
    QTest::newRow("CR") << QByteArray("7\r") << QStringList{"7"};
    QTest::newRow("one line end only") << QByteArray("7\n\n") << QStringList{"7\n"};
    QTest::newRow("two characters stay one text") << QByteArray("78") << QStringList{"78"};
    QTest::newRow("UTF-8") << QByteArray("\xc3\xa9") << QStringList{QStringLiteral("\u00e9")};
    QTest::newRow("invalid UTF-8: the replacement character")
        << QByteArray("a\xe9") << QStringList{QStringLiteral("a\ufffd")};
    QTest::newRow("control bytes as they are")
        << QByteArray("\x1b[1m", 4) << QStringList{QStringLiteral("\x1b[1m")};
    QTest::newRow("empty: nothing") << QByteArray() << QStringList{};
    QTest::newRow("a line end alone: nothing") << QByteArray("\r\n") << QStringList{};
    // 1024 bytes is the longest text taken; with one more the whole datagram is refused and a
    // message said, not cut short.
    QTest::newRow("1024 bytes") << QByteArray(1024, 'x') << QStringList{QString(1024, 'x')};
    QTest::newRow("1025 bytes: refused") << QByteArray(1025, 'x') << QStringList{};
    QTest::newRow("65000 bytes: refused") << QByteArray(65000, 'x') << QStringList{};
}

void TestCueListener::aDatagramIsOneText()
{
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, texts);

    Rig rig;
    StderrCapture errors;
    rig.send(sent);
    // A datagram after it shows when the first has been read.
    rig.send("end");
    // One more than the row names, for "end": a row that expects nothing would otherwise pass
    // before its datagram had been read.
    QTRY_VERIFY(rig.inbox.size() == std::size_t(texts.size()) + 1);
    QCOMPARE(rig.takeAll(), texts + QStringList{"end"});
    QCOMPARE(errors.text().contains(QLatin1String("more than 1024 bytes")), sent.size() > 1024);
}

void TestCueListener::metricsAnswerOnlyGetMetrics_data()
{
    QTest::addColumn<QByteArrayList>("pieces"); // written one after the other
    QTest::addColumn<QByteArray>("answer");     // its start; empty: closed unanswered
    QTest::addColumn<bool>("kept");             // the connection kept for the next request
    QTest::addColumn<QString>("said");          // on stderr; empty: nothing

    // The body "metric_one 1" is 12 bytes, as Content-Length says. The test compares only the
    // start of what it hears, so a row can add the head of a second answer and leave the rest
    // open.
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
                          "charset=utf-8\r\nContent-Length: 12\r\n\r\nmetric_one 1";
    QTest::newRow("GET /metrics, as Prometheus asks: the connection kept")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\nHost: exhibit:9300\r\nAccept: "
                          "text/plain\r\n\r\n"}
        << ok << true << "";
    // The pieces cut the request inside its path and before the blank line, so the head has to be
    // put together across reads. The query after the question mark does not change which path is
    // asked for.
    QTest::newRow("HTTP/1.0, LF line ends, a query, in pieces: closed")
        << QByteArrayList{"GET /metr", "ics?x=1 HTTP/1.0\n", "\n"} << ok << false << "";
    QTest::newRow("HTTP/1.1 that asks for the close")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\nConnection: Close\r\n\r\n"} << ok << false
        << "";
    // Both requests arrive in one write. The first is answered in full and leaves the connection
    // open for the second, whose 404 closes it.
    QTest::newRow("two requests on one connection, each answered")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n"}
        << ok + "HTTP/1.1 404 Not Found\r\n"
        << false << "";
    QTest::newRow("another path: 404") << QByteArrayList{"GET / HTTP/1.1\r\n\r\n"}
                                       << QByteArray("HTTP/1.1 404 Not Found\r\n") << false << "";
    QTest::newRow("another method: 405")
        << QByteArrayList{"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}
        << QByteArray("HTTP/1.1 405 Method Not Allowed\r\n") << false << "";
    // The length of 11 is needed because the bytes hold zeros, at which a plain literal would end.
    QTest::newRow("binary junk: 400")
        << QByteArrayList{QByteArray("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 11)}
        << QByteArray("HTTP/1.1 400 Bad Request\r\n") << false
        << "a request that is no HTTP/1.x request";
    // The fixed parts take 30 bytes: 23 for the request line with its CR LF, 3 for "X: " and 4 for
    // the two line ends. With 8192 - 30 letters the head is exactly 8192 bytes, the most allowed.
    QTest::newRow("a head of 8 KiB: answered")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\nX: " + QByteArray(8192 - 30, 'x') + "\r\n\r\n"}
        << ok << true << "";
    // One letter more makes 8193 bytes, and the connection is closed without an answer.
    QTest::newRow("a head over 8 KiB: closed")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\nX: " + QByteArray(8192 - 29, 'x') + "\r\n\r\n"}
        << QByteArray() << false << "a request head of more than 8192 bytes";
    QTest::newRow("100 KiB of header with no end: closed")
        << QByteArrayList{"GET /metrics HTTP/1.1\r\n", QByteArray(qsizetype{100} * 1024, 'x')}
        << QByteArray() << false << "a request head of more than 8192 bytes";
}

void TestCueListener::metricsAnswerOnlyGetMetrics()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArray, answer);
    QFETCH(bool, kept);
    QFETCH(QString, said);

    TextInbox inbox;
    CueListener::Limits limits;
    limits.idleFromStart = true;
    limits.idle = 2s;
    CueListener listener(
        &inbox, {}, [] { return QByteArray("metric_one 1"); }, limits);
    const auto bound =
        listener.listen({ListenAddress::Protocol::Tcp, here, 0, ListenAddress::Language::Http});
    QVERIFY2(bound, qPrintable(bound ? QString() : bound.error()));
    const quint16 port = *bound;
    StderrCapture errors;
    QTcpSocket client;
    client.connectToHost(here, port);
    QVERIFY(client.waitForConnected(2000));
    for (const QByteArray &piece : pieces) {
        client.write(piece);
        QVERIFY(client.waitForBytesWritten(1000));
        QTest::qWait(20);
    }
    // The answer, then the connection closed: at once, or, where it is kept,
    // once it has been idle for its time (2 s here).
    QElapsedTimer waited;
    waited.start();
    QByteArray heard;
    while (client.state() == QAbstractSocket::ConnectedState && waited.elapsed() < 3000) {
        QTest::qWait(20);
        heard += client.readAll();
    }
    heard += client.readAll();
    QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
    // 1500 ms lies between the two cases: a connection that is not kept closes almost at once, a
    // kept one only after its 2 s of idling.
    QVERIFY2(kept ? waited.elapsed() > 1500 : waited.elapsed() < 1500,
             qPrintable(QString::number(waited.elapsed())));
    if (answer.isEmpty())
        QCOMPARE(heard, QByteArray());
    else
        QVERIFY2(heard.startsWith(answer), heard.constData());
    QVERIFY(inbox.empty());
    QTRY_COMPARE(listener.connections(), 0);
    const QString stderrText = errors.text();
    if (said.isEmpty())
        QCOMPARE(stderrText, QString());
    else
        QVERIFY2(stderrText.contains(said), qPrintable(stderrText));
}

// A client that sends a byte now and then never finishes its request: it is
// let go when its time is up, however often it sends.
void TestCueListener::aSlowMetricsClientIsDropped()
{
    CueListener::Limits limits;
    limits.idleFromStart = true;
    limits.idle = 1s;
    CueListener listener(
        nullptr, {}, [] { return QByteArray("metric_one 1"); }, limits);
    const auto bound =
        listener.listen({ListenAddress::Protocol::Tcp, here, 0, ListenAddress::Language::Http});
    QVERIFY2(bound, qPrintable(bound ? QString() : bound.error()));
    const quint16 port = *bound;
    QTcpSocket client;
    client.connectToHost(here, port);
    QVERIFY(client.waitForConnected(2000));
    QElapsedTimer since;
    since.start();
    // These 27 bytes, 100 ms or more apart, would take some 2.7 s to send, and no blank line ends
    // the head. With a limit of 1 s the close comes after about ten of them. If each byte began
    // the time anew, the sending would go on to the end and break the 2500 ms bound below.
    for (const char byte : QByteArray("GET /metrics HTTP/1.1\r\nX: y")) {
        if (client.state() != QAbstractSocket::ConnectedState)
            break;
        client.write(&byte, 1);
        client.waitForBytesWritten(100);
        QTest::qWait(100);
    }
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(since.elapsed() > 900 && since.elapsed() < 2500,
             qPrintable(QString::number(since.elapsed())));
    QCOMPARE(listener.connections(), 0);
}

void TestCueListener::oscIsAnsweredWhereItCameFrom_data()
{
    QTest::addColumn<QByteArrayList>("packets");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("answers");

    const QByteArray cue7 = oscMessage("/veltrano/cue", {"7"});
    QTest::newRow("a cue") << QByteArrayList{cue7} << QStringList{"7"}
                           << QStringList{"/veltrano/ok 7"};
    QTest::newRow("a cue in the address") << QByteArrayList{oscMessage("/veltrano/cue/8", {})}
                                          << QStringList{"8"} << QStringList{"/veltrano/ok 8"};
    QTest::newRow("a failure, with its cause")
        << QByteArrayList{oscMessage("/veltrano/cue", {"5"})} << QStringList{"5"}
        << QStringList{"/veltrano/error 5|file not found"};
    // The error names the address in the place where others name the text, and nothing enters the
    // inbox for it; the cue after it is still served.
    QTest::newRow("an unknown address, then a cue")
        << QByteArrayList{oscMessage("/veltrano/go", {"7"}), cue7} << QStringList{"7"}
        << QStringList{"/veltrano/error /veltrano/go|unknown address", "/veltrano/ok 7"};
    // Answered by the listener itself from the status function, so no text is expected.
    QTest::newRow("the status") << QByteArrayList{oscMessage("/veltrano/status", {})}
                                << QStringList{}
                                << QStringList{R"(/veltrano/status {"status":"here"})"};
    QTest::newRow("a bundle of three, in order")
        << QByteArrayList{bundleOf(
               {cue7, oscMessage("/veltrano/cue/8", {}), oscMessage("/veltrano/cue", {"5"})})}
        << QStringList{"7", "8", "5"}
        << QStringList{"/veltrano/ok 7", "/veltrano/ok 8", "/veltrano/error 5|file not found"};
    // An OSC message has a comma before its type letters; here it is left out, so the 24 bytes are
    // aligned but cannot be read. The literal is in two pieces because \0 followed by 7 would be
    // taken as the single octal escape \07.
    QTest::newRow("a packet that cannot be read: nothing, then a cue")
        << QByteArrayList{QByteArray("/veltrano/cue\0\0\0s\0\0\0"
                                     "7\0\0\0",
                                     24),
                          cue7}
        << QStringList{"7"} << QStringList{"/veltrano/ok 7"};
}

// Over UDP and over TCP in either framing alike.
void TestCueListener::oscIsAnsweredWhereItCameFrom()
{
    QFETCH(QByteArrayList, packets);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, answers);

    for (const QString transport : {"udp", "slip", "size"}) {
        Rig rig;
        rig.failing = {"5"};
        OscPeer peer(transport, rig);
        QStringList taken;
        for (const QByteArray &packet : packets)
            peer.send(packet);
        // On TCP one cue is taken at a time, each once the last is answered.
        for (int i = 0; i < 50 && taken.size() < texts.size(); ++i) {
            // At most 50 rounds of 20 ms, about 1 s. A row that expects no text skips the loop,
            // and the wait for the answers below gives the listener its time.
            QTest::qWait(20);
            taken += rig.takeAll();
        }
        QCOMPARE(taken, texts);
        QTRY_COMPARE(peer.heard(), answers);
        QTest::qWait(50);
        QCOMPARE(peer.heard(), answers);
    }
}

void TestCueListener::aLineIsOneTextWhateverItsEnd_data()
{
    // Written in pieces, each once the listener has read the one before.
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("closed");

    QTest::newRow("CRLF") << QByteArrayList{"8\r\n"} << QStringList{"8"} << false;
    QTest::newRow("LF") << QByteArrayList{"8\n9\n"} << QStringList{"8", "9"} << false;
    QTest::newRow("CR") << QByteArrayList{"8\r9\r"} << QStringList{"8", "9"} << false;
    QTest::newRow("CR, and its LF in the next piece")
        << QByteArrayList{"8\r", "\n9\r\n"} << QStringList{"8", "9"} << false;
    QTest::newRow("a line in pieces")
        << QByteArrayList{"he", "ll", "o\n"} << QStringList{"hello"} << false;
    QTest::newRow("empty lines ask for nothing")
        << QByteArrayList{"\n\r\n8\n\n"} << QStringList{"8"} << false;
    // Text without an end is held, not taken, for as long as the peer may still send the rest of
    // the line.
    QTest::newRow("no end yet: nothing") << QByteArrayList{"8"} << QStringList{} << false;
    QTest::newRow("1024 bytes and an end")
        << QByteArrayList{QByteArray(1024, 'x') + "\n"} << QStringList{QString(1024, 'x')} << false;
    // The limit holds whether or not an end follows. 1025 bytes close the connection, where the
    // same length in a datagram loses only that datagram.
    QTest::newRow("1025 bytes without an end: closed")
        << QByteArrayList{QByteArray(1025, 'x')} << QStringList{} << true;
    QTest::newRow("1025 bytes with an end: closed")
        << QByteArrayList{QByteArray(1025, 'x') + "\n"} << QStringList{} << true;
    QTest::newRow("a line, then one with no end: the first is carried out")
        << QByteArrayList{"8\n" + QByteArray(2000, 'x')} << QStringList{"8"} << true;
}

void TestCueListener::aLineIsOneTextWhateverItsEnd()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QStringList, texts);
    QFETCH(bool, closed);

    Rig rig;
    StderrCapture errors;
    const auto peer = rig.connection();
    // The connection is to be taken before the pieces go out, or several could lie in the system's
    // buffer and be read as one.
    QTRY_COMPARE(rig.listener->connections(), 1);
    QStringList taken;
    for (const QByteArray &piece : pieces) {
        peer->write(piece);
        QVERIFY(peer->waitForBytesWritten(1000));
        QTest::qWait(50);
        taken += rig.takeAll();
    }
    // QTRY_COMPARE evaluates the whole expression again at each try, so each try takes and answers
    // what has come. That matters for "8\n9\n", where 9 enters the inbox only after 8 has been
    // answered.
    QTRY_COMPARE((taken += rig.takeAll(), taken), texts);
    // And nothing more comes.
    QTest::qWait(100);
    QCOMPARE(taken += rig.takeAll(), texts);
    QStringList ok;
    // A line taken is answered even where the connection is then closed: in the last row "OK 8"
    // still arrives, though what follows it is too long.
    for (const QString &text : texts)
        ok << QStringLiteral("OK ") + text;
    QTRY_COMPARE(peer->heard(), ok);
    if (closed) {
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(rig.listener->connections(), 0);
        QVERIFY(errors.text().contains(QLatin1String("with no end (its connection is closed)")));
    } else {
        QTest::qWait(50);
        QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
    }
}

void TestCueListener::linesAreAnsweredInTurn()
{
    Rig rig;
    const auto peer = rig.connection();
    peer->write("1\n2\nSTATUS\n3\n");
    // One line at a time: the next waits until the last has been answered.
    QTRY_COMPARE(rig.inbox.size(), std::size_t(1));
    QTest::qWait(100);
    QCOMPARE(rig.inbox.size(), std::size_t(1));
    QCOMPARE(rig.takeAll(), QStringList{"1"});
    QTRY_COMPARE(rig.inbox.size(), std::size_t(1));
    // Looked at without taking it, so that 2 stays unanswered and STATUS has to wait behind it.
    QCOMPARE(rig.inbox.front().text, QStringLiteral("2"));
    // Changed while STATUS is still waiting. The answer expected at the end holds this new value,
    // so the status has to be read when its turn comes, not when the line arrives.
    rig.status = R"({"last":"2"})";
    // The status goes in turn too: not before the answer to the line before it.
    QTest::qWait(100);
    QCOMPARE(peer->heard(), QStringList{"OK 1"});
    rig.takeAll();
    // Answering 2 lets STATUS through, which is answered without the inbox, so the next text to
    // appear is 3.
    QTRY_COMPARE(rig.inbox.size(), std::size_t(1));
    QCOMPARE(rig.takeAll(), QStringList{"3"});
    QTRY_COMPARE(peer->heard(), (QStringList{"OK 1", "OK 2", R"({"last":"2"})", "OK 3"}));
}

// Lines are UTF-8 (invalid bytes shown as the replacement character); what
// is answered holds no control character raw.
void TestCueListener::linesAreUtf8AndAnswersEscapeControls()
{
    Rig rig;
    const auto peer = rig.connection();
    peer->write("\xc3\xa9\n\x1b[2J\x07\na\xff\n");
    QStringList taken;
    QTRY_COMPARE((taken += rig.takeAll(), taken.size()), 3);
    // The texts reach the inbox with their control characters raw. Only the answers are escaped,
    // ESC becoming the four characters \x1b and BEL \x07.
    QCOMPARE(taken, (QStringList{QStringLiteral("\u00e9"), QStringLiteral("\x1b[2J\x07"),
                                 QStringLiteral("a\ufffd")}));
    QTRY_COMPARE(peer->heard(),
                 (QStringList{QStringLiteral("OK \u00e9"), QStringLiteral("OK \\x1b[2J\\x07"),
                              QStringLiteral("OK a\ufffd")}));
}

void TestCueListener::aPeerThatHasSaidAllIsStillAnswered()
{
    Rig rig;
    const auto peer = rig.connection();
    // As `printf '8\r\n9' | nc` does: its lines, then its side shut down.
    peer->write("8\r\n9");
    // The bytes must have left Qt's own buffer first; after the shutdown they could no longer be
    // sent.
    QVERIFY(peer->waitForBytesWritten(1000));
    // Only the sending side is shut, through the system call. Closing the QTcpSocket would end the
    // receiving side too, and the answers could not be read.
    QCOMPARE(::shutdown(int(peer->socketDescriptor()), SHUT_WR), 0);
    QTRY_COMPARE(rig.inbox.size(), std::size_t(1));
    QCOMPARE(rig.takeAll(), QStringList{"8"});
    // The last text counts without its line end.
    QTRY_COMPARE(rig.inbox.size(), std::size_t(1));
    QCOMPARE(rig.takeAll(), QStringList{"9"});
    QTRY_COMPARE(peer->heard(), (QStringList{"OK 8", "OK 9"}));
    // And then it is closed.
    QTRY_COMPARE(rig.listener->connections(), 0);
    QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
}

void TestCueListener::sendersNotAllowedHaveNoEffect_data()
{
    QTest::addColumn<QString>("allow");
    QTest::addColumn<QHostAddress>("from");
    QTest::addColumn<bool>("taken");

    QTest::newRow("none named: this computer") << "" << neighbour << true;
    QTest::newRow("127.0.0.1/32: only it") << "127.0.0.1/32" << here << true;
    QTest::newRow("127.0.0.1/32: not 127.0.0.2") << "127.0.0.1/32" << neighbour << false;
    QTest::newRow("another network: still this computer itself") << "10.99.0.0/16" << here << true;
    QTest::newRow("another network: not 127.0.0.2") << "10.99.0.0/16" << neighbour << false;
    QTest::newRow("a bare address") << "127.0.0.2" << neighbour << true;
    QTest::newRow("a network") << "127.0.0.0/30" << neighbour << true;
    QTest::newRow("another network") << "192.168.1.0/24" << neighbour << false;
    QTest::newRow("two, the second") << "192.168.1.0/24,127.0.0.2/32" << neighbour << true;
}

void TestCueListener::sendersNotAllowedHaveNoEffect()
{
    QFETCH(QString, allow);
    QFETCH(QHostAddress, from);
    QFETCH(bool, taken);

    const auto networks = parseSenderNetworks(QStringList{allow});
    QVERIFY(networks);
    Rig rig(*networks);
    StderrCapture errors;

    rig.send("7", from);
    const auto peer = rig.connection(from);
    peer->write("8\n");
    if (taken) {
        QTRY_COMPARE(rig.inbox.size(), std::size_t(2));
        QCOMPARE(rig.takeAll(), (QStringList{"7", "8"}));
        QTRY_COMPARE(peer->heard(), QStringList{"OK 8"});
    } else {
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
        QTest::qWait(100);
        QVERIFY(rig.inbox.empty());
        QCOMPARE(rig.listener->connections(), 0);
        const QString said = errors.text();
        QVERIFY2(said.contains(QLatin1String("refused a datagram from a sender not allowed "
                                             "(--allow) from 127.0.0.2")),
                 qPrintable(said));
    }
}

void TestCueListener::aRefusedSenderIsSaidOnceAMinute()
{
    CueListener::Limits limits;
    limits.refusalQuiet = 500ms;
    Rig rig({{here, 32}}, limits);
    StderrCapture errors;
    const QHostAddress third(QStringLiteral("127.0.0.3"));
    // All 40 datagrams have to be refused within the 500 ms of quiet, or a second message for a
    // sender would come before it is looked for.
    for (int i = 0; i < 20; ++i) {
        rig.send("7", neighbour);
        rig.send("7", third);
    }
    // Once each, however many were refused; then, once the quiet time has
    // passed since they were said, once more with the count.
    QStringList said;
    const auto lines = [&] {
        said = errors.sofar().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return said.size();
    };
    QTRY_COMPARE(lines(), 2);
    QTest::qWait(int(limits.refusalQuiet.count()) + 100);
    // The end of the quiet time says nothing by itself; the count waits for the next refusal from
    // that sender.
    QCOMPARE(lines(), 2);
    rig.send("7", neighbour);
    QTRY_COMPARE(lines(), 3);
    QVERIFY(said[0].contains(QLatin1String("from 127.0.0.2;")));
    QVERIFY(said[1].contains(QLatin1String("from 127.0.0.3;")));
    // Of the 20 datagrams sent before, the first was said and 19 were kept quiet; the one just
    // sent brings out their number.
    QVERIFY2(said[2].contains(QLatin1String("from 127.0.0.2 (and 19 more from it before)")),
             qPrintable(said[2]));
    QVERIFY(rig.inbox.empty());
}

void TestCueListener::connectionsBeyondTheLimitAreRefused()
{
    Rig rig;
    std::vector<std::unique_ptr<Peer>> peers;
    peers.reserve(16);
    for (int i = 0; i < 16; ++i)
        peers.push_back(rig.connection());
    // All 16 must have been taken first, so that the next one is certain to be beyond the limit.
    // That one still connects, as the system accepts it, and is then closed by the listener.
    QTRY_COMPARE(rig.listener->connections(), 16);
    StderrCapture errors;
    const auto extra = rig.connection();
    QTRY_COMPARE(extra->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(errors.text().contains(QLatin1String("refused a connection while 16 were open")));

    // One goes: there is room for another, which is served.
    peers.front()->disconnectFromHost();
    // Without this wait the new connection could be judged while 16 still count as open, and be
    // refused.
    QTRY_COMPARE(rig.listener->connections(), 15);
    const auto next = rig.connection();
    QTRY_COMPARE(rig.listener->connections(), 16);
    next->write("9\n");
    QTRY_COMPARE(rig.inbox.size(), std::size_t(1));
    QCOMPARE(rig.takeAll(), QStringList{"9"});
    QTRY_COMPARE(next->heard(), QStringList{"OK 9"});
}

void TestCueListener::anIdleConnectionIsClosed()
{
    CueListener::Limits limits;
    limits.idle = 2s;
    Rig rig({}, limits);
    const auto idle = rig.connection();
    const auto busy = rig.connection();
    QTRY_COMPARE(rig.listener->connections(), 2);
    // Both connections were taken before this clock starts, so by its reading the 2 s may end a
    // little early: hence the 1900 ms below.
    QElapsedTimer clock;
    clock.start();
    // The busy one sends an empty line every 100 ms, well within the time
    // allowed, until the idle one has been closed.
    while (idle->state() == QAbstractSocket::ConnectedState && clock.elapsed() < 30'000) {
        // An empty line puts no text in the inbox but still counts as activity. With
        // idleFromStart, as in the metrics tests, sending does not prolong the time.
        busy->write("\n");
        QTest::qWait(100);
    }
    QCOMPARE(idle->state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(busy->state(), QAbstractSocket::ConnectedState);
    QTRY_COMPARE(rig.listener->connections(), 1);
}

void TestCueListener::aFullInboxStillTakesEveryConnectionsLine()
{
    Rig rig;
    StderrCapture errors;
    std::vector<std::unique_ptr<Peer>> peers;
    peers.reserve(16);
    for (int i = 0; i < 16; ++i)
        peers.push_back(rig.connection());
    QTRY_COMPARE(rig.listener->connections(), 16);
    for (int i = 0; i < 100; ++i)
        rig.send(QByteArray::number(i));
    // Datagrams take what is left beside one line of every connection.
    const std::size_t forDatagrams = TextInbox::capacity - 16;
    QTRY_COMPARE(rig.inbox.size(), forDatagrams);
    QTest::qWait(100);
    QCOMPARE(rig.inbox.size(), forDatagrams);
    QVERIFY(errors.text().contains(QLatin1String("refused a text while 16 were waiting")));
    for (const auto &peer : peers)
        peer->write("8\n");
    QTRY_COMPARE(rig.inbox.size(), TextInbox::capacity);
    const QStringList taken = rig.takeAll();
    // The earliest datagrams are kept and the late ones turned away; none is pushed out to make
    // room, not even for the connections' lines, which come after them.
    QCOMPARE(taken.mid(0, 3), (QStringList{"0", "1", "2"}));
    QCOMPARE(taken.mid(int(forDatagrams)), QStringList(16, QStringLiteral("8")));
    for (const auto &peer : peers)
        QTRY_COMPARE(peer->heard(), QStringList{"OK 8"});
}

void TestCueListener::aPeerThatDoesNotReadIsDropped()
{
    Rig rig;
    // Large answers fill the buffers soon: 2000 requests of 7 bytes each would ask for 20 MB.
    rig.status = QByteArray(10000, 's');
    const auto peer = rig.connection();
    // It takes nothing in: what it is sent stays in the system's buffers.
    peer->setReadBufferSize(1);
    QTRY_COMPARE(rig.listener->connections(), 1);
    for (int i = 0; i < 2000 && peer->state() == QAbstractSocket::ConnectedState; ++i) {
        peer->write("STATUS\n");
        QTest::qWait(1);
    }
    // Judged by the listener's count, as it is the listener that has to let go. The loop above is
    // bounded, so the test also ends where it does not.
    QTRY_COMPARE(rig.listener->connections(), 0);
}

void TestCueListener::aPortTakenNamesItsProgram_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("TCP") << true;
    QTest::newRow("UDP") << false;
}

// The port is taken: by whom, and how to choose another.
void TestCueListener::aPortTakenNamesItsProgram()
{
    QFETCH(bool, tcp);
    // The holder lives in this same process, so the program the message has to name is this test
    // itself.
    Rig holder;
    const ListenAddress taken{tcp ? ListenAddress::Protocol::Tcp : ListenAddress::Protocol::Udp,
                              here, tcp ? holder.tcp : holder.udp};
    TextInbox inbox;
    CueListener second(&inbox, {}, [] { return QByteArray(); });
    const auto bound = second.listen(taken);
    QVERIFY(!bound);
    const QString said = listenFailure(taken, bound.error());
    const QString program = thisProgramAsNamed();
    QVERIFY2(said.startsWith(QStringLiteral("cannot listen on %1: the port is taken by %2")
                                 .arg(taken.text(), program)),
             qPrintable(said));
    // The next port up is suggested: with 40000 taken, the message offers 40001, in the same
    // protocol.
    QVERIFY2(said.contains(QStringLiteral("choose another port (--listen %1:%2")
                               .arg(tcp ? QStringLiteral("tcp") : QStringLiteral("udp"))
                               .arg(taken.port + 1)),
             qPrintable(said));
}

// The sockets need an event loop but no display, so the tests run in a QCoreApplication. The moc
// file included after it holds the code for the Q_OBJECT class, which is declared here and not in
// a header.
QTEST_GUILESS_MAIN(TestCueListener)
#include "tst_cuelistener.moc"
