/*
 * Turns the settings file and the command line into one ProgramOptions, or into an EarlyExit with
 * the status and text to end on. readProgramOptions() parses the command line first, fills the
 * options from the file, lays the command line's values over them and last checks the merged
 * result for addresses other computers can reach. Each step returns an empty optional to go on, or
 * an EarlyExit that stops the reading at once. The two sources share the parsers for their values,
 * so both take the same words; only the wording of a refusal differs, with a file and line for the
 * one and an option name for the other.
 */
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

// Status 2 keeps a setting that cannot be used apart from status 1, which a failure of the running
// program gives. The help text names this number, so the two change together.
constexpr int usageError = 2;

// Refusals that concern the settings file leave withUsage false, since a summary of the command
// line's options would not help there.
EarlyExit refusal(const QString &what, bool withUsage = false)
{
    return EarlyExit{usageError, what, withUsage};
}

// QSettings gives strings for what it read from a file; "true", "yes", "on"
// and "1" are the ways people write yes in one.
std::optional<bool> settingsBool(const QVariant &value)
{
    // A value with commas comes from QSettings as a list, and toString() of a list of several
    // items is empty, so "yes,no" matches none of the words below and is refused.
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("yes") ||
        text == QLatin1String("on") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("no") ||
        text == QLatin1String("off") || text == QLatin1String("0"))
        return false;
    // Anything else, an empty value too, is neither yes nor no. The caller can then refuse a
    // typing error such as "ture" instead of taking it for false.
    return std::nullopt;
}

// A whole number of MiB, 0 or more, as the file or the command line gives it.
std::optional<qint64> mebibytes(const QString &text)
{
    // toLongLong() clears ok for empty text, for trailing letters and for numbers too large for 64
    // bits, so "80MB", "1.5" and "" all end as nullopt.
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    // The upper bound is 1048576 MiB: that value passes and 1048577 gives nullopt. In bytes the
    // bound is 2^40, so a later conversion from MiB to bytes stays far within 64 bits.
    return ok && value >= 0 && value <= qint64{1024} * 1024 ? std::optional(value) : std::nullopt;
}

// A list read into `into`; what is wrong with it, or nothing.
template <typename Item>
QString readInto(const std::variant<QList<Item>, QString> &read, QList<Item> &into)
{
    // On an error `into` keeps what it held, and the error text goes back to the caller, who takes
    // an empty string as success.
    if (const QString *error = std::get_if<QString>(&read))
        return *error;
    // The list is replaced whole, not added to. This is how a list on the command line takes the
    // place of the one from the settings file.
    into = std::get<QList<Item>>(read);
    return {};
}

