#include "common/failure.h"
#include "serial/seriallink.h"
#include "support/filefixture.h"
#include "support/pty.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

// A link whose port 1 is the test's pseudo-terminal, opened as the program does.
std::unique_ptr<SerialLink> openLink(const QString &device, int inputLen = 0)
{
    auto link = std::make_unique<SerialLink>(SerialLink::fixedDevice(device));
    link->setCommPort(1);
    link->setSettings(QStringLiteral("9600,N,8,1"));
    link->setInputLen(inputLen);
    link->setPortOpen(true);
    return link;
}

QString failureOf(const std::function<void()> &access)
{
    try {
        access();
    } catch (const StepFailure &failure) {
        return failure.message();
    }
    return {};
}

} // namespace

class TestSerialLink : public QObject
{
    Q_OBJECT
private slots:
    void portNumbersNameDevices_data();
    void portNumbersNameDevices();
    void countingTakesNothing();
    void waitingCharactersAreReadAsOneText();
    void charactersArrivingBeforeTheReadArePartOfIt();
    void atMostTheBufferWaits();
    void everyByteValueArrivesUnchanged();
    void readLengthLimitsARead();
    void openFailures_data();
    void openFailures();
    void aDeviceHeldByAnotherLinkSaysSo();
    void accessesOnAClosedPortFail();
    void hangUpIsReportedAtTheNextAccess();
    void reconnectingWaitsForTheDeviceUnderItsName();
};

void TestSerialLink::portNumbersNameDevices_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("device");
    QTest::newRow("port 1") << 1 << "/dev/ttyS0";
    QTest::newRow("port 2") << 2 << "/dev/ttyS1";
    QTest::newRow("port 16") << 16 << "/dev/ttyS15";
}

void TestSerialLink::portNumbersNameDevices()
{
    QFETCH(int, port);
    QFETCH(QString, device);
    QCOMPARE(portDeviceName(port), device);
    // Reports call a numbered port by its number and its device (found out
    // here without opening it: a port number out of range is refused first).
    SerialLink link;
    link.setCommPort(port);
    QCOMPARE(failureOf([&] { link.setCommPort(99); }),
             QStringLiteral("setting up serial port %1 (%2): no such port number")
                 .arg(port)
                 .arg(device));
}

void TestSerialLink::countingTakesNothing()
{
    Pty pty;
    QVERIFY(pty.isValid());
    auto link = openLink(pty.slavePath());
    QCOMPARE(link->inBufferCount(), 0);
    QCOMPARE(link->inBufferCount(), 0);

    pty.send("7");
    QTRY_COMPARE(link->inBufferCount(), 1);
    QCOMPARE(link->inBufferCount(), 1);
    QCOMPARE(link->input(), QStringLiteral("7"));
    QCOMPARE(link->inBufferCount(), 0);
}

void TestSerialLink::waitingCharactersAreReadAsOneText()
{
    Pty pty;
    auto link = openLink(pty.slavePath());
    pty.send("1");
    QTest::qWait(20);
    pty.send("2");
    QTRY_COMPARE(link->inBufferCount(), 2);
    QCOMPARE(link->input(), QStringLiteral("12"));

    pty.send("7\r\n");
    QTRY_COMPARE(link->inBufferCount(), 3);
    QCOMPARE(link->input(), QStringLiteral("7\r\n"));
}

void TestSerialLink::charactersArrivingBeforeTheReadArePartOfIt()
{
    Pty pty;
    auto link = openLink(pty.slavePath());
    pty.send("A");
    QTRY_COMPARE(link->inBufferCount(), 1);
    // No event is processed between the count and the read.
    pty.send("BC");
    QTest::qSleep(50);
    QCOMPARE(link->input(), QStringLiteral("ABC"));
}

void TestSerialLink::atMostTheBufferWaits()
{
    Pty pty;
    auto link = openLink(pty.slavePath());
    QByteArray sent;
    for (int i = 0; i < 3000; ++i)
        sent += char('a' + i % 26);
    pty.send(sent);
    QTRY_COMPARE(link->inBufferCount(), int(SerialLink::receiveBufferSize));
    QTest::qWait(100);
    QCOMPARE(link->inBufferCount(), 1024);

    QString received = link->input();
    QCOMPARE(received.size(), 1024);
    // What did not fit waited in the line, in order, for the reads after.
    for (int reads = 0; received.size() < sent.size() && reads < 50; ++reads) {
        QTRY_VERIFY(link->inBufferCount() > 0);
        received += link->input();
    }
    QCOMPARE(received, QString::fromLatin1(sent));
}

