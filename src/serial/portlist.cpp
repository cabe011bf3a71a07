/*
 * Finds a Linux system's serial ports from sysfs, /proc and the links udev makes, without opening
 * a port, and words what it finds for the operator. ports() chooses the ttys worth showing and
 * entry() gathers the facts of each; listing() and devicesHere() turn them into text, while
 * consoleNote() judges one device by name. Nothing found is stored: every call looks at the system
 * afresh. What a port's user may do is judged for the identity given to the scan, which need not
 * be the process's own.
 */
#include "portlist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace veltrano
{

namespace
{

// Gives the first line without the white space around it. A file that cannot be opened gives an
// empty text, so callers treat a missing attribute like an empty one.
QString readLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readLine()).trimmed();
}

// A group without an entry is shown by its number. The name is copied at once, as getgrgid may
// reuse its storage at the next call.
QString groupName(gid_t gid)
{
    const group *entry = getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(gid);
}

// The USB device above a tty in sysfs: the first folder upwards that has a
// vendor id; empty when the tty is no USB one.
QString usbDeviceOf(const QString &ttyDevice, const QString &sysRoot)
{
    // The path in /sys/class/tty is made of links; only the resolved one has the USB device among
    // its parent folders. For an adapter the walk passes the interface's folder, such as 1-2:1.0,
    // which has no idVendor, and stops at 1-2, which has.
    QString at = QFileInfo(ttyDevice).canonicalFilePath();
    // `sysRoot` must be resolved too, or the prefix would not match and no device would be found.
    // The walk ends at that root.
    while (!at.isEmpty() && at.startsWith(sysRoot) && at.size() > sysRoot.size()) {
        if (QFileInfo::exists(at + QStringLiteral("/idVendor")))
            return at;
        at = QFileInfo(at).path();
    }
    return {};
}

// Follows the kernel's order: the first class that applies decides alone. With mode 0040 the owner
// is refused even as a member of the group, and a member is refused with mode 0004 although others
// may read.
bool mayRead(const struct stat &facts, const Identity &who)
{
    if (who.uid == 0)
        return true;
    if (facts.st_uid == who.uid)
        return (facts.st_mode & S_IRUSR) != 0;
    if (who.groups.contains(facts.st_gid))
        return (facts.st_mode & S_IRGRP) != 0;
    return (facts.st_mode & S_IROTH) != 0;
}

} // namespace

Identity Identity::current()
{
    Identity who;
    // The effective ids are taken, as those are what the kernel checks when a file is opened.
    who.uid = geteuid();
    who.groups << getegid();
    // Asked with size 0, getgroups only tells how many groups there are. The effective group is
    // added above because that list need not hold it.
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? std::size_t(count) : 0);
    // If the second call fails or gives another count, the supplementary groups are left out and
    // only the effective one counts.
    if (count > 0 && getgroups(count, groups.data()) == count)
        for (gid_t gid : groups)
            who.groups << gid;
    const passwd *entry = getpwuid(who.uid);
    who.name = entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(who.uid);
    return who;
}

PortScan::PortScan(QString root, Identity who) : m_root(std::move(root)), m_who(std::move(who))
{
    // "/tmp/x/" becomes "/tmp/x" and "/" becomes empty, which shown() takes as no root at all. A
    // slash left at the end would be cut off with the root, and the shown path would lose its
    // leading one.
    while (m_root.endsWith(QLatin1Char('/')))
        m_root.chop(1);
}

QString PortScan::shown(const QString &path) const
{
    // With the root "/tmp/x", "/tmp/x/dev/ttyS0" is shown as "/dev/ttyS0"; a path outside the root
    // stays as it is.
    return m_root.isEmpty() || !path.startsWith(m_root) ? path : path.mid(m_root.size());
}

QList<SerialPortEntry> PortScan::ports() const
{
    QList<SerialPortEntry> found;
    const QDir ttys(real(QStringLiteral("/sys/class/tty")));
    for (const QString &name : ttys.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString tty = ttys.filePath(name);
        // Virtual terminals and pseudo-terminals have no device behind them.
        if (!QFileInfo(tty + QStringLiteral("/device")).exists())
            continue;
        // A serial-core port says what UART it drives; 0 is none at all.
        const QString type = readLine(tty + QStringLiteral("/type"));
        // A tty without a type file reads as empty, not as "0", and so stays in the list.
        if (type == QLatin1String("0"))
            continue;
        found << entry(name);
    }
    return found;
}

