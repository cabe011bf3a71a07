/*
 * Builds a small copy of a Linux machine's sysfs, /dev and /proc in a temporary folder and checks
 * what PortScan reports of it: the ports, who may open them, the services that take adapters, and
 * the kernel's console. A test makes its FakeMachine, adds processes or console files where it
 * needs them, and checks the machine's ok flag before it hands the root folder and an Identity to
 * PortScan. The flag gathers each failed step of the building, so a half-built tree stops the test
 * there and not at a puzzling comparison later. The device nodes are given to root and a fixed
 * group, which needs the right to change file owners.
 */
#include "serial/portlist.h"
#include "support/filefixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

// A machine's sysfs, /dev and /proc in miniature: what udev and the kernel
// show of an FTDI adapter, a CDC-ACM board, a built-in UART, an 8250 port
// without a UART, a virtual terminal and a pseudo-terminal.
class FakeMachine
{
    // Stands before ok, whose initializer asks it whether it is valid: members are initialized in
    // the order of their declaration. The tree is deleted with the machine, so a scan has to be
    // done with while the machine lives.
    QTemporaryDir m_dir;

public:
    // The group the fake device nodes belong to. Rows that put this number among a user's groups
    // expect the ports to be usable.
    static constexpr gid_t dialout = 20;

    // A constructor can return nothing, so a step that fails shows in ok, which the tests check.
    FakeMachine()
    {
        // Both adapters hang below this USB root, as 1-1 and 1-2, each with its attributes in its
        // own folder.
        const QString usb = QStringLiteral("sys/devices/pci0000:00/0000:00:14.0/usb1");
        usbTty(usb + QStringLiteral("/1-1"), QStringLiteral("ttyUSB0"),
               {{"idVendor", "0403"},
                {"idProduct", "6001"},
                {"manufacturer", "FTDI"},
                {"product", "FT232R USB UART"},
                {"serial", "A50285BI"}});
        // Without a manufacturer and a serial number on purpose: the listing has to leave out what
        // is not there.
        usbTty(usb + QStringLiteral("/1-2"), QStringLiteral("ttyACM0"),
               {{"idVendor", "2341"}, {"idProduct", "0043"}, {"product", "Arduino Uno"}});
        // The two built-in ports differ in name and type: ttyS0 with 4 is expected in the list,
        // ttyS1 with 0 is not.
        platformTty(QStringLiteral("ttyS0"), "4");
        platformTty(QStringLiteral("ttyS1"), "0");
        // The two terminals get a bare folder in sys/class/tty, with no device link and no node,
        // and have to stay out of the list.
        ok &= QDir(root()).mkpath(QStringLiteral("sys/class/tty/tty1"));
        ok &= QDir(root()).mkpath(QStringLiteral("sys/class/tty/ptmx"));
        // The target is relative to the link's own folder: from dev/serial/by-id two steps up lead
        // to dev, so the link stays inside the fake root.
        link(QStringLiteral("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
             QStringLiteral("../../ttyUSB0"));
        // A second stable name for the same node, so that a port with two names is tested too.
        link(QStringLiteral("dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"),
             QStringLiteral("../../ttyUSB0"));
        link(QStringLiteral("dev/serial/by-id/usb-Arduino_Uno_85736323-if00"),
             QStringLiteral("../../ttyACM0"));
    }

    // PortScan gets this as the top of its file system, yet the names it reports are expected
    // without it: /dev/ttyUSB0, not the temporary path.
    QString root() const { return m_dir.path(); }

    // A process of this name running.
    void runs(int pid, const QByteArray &command)
    {
        // The kernel keeps a process's name in /proc/PID/comm, with a line end after it. A pid
        // used twice would overwrite the first process.
        const QString folder = QStringLiteral("%1/proc/%2").arg(root()).arg(pid);
        ok &= QDir().mkpath(folder) && writeFile(folder + QStringLiteral("/comm"), command + '\n');
    }

    // What the kernel says of its console: /proc/consoles and its command line.
    void console(const QByteArray &consoles, const QByteArray &commandLine)
    {
        // Both files get one more line end from file(), so empty text leaves a file with a blank
        // line. A machine this is not called for has neither file.
        file(QStringLiteral("proc/consoles"), consoles);
        file(QStringLiteral("proc/cmdline"), commandLine);
    }

    // Starts as whether the temporary folder could be made, before the constructor's body runs.
    // The steps after it use &=, so one failure stays, while the later steps are still carried
    // out.
    bool ok = m_dir.isValid();

private:
    // Writes the text and a line end to a path given from the fake root. Empty text makes a file
    // that merely has to exist, such as uevent, and brings its folder into being.
    void file(const QString &path, const QByteArray &text)
    {
        ok &= QDir().mkpath(QFileInfo(root() + QLatin1Char('/') + path).path()) &&
              writeFile(root() + QLatin1Char('/') + path, text + '\n');
    }
    // The target is stored as given and not resolved against the root, so callers have to pass one
    // that is relative to the link's folder.
    void link(const QString &path, const QString &target)
    {
        ok &= QDir().mkpath(QFileInfo(root() + QLatin1Char('/') + path).path()) &&
              QFile::link(target, root() + QLatin1Char('/') + path);
    }
    // An ordinary file stands for the device. What the tests need of it is its owner, group and
    // mode, as access is judged by these.
    void node(const QString &name)
    {
        file(QStringLiteral("dev/") + name, "");
        // crw-rw---- root:dialout, as udev leaves a serial device on Debian.
        const QByteArray path = QFile::encodeName(root() + QStringLiteral("/dev/") + name);
        // Mode 0660 gives others nothing, so a user who is neither root nor in the group may not
        // open it. Without the right to change owners chown fails, ok turns false, and the tests
        // stop at their check of it.
        ok &= ::chown(path.constData(), 0, dialout) == 0 && ::chmod(path.constData(), 0660) == 0;
    }
    // Lays out a USB serial port as sysfs does: the attributes in the device's folder, the tty two
    // levels below it, under the interface.
    void usbTty(const QString &usbDevice, const QString &name,
                const std::vector<std::pair<const char *, const char *>> &attributes)
    {
        for (const auto &[key, value] : attributes)
            file(usbDevice + QLatin1Char('/') + QLatin1String(key), value);
        // For the device .../usb1/1-1 this is .../usb1/1-1/1-1:1.0, and the tty's folder is
        // .../1-1:1.0/ttyUSB0.
        const QString interface =
            usbDevice + QLatin1Char('/') + QFileInfo(usbDevice).fileName() + QStringLiteral(":1.0");
        file(interface + QLatin1Char('/') + name + QStringLiteral("/uevent"), "");
        // The link stands in sys/class/tty/NAME, so four steps up reach the fake root, from where
        // the interface's path begins with sys/devices.
        link(QStringLiteral("sys/class/tty/%1/device").arg(name),
             QStringLiteral("../../../../") + interface + QLatin1Char('/') + name);
        node(name);
    }
    // A port with no USB device above it, hence no attributes to describe it by. Its link goes up
    // three steps, to sys, and on from there through devices/platform.
    void platformTty(const QString &name, const char *type)
    {
        file(QStringLiteral("sys/devices/platform/serial8250/%1/uevent").arg(name), "");
        link(QStringLiteral("sys/class/tty/%1/device").arg(name),
             QStringLiteral("../../../devices/platform/serial8250/") + name);
        file(QStringLiteral("sys/class/tty/%1/type").arg(name), type);
        node(name);
    }
};

// An ordinary user, not root, in the groups given; an empty list is a user in none. The name comes
// back in the advice on joining a group.
Identity someone(QList<gid_t> groups)
{
    Identity who;
    who.uid = 1000;
    who.groups = std::move(groups);
    who.name = QStringLiteral("exhibit");
    return who;
}

} // namespace

