/*
 * Checks, over real UDP sockets on the loopback address, what CueEvents sends its targets when a
 * picture is shown, a sound changes or a cue fails. Controllers bind ports picked by the system,
 * and CueEvents is given those ports as its targets. The events are raised in a fixed order and
 * the datagrams received are compared in that order, OSC ones through a readable form and text
 * ones byte for byte. The last test puts a target that refuses beside one that hears, and counts
 * what is said on stderr.
 */
#include "network/cueevents.h"
#include "network/oscpacket.h"
#include "support/stderrcapture.h"

#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

using namespace veltrano;
using namespace std::chrono_literals;
using veltrano::test::StderrCapture;

namespace
{

const QHostAddress here(QHostAddress::LocalHost);

// A show controller's port on 127.0.0.1, and what it has heard.
struct Controller {
    QUdpSocket socket;

    // Port 0 lets the system pick a free port. The bind has to come before target(), which reads
    // the port number it gave.
    Controller() { socket.bind(here, 0); }
    ListenAddress target(ListenAddress::Language language)
    {
        return {ListenAddress::Protocol::Udp, here, socket.localPort(), language};
    }

    // Waits at most 50 times 100 ms, about 5 s, and hands back only the datagrams taken in this
    // call. There may be fewer than count when the time is up, or more when extra ones are already
    // pending, so a surplus event can show in the comparison too.
    QByteArrayList heard(int count)
    {
        QByteArrayList datagrams;
        for (int tries = 0; datagrams.size() < count && tries < 50; ++tries) {
            if (!socket.hasPendingDatagrams())
                socket.waitForReadyRead(100);
            while (socket.hasPendingDatagrams())
                datagrams << socket.receiveDatagram().data();
        }
        return datagrams;
    }
};

// Gives a datagram as one line, such as "/veltrano/shown s:7.jpg", with each argument's type
// letter before its text. Anything but exactly one message gives the reader's fault instead, which
// then stands in the failed comparison.
QString described(const QByteArray &datagram)
{
    const OscPacket packet = readOscPacket(datagram);
    if (packet.messages.size() != 1)
        return QStringLiteral("not one OSC message: ") + packet.fault;
    QStringList words{QString::fromUtf8(packet.messages.front().address)};
    for (const OscArgument &argument : packet.messages.front().arguments)
        words << QLatin1Char(argument.type) + QStringLiteral(":") + argument.text;
    return words.join(QLatin1Char(' '));
}

} // namespace

class TestCueEvents : public QObject
{
    Q_OBJECT
private slots:
    void eachTargetHearsEveryEventInItsLanguage_data();
    void eachTargetHearsEveryEventInItsLanguage();
    void aTargetThatCannotBeReachedIsSaidOnceInAWhile();
};

void TestCueEvents::eachTargetHearsEveryEventInItsLanguage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("oscEvents");
    QTest::addColumn<QByteArrayList>("textEvents");

    // The test adds a line end and "in /show" to this cause. OSC carries the line end raw, while
    // the text line holds it as the four characters \x0a.
    const QString failure = QStringLiteral("showing picture \"5.jpg\": file not found");
    QTest::newRow("no name: the events as a controller has always heard them")
        << QString()
        << QStringList{"/veltrano/shown s:7.jpg", "/veltrano/sound/started s:G.wav",
                       "/veltrano/sound/ended s:G.wav", "/veltrano/sound/stopped s:H.wav",
                       "/veltrano/failed s:5 s:" + failure + "\nin /show"}
        << QByteArrayList{"SHOWN 7.jpg\n", "STARTED G.wav\n", "ENDED G.wav\n", "STOPPED H.wav\n",
                          "FAILED 5 " + failure.toUtf8() + "\\x0ain /show\n"};
    // A name with a space in it: whole, the last OSC argument and in
    // brackets before the text line, whose own words stay as they were.
    QTest::newRow("a name: the last OSC argument, in brackets before the line")
        << QStringLiteral("Whale room")
        << QStringList{"/veltrano/shown s:7.jpg s:Whale room",
                       "/veltrano/sound/started s:G.wav s:Whale room",
                       "/veltrano/sound/ended s:G.wav s:Whale room",
                       "/veltrano/sound/stopped s:H.wav s:Whale room",
                       "/veltrano/failed s:5 s:" + failure + "\nin /show s:Whale room"}
        << QByteArrayList{"[Whale room] SHOWN 7.jpg\n", "[Whale room] STARTED G.wav\n",
                          "[Whale room] ENDED G.wav\n", "[Whale room] STOPPED H.wav\n",
                          "[Whale room] FAILED 5 " + failure.toUtf8() + "\\x0ain /show\n"};
}

void TestCueEvents::eachTargetHearsEveryEventInItsLanguage()
{
    QFETCH(QString, name);
    QFETCH(QStringList, oscEvents);
    QFETCH(QByteArrayList, textEvents);
    Controller osc;
    Controller text;
    Controller both;
    CueEvents events(
        {osc.target(ListenAddress::Language::Osc), text.target(ListenAddress::Language::Text),
         both.target(ListenAddress::Language::Osc), both.target(ListenAddress::Language::Text)});
    events.setExhibitName(name);
    events.shown("7.jpg");
    events.soundStarted("G.wav");
    events.soundEnded("G.wav");
    events.soundStopped("H.wav");
    // A cause with a line end in it stays one line.
    events.failed("5", "showing picture \"5.jpg\": file not found\nin /show");

    QStringList heard;
    for (const QByteArray &datagram : osc.heard(5))
        heard << described(datagram);
    QCOMPARE(heard, oscEvents);
    QCOMPARE(text.heard(5), textEvents);
    // Both languages to one port: each event once in each, in turn.
    const QByteArrayList mixed = both.heard(10);
    QCOMPARE(mixed.size(), 10);
    // The targets are served in the order given, so event i is datagram 2i in OSC and 2i + 1 as
    // text: the third event is at 4 and 5. The size check above keeps these indexes in range.
    for (qsizetype i = 0; i < 5; ++i) {
        QCOMPARE(described(mixed[2 * i]), oscEvents[i]);
        QCOMPARE(mixed[2 * i + 1], textEvents[i]);
    }
}

void TestCueEvents::aTargetThatCannotBeReachedIsSaidOnceInAWhile()
{
    // The system refuses a datagram to port 0 at once: a stand-in for a
    // target the events cannot reach. The one beside it still hears every
    // event.
    Controller reached;
    const ListenAddress refused{ListenAddress::Protocol::Udp, here, 0,
                                ListenAddress::Language::Text};
    // With a quiet time of one minute the three refused datagrams are said once; with none, each
    // of them is said.
    for (const auto quiet : {1min, 0min}) {
        StderrCapture errors;
        {
            CueEvents events({refused, reached.target(ListenAddress::Language::Text)}, quiet);
            for (int i = 0; i < 3; ++i)
                events.shown(QStringLiteral("%1.jpg").arg(i));
        }
        const QString said = errors.text();
        QCOMPARE(said.count(QLatin1String("events cannot be sent to udp:127.0.0.1:0: ")),
                 quiet > 0min ? 1 : 3);
        // heard() empties the socket, so the second round begins with nothing left from the first.
        QCOMPARE(reached.heard(3),
                 (QByteArrayList{"SHOWN 0.jpg\n", "SHOWN 1.jpg\n", "SHOWN 2.jpg\n"}));
    }
}

QTEST_GUILESS_MAIN(TestCueEvents)
#include "tst_cueevents.moc"
