#include "programoptions.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace veltrano
{

namespace
{

constexpr int usageError = 2;
const QString shortUsage = QStringLiteral("Usage: veltrano [--port DEVICE] [--reconnect] [--media "
                                          "FOLDER] [--fullscreen [--screen NAME]]\n"
                                          "                [--listen udp|tcp:[ADDRESS:]PORT ... "
                                          "[--allow CIDR[,CIDR...]]]\n"
                                          "       veltrano --list-ports | --help | --version\n");

// QSettings gives strings for what it read from a file; "true", "yes", "on"
// and "1" are the ways people write yes in one.
std::optional<bool> settingsBool(const QVariant &value)
{
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("yes") ||
        text == QLatin1String("on") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("no") ||
        text == QLatin1String("off") || text == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// The parser names the program after its application object, of which there
// is none yet; the program's name is the one it is installed under.
QString helpText(const QCommandLineParser &parser)
{
    QString text = parser.helpText();
    text.replace(0, text.indexOf(QLatin1Char('\n')), QStringLiteral("Usage: veltrano [options]"));
    return text +
           QStringLiteral(
               "\nWithout options: serial port 1 (/dev/ttyS0), the working directory, a window of\n"
               "its design size.\n"
               "\nSettings file: %1\n"
               "  Keys port, reconnect (true or false), media, fullscreen (true or false),\n"
               "  screen, keep-sound-awake (true or false), picture-memory (MiB), listen and\n"
               "  allow (lists, comma-separated), in the first lines of the file or under\n"
               "  [General]; an option on the command line wins (--no-fullscreen and\n"
               "  --no-reconnect turn the file's true off). Any other key ends the program\n"
               "  with status 2.\n")
               .arg(settingsFilePath());
}

} // namespace

QString settingsFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/veltrano/veltrano.conf");
}

namespace
{

const QStringList knownKeys{QStringLiteral("port"),           QStringLiteral("reconnect"),
                            QStringLiteral("media"),          QStringLiteral("fullscreen"),
                            QStringLiteral("screen"),         QStringLiteral("keep-sound-awake"),
                            QStringLiteral("picture-memory"), QStringLiteral("listen"),
                            QStringLiteral("allow")};

// A key's value as a list: QSettings gives a list for a value with commas,
// a string for one without.
QStringList settingsList(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    return value.typeId() == QMetaType::QStringList ? value.toStringList()
                                                    : QStringList{value.toString()};
}

// A list read into `into`; what is wrong with it, or nothing.
template <typename Item>
QString readInto(const std::variant<QList<Item>, QString> &read, QList<Item> &into)
{
    if (const QString *error = std::get_if<QString>(&read))
        return *error;
    into = std::get<QList<Item>>(read);
    return {};
}

// A whole number of MiB, 0 or more, as the file or the command line gives it.
std::optional<qint64> mebibytes(const QString &text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok && value >= 0 && value <= qint64{1024} * 1024 ? std::optional(value) : std::nullopt;
}

// The line of the settings file where a key of QSettings's stands ("key", or
// "section/key" outside [General]); 0 where it is not found.
int lineOf(const QString &fileName, const QString &key)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
    const QString section = slash < 0 ? QStringLiteral("General") : key.left(slash);
    const QString name = key.mid(slash + 1);
    QString in = QStringLiteral("General");
    for (int number = 1; !file.atEnd(); ++number) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            in = line.mid(1, line.size() - 2).trimmed();
        else if (in == section && line.section(QLatin1Char('='), 0, 0).trimmed() == name)
            return number;
    }
    return 0;
}

// A settings file that cannot be used, in words; empty when it can.
QString unusable(const QSettings &settings)
{
    const QFileInfo file(settings.fileName());
    if (file.isDir())
        return QStringLiteral("veltrano: %1 is a folder, not a settings file\n")
            .arg(file.filePath());
    if (settings.status() != QSettings::NoError)
        return QStringLiteral("veltrano: %1 cannot be read: %2\n")
            .arg(settings.fileName(), settings.status() == QSettings::FormatError
                                          ? QStringLiteral("it is not in the key=value form")
                                          : QStringLiteral("access denied"));
    // A misspelt key would otherwise be passed over in silence.
    for (const QString &key : settings.allKeys())
        if (!knownKeys.contains(key))
            return QStringLiteral("veltrano: %1:%2: unknown setting \"%3\"; the settings are %4\n")
                .arg(settings.fileName())
                .arg(lineOf(settings.fileName(), key))
                .arg(key, knownKeys.join(QStringLiteral(", ")));
    return {};
}

