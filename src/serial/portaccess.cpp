#include "portaccess.h"

#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

namespace veltrano
{

namespace
{

const QString chooseAnother = QStringLiteral(
    "choose another device with --port DEVICE (or port= in the settings file, see "
    "veltrano --help); the names under /dev/serial/by-id/ stay the same when an adapter is "
    "plugged in again");

QString userName(uid_t uid)
{
    const passwd *entry = getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

QString groupName(gid_t gid)
{
    const group *entry = getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(gid);
}

bool inGroup(gid_t gid)
{
    if (getegid() == gid)
        return true;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? count : 0);
    if (count > 0 && getgroups(count, groups.data()) == count)
        for (gid_t member : groups)
            if (member == gid)
                return true;
    return false;
}

// The program that holds a device's lock file, as "NAME (pid N)", where
// one does: the lock files are where Qt's serial port (and uucp's tools)
// keep them, named after the device, and hold the holder's process id.
QString lockHolder(const QString &device)
{
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char *folder : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                               "/tmp", "/var/tmp", "/var/lock/lockdev", "/run/lock"}) {
        QFile lock(QStringLiteral("%1/LCK..%2").arg(QLatin1String(folder), name));
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const qint64 pid = lock.readLine().trimmed().toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        const QString command = comm.open(QIODevice::ReadOnly)
                                    ? QString::fromLocal8Bit(comm.readAll()).trimmed()
                                    : QStringLiteral("a program");
        return QStringLiteral("%1 (pid %2)").arg(command).arg(pid);
    }
    return {};
}

QString permissionCause(const QString &device, const QString &errorString)
{
    const QByteArray path = device.toLocal8Bit();
    struct stat facts {
    };
    if (stat(path.constData(), &facts) != 0)
        return errorString;
    // The device itself may be used: it is the lock that another program holds.
    if (access(path.constData(), R_OK) == 0) {
        const QString holder = lockHolder(device);
        if (!holder.isEmpty())
            return QStringLiteral("%1: %2 is using the device; end it, or %3")
                .arg(errorString, holder, chooseAnother);
        return QStringLiteral("%1: another program is using the device; end it, or %2")
            .arg(errorString, chooseAnother);
    }

    const QString user = userName(geteuid());
    const QString group = groupName(facts.st_gid);
    const QString mode = QString::number(facts.st_mode & 0777, 8);
    if ((facts.st_mode & S_IRGRP) && !inGroup(facts.st_gid))
        return QStringLiteral("permission denied: the device belongs to the group \"%1\" "
                              "(mode %2), and this user, %3, is not in it. Join it with "
                              "\"sudo usermod -aG %1 %3\", then log out and in again")
            .arg(group, mode, user);
    return QStringLiteral("permission denied: only its owner, %1, may use the device (mode %2, "
                          "group \"%3\"). Run the program as %1, or let a udev rule give the "
                          "device to a group this user, %4, is in (on Debian \"dialout\": "
                          "\"sudo usermod -aG dialout %4\")")
        .arg(userName(facts.st_uid), mode, group, user);
}

// Whether the kernel's tty layer may drive the device, as far as sysfs says:
// a file, a folder or another kind of device (/dev/null, a disk) is none.
// Nothing is opened to find out.
bool isTerminal(const QString &device)
{
    struct stat facts {
    };
    if (stat(device.toLocal8Bit().constData(), &facts) != 0 || !S_ISCHR(facts.st_mode))
        return false;
    const QString subsystem = QStringLiteral("/sys/dev/char/%1:%2/subsystem")
                                  .arg(major(facts.st_rdev))
                                  .arg(minor(facts.st_rdev));
    // Pseudo-terminals have no entry there: what is not known is not denied.
    const QString found = QFileInfo(subsystem).canonicalFilePath();
    return found.isEmpty() || found.endsWith(QLatin1String("/class/tty"));
}

} // namespace

QString openFailureCause(const QString &device, QSerialPort::SerialPortError error,
                         const QString &errorString)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return QStringLiteral("the device does not exist: plug it in, or %1").arg(chooseAnother);
    case QSerialPort::PermissionError:
        return permissionCause(device, errorString);
    default:
        break;
    }
    if (!isTerminal(device))
        return QStringLiteral("%1 is not a serial device (%2): %3")
            .arg(device, errorString, chooseAnother);
    return errorString;
}

} // namespace veltrano