// The command line's options, as --help tells them.
struct CommandLine {
    // The options are members so that the take functions can ask the parser about the same objects
    // that were registered with it. A new option needs a member here, a place in addOptions()
    // below and a take function that reads it; if the file may set it too, its key goes into
    // knownKeys.
    QCommandLineParser parser;
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Shows this help and ends.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Shows the version and ends.")};
    // The third argument, the name of the value, is what makes an option take a value. Options
    // built without one are plain switches, for which only isSet() is asked.
    QCommandLineOption port{
        QStringLiteral("port"),
        QStringLiteral("The serial device to read commands from, for example "
                       "/dev/serial/by-id/usb-...-port0 or /dev/ttyUSB0 (default: serial port 1)."),
        QStringLiteral("DEVICE")};
    QCommandLineOption media{
        QStringLiteral("media"),
        QStringLiteral("The folder with the show's pictures and sounds (default: the working "
                       "directory)."),
        QStringLiteral("FOLDER")};
    QCommandLineOption fullscreen{
        QStringLiteral("fullscreen"),
        QStringLiteral("Kiosk mode: fills the screen without a frame, the design scaled to fit, "
                       "hides the mouse cursor and keeps the screen from blanking.")};
    QCommandLineOption noFullscreen{
        QStringLiteral("no-fullscreen"),
        QStringLiteral("The window at its design size, over fullscreen=true in the settings "
                       "file.")};
    QCommandLineOption screen{
        QStringLiteral("screen"),
        QStringLiteral("The screen for --fullscreen, by name (xrandr's output name, for example "
                       "HDMI-1; default: the primary screen)."),
        QStringLiteral("NAME")};
    QCommandLineOption reconnect{
        QStringLiteral("reconnect"),
        QStringLiteral("A serial device that is missing at start or lost while running is waited "
                       "for and opened again once it is back; the show goes on meanwhile "
                       "(default: the program ends with status 1).")};
    QCommandLineOption noReconnect{
        QStringLiteral("no-reconnect"),
        QStringLiteral("A lost or unopenable serial device ends the program, over "
                       "reconnect=true in the settings file.")};
    QCommandLineOption keepSoundAwake{
        QStringLiteral("keep-sound-awake"),
        QStringLiteral("Keeps the sound output from falling asleep between sounds with a stream of "
                       "silence, so that HDMI or USB sound starts each cue on time and whole.")};
    QCommandLineOption pictureMemory{
        QStringLiteral("picture-memory"),
        QStringLiteral("The memory for the pictures kept decoded, in MiB (default 80: the show's "
                       "14 pictures, decoded ahead, at 1920x1080 too); 0 decodes none ahead."),
        QStringLiteral("MIB")};
    QCommandLineOption listen{
        QStringLiteral("listen"),
        QStringLiteral("Also takes texts from the network: a UDP datagram, or a TCP line, is one "
                       "text, carried out like one from the serial line; TCP lines are answered "
                       "OK or ERR, and STATUS with the program's status; osc-udp and osc-tcp "
                       "take Open Sound Control (/veltrano/cue, /veltrano/status). ADDRESS "
                       "defaults to 127.0.0.1 (this computer only). May be given more than "
                       "once."),
        QStringLiteral("[osc-]udp|tcp:[ADDRESS:]PORT")};
    QCommandLineOption notify{
        QStringLiteral("notify"),
        QStringLiteral("Sends events to a show controller over UDP: a picture shown, a sound "
                       "started, ended or stopped, a command failed; as text lines (udp:) or as "
                       "OSC messages (osc-udp:). HOST is an IP address. May be given more than "
                       "once."),
        QStringLiteral("[osc-]udp:HOST:PORT")};
    QCommandLineOption metrics{
        QStringLiteral("metrics"),
        QStringLiteral("Serves the program's figures for a monitoring system (Prometheus) over "
                       "HTTP: GET /metrics. ADDRESS defaults to 127.0.0.1 (this computer only); "
                       "another needs --allow, whose senders may then ask."),
        QStringLiteral("[ADDRESS:]PORT")};
    QCommandLineOption allow{
        QStringLiteral("allow"),
        QStringLiteral("The senders whose texts are taken, as networks (192.168.1.0/24) or "
                       "addresses; needed to listen on an address other computers reach "
                       "(default: this computer only)."),
        QStringLiteral("CIDR[,CIDR...]")};
    QCommandLineOption hours{
        QStringLiteral("hours"),
        QStringLiteral("When the show is open, in local time, for example \"Mon-Fri 09:00-18:00, "
                       "Sat 10:00-16:00\" or \"daily 09:00-18:00\" (a range may run past "
                       "midnight: 22:00-02:00). Outside them the screen sleeps, and cues are "
                       "echoed and counted but not carried out (default: always open)."),
        QStringLiteral("SPEC")};
    QCommandLineOption soundOutput{
        QStringLiteral("sound-output"),
        QStringLiteral("The sound output to play on, by the sound server's name for it (see "
                       "--list-sound-outputs; default: the server's default output)."),
        QStringLiteral("NAME")};
    QCommandLineOption volume{
        QStringLiteral("volume"),
        QStringLiteral("The volume of the program's own sounds, 0 to 150 percent (default 100: "
                       "as the files are); the output's own volume is left alone."),
        QStringLiteral("PERCENT")};
    QCommandLineOption listSoundOutputs{
        QStringLiteral("list-sound-outputs"),
        QStringLiteral("Lists the sound server's outputs with their descriptions and which is "
                       "the default, and ends.")};
    QCommandLineOption gpio{
        QStringLiteral("gpio"),
        QStringLiteral("Buttons and sensors on GPIO lines: a press on the line is carried out as "
                       "the text would be from the serial line, at its first edge. LINE is the "
                       "line's name (GPIO17 on a Raspberry Pi) or CHIP:OFFSET (gpiochip0:17). "
                       "May be given more than once."),
        QStringLiteral("LINE=TEXT[,LINE=TEXT...]")};
    QCommandLineOption gpioBias{
        QStringLiteral("gpio-bias"),
        QStringLiteral("The lines' bias: pull-up (default: a button to ground needs no "
                       "resistor), pull-down or none."),
        QStringLiteral("pull-up|pull-down|none")};
    QCommandLineOption gpioActive{
        QStringLiteral("gpio-active"),
        QStringLiteral("The level a press drives the line to: low (default, a button to "
                       "ground) or high."),
        QStringLiteral("low|high")};
    QCommandLineOption gpioHold{
        QStringLiteral("gpio-hold"),
        QStringLiteral("After a press, a line (or a key) is listened to again once it has been "
                       "quiet this long, in ms (default 300): bounces and a sensor that keeps "
                       "signalling do nothing."),
        QStringLiteral("MS")};
    QCommandLineOption keys{
        QStringLiteral("keys"),
        QStringLiteral("A key pressed in the window whose character is a command carries it out "
                       "at once, without the entry box (USB keypads, button boxes).")};
    QCommandLineOption listGpio{
        QStringLiteral("list-gpio"),
        QStringLiteral("Lists the GPIO chips and their lines with their names, direction and "
                       "users, and ends.")};
    QCommandLineOption listPorts{
        QStringLiteral("list-ports"),
        QStringLiteral("Lists the serial devices with their stable names and whether this user "
                       "may open them, and ends.")};

