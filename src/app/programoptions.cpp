#include "programoptions.h"

#include <QCommandLineParser>
#include <QSettings>
#include <QStandardPaths>

namespace veltrano
{

namespace
{

constexpr int usageError = 2;
const QString shortUsage = QStringLiteral("Usage: veltrano [--port DEVICE] [--reconnect] [--media "
                                          "FOLDER] [--fullscreen [--screen NAME]]\n"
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
               "  Keys port, reconnect (true or false), media, fullscreen (true or false) and\n"
               "  screen, in the first lines of the file or under [General]; an option on the\n"
               "  command line wins.\n")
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

// What the settings file says, before the command line has its say.
std::variant<ProgramOptions, EarlyExit> optionsFromSettings(const QSettings &settings)
{
    ProgramOptions options;
    options.port = settings.value(QStringLiteral("port")).toString();
    options.media = settings.value(QStringLiteral("media")).toString();
    options.screen = settings.value(QStringLiteral("screen")).toString();
    for (const auto &[key, flag] : {std::pair{QStringLiteral("fullscreen"), &options.fullscreen},
                                    std::pair{QStringLiteral("reconnect"), &options.reconnect}}) {
        if (!settings.contains(key))
            continue;
        const QVariant value = settings.value(key);
        const std::optional<bool> yes = settingsBool(value);
        if (!yes)
            return EarlyExit{usageError,
                             QStringLiteral("veltrano: %1: %2 must be true or false, not \"%3\"\n")
                                 .arg(settings.fileName(), key, value.toString())};
        *flag = *yes;
    }
    if (settings.status() != QSettings::NoError)
        return EarlyExit{
            usageError,
            QStringLiteral("veltrano: %1 cannot be read: %2\n")
                .arg(settings.fileName(), settings.status() == QSettings::FormatError
                                              ? QStringLiteral("it is not in the key=value form")
                                              : QStringLiteral("access denied"))};

    return options;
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
    const QCommandLineOption listPorts(
        QStringLiteral("list-ports"),
        QStringLiteral("Lists the serial devices with their stable names and whether this user "
                       "may open them, and ends."));
    parser.addOptions({help, version, port, media, fullscreen, screen, reconnect, listPorts});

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
    if (parser.isSet(fullscreen))
        options.fullscreen = true;
    if (parser.isSet(reconnect))
        options.reconnect = true;
    options.listPorts = parser.isSet(listPorts);
    if (parser.isSet(screen))
        options.screen = parser.value(screen);
    return options;
}

} // namespace veltrano