// Each test function builds its own tree, so they share nothing and may run in any order or alone.
class TestPortList : public QObject
{
    Q_OBJECT
private slots:
    void listsRealSerialDevicesWithTheirNames();
    void accessIsJudgedForTheUser_data();
    void accessIsJudgedForTheUser();
    void servicesThatGrabAdaptersAreNamed_data();
    void servicesThatGrabAdaptersAreNamed();
    void aMachineWithoutSerialDevicesSaysSo();
    void theConsolePortIsNamed_data();
    void theConsolePortIsNamed();
};

// The user here is in no group, which must not matter: what may not be opened is listed all the
// same.
void TestPortList::listsRealSerialDevicesWithTheirNames()
{
    FakeMachine machine;
    QVERIFY(machine.ok);
    const QList<SerialPortEntry> ports = PortScan(machine.root(), someone({})).ports();
    QStringList nodes;
    for (const SerialPortEntry &port : ports)
        nodes << port.node;
    // No 8250 port without a UART, no virtual or pseudo-terminal.
    QCOMPARE(nodes, (QStringList{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));

    // The comparison of the nodes above ends the test if it fails, so the indexes here stand on a
    // known order: ttyACM0, ttyS0, ttyUSB0.
    const SerialPortEntry &ftdi = ports[2];
    QCOMPARE(ftdi.stableNames,
             (QStringList{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                          "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"}));
    QCOMPARE(ftdi.description, QStringLiteral("FT232R USB UART"));
    QCOMPARE(ftdi.manufacturer, QStringLiteral("FTDI"));
    QCOMPARE(ftdi.serialNumber, QStringLiteral("A50285BI"));
    QCOMPARE(ftdi.vidPid, QStringLiteral("0403:6001"));
    const SerialPortEntry &arduino = ports[0];
    QCOMPARE(arduino.stableNames, QStringList{"/dev/serial/by-id/usb-Arduino_Uno_85736323-if00"});
    QCOMPARE(arduino.vidPid, QStringLiteral("2341:0043"));
    QCOMPARE(arduino.manufacturer, QString());
    const SerialPortEntry &uart = ports[1];
    QVERIFY(uart.stableNames.isEmpty());
    QCOMPARE(uart.description, QStringLiteral("built-in serial port"));
    QVERIFY(uart.vidPid.isEmpty());

    // The text for people. The first part searched for has a line end on both sides, so the node
    // must stand alone on its line; the board's line shows that missing fields go with their
    // commas.
    const QString listing = PortScan(machine.root(), someone({})).listing();
    for (const char *line :
         {"\n/dev/ttyUSB0\n",
          "  stable name: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n",
          "  FT232R USB UART, by FTDI, serial number A50285BI, USB 0403:6001\n",
          "  Arduino Uno, USB 2341:0043\n"})
        QVERIFY2(listing.contains(QLatin1String(line)), qPrintable(listing));
    // A report names the devices there are, by their stable names.
    const QString here = PortScan(machine.root(), someone({})).devicesHere();
    QVERIFY2(here.contains(QStringLiteral(
                 "/dev/ttyUSB0 (/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0, "
                 "/dev/serial/by-path/")),
             qPrintable(here));
    // A port without stable names is given bare, with no brackets after it.
    QVERIFY2(here.contains(QStringLiteral("/dev/ttyS0, ")), qPrintable(here));
}

// The numbers are written 1000U and 0U because a row's values must have exactly the type of their
// column, here uint.
void TestPortList::accessIsJudgedForTheUser_data()
{
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QList<gid_t>>("groups");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("says");

    QTest::newRow("in dialout") << 1000U << QList<gid_t>{100, FakeMachine::dialout} << true
                                << "  this user may open it\n";
    // The advice is checked word for word: it names the node's group and the user from someone(),
    // so the command can be copied as it stands.
    QTest::newRow("not in dialout")
        << 1000U << QList<gid_t>{100} << false
        << "  this user may not open it: join the group \"dialout\" (\"sudo usermod -aG dialout "
           "exhibit\", then log out and in again)\n";
    // Root is not in the group of the nodes; its uid alone makes them usable.
    QTest::newRow("root") << 0U << QList<gid_t>{0} << true << "  this user may open it\n";
}

void TestPortList::accessIsJudgedForTheUser()
{
    QFETCH(uint, uid);
    QFETCH(QList<gid_t>, groups);
    QFETCH(bool, usable);
    QFETCH(QString, says);

    FakeMachine machine;
    QVERIFY(machine.ok);
    Identity who = someone(groups);
    who.uid = uid;
    const PortScan scan(machine.root(), who);
    // The listed ports have the same owner, group and mode, so one expectation holds for them all.
    // The group is named where joining it would help and is empty where the port is usable.
    for (const SerialPortEntry &port : scan.ports()) {
        QCOMPARE(port.usable, usable);
        QCOMPARE(port.group, usable ? QString() : QStringLiteral("dialout"));
    }
    QVERIFY2(scan.listing().contains(says), qPrintable(scan.listing()));
}

void TestPortList::servicesThatGrabAdaptersAreNamed_data()
{
    QTest::addColumn<QByteArrayList>("running");
    QTest::addColumn<QStringList>("says"); // empty: no such part at all

    // Processes are running, but none that takes adapters, so nothing may be said.
    QTest::newRow("neither") << QByteArrayList{"systemd", "sshd"} << QStringList();
    QTest::newRow("ModemManager") << QByteArrayList{"systemd", "ModemManager"}
                                  << QStringList{
                                         "  ModemManager: it probes every new USB serial port",
                                         "ENV{ID_MM_DEVICE_IGNORE}=\"1\""};
    QTest::newRow("brltty") << QByteArrayList{"brltty"}
                            << QStringList{"  brltty: the Braille display service claims CH340",
                                           "sudo apt-get remove brltty"};
    QTest::newRow("both") << QByteArrayList{"brltty", "ModemManager"}
                          << QStringList{"ModemManager: ", "brltty: "};
}

void TestPortList::servicesThatGrabAdaptersAreNamed()
{
    QFETCH(QByteArrayList, running);
    QFETCH(QStringList, says);

    FakeMachine machine;
    // Counting up gives each process a folder of its own. The check of ok comes after this loop,
    // as runs() can turn it false too.
    int pid = 1;
    for (const QByteArray &command : running)
        machine.runs(pid++, command);
    QVERIFY(machine.ok);
    const PortScan scan(machine.root(), someone({FakeMachine::dialout}));
    // Two truth values added: 0, 1 or 2 services. With systemd and ModemManager running it is 1,
    // so other processes must not be counted.
    QCOMPARE(scan.grabbers().size(),
             says.isEmpty() ? 0 : running.contains("brltty") + running.contains("ModemManager"));
    const QString listing = scan.listing();
    QCOMPARE(listing.contains(QLatin1String("known to take USB serial adapters")), !says.isEmpty());
    for (const QString &part : says)
        QVERIFY2(listing.contains(part), qPrintable(listing));
}

void TestPortList::theConsolePortIsNamed_data()
{
    QTest::addColumn<QByteArray>("consoles");    // /proc/consoles
    QTest::addColumn<QByteArray>("commandLine"); // /proc/cmdline
    QTest::addColumn<QStringList>("console");    // the devices that are it

    // Both files name ttyS0 and it is expected once. In the next row tty0 is reported although it
    // is no port of the list.
    QTest::newRow("a virtual machine's: ttyS0")
        << QByteArray("ttyS0                -W- (EC p a)    4:64\n")
        << QByteArray("BOOT_IMAGE=/vmlinuz root=/dev/vda console=ttyS0")
        << QStringList{"/dev/ttyS0"};
    QTest::newRow("a desktop's: the screen only")
        << QByteArray("tty0                 -WU (EC p  )    4:1\n") << QByteArray("quiet splash")
        << QStringList{"/dev/tty0"};
    // The speed after the comma is no part of the device's name: ttyUSB0,115200n8 gives
    // /dev/ttyUSB0.
    QTest::newRow("on the command line only, with its speed")
        << QByteArray() << QByteArray("console=tty1 console=ttyUSB0,115200n8")
        << QStringList{"/dev/tty1", "/dev/ttyUSB0"};
    QTest::newRow("none") << QByteArray() << QByteArray("quiet") << QStringList();
}

// A port that is the kernel's console is marked, with what that means; the
// others are not; and a report about it says so.
void TestPortList::theConsolePortIsNamed()
{
    QFETCH(QByteArray, consoles);
    QFETCH(QByteArray, commandLine);
    QFETCH(QStringList, console);

    FakeMachine machine;
    // The files have to be there before PortScan is asked, and ok is checked after them, since
    // writing them can fail.
    machine.console(consoles, commandLine);
    QVERIFY(machine.ok);
    const PortScan scan(machine.root(), someone({FakeMachine::dialout}));
    QCOMPARE(scan.consoles(), console);
    for (const SerialPortEntry &port : scan.ports())
        QCOMPARE(port.console, console.contains(port.node));
    const QString listing = scan.listing();
    const QString mark = QStringLiteral("this computer's console");
    for (const QString &node : {QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyUSB0")}) {
        // The line end after the name finds the head of the port's own entry. The entry runs to
        // the next blank line, so a mark in a neighbour's entry does not count for this one.
        const qsizetype at = listing.indexOf(node + QLatin1Char('\n'));
        QVERIFY(at >= 0);
        const QString itsPart = listing.mid(at, listing.indexOf(QStringLiteral("\n\n"), at) - at);
        QCOMPARE(itsPart.contains(mark), console.contains(node));
        const QString note = scan.consoleNote(node);
        QCOMPARE(note.contains(QStringLiteral("is this computer's console")),
                 console.contains(node));
        // A report's list of the devices there are never offers the console.
        QCOMPARE(scan.devicesHere().contains(node + QStringLiteral(",")) ||
                     scan.devicesHere().contains(node + QStringLiteral(" (")),
                 !console.contains(node));
        // A port that is no console may have an empty note. One that has a note must also say how
        // to use the port all the same.
        if (!note.isEmpty())
            QVERIFY(note.contains(QStringLiteral("name it with --port")));
    }
}

// FakeMachine brings ports with it, so the tree is made by hand here: one virtual terminal, and
// neither /dev nor /proc, which the scan has to bear.
void TestPortList::aMachineWithoutSerialDevicesSaysSo()
{
    QTemporaryDir empty;
    QVERIFY(QDir(empty.path()).mkpath(QStringLiteral("sys/class/tty/tty1")));
    const PortScan scan(empty.path(), someone({}));
    QVERIFY(scan.ports().isEmpty());
    QVERIFY2(scan.listing().startsWith(QStringLiteral("No serial devices were found.")),
             qPrintable(scan.listing()));
    QCOMPARE(scan.devicesHere(), QStringLiteral("there are no serial devices here at all"));
}

// Runs without a display, as nothing here draws. The moc file is included below because the class
// with Q_OBJECT stands in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPortList)
#include "tst_portlist.moc"