    CommandLine()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Shows pictures and plays sounds on one-character commands from a serial line."));
        // The help lists the options in the order given here. An option left out would be refused
        // by the parser as unknown, even with its member in place.
        parser.addOptions({help,          version,     port,       media,       fullscreen,
                           noFullscreen,  screen,      reconnect,  noReconnect, keepSoundAwake,
                           pictureMemory, listen,      allow,      notify,      metrics,
                           hours,         soundOutput, volume,     listPorts,   listSoundOutputs,
                           gpio,          gpioBias,    gpioActive, gpioHold,    keys,
                           listGpio});
    }

    // The parser names the program after its application object, of which
    // there is none yet; the program's name is the one it is installed under.
    QString helpText() const
    {
        QString text = parser.helpText();
        // Only the characters before the first newline, the parser's own usage line, are
        // exchanged; the newline and all that follows it stay.
        text.replace(0, text.indexOf(QLatin1Char('\n')),
                     QStringLiteral("Usage: veltrano [options]"));
        // arg() belongs to the literal alone, not to the sum with the parser's text, so a percent
        // sign in an option's description is never taken for a place marker.
        return text +
               QStringLiteral(
                   "\nWithout options: serial port 1 (/dev/ttyS0), the working directory, a window "
                   "of\nits design size.\n"
                   "\nSettings file: %1\n"
                   "  Keys port, reconnect (true or false), media, fullscreen (true or false),\n"
                   "  screen, keep-sound-awake (true or false), picture-memory (MiB), metrics,\n"
                   "  hours, sound-output, volume (percent), keys (true or false), gpio-bias,\n"
                   "  gpio-active, gpio-hold (ms), gpio, listen, allow and notify (lists,\n"
                   "  comma-separated), in any case, in the first lines of the file or under\n"
                   "  [General]; an option on the command line wins (--no-fullscreen and\n"
                   "  --no-reconnect turn the file's true off). Any\n"
                   "  other key, or a key under another section, ends the program with\n"
                   "  status 2.\n")
                   .arg(settingsFilePath());
    }
};

// The line of the settings file where a key of QSettings's stands ("key", or
// "section/key" outside [General]); 0 where it is not found.
int lineOf(const QString &fileName, const QString &key)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    // The last slash parts section and name: "audio/volume" gives "audio" and "volume". A key
    // without a slash belongs to [General], which QSettings leaves out of its key names.
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
    const QString section = slash < 0 ? QStringLiteral("General") : key.left(slash);
    const QString name = key.mid(slash + 1);
    QString in = QStringLiteral("General");
    for (int number = 1; !file.atEnd(); ++number) {
        // Trimming takes off the line's end as well as indentation. The name compared below is the
        // text before the first equals sign, and case counts, so callers must pass the key as the
        // file spells it, from keyFor() or allKeys(), not the setting's lower-case name.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            in = line.mid(1, line.size() - 2).trimmed();
        else if (in == section && line.section(QLatin1Char('='), 0, 0).trimmed() == name)
            return number;
    }
    return 0;
}

// What is wrong with a key of the settings file, said at its line.
EarlyExit badKey(const QSettings &settings, const QString &key, const QString &what)
{
    // Gives "file:line: message". The message is filled in last, so a "%1" that somebody wrote as
    // a value and that is quoted in it stays as it is.
    return refusal(QStringLiteral("%1:%2: %3")
                       .arg(settings.fileName())
                       .arg(lineOf(settings.fileName(), key))
                       .arg(what));
}

// The names are in lower case because unusable() lowers the file's key before it looks here. That
// check runs before a value is read, so a key that one of the settings functions reads but this
// list lacks would end the program as unknown. The order is the one the refusal shows.
const QStringList knownKeys{QStringLiteral("port"),
                            QStringLiteral("reconnect"),
                            QStringLiteral("media"),
                            QStringLiteral("fullscreen"),
                            QStringLiteral("screen"),
                            QStringLiteral("keep-sound-awake"),
                            QStringLiteral("picture-memory"),
                            QStringLiteral("listen"),
                            QStringLiteral("allow"),
                            QStringLiteral("notify"),
                            QStringLiteral("metrics"),
                            QStringLiteral("hours"),
                            QStringLiteral("sound-output"),
                            QStringLiteral("volume"),
                            QStringLiteral("gpio"),
                            QStringLiteral("gpio-bias"),
                            QStringLiteral("gpio-active"),
                            QStringLiteral("gpio-hold"),
                            QStringLiteral("keys")};

// The key the file uses for a setting's name, in whatever case it is
// written; the name itself where the file has none.
QString keyFor(const QSettings &settings, const QString &name)
{
    // QSettings may tell "Port" from "port", so the keys are compared one by one without regard to
    // case. If the file holds two spellings of one name, the first that allKeys() lists is used
    // and the other has no effect.
    for (const QString &key : settings.allKeys())
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return key;
    // As the name is then not in the file, contains() on it is false and value() gives an invalid
    // QVariant, whose string is empty. Callers need no separate case for a missing key.
    return name;
}