SerialPortEntry PortScan::entry(const QString &name) const
{
    SerialPortEntry port;
    port.node = QStringLiteral("/dev/") + name;
    // Looked up below the root, while `node` itself keeps the plain /dev name that the operator
    // types and consoles() uses.
    port.stableNames = linksTo(real(port.node));

    const QString device = real(QStringLiteral("/sys/class/tty/%1/device").arg(name));
    const QString usb =
        usbDeviceOf(device, QFileInfo(real(QStringLiteral("/sys"))).canonicalFilePath());
    // For a port that is not a USB one these texts are not filled in, and listing() leaves out the
    // empty ones.
    if (!usb.isEmpty()) {
        port.description = readLine(usb + QStringLiteral("/product"));
        port.manufacturer = readLine(usb + QStringLiteral("/manufacturer"));
        port.serialNumber = readLine(usb + QStringLiteral("/serial"));
        port.vidPid = readLine(usb + QStringLiteral("/idVendor")) + QLatin1Char(':') +
                      readLine(usb + QStringLiteral("/idProduct"));
    }
    // Also reached by a USB device that gives no product text, so a port always has a description.
    if (port.description.isEmpty()) {
        // The link's last part is the driver's name: a target ending in /drivers/serial8250 gives
        // "serial8250".
        const QString driver =
            QFileInfo(QFileInfo(device + QStringLiteral("/driver")).symLinkTarget()).fileName();
        port.description = name.startsWith(QLatin1String("ttyS"))
                               ? QStringLiteral("built-in serial port")
                               : QStringLiteral("serial device (driver %1)").arg(driver);
    }

    port.console = consoles().contains(port.node);
    struct stat facts {
    };
    // If the node cannot be examined, neither `usable` nor `group` is set here. A group is named
    // only where reading is refused and the group's read bit is set; listing() takes a group's
    // name as the sign to advise joining it.
    if (stat(QFile::encodeName(real(port.node)).constData(), &facts) == 0) {
        port.usable = mayRead(facts, m_who);
        if (!port.usable && (facts.st_mode & S_IRGRP))
            port.group = groupName(facts.st_gid);
    }
    return port;
}

// The names udev keeps for a device that stay the same when it comes back.
QStringList PortScan::linksTo(const QString &node) const
{
    QStringList names;
    // Both sides are compared fully resolved, as the links are relative and the node may be a link
    // itself.
    const QString target = QFileInfo(node).canonicalFilePath();
    if (target.isEmpty())
        return names;
    // The order here is the order shown: names by id come before names by path.
    for (const char *kind : {"by-id", "by-path"}) {
        const QDir links(real(QStringLiteral("/dev/serial/") + QLatin1String(kind)));
        // QDir::System is needed: a link to a device node is not a regular file and would be left
        // out by QDir::Files alone.
        for (const QFileInfo &link : links.entryInfoList(QDir::System | QDir::Files, QDir::Name))
            if (link.isSymLink() && link.canonicalFilePath() == target)
                names << shown(link.absoluteFilePath());
    }
    return names;
}

QList<PortGrabber> PortScan::grabbers() const
{
    bool modemManager = false;
    bool brltty = false;
    const QDir proc(real(QStringLiteral("/proc")));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Only folders named by a number are processes; the others, such as /proc/sys, are passed
        // over.
        if (!pid.front().isDigit())
            continue;
        const QString command = readLine(proc.filePath(pid + QStringLiteral("/comm")));
        // The flags gather over all processes, so a service with several is told of once. A
        // process that ends during the scan reads as empty and matches neither name. The kernel
        // cuts comm to 15 characters, which both names fit.
        modemManager |= command == QLatin1String("ModemManager");
        brltty |= command == QLatin1String("brltty");
    }
    QList<PortGrabber> running;
    if (modemManager)
        running << PortGrabber{
            QStringLiteral("ModemManager"),
            QStringLiteral("it probes every new USB serial port (ttyACM, ttyUSB) for a modem and "
                           "holds it meanwhile. Keep it off the adapter with a udev rule, e.g. in "
                           "/etc/udev/rules.d/99-veltrano.rules: ATTRS{idVendor}==\"VVVV\", "
                           "ATTRS{idProduct}==\"PPPP\", ENV{ID_MM_DEVICE_IGNORE}=\"1\" (the "
                           "adapter's USB ids, listed above), then \"sudo udevadm control "
                           "--reload\"; or, without a modem, \"sudo systemctl disable --now "
                           "ModemManager\"")};
    if (brltty)
        running << PortGrabber{
            QStringLiteral("brltty"),
            QStringLiteral("the Braille display service claims CH340 and CP210x USB serial "
                           "adapters on some distributions, and the adapter's ttyUSB device goes "
                           "away. Without a Braille display, remove it: \"sudo apt-get remove "
                           "brltty\"")};
    return running;
}