void TestSerialLink::everyByteValueArrivesUnchanged()
{
    Pty pty;
    auto link = openLink(pty.slavePath());
    QByteArray all;
    for (int value = 0; value < 256; ++value)
        all += char(value);
    pty.send(all);
    QTRY_COMPARE(link->inBufferCount(), 256);
    const QString text = link->input();
    QCOMPARE(text.size(), 256);
    for (int value = 0; value < 256; ++value)
        QCOMPARE(int(text.at(value).unicode()), value);
}

void TestSerialLink::readLengthLimitsARead()
{
    Pty pty;
    auto link = openLink(pty.slavePath(), 2);
    pty.send("XYZ");
    QTRY_COMPARE(link->inBufferCount(), 3);
    QCOMPARE(link->input(), QStringLiteral("XY"));
    QCOMPARE(link->input(), QStringLiteral("Z"));
}

void TestSerialLink::openFailures_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("says");
    QTest::addColumn<QString>("console"); // the kernel's console, as /proc/consoles names it

    // A missing device points to the option that chooses another.
    QTest::newRow("no such device")
        << "/dev/veltrano-no-such-tty"
        << "9600,N,8,1"
        << "opening serial device /dev/veltrano-no-such-tty: the device does not exist: plug it "
           "in, or choose another device with --port DEVICE"
        << "";
    QTest::newRow("not a serial device")
        << "/dev/null"
        << "9600,N,8,1"
        << "opening serial device /dev/null: /dev/null is not a serial device"
        << "";
    QTest::newRow("malformed settings")
        << "/dev/null"
        << "9600,Q,8,1"
        << "setting up serial device /dev/null: \"9600,Q,8,1\": unknown parity"
        << "";
    // The port that is the console: said, beside the device's own trouble.
    QTest::newRow("the console port")
        << "/dev/ttyVELTRANO9"
        << "9600,N,8,1"
        << "opening serial device /dev/ttyVELTRANO9: the device does not exist: plug it in, or "
           "choose another device with --port DEVICE"
        << "ttyVELTRANO9";
}

void TestSerialLink::openFailures()
{
    QFETCH(QString, device);
    QFETCH(QString, settings);
    QFETCH(QString, says);
    QFETCH(QString, console);

    SerialLink link(SerialLink::fixedDevice(device));
    QTemporaryDir system;
    if (!console.isEmpty()) {
        QVERIFY(QDir(system.path()).mkpath(QStringLiteral("proc")));
        QVERIFY(writeFile(system.filePath(QStringLiteral("proc/consoles")),
                          console.toLatin1() + " -W- (EC p a) 4:64\n"));
        link.setSystemRoot(system.path());
    }
    const QString failure = failureOf([&] {
        link.setCommPort(1);
        link.setSettings(settings);
        link.setInputLen(0);
        link.setPortOpen(true);
    });
    QVERIFY2(failure.startsWith(says), qPrintable(failure));
    // The cause follows, not an empty message.
    QVERIFY2(failure.size() > says.size() + 3, qPrintable(failure));
    QCOMPARE(failure.contains(QStringLiteral("%1 is this computer's console").arg(device)),
             !console.isEmpty());
    QVERIFY(!link.portOpen());
}

void TestSerialLink::aDeviceHeldByAnotherLinkSaysSo()
{
    Pty pty;
    auto holder = openLink(pty.slavePath());
    SerialLink second([&](int) { return pty.slavePath(); });
    const QString failure = failureOf([&] {
        second.setSettings(QStringLiteral("9600,N,8,1"));
        second.setPortOpen(true);
    });
    QVERIFY2(failure.startsWith(QStringLiteral("opening serial device %1: ").arg(pty.slavePath())),
             qPrintable(failure));
    // The program that holds it is named: the lock file says which.
    const QString named =
        thisProgramAsNamed() +
        QStringLiteral(" is using the device; end it, or choose another device with --port DEVICE");
    QVERIFY2(failure.contains(named), qPrintable(failure));
    QVERIFY(holder->portOpen());
}

void TestSerialLink::accessesOnAClosedPortFail()
{
    Pty pty;
    SerialLink link([&](int) { return pty.slavePath(); });
    QVERIFY(
        failureOf([&] { link.inBufferCount(); }).contains(QStringLiteral("the port is not open")));
    QVERIFY(failureOf([&] { link.input(); }).contains(QStringLiteral("the port is not open")));

    // Held by another program: the second open is refused.
    auto first = openLink(pty.slavePath());
    SerialLink second([&](int) { return pty.slavePath(); });
    const QString held = failureOf([&] { second.setPortOpen(true); });
    QVERIFY2(held.startsWith(QStringLiteral("opening serial device %1: ").arg(pty.slavePath())),
             qPrintable(held));

    first->setPortOpen(false);
    QVERIFY(!first->portOpen());
    QVERIFY(failureOf([&] {
                first->inBufferCount();
            }).contains(QStringLiteral("the port is not open")));
}