// A settings file that cannot be used: a folder in its place, one that
// cannot be read or is not of key=value lines, a key misspelt or under a
// section.
std::optional<EarlyExit> unusable(const QSettings &settings)
{
    // A file that does not exist passes: it is no folder, QSettings reports no error for it and it
    // has no keys, so the defaults stand.
    const QFileInfo file(settings.fileName());
    // Asked before status(), so that a folder is named as such and not reported as a file that
    // cannot be read.
    if (file.isDir())
        return refusal(QStringLiteral("%1 is a folder, not a settings file").arg(file.filePath()));
    if (settings.status() != QSettings::NoError)
        return refusal(
            QStringLiteral("%1 cannot be read: %2")
                .arg(settings.fileName(), settings.status() == QSettings::FormatError
                                              ? QStringLiteral("it is not in the key=value form")
                                              : QStringLiteral("access denied")));
    // A misspelt key would otherwise be passed over in silence.
    for (const QString &key : settings.allKeys()) {
        // Keys of [General] and those before any section come without a slash, so a slash means
        // another section. "volume" under [audio] arrives as "audio/volume" and is refused here,
        // although the name itself is a known one.
        const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
        if (slash >= 0)
            return badKey(settings, key,
                          QStringLiteral("\"%1\" stands under the section [%2]: the settings "
                                         "go before any [section] line, or under [General]")
                              .arg(key.mid(slash + 1), key.left(slash)));
        // Only the comparison is made in lower case; the message and the search for the line use
        // the key as written.
        if (!knownKeys.contains(key.toLower()))
            return badKey(settings, key,
                          QStringLiteral("unknown setting \"%1\"; the settings are %2 (in any "
                                         "case)")
                              .arg(key, knownKeys.join(QStringLiteral(", "))));
    }
    return std::nullopt;
}

// The file's yes-or-no keys.
std::optional<EarlyExit> settingsSwitches(const QSettings &settings, ProgramOptions &options)
{
    // Each pair ties a key to the flag it sets, through a pointer into `options`. A further switch
    // needs a pair here and an entry in knownKeys.
    for (const auto &[key, flag] :
         {std::pair{QStringLiteral("fullscreen"), &options.fullscreen},
          std::pair{QStringLiteral("reconnect"), &options.reconnect},
          std::pair{QStringLiteral("keep-sound-awake"), &options.keepSoundAwake},
          std::pair{QStringLiteral("keys"), &options.keys}}) {
        // The spelling from the file serves to read the value and to find its line, while the
        // message names the setting in its usual form. A key that is absent leaves the flag at its
        // default.
        const QString written = keyFor(settings, key);
        if (!settings.contains(written))
            continue;
        const QVariant value = settings.value(written);
        const std::optional<bool> yes = settingsBool(value);
        if (!yes)
            return badKey(settings, written,
                          QStringLiteral("%1 must be true or false (or yes, no, on, off, 1, 0), "
                                         "not \"%2\"")
                              .arg(key, value.toString()));
        *flag = *yes;
    }
    return std::nullopt;
}

// An absent key leaves the default of ProgramOptions. 0 is a value of its own and is stored, so
// presence is asked of the key and not read from the number.
std::optional<EarlyExit> settingsPictureMemory(const QSettings &settings, ProgramOptions &options)
{
    const QString key = keyFor(settings, QStringLiteral("picture-memory"));
    if (!settings.contains(key))
        return std::nullopt;
    const QString value = settings.value(key).toString();
    const std::optional<qint64> mib = mebibytes(value);
    if (!mib)
        return badKey(settings, key,
                      QStringLiteral("picture-memory must be a whole number of MiB, 0 or more, "
                                     "not \"%1\"")
                          .arg(value));
    options.pictureMemoryMiB = *mib;
    return std::nullopt;
}

// A key's value as a list: QSettings gives a list for a value with commas,
// a string for one without.
QStringList settingsList(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    // A value in quotation marks keeps its commas and arrives as one string, so it becomes a list
    // of one item; without them "a, b" becomes two. The parsers called with the result get a
    // QStringList either way.
    return value.typeId() == QMetaType::QStringList ? value.toStringList()
                                                    : QStringList{value.toString()};
}