// What the settings file says, before the command line has its say.
std::variant<ProgramOptions, EarlyExit> optionsFromSettings(const QSettings &settings)
{
    if (const QString why = unusable(settings); !why.isEmpty())
        return EarlyExit{usageError, why};
    ProgramOptions options;
    options.port = settings.value(QStringLiteral("port")).toString();
    options.media = settings.value(QStringLiteral("media")).toString();
    options.screen = settings.value(QStringLiteral("screen")).toString();
    for (const auto &[key, flag] :
         {std::pair{QStringLiteral("fullscreen"), &options.fullscreen},
          std::pair{QStringLiteral("reconnect"), &options.reconnect},
          std::pair{QStringLiteral("keep-sound-awake"), &options.keepSoundAwake}}) {
        if (!settings.contains(key))
            continue;
        const QVariant value = settings.value(key);
        const std::optional<bool> yes = settingsBool(value);
        if (!yes)
            return EarlyExit{usageError,
                             QStringLiteral("veltrano: %1:%2: %3 must be true or false (or yes, "
                                            "no, on, off, 1, 0), not \"%4\"\n")
                                 .arg(settings.fileName())
                                 .arg(lineOf(settings.fileName(), key))
                                 .arg(key, value.toString())};
        *flag = *yes;
    }
    if (settings.contains(QStringLiteral("picture-memory"))) {
        const QString value = settings.value(QStringLiteral("picture-memory")).toString();
        const std::optional<qint64> mib = mebibytes(value);
        if (!mib)
            return EarlyExit{usageError,
                             QStringLiteral("veltrano: %1:%2: picture-memory must be a whole "
                                            "number of MiB, 0 or more, not \"%3\"\n")
                                 .arg(settings.fileName())
                                 .arg(lineOf(settings.fileName(), QStringLiteral("picture-memory")))
                                 .arg(value)};
        options.pictureMemoryMiB = *mib;
    }
    for (const QString &key : {QStringLiteral("listen"), QStringLiteral("allow")}) {
        if (!settings.contains(key))
            continue;
        const QStringList items = settingsList(settings, key);
        const QString error = key == QLatin1String("listen")
                                  ? readInto(parseListenAddresses(items), options.listen)
                                  : readInto(parseSenderNetworks(items), options.allow);
        if (!error.isEmpty())
            return EarlyExit{usageError, QStringLiteral("veltrano: %1:%2: %3: %4\n")
                                             .arg(settings.fileName())
                                             .arg(lineOf(settings.fileName(), key))
                                             .arg(key, error)};
    }
    return options;
}

// Texts from other computers only from the senders named: an address that
// other computers can reach is bound only with --allow.
std::optional<EarlyExit> openToOthers(const ProgramOptions &options)
{
    if (!options.allow.isEmpty())
        return std::nullopt;
    for (const ListenAddress &address : options.listen)
        if (!address.loopback())
            return EarlyExit{usageError,
                             QStringLiteral("veltrano: --listen %1 takes texts from other "
                                            "computers: add --allow with the addresses that may "
                                            "send them, for example --allow 192.168.1.0/24 "
                                            "(allow= in the settings file)\n")
                                 .arg(address.text())};
    return std::nullopt;
}

} // namespace