void TestSerialLink::hangUpIsReportedAtTheNextAccess()
{
    auto pty = std::make_unique<Pty>();
    auto link = openLink(pty->slavePath());
    pty->hangUp();
    // The port notices while events are processed, and keeps the cause.
    QTest::qWait(200);

    const QString failure = failureOf([&] { link->inBufferCount(); });
    QVERIFY2(failure.startsWith(QStringLiteral("reading serial device ")), qPrintable(failure));
    QVERIFY2(failure.contains(QStringLiteral("port lost: ")), qPrintable(failure));
    QVERIFY2(failure.contains(QStringLiteral("with --reconnect")), qPrintable(failure));
    // Closed by the access that failed: it raises no more errors.
    QVERIFY(!link->portOpen());
    QVERIFY(failureOf([&] { link->input(); }).contains(QStringLiteral("port lost")));

    // Where --reconnect was turned off on purpose, it is not advised.
    auto second = std::make_unique<Pty>();
    auto chosen = openLink(second->slavePath());
    chosen->setAdviseReconnect(false);
    second->hangUp();
    QTest::qWait(200);
    const QString without = failureOf([&] { chosen->inBufferCount(); });
    QVERIFY2(without.contains(QStringLiteral("port lost: ")), qPrintable(without));
    QVERIFY2(!without.contains(QStringLiteral("--reconnect")), qPrintable(without));
}

// As a USB adapter behind its /dev/serial/by-id name: missing at start, there,
// pulled, back under the same name as another device node.
void TestSerialLink::reconnectingWaitsForTheDeviceUnderItsName()
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("adapter"));
    SerialLink link(SerialLink::fixedDevice(name));
    link.setReconnect(true);
    QSignalSpy awaited(&link, &SerialLink::deviceAwaited);
    QSignalSpy back(&link, &SerialLink::deviceBack);
    link.setSettings(QStringLiteral("9600,N,8,1"));
    link.setPortOpen(true);
    QCOMPARE(awaited.size(), 1);
    QCOMPARE(awaited[0][0].toString(), QStringLiteral("opening serial device %1").arg(name));
    QVERIFY2(awaited[0][1].toString().contains(QStringLiteral("the device does not exist")),
             qPrintable(awaited[0][1].toString()));
    QVERIFY(awaited[0][1].toString().contains(QStringLiteral("Veltrano waits for it")));
    QVERIFY(link.awaiting());
    QCOMPARE(link.inBufferCount(), 0);

    for (int round = 1; round <= 2; ++round) {
        // The device comes (back) under its name.
        Pty pty;
        QVERIFY(QFile::link(pty.slavePath(), name));
        QTRY_COMPARE_WITH_TIMEOUT(back.size(), round, 3000);
        QCOMPARE(back.last()[0].toString(), QStringLiteral("serial device %1").arg(name));
        // Missing at start, it was never open before; lost, it was.
        QCOMPARE(back.last()[1].toBool(), round > 1);
        QVERIFY(!link.awaiting() && link.portOpen());
        pty.send("7");
        QTRY_COMPARE(link.inBufferCount(), 1);
        QCOMPARE(link.input(), QStringLiteral("7"));

        // Pulled: the name goes with the device.
        pty.hangUp();
        QVERIFY(QFile::remove(name));
        QTRY_VERIFY(link.inBufferCount() == 0 && awaited.size() == round + 1);
        // However the loss was noticed, in one wording.
        QVERIFY2(awaited.last()[1].toString().contains(
                     QStringLiteral("port lost: the device went away: plug it in again")),
                 qPrintable(awaited.last()[1].toString()));
        QCOMPARE(awaited.last()[0].toString(),
                 QStringLiteral("reading serial device %1").arg(name));
        QVERIFY(!link.portOpen());
    }
    // Said once for each loss, not at every look.
    QTest::qWait(int(3 * SerialLink::retryBeat.count()));
    QCOMPARE(awaited.size(), 3);
    QCOMPARE(link.inBufferCount(), 0);
    // Closing ends the wait.
    link.setPortOpen(false);
    QVERIFY(!link.awaiting());
}

QTEST_GUILESS_MAIN(TestSerialLink)
#include "tst_seriallink.moc"