// Whether an address can be reached by other computers is not asked here, since --allow or another
// --listen may still follow on the command line; openToOthers() asks it once both sources are
// merged.
std::optional<EarlyExit> settingsNetwork(const QSettings &settings, ProgramOptions &options)
{
    for (const QString &name :
         {QStringLiteral("listen"), QStringLiteral("allow"), QStringLiteral("notify")}) {
        const QString key = keyFor(settings, name);
        if (!settings.contains(key))
            continue;
        const QStringList items = settingsList(settings, key);
        // The setting's name picks both the parser and the list it fills. Each list is taken whole
        // or refused whole, and the first error ends the loop.
        const QString error = name == QLatin1String("listen")
                                  ? readInto(parseListenAddresses(items), options.listen)
                              : name == QLatin1String("allow")
                                  ? readInto(parseSenderNetworks(items), options.allow)
                                  : readInto(parseNotifyAddresses(items), options.notify);
        if (!error.isEmpty())
            return badKey(settings, key, QStringLiteral("%1: %2").arg(name, error));
    }
    const QString key = keyFor(settings, QStringLiteral("metrics"));
    if (settings.contains(key)) {
        // Metrics is one address, not a list, so the parser gives a ListenAddress or an error
        // text. std::get below is sound only because the error has returned before it.
        auto address = parseMetricsAddress(settings.value(key).toString());
        if (const QString *error = std::get_if<QString>(&address))
            return badKey(settings, key, QStringLiteral("metrics: %1").arg(*error));
        options.metrics = std::get<ListenAddress>(address);
    }
    return std::nullopt;
}

// 0 to 150 percent, as the file or the command line gives it.
std::optional<int> percent(const QString &text)
{
    bool ok = false;
    // toInt() refuses a percent sign and fractions, so "80" gives 80 while "80%" and "80.5" give
    // nullopt. 0 and 150 are both within the range.
    const int value = text.trimmed().toInt(&ok);
    return ok && value >= 0 && value <= 150 ? std::optional(value) : std::nullopt;
}

// Both the file's and the command line's refusal quote this text, so it has to agree with the
// bounds in percent().
const QString volumeRange = QStringLiteral("a whole number of percent from 0 to 150");

// The hours, the output and the volume.
std::optional<EarlyExit> settingsExhibitDay(const QSettings &settings, ProgramOptions &options)
{
    // "Mon-Fri 09:00-18:00, Sat 10:00-16:00" without quotation marks is read as two items and
    // joined again with a comma into one text, which is what OpeningHours::parse() takes. A quoted
    // value is a list of one and passes through the join unchanged.
    const QString hoursKey = keyFor(settings, QStringLiteral("hours"));
    if (settings.contains(hoursKey)) {
        // Unquoted, the file's commas make a list of the rules.
        auto hours = OpeningHours::parse(settingsList(settings, hoursKey).join(QLatin1Char(',')));
        if (const QString *error = std::get_if<QString>(&hours))
            return badKey(settings, hoursKey, QStringLiteral("hours: %1").arg(*error));
        options.hours = std::get<OpeningHours>(hours);
    }
    // Set without asking whether the key is there: a missing one gives an empty string. The volume
    // below has to ask, because an empty text would be refused as no number.
    options.soundOutput =
        settings.value(keyFor(settings, QStringLiteral("sound-output"))).toString();
    const QString volumeKey = keyFor(settings, QStringLiteral("volume"));
    if (settings.contains(volumeKey)) {
        const QString value = settings.value(volumeKey).toString();
        const std::optional<int> volume = percent(value);
        if (!volume)
            return badKey(settings, volumeKey,
                          QStringLiteral("volume must be %1, not \"%2\"").arg(volumeRange, value));
        options.volumePercent = *volume;
    }
    return std::nullopt;
}

// The GPIO lines' bias, press level and hold, as the file or the command
// line words them; what is wrong otherwise.
QString readGpioWord(const QString &name, const QString &value, GpioSettings &gpio)
{
    // The name selects the branch, and any name but gpio-bias and gpio-active is read as the hold,
    // so callers pass only the three names of gpioWords. The word is compared in lower case;
    // messages quote the value as it was written.
    const QString word = value.trimmed().toLower();
    if (name == QLatin1String("gpio-bias")) {
        // The last operand is an empty optional rather than a bias, which gives the whole chain
        // the type std::optional and leaves an unknown word as nullopt.
        const std::optional<GpioBias> bias =
            word == QLatin1String("pull-up")     ? GpioBias::PullUp
            : word == QLatin1String("pull-down") ? GpioBias::PullDown
            : word == QLatin1String("none")      ? GpioBias::None
                                                 : std::optional<GpioBias>();
        if (!bias)
            return QStringLiteral("gpio-bias is pull-up, pull-down or none, not \"%1\"").arg(value);
        gpio.bias = *bias;
    } else if (name == QLatin1String("gpio-active")) {
        // Checked before the assignment, since the comparison below would turn each word other
        // than "high" into low.
        if (word != QLatin1String("low") && word != QLatin1String("high"))
            return QStringLiteral("gpio-active is low or high, not \"%1\"").arg(value);
        gpio.activeHigh = word == QLatin1String("high");
    } else {
        bool ok = false;
        const int ms = word.toInt(&ok);
        // The limit of 3600000 ms is one hour, 60 x 60 x 1000. 0 is accepted, and text that is no
        // whole number fails through ok.
        if (!ok || ms < 0 || ms > 3600000)
            return QStringLiteral("gpio-hold is a whole number of ms from 0 to 3600000, not "
                                  "\"%1\"")
                .arg(value);
        gpio.hold = std::chrono::milliseconds(ms);
    }
    return {};
}