QString PortScan::listing() const
{
    QString text;
    const QList<SerialPortEntry> found = ports();
    if (found.isEmpty())
        text += QStringLiteral("No serial devices were found. A USB serial adapter shows up here "
                               "once it is plugged in (\"sudo dmesg\" tells what the system made "
                               "of it).\n");
    else
        text += QStringLiteral("Serial devices, for --port DEVICE or port= in the settings file\n"
                               "(a stable name stays the same when an adapter is plugged in "
                               "again):\n");
    for (const SerialPortEntry &port : found) {
        text += QStringLiteral("\n%1\n").arg(port.node);
        for (const QString &name : port.stableNames)
            text += QStringLiteral("  stable name: %1\n").arg(name);
        // The description leads, and only known facts follow: product "Adapter" with the ids
        // 1234:abcd and nothing else gives "Adapter, USB 1234:abcd".
        QStringList facts{port.description};
        if (!port.manufacturer.isEmpty())
            facts << QStringLiteral("by %1").arg(port.manufacturer);
        if (!port.serialNumber.isEmpty())
            facts << QStringLiteral("serial number %1").arg(port.serialNumber);
        if (!port.vidPid.isEmpty())
            facts << QStringLiteral("USB %1").arg(port.vidPid);
        text += QStringLiteral("  %1\n").arg(facts.join(QStringLiteral(", ")));
        if (port.console)
            text += QStringLiteral("  this computer's console: the kernel writes its messages "
                                   "here and a login may run on it, so a device that sends "
                                   "commands here disturbs it; use another port\n");
        if (port.usable)
            text += QStringLiteral("  this user may open it\n");
        else if (!port.group.isEmpty())
            text += QStringLiteral("  this user may not open it: join the group \"%1\" (\"sudo "
                                   "usermod -aG %1 %2\", then log out and in again)\n")
                        .arg(port.group, m_who.name);
        else
            text += QStringLiteral("  this user may not open it: only its owner may\n");
    }
    // Told even when no port was found, since such a service can be why an adapter's device is
    // gone.
    const QList<PortGrabber> running = grabbers();
    if (!running.isEmpty())
        text += QStringLiteral("\nRunning here, and known to take USB serial adapters from other "
                               "programs:\n");
    for (const PortGrabber &grabber : running)
        text += QStringLiteral("  %1: %2.\n").arg(grabber.service, grabber.remedy);
    return text;
}

// Joins the consoles the kernel has registered with those its command line asks for, as /dev
// names. A source that cannot be read adds nothing.
QStringList PortScan::consoles() const
{
    QStringList found;
    QFile listed(real(QStringLiteral("/proc/consoles")));
    // The first word of each line is the name: "ttyS0 -W- (EC p a) 4:64" gives "/dev/ttyS0". The
    // empty piece after the last line break is skipped.
    if (listed.open(QIODevice::ReadOnly))
        for (const QByteArray &line : listed.readAll().split('\n'))
            if (const QByteArray name = line.simplified().split(' ').value(0); !name.isEmpty())
                found << QStringLiteral("/dev/") + QString::fromLocal8Bit(name);
    // console=ttyS0,115200n8 and the like, as the kernel was started.
    for (const QString &word : readLine(real(QStringLiteral("/proc/cmdline")))
                                   .split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!word.startsWith(QLatin1String("console=")))
            continue;
        // Drops the 8 characters of "console=" and all from the first comma on, which leaves
        // "ttyS0". The test below keeps a console that both sources name from being listed twice.
        const QString name = word.mid(8).section(QLatin1Char(','), 0, 0);
        if (!name.isEmpty() && !found.contains(QStringLiteral("/dev/") + name))
            found << QStringLiteral("/dev/") + name;
    }
    return found;
}

QString PortScan::consoleNote(const QString &device) const
{
    // The device may be given by a stable name, so what it resolves to is tested as well as the
    // name itself. A device that does not exist resolves to nothing and is judged by its name
    // alone. An empty answer means it is no console.
    const QString target = QFileInfo(device).canonicalFilePath();
    const QStringList listed = consoles();
    if (!listed.contains(device) && (target.isEmpty() || !listed.contains(target)))
        return {};
    return QStringLiteral("%1 is this computer's console (the kernel writes its messages there, "
                          "and a login may run on it), not a free serial port: connect the "
                          "device to another port and name it with --port")
        .arg(device);
}

QString PortScan::devicesHere() const
{
    QStringList names;
    // From here on this list hides the method of the same name; whether a port is a console is
    // already in its entry.
    QStringList consoles;
    for (const SerialPortEntry &port : ports()) {
        // The console is no device's port: a report never offers it.
        if (port.console) {
            consoles << port.node;
            continue;
        }
        // A port with a stable name reads "/dev/ttyUSB0 (/dev/serial/by-id/...)", one without just
        // "/dev/ttyUSB0".
        names << (port.stableNames.isEmpty()
                      ? port.node
                      : QStringLiteral("%1 (%2)").arg(port.node,
                                                      port.stableNames.join(QStringLiteral(", "))));
    }
    // Tested before the plain empty case, so that an operator who sees the console's port learns
    // why it does not count. The answers start small and have no full stop, ready to be set into a
    // longer sentence.
    if (names.isEmpty() && !consoles.isEmpty())
        return QStringLiteral("there is no serial device here but the console (%1), which is no "
                              "device's port: plug in a USB serial adapter")
            .arg(consoles.join(QStringLiteral(", ")));
    if (names.isEmpty())
        return QStringLiteral("there are no serial devices here at all");
    return QStringLiteral("the serial devices here are %1 (veltrano --list-ports tells more)")
        .arg(names.join(QStringLiteral(", ")));
}

} // namespace veltrano