std::variant<ProgramOptions, EarlyExit> readProgramOptions(const QStringList &arguments,
                                                           QSettings &settings)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows pictures and plays sounds on one-character commands from a serial line."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and ends."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version and ends."));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("The serial device to read commands from, for example "
                       "/dev/serial/by-id/usb-...-port0 or /dev/ttyUSB0 (default: serial port 1)."),
        QStringLiteral("DEVICE"));
    const QCommandLineOption media(
        QStringLiteral("media"),
        QStringLiteral("The folder with the show's pictures and sounds (default: the working "
                       "directory)."),
        QStringLiteral("FOLDER"));
    const QCommandLineOption fullscreen(
        QStringLiteral("fullscreen"),
        QStringLiteral("Kiosk mode: fills the screen without a frame, the design scaled to fit, "
                       "hides the mouse cursor and keeps the screen from blanking."));
    const QCommandLineOption screen(
        QStringLiteral("screen"),
        QStringLiteral("The screen for --fullscreen, by name (xrandr's output name, for example "
                       "HDMI-1; default: the primary screen)."),
        QStringLiteral("NAME"));
    const QCommandLineOption reconnect(
        QStringLiteral("reconnect"),
        QStringLiteral("A serial device that is missing at start or lost while running is waited "
                       "for and opened again once it is back; the show goes on meanwhile "
                       "(default: the program ends with status 1)."));
    const QCommandLineOption noFullscreen(
        QStringLiteral("no-fullscreen"),
        QStringLiteral("The window at its design size, over fullscreen=true in the settings "
                       "file."));
    const QCommandLineOption noReconnect(
        QStringLiteral("no-reconnect"),
        QStringLiteral("A lost or unopenable serial device ends the program, over "
                       "reconnect=true in the settings file."));
    const QCommandLineOption keepSoundAwake(
        QStringLiteral("keep-sound-awake"),
        QStringLiteral("Keeps the sound output from falling asleep between sounds with a stream of "
                       "silence, so that HDMI or USB sound starts each cue on time and whole."));
    const QCommandLineOption pictureMemory(
        QStringLiteral("picture-memory"),
        QStringLiteral("The memory for the pictures kept decoded, in MiB (default 80: the show's "
                       "14 pictures, decoded ahead, at 1920x1080 too); 0 decodes none ahead."),
        QStringLiteral("MIB"));
    const QCommandLineOption listPorts(
        QStringLiteral("list-ports"),
        QStringLiteral("Lists the serial devices with their stable names and whether this user "
                       "may open them, and ends."));
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("Also takes texts from the network: a UDP datagram, or a TCP line, is one "
                       "text, carried out like one from the serial line; TCP lines are answered "
                       "OK or ERR, and STATUS with the program's status. ADDRESS defaults to "
                       "127.0.0.1 (this computer only). May be given more than once."),
        QStringLiteral("udp|tcp:[ADDRESS:]PORT"));
    const QCommandLineOption allow(
        QStringLiteral("allow"),
        QStringLiteral("The senders whose texts are taken, as networks (192.168.1.0/24) or "
                       "addresses; needed to listen on an address other computers reach "
                       "(default: this computer only)."),
        QStringLiteral("CIDR[,CIDR...]"));
    parser.addOptions({help, version, port, media, fullscreen, noFullscreen, screen, reconnect,
                       noReconnect, keepSoundAwake, pictureMemory, listen, allow, listPorts});

    if (!parser.parse(arguments))
        return EarlyExit{usageError,
                         QStringLiteral("veltrano: %1\n%2").arg(parser.errorText(), shortUsage)};
    if (parser.isSet(help))
        return EarlyExit{0, helpText(parser)};
    if (parser.isSet(version))
        return EarlyExit{0, QStringLiteral("veltrano %1\n").arg(QStringLiteral(VELTRANO_VERSION))};
    if (!parser.positionalArguments().isEmpty())
        return EarlyExit{usageError,
                         QStringLiteral("veltrano: takes no arguments, only options (%1)\n%2")
                             .arg(parser.positionalArguments().join(QLatin1Char(' ')), shortUsage)};

    auto fromFile = optionsFromSettings(settings);
    if (const auto *exit = std::get_if<EarlyExit>(&fromFile))
        return *exit;
    ProgramOptions options = std::get<ProgramOptions>(fromFile);
    if (parser.isSet(port))
        options.port = parser.value(port);
    if (parser.isSet(media))
        options.media = parser.value(media);
    if (parser.isSet(fullscreen) && parser.isSet(noFullscreen))
        return EarlyExit{usageError, QStringLiteral("veltrano: --fullscreen and --no-fullscreen "
                                                    "contradict each other\n%1")
                                         .arg(shortUsage)};
    if (parser.isSet(reconnect) && parser.isSet(noReconnect))
        return EarlyExit{usageError, QStringLiteral("veltrano: --reconnect and --no-reconnect "
                                                    "contradict each other\n%1")
                                         .arg(shortUsage)};
    if (parser.isSet(fullscreen) || parser.isSet(noFullscreen))
        options.fullscreen = parser.isSet(fullscreen);
    if (parser.isSet(reconnect) || parser.isSet(noReconnect))
        options.reconnect = parser.isSet(reconnect);
    if (parser.isSet(keepSoundAwake))
        options.keepSoundAwake = true;
    if (parser.isSet(pictureMemory)) {
        const std::optional<qint64> mib = mebibytes(parser.value(pictureMemory));
        if (!mib)
            return EarlyExit{usageError,
                             QStringLiteral("veltrano: --picture-memory takes a whole number of "
                                            "MiB, 0 or more, not \"%1\"\n%2")
                                 .arg(parser.value(pictureMemory), shortUsage)};
        options.pictureMemoryMiB = *mib;
    }
    options.listPorts = parser.isSet(listPorts);
    if (parser.isSet(screen))
        options.screen = parser.value(screen);
    if (parser.isSet(listen)) {
        const QString error = readInto(parseListenAddresses(parser.values(listen)), options.listen);
        if (!error.isEmpty())
            return EarlyExit{usageError,
                             QStringLiteral("veltrano: --listen: %1\n%2").arg(error, shortUsage)};
    }
    if (parser.isSet(allow)) {
        const QString error = readInto(parseSenderNetworks(parser.values(allow)), options.allow);
        if (!error.isEmpty())
            return EarlyExit{usageError,
                             QStringLiteral("veltrano: --allow: %1\n%2").arg(error, shortUsage)};
    }
    if (auto refused = openToOthers(options))
        return *refused;
    return options;
}

} // namespace veltrano