// These must be the same words that readGpioWord() compares with, and each has to stand in
// knownKeys too.
const QStringList gpioWords{QStringLiteral("gpio-bias"), QStringLiteral("gpio-active"),
                            QStringLiteral("gpio-hold")};

// The bindings and the three words are read independently of each other. A file may hold only the
// hold time, for example, while the lines themselves come from --gpio.
std::optional<EarlyExit> settingsGpio(const QSettings &settings, ProgramOptions &options)
{
    const QString key = keyFor(settings, QStringLiteral("gpio"));
    if (settings.contains(key)) {
        const QString error =
            readInto(parseGpioBindings(settingsList(settings, key)), options.gpio.bindings);
        if (!error.isEmpty())
            return badKey(settings, key, QStringLiteral("gpio: %1").arg(error));
    }
    for (const QString &name : gpioWords) {
        const QString written = keyFor(settings, name);
        if (!settings.contains(written))
            continue;
        const QString error = readGpioWord(name, settings.value(written).toString(), options.gpio);
        if (!error.isEmpty())
            return badKey(settings, written, error);
    }
    return std::nullopt;
}

// What the settings file says, before the command line has its say.
std::variant<ProgramOptions, EarlyExit> optionsFromSettings(const QSettings &settings)
{
    // Comes first, so that the steps below can count on a file that was read without error and
    // holds only known keys outside any other section.
    if (auto exit = unusable(settings))
        return *exit;
    ProgramOptions options;
    // These three are taken as text, without a check here. A missing key gives an empty string,
    // which a command-line option can still replace.
    options.port = settings.value(keyFor(settings, QStringLiteral("port"))).toString();
    options.media = settings.value(keyFor(settings, QStringLiteral("media"))).toString();
    options.screen = settings.value(keyFor(settings, QStringLiteral("screen"))).toString();
    // The functions share one signature, so they can stand in one list and be called alike. Each
    // writes fields of its own; their order decides only which of several mistakes is reported.
    for (const auto step : {settingsSwitches, settingsPictureMemory, settingsNetwork,
                            settingsExhibitDay, settingsGpio})
        if (auto exit = step(settings, options))
            return *exit;
    return options;
}

// --help, --version, and a command line that is no use at all.
std::optional<EarlyExit> helpOrNoUse(CommandLine &line, const QStringList &arguments)
{
    // parse() is used and not process(), which would print a message and end the program by
    // itself. It skips the first argument as the program's name, so the list must begin with that.
    // An unknown option is refused here even next to --help.
    if (!line.parser.parse(arguments))
        return refusal(line.parser.errorText(), true);
    // Help and version come before the check for stray arguments, so "veltrano --help port" still
    // shows the help. Given both options, help wins.
    if (line.parser.isSet(line.help))
        return EarlyExit{0, line.helpText()};
    if (line.parser.isSet(line.version))
        return EarlyExit{0, QStringLiteral("veltrano %1\n").arg(QStringLiteral(VELTRANO_VERSION))};
    if (!line.parser.positionalArguments().isEmpty())
        return refusal(QStringLiteral("takes no arguments, only options (%1)")
                           .arg(line.parser.positionalArguments().join(QLatin1Char(' '))),
                       true);
    return std::nullopt;
}

// Each switch, and the one that turns the settings file's true off.
std::optional<EarlyExit> takeSwitches(const CommandLine &line, ProgramOptions &options)
{
    // Each entry holds the switch, its opposite and the flag they share. Giving both is refused
    // whatever the file says, since the parser's answer would not tell which of them was meant.
    for (const auto &[on, off, flag] :
         {std::tuple{&line.fullscreen, &line.noFullscreen, &options.fullscreen},
          std::tuple{&line.reconnect, &line.noReconnect, &options.reconnect}}) {
        if (line.parser.isSet(*on) && line.parser.isSet(*off))
            return refusal(QStringLiteral("--%1 and --%2 contradict each other")
                               .arg(on->names().constFirst(), off->names().constFirst()),
                           true);
        // With neither given, the flag keeps the file's value. With fullscreen=true in the file
        // and --no-fullscreen, isSet(*on) is false and so becomes the flag's new value.
        if (line.parser.isSet(*on) || line.parser.isSet(*off))
            *flag = line.parser.isSet(*on);
    }
    // There is no opposite switch for this one, so it can only turn the flag on. Assigning isSet()
    // directly would wipe out a true from the file whenever the option is absent.
    if (line.parser.isSet(line.keepSoundAwake))
        options.keepSoundAwake = true;
    // The three listings can be asked for on the command line only; they are no keys of the
    // settings file, so there is no earlier value to keep and isSet() is assigned as it is.
    options.listPorts = line.parser.isSet(line.listPorts);
    options.listSoundOutputs = line.parser.isSet(line.listSoundOutputs);
    options.listGpio = line.parser.isSet(line.listGpio);
    // As with --keep-sound-awake, an absent option leaves the file's value alone.
    if (line.parser.isSet(line.keys))
        options.keys = true;
    return std::nullopt;
}

