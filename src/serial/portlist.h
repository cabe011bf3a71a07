#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace veltrano
{

// Who asks: the user and groups whose access to a device counts.
struct Identity {
    uid_t uid = 0;
    QList<gid_t> groups;
    QString name;
    static Identity current();
};

// A serial device of this machine, as the operator chooses one.
struct SerialPortEntry {
    QString node;            // /dev/ttyUSB0
    QStringList stableNames; // /dev/serial/by-id/..., /dev/serial/by-path/...
    QString description;     // the adapter's product name, or the driver's
    QString manufacturer;
    QString serialNumber;
    QString vidPid;       // USB vendor:product, e.g. 0403:6001; empty where not USB
    bool usable = false;  // this user may open it
    QString group;        // the device's group, to join where it is not usable
    bool console = false; // the kernel's console: its messages, maybe a login
};

// A service running here that is known to take USB serial adapters from
// other programs, and what to do about it.
struct PortGrabber {
    QString service;
    QString remedy;
};

// What the machine under `root` ("/" on a real one; a folder shaped like it in
// tests) says of its serial devices, from sysfs and udev's links alone:
// nothing is opened, so a device that is a console is never disturbed. A
// serial-core port without a UART behind it (type 0) is left out.
class PortScan
{
public:
    explicit PortScan(QString root = QStringLiteral("/"), Identity who = Identity::current());

    QList<SerialPortEntry> ports() const;
    QList<PortGrabber> grabbers() const;

    // The whole listing, for --list-ports.
    QString listing() const;
    // One sentence naming the devices there are, for a report about a device
    // that cannot be used.
    QString devicesHere() const;

    // The devices that are the kernel's console (/proc/consoles, or
    // console= on the kernel's command line), as /dev/... names.
    QStringList consoles() const;
    // What it means that `device` is the console, for a report about it;
    // empty where it is none.
    QString consoleNote(const QString &device) const;

private:
    QString real(const QString &path) const { return m_root + path; }
    QString shown(const QString &path) const;
    SerialPortEntry entry(const QString &name) const;
    QStringList linksTo(const QString &node) const;

    QString m_root; // without a trailing slash; empty for "/"
    Identity m_who;
};

} // namespace veltrano