// The device, the folder and the screen.
std::optional<EarlyExit> takePlaces(const CommandLine &line, ProgramOptions &options)
{
    // The isSet() test keeps the file's value: value() gives an empty string for an option that
    // was not given. For one given several times it gives the last.
    for (const auto &[option, value] :
         {std::pair{&line.port, &options.port}, std::pair{&line.media, &options.media},
          std::pair{&line.screen, &options.screen}})
        if (line.parser.isSet(*option))
            *value = line.parser.value(*option);
    // Nothing is refused here. The return type is there because the list of steps in
    // readProgramOptions() needs functions of one signature.
    return std::nullopt;
}

// Without the option, the file's value or the default stays. The number goes through the same
// mebibytes() as the file's, so the range is the same for both.
std::optional<EarlyExit> takePictureMemory(const CommandLine &line, ProgramOptions &options)
{
    if (!line.parser.isSet(line.pictureMemory))
        return std::nullopt;
    const std::optional<qint64> mib = mebibytes(line.parser.value(line.pictureMemory));
    if (!mib)
        return refusal(QStringLiteral("--picture-memory takes a whole number of MiB, 0 or more, "
                                      "not \"%1\"")
                           .arg(line.parser.value(line.pictureMemory)),
                       true);
    options.pictureMemoryMiB = *mib;
    return std::nullopt;
}

// A list given here replaces the file's list as a whole: with two listen addresses in the file and
// one --listen, only that one remains. values() gathers every occurrence of an option, so several
// --listen together make the new list.
std::optional<EarlyExit> takeNetwork(const CommandLine &line, ProgramOptions &options)
{
    if (line.parser.isSet(line.listen)) {
        const QString error =
            readInto(parseListenAddresses(line.parser.values(line.listen)), options.listen);
        if (!error.isEmpty())
            return refusal(QStringLiteral("--listen: %1").arg(error), true);
    }
    if (line.parser.isSet(line.allow)) {
        const QString error =
            readInto(parseSenderNetworks(line.parser.values(line.allow)), options.allow);
        if (!error.isEmpty())
            return refusal(QStringLiteral("--allow: %1").arg(error), true);
    }
    if (line.parser.isSet(line.notify)) {
        const QString error =
            readInto(parseNotifyAddresses(line.parser.values(line.notify)), options.notify);
        if (!error.isEmpty())
            return refusal(QStringLiteral("--notify: %1").arg(error), true);
    }
    // Only one address is served, so value() is used, and of several --metrics the last counts.
    if (line.parser.isSet(line.metrics)) {
        auto address = parseMetricsAddress(line.parser.value(line.metrics));
        if (const QString *error = std::get_if<QString>(&address))
            return refusal(QStringLiteral("--metrics: %1").arg(*error), true);
        options.metrics = std::get<ListenAddress>(address);
    }
    return std::nullopt;
}

std::optional<EarlyExit> takeExhibitDay(const CommandLine &line, ProgramOptions &options)
{
    if (line.parser.isSet(line.hours)) {
        // The option's value is one text with its commas still in it, so it needs none of the
        // joining that the file's value goes through.
        auto hours = OpeningHours::parse(line.parser.value(line.hours));
        if (const QString *error = std::get_if<QString>(&hours))
            return refusal(QStringLiteral("--hours: %1").arg(*error));
        options.hours = std::get<OpeningHours>(hours);
    }
    if (line.parser.isSet(line.soundOutput))
        options.soundOutput = line.parser.value(line.soundOutput);
    // Tested with isSet(), as an absent option would give an empty text and be refused by
    // percent().
    if (line.parser.isSet(line.volume)) {
        const std::optional<int> volume = percent(line.parser.value(line.volume));
        if (!volume)
            return refusal(QStringLiteral("--volume takes %1, not \"%2\"")
                               .arg(volumeRange, line.parser.value(line.volume)),
                           true);
        options.volumePercent = *volume;
    }
    return std::nullopt;
}

std::optional<EarlyExit> takeGpio(const CommandLine &line, ProgramOptions &options)
{
    if (line.parser.isSet(line.gpio)) {
        // Each --gpio may name several lines, comma-separated, as the file does.
        const QString error = readInto(
            parseGpioBindings(
                line.parser.values(line.gpio).join(QLatin1Char(',')).split(QLatin1Char(','))),
            options.gpio.bindings);
        if (!error.isEmpty())
            return refusal(QStringLiteral("--gpio: %1").arg(error), true);
    }
    // Each word given is written over its own field of options.gpio, so --gpio-hold alone leaves
    // the bias and the press level from the file in place.
    for (const auto &[option, name] : {std::pair{&line.gpioBias, QStringLiteral("gpio-bias")},
                                       std::pair{&line.gpioActive, QStringLiteral("gpio-active")},
                                       std::pair{&line.gpioHold, QStringLiteral("gpio-hold")}}) {
        if (!line.parser.isSet(*option))
            continue;
        const QString error = readGpioWord(name, line.parser.value(*option), options.gpio);
        // The text from readGpioWord() begins with the setting's name, so two dashes in front make
        // it the option's: "--gpio-active is low or high, not ...".
        if (!error.isEmpty())
            return refusal(QStringLiteral("--%1").arg(error), true);
    }
    return std::nullopt;
}

// Texts from other computers only from the senders named: an address that
// other computers can reach is bound only with --allow.
std::optional<EarlyExit> openToOthers(const ProgramOptions &options)
{
    // One entry is enough here, whether it came from the file or the command line, and the
    // addresses are then not looked at.
    if (!options.allow.isEmpty())
        return std::nullopt;
    // Without senders named, each address to listen on must be a loopback one, and the first that
    // is not is refused. The notify addresses are not checked, since they are only sent to.
    for (const ListenAddress &address : options.listen)
        if (!address.loopback())
            return refusal(QStringLiteral("--listen %1 takes texts from other computers: add "
                                          "--allow with the addresses that may send them, for "
                                          "example --allow 192.168.1.0/24 (allow= in the "
                                          "settings file)")
                               .arg(address.text()));
    // Metrics is optional, so its presence is tested before it is used. The same rule holds for
    // it, as its answers would go to other computers.
    if (options.metrics && !options.metrics->loopback())
        return refusal(QStringLiteral("--metrics %1:%2 serves other computers: add --allow with "
                                      "the addresses of the monitoring, for example --allow "
                                      "192.168.1.5 (allow= in the settings file)")
                           .arg(options.metrics->address.toString())
                           .arg(options.metrics->port));
    return std::nullopt;
}

} // namespace

// The generic location does not depend on an application's name, unlike the application's own, so
// the path can be had before there is an application object.
QString settingsFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/veltrano/veltrano.conf");
}

// This text is kept by hand and does not follow from the options in CommandLine, so a change to an
// option has to be made here as well.
QString shortUsage()
{
    return QStringLiteral(
        "Usage: veltrano [--port DEVICE] [--[no-]reconnect] [--media FOLDER]\n"
        "                [--[no-]fullscreen [--screen NAME]] [--keep-sound-awake]\n"
        "                [--picture-memory MIB] [--listen [osc-]udp|tcp:[ADDRESS:]PORT ...]\n"
        "                [--allow CIDR[,CIDR...]] [--notify [osc-]udp:HOST:PORT ...]\n"
        "                [--metrics [ADDRESS:]PORT] [--hours SPEC]\n"
        "                [--sound-output NAME] [--volume PERCENT] [--keys]\n"
        "                [--gpio LINE=TEXT[,LINE=TEXT...] ...] [--gpio-bias BIAS]\n"
        "                [--gpio-active low|high] [--gpio-hold MS]\n"
        "       veltrano --list-ports | --list-gpio | --list-sound-outputs | --help | --version\n"
        "veltrano --help says what each option does.\n");
}

// Works on the merged options and only reports: what it finds does not keep the program from
// running. The list is empty when there is nothing to say.
QStringList optionWarnings(const ProgramOptions &options)
{
    QStringList warnings;
    // The allowed senders matter only to what other programs can connect or send to, which is
    // listen and metrics. With either of them set there is no warning.
    if (!options.allow.isEmpty() && options.listen.isEmpty() && !options.metrics)
        warnings << QStringLiteral("--allow (allow= in the settings file) has no effect without "
                                   "--listen or --metrics: no texts are taken from the network");
    return warnings;
}

// The settings file first, then the command line over it, a concern at a
// time; the first thing that cannot be used ends the reading.
std::variant<ProgramOptions, EarlyExit> readProgramOptions(const QStringList &arguments,
                                                           QSettings &settings)
{
    CommandLine line;
    // Done before the settings are looked at, so that --help and --version answer even when the
    // settings file cannot be used.
    if (auto exit = helpOrNoUse(line, arguments))
        return *exit;
    auto read = optionsFromSettings(settings);
    if (std::holds_alternative<EarlyExit>(read))
        return read;
    // A reference into `read`, so the steps below change the options in place, on top of what the
    // file gave.
    auto &options = std::get<ProgramOptions>(read);
    // The steps write separate fields, so their order affects only which mistake is reported
    // first. They must run after the file was read, or its values would win over the command
    // line's.
    for (const auto step :
         {takeSwitches, takePlaces, takePictureMemory, takeNetwork, takeExhibitDay, takeGpio})
        if (auto exit = step(line, options))
            return *exit;
    // Has to come last: --listen may stand on the command line and allow in the file, or the other
    // way round, and only the merged options show whether the two go together.
    if (auto refused = openToOthers(options))
        return *refused;
    return options;
}

} // namespace veltrano
