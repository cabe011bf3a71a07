/*
 * Turns the command line and the settings file into one checked ProgramOptions, or into an
 * EarlyExit that says why the program ends and with what status. One table of Option rows drives
 * both sources, and also --help, the short usage and the list of keys a file may hold, so these
 * agree with each other. The order is fixed: --help, --version and a command line that cannot be
 * parsed are settled first, then the file is read over the defaults, then the command line over
 * the file, and last the merged result is checked for addresses other computers can reach. A row's
 * reader turns text into a field; its caller words the refusal, since it knows whether the value
 * came from a file or an option. Warnings about options without effect are made apart from this
 * and stop nothing.
 */
#include "programoptions.h"
#include "common/logparts.h"

#include "common/transition.h"
#include "web/webaccess.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <functional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace veltrano
{

namespace
{

// The exit status of every refusal made here; runProgram returns it unchanged. Zero is kept for
// --help and --version, whose text printEarlyExit sends to stdout instead of the report log.
constexpr int usageError = 2;

// Makes the value a failing function returns in place of its result, so that a refusal is one
// return statement. `withUsage` asks printEarlyExit to add the short usage on stderr after the
// message; it stays false for what is wrong in the settings file, where the command line's usage
// would not help.
Unexpected<EarlyExit> refusal(const QString &what, bool withUsage = false)
{
    return {EarlyExit{usageError, what, withUsage}};
}

// What is wrong with an option's value: the value itself, where the option
// says what it takes ("--volume takes a whole number of percent from 0 to
// 150, not \"loud\""), or a reader's own words for what is wrong ("--hours:
// ...").
struct BadValue {
    // Either the refused value as it was given, which the caller sets into a sentence with the
    // option's `takes`, or a finished explanation. `ownWords` tells the two apart, and both
    // optionsFromSettings and takeCommandLine must look at it before they build their message.
    QString words;
    bool ownWords = false;
};

// The readers' counterpart of refusal(): it carries no exit status and no option name, because a
// reader does not know which option or which source it is reading for.
Unexpected<BadValue> bad(QString words, bool ownWords = false)
{
    return {BadValue{std::move(words), ownWords}};
}

// Reads an option's values (one, or a list's) into the options.
using Read = Expected<void, BadValue>;
using Reader = std::function<Read(const QStringList &values, ProgramOptions &options)>;

// How an option is written: alone, with one value, or with a list (given
// more than once, or comma-separated).
enum class Form { Switch, Value, List };

// One option, as the command line, the settings file, --help and the short
// usage all know it.
struct Option {
    // Written in lower case: unusable() lowers a file's key before it looks for it among these
    // names, so a row with a capital letter would have its key refused as unknown.
    QString name; // --name on the command line, name= in the settings file
    // Decides what takeCommandLine hands to the reader: a Switch gets the one word "true", the
    // other two get the values the parser collected. The value name has to agree with it.
    Form form = Form::Switch;
    // Left empty for a switch. QCommandLineOption expects a value exactly when this name is not
    // empty, so a name on a switch would make the parser swallow the next argument, and a Value
    // row without one would take no value at all.
    QString valueName; // what --help calls the value
    QString help;
    // Writes the field only once the value has been accepted. The rows with `turnsOff` have no
    // reader, and calling an empty std::function throws, so the loops that read must pass over
    // those rows first: one does it by `inFile`, the other by `turnsOff`.
    Reader read;
    // What a good value is, said when one is refused; empty where the reader
    // says it in its own words.
    QString takes;
    // False for the --no-... switches and for the options that do one job and end, such as --check
    // or --list-ports. Such a name in the settings file is then an unknown setting, and shortUsage
    // lists the job options on its second line.
    bool inFile = true;
    // Shown for rows of Form::Value alone: settingsParagraph writes "(true or false)" after a
    // switch and puts the lists in a group of their own, without looking at this.
    QString fileNote; // how --help's paragraph on the file notes the key ("MiB")
    // A switch whose use turns this one off ("no-fullscreen" of "fullscreen").
    QString turnsOff;
    // Whether the short usage follows the refusal of a value on the command
    // line (not where the reader's words bring an example of their own).
    bool usageAfterRefusal = true;
};

// QSettings gives strings for what it read from a file; "true", "yes", "on"
// and "1" are the ways people write yes in one.
std::optional<bool> yesOrNo(const QString &value)
{
    // Blanks around the word and its case do not matter, so " Yes" counts as yes. An empty text
    // matches neither group and gives nullopt, which makes a key with nothing after its equals
    // sign a refused value and not a silent no.
    const QString text = value.trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("yes") ||
        text == QLatin1String("on") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("no") ||
        text == QLatin1String("off") || text == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// Shared by the switches' rows, and the counterpart of the words yesOrNo accepts: a word added
// there has to be added here too, or a refusal would tell less than is taken.
const QString switchTakes = QStringLiteral("true or false (or yes, no, on, off, 1, 0)");

// A switch's reader: its one value is "true" or "false".
Reader flag(bool ProgramOptions::*field)
{
    // The pointer to member says which field to set, so one function serves every plain switch.
    // The word is "true" from takeCommandLine, "false" when an opposite switch turns it off, and
    // whatever stands in the file otherwise; value(0) of an empty list is an empty string and is
    // refused.
    return [field](const QStringList &values, ProgramOptions &options) -> Read {
        const std::optional<bool> yes = yesOrNo(values.value(0));
        if (!yes)
            return bad(values.value(0));
        options.*field = *yes;
        return {};
    };
}

Reader text(QString ProgramOptions::*field)
{
    // Joins with commas because QSettings splits an unquoted value at its commas: a folder written
    // as media=/show/a,b arrives as "/show/a" and "b" and becomes "/show/a,b" again. Nothing is
    // refused here, so rows that use this reader need no `takes`.
    return [field](const QStringList &values, ProgramOptions &options) -> Read {
        options.*field = values.join(QLatin1Char(','));
        return {};
    };
}

// A whole number from `low` to `high`.
Reader wholeNumber(qlonglong low, qlonglong high,
                   std::function<void(ProgramOptions &, qlonglong)> take)
{
    // Both limits belong to the range: for --volume, 0 and 150 are taken and 151 is refused.
    // `take` is called with a value already within the range, which is what makes its narrowing to
    // int harmless in the volume row.
    return [low, high, take = std::move(take)](const QStringList &values,
                                               ProgramOptions &options) -> Read {
        // `ok` has to be looked at before the number, since toLongLong returns 0 for a text it
        // cannot read and 0 lies within the range of several options. A fraction such as "12.5",
        // an empty text and a number too large for 64 bits all leave it false.
        bool ok = false;
        const qlonglong value = values.value(0).trimmed().toLongLong(&ok);
        if (!ok || value < low || value > high)
            return bad(values.value(0));
        take(options, value);
        return {};
    };
}

// A value a parser reads, or says in its own words what is wrong with it.
template <typename Parse, typename Take> Reader parsed(Parse parse, Take take)
{
    // Copies `parse` and `take` into the reader, which lives in the table long after this call has
    // returned. `parse` gets the whole list of values and must return an Expected whose error is a
    // finished sentence, since it is passed on as the reader's own words.
    return [=](const QStringList &values, ProgramOptions &options) -> Read {
        auto read = parse(values);
        if (!read)
            return bad(read.error(), true);
        // Reached only with a value that parsed, so a refused list leaves the field as it was. The
        // value is moved out, as `read` is not used again.
        take(options, std::move(*read));
        return {};
    };
}

// One of a few words, each standing for a value.
template <typename Value>
Reader oneOf(std::vector<std::pair<QString, Value>> words,
             std::function<void(ProgramOptions &, Value)> take)
{
    // The given word is lowered before it is compared, so the words in the table must be in lower
    // case to be found: "Pull-Up" matches "pull-up". The refusal quotes the value as it was
    // written, not the lowered one.
    return [=](const QStringList &values, ProgramOptions &options) -> Read {
        const QString word = values.value(0).trimmed().toLower();
        for (const auto &[written, value] : words)
            if (word == written) {
                take(options, value);
                return {};
            }
        return bad(values.value(0));
    };
}

// Every option, each once, in the order --help and the settings file's
// paragraph tell them. Each row names only what its option has; GCC 12 warns
// of the members a designated initializer leaves to their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const std::vector<Option> &optionTable()
{
    using O = ProgramOptions;
    // Built at the first call and kept until the program ends, so references to its rows and the
    // pointer optionNamed returns stay valid. The order of the rows is the order in which values
    // are read, so of two bad keys in a file the one whose row comes first is reported.
    static const std::vector<Option> table{
        {.name = QStringLiteral("port"),
         .form = Form::Value,
         .valueName = QStringLiteral("DEVICE"),
         .help =
             QStringLiteral("The serial device to read commands from, for example "
                            "/dev/serial/by-id/usb-...-port0 or /dev/ttyUSB0 (default: serial port "
                            "1)."),
         .read = text(&O::port)},
        {.name = QStringLiteral("reconnect"),
         .form = Form::Switch,
         .help = QStringLiteral(
             "A serial device that is missing at start or lost while running is "
             "waited for and opened again once it is back; the show goes on meanwhile "
             "(default: the program ends with status 1)."),
         .read = flag(&O::reconnect),
         .takes = switchTakes},
        {.name = QStringLiteral("no-reconnect"),
         .form = Form::Switch,
         .help = QStringLiteral("A lost or unopenable serial device ends the program, over "
                                "reconnect=true in the settings file."),
         .inFile = false,
         .turnsOff = QStringLiteral("reconnect")},
        {.name = QStringLiteral("media"),
         .form = Form::Value,
         .valueName = QStringLiteral("FOLDER"),
         .help =
             QStringLiteral("The folder with the show's pictures and sounds (default: the working "
                            "directory)."),
         .read = text(&O::media)},
        {.name = QStringLiteral("show"),
         .form = Form::Value,
         .valueName = QStringLiteral("FILE"),
         .help = QStringLiteral(
             "The exhibit's own show: its cues (any text, each a picture, a sound, both, or "
             "steps in turn), what follows each, the attract picture and the idle return, "
             "written in TOML (see veltrano(1), \"THE SHOW FILE\"). A show that cannot be read "
             "ends the program with status 2 (default: the built-in commands alone)."),
         .read = text(&O::show)},
        {.name = QStringLiteral("fullscreen"),
         .form = Form::Switch,
         .help =
             QStringLiteral("Kiosk mode: fills the screen without a frame, the design scaled to "
                            "fit, hides the mouse cursor and keeps the screen from blanking."),
         .read = flag(&O::fullscreen),
         .takes = switchTakes},
        {.name = QStringLiteral("no-fullscreen"),
         .form = Form::Switch,
         .help =
             QStringLiteral("The window at its design size, over fullscreen=true in the settings "
                            "file."),
         .inFile = false,
         .turnsOff = QStringLiteral("fullscreen")},
        {.name = QStringLiteral("screen"),
         .form = Form::Value,
         .valueName = QStringLiteral("NAME"),
         .help = QStringLiteral(
             "The screen for --fullscreen, by name (xrandr's output name, for example "
             "HDMI-1; default: the primary screen)."),
         .read = text(&O::screen)},
        {.name = QStringLiteral("name"),
         .form = Form::Value,
         .valueName = QStringLiteral("NAME"),
         .help = QStringLiteral(
             "What this exhibit is called (\"whale-room\"), in STATUS (\"name\"), in the "
             "metrics (veltrano_build_info's exhibit label) and in the events: for a technician "
             "who looks after many."),
         .read = [](const QStringList &values, O &options) -> Read {
             // The commas are put back before the length is measured, so a name with commas counts
             // as one text. The limit counts QString's 16-bit units: a character outside the basic
             // plane, such as an emoji, takes two of the 64.
             const QString name = values.join(QLatin1Char(',')).trimmed();
             if (name.isEmpty() || name.size() > 64 || std::ranges::any_of(name, [](QChar c) {
                     return c.category() == QChar::Other_Control;
                 }))
                 return bad(QStringLiteral("a name of 1 to 64 characters, without control "
                                           "characters"),
                            true);
             options.name = name;
             return {};
         }},
        {.name = QStringLiteral("line-end"),
         .form = Form::Switch,
         .help = QStringLiteral(
             "The serial line's texts end at a line end (CR, LF or CRLF): each line is one "
             "text, without its end, as a device that sends its commands with println ends "
             "them (an Arduino's Serial.println). Without it, a text with a line end is no "
             "command."),
         .read = flag(&O::lineEnd),
         .takes = switchTakes},
        {.name = QStringLiteral("keep-sound-awake"),
         .form = Form::Switch,
         .help =
             QStringLiteral("Keeps the sound output from falling asleep between sounds with a "
                            "stream of silence, so that HDMI or USB sound starts each cue on time "
                            "and whole."),
         .read = flag(&O::keepSoundAwake),
         .takes = switchTakes},
        {.name = QStringLiteral("picture-memory"),
         .form = Form::Value,
         .valueName = QStringLiteral("MIB"),
         .help =
             QStringLiteral("The memory for the pictures kept decoded, in MiB (default 80: the "
                            "show's 14 pictures, decoded ahead, at 1920x1080 too); 0 decodes none "
                            "ahead."),
         .read = wholeNumber(0, qlonglong{1024} * 1024,
                             [](O &o, qlonglong v) { o.pictureMemoryMiB = v; }),
         .takes = QStringLiteral("a whole number of MiB, 0 or more"),
         .fileNote = QStringLiteral("MiB")},
        {.name = QStringLiteral("listen"),
         .form = Form::List,
         .valueName = QStringLiteral("[osc-]udp|tcp:[ADDRESS:]PORT"),
         .help =
             QStringLiteral("Also takes texts from the network: a UDP datagram, or a TCP line, is "
                            "one text, carried out like one from the serial line; TCP lines are "
                            "answered OK or ERR, and STATUS with the program's status; osc-udp and "
                            "osc-tcp take Open Sound Control (/veltrano/cue, /veltrano/status). "
                            "ADDRESS defaults to 127.0.0.1 (this computer only). May be given more "
                            "than once."),
         .read = parsed(parseListenAddresses,
                        [](O &o, QList<ListenAddress> v) { o.listen = std::move(v); })},
        {.name = QStringLiteral("allow"),
         .form = Form::List,
         .valueName = QStringLiteral("CIDR[,CIDR...]"),
         .help =
             QStringLiteral("The senders whose texts are taken, as networks (192.168.1.0/24) or "
                            "addresses; needed to listen on an address other computers reach "
                            "(default: this computer only)."),
         .read = parsed(parseSenderNetworks,
                        [](O &o, QList<SenderNetwork> v) { o.allow = std::move(v); })},
        {.name = QStringLiteral("notify"),
         .form = Form::List,
         .valueName = QStringLiteral("[osc-]udp:HOST:PORT"),
         .help =
             QStringLiteral("Sends events to a show controller over UDP: a picture shown, a sound "
                            "started, ended or stopped, a command failed; as text lines (udp:) or "
                            "as OSC messages (osc-udp:). HOST is an IP address. May be given more "
                            "than once."),
         .read = parsed(parseNotifyAddresses,
                        [](O &o, QList<ListenAddress> v) { o.notify = std::move(v); })},
        {.name = QStringLiteral("metrics"),
         .form = Form::Value,
         .valueName = QStringLiteral("[ADDRESS:]PORT"),
         .help = QStringLiteral(
             "Serves the program's figures for a monitoring system (Prometheus) over "
             "HTTP: GET /metrics. ADDRESS defaults to 127.0.0.1 (this computer "
             "only); another needs --allow, whose senders may then ask."),
         .read = parsed(
             [](const QStringList &v) { return parseMetricsAddress(v.join(QLatin1Char(','))); },
             [](O &o, const ListenAddress &v) { o.metrics = v; })},
        {.name = QStringLiteral("hours"),
         .form = Form::Value,
         .valueName = QStringLiteral("SPEC"),
         .help =
             QStringLiteral("When the show is open, in local time, for example \"Mon-Fri "
                            "09:00-18:00, Sat 10:00-16:00\" or \"daily 09:00-18:00\" (a range may "
                            "run past midnight: 22:00-02:00). Outside them the screen sleeps, and "
                            "cues are echoed and counted but not carried out (default: always "
                            "open)."),
         .read = // Unquoted in the file, its commas make a list of the rules.
         parsed([](const QStringList &v) { return OpeningHours::parse(v.join(QLatin1Char(','))); },
                [](O &o, OpeningHours v) { o.hours = std::move(v); }),
         .usageAfterRefusal = false},
        {.name = QStringLiteral("sound-output"),
         .form = Form::Value,
         .valueName = QStringLiteral("NAME"),
         .help =
             QStringLiteral("The sound output to play on, by the sound server's name for it (see "
                            "--list-sound-outputs; default: the server's default output)."),
         .read = text(&O::soundOutput)},
        {.name = QStringLiteral("volume"),
         .form = Form::Value,
         .valueName = QStringLiteral("PERCENT"),
         .help = QStringLiteral("The volume of the program's own sounds, 0 to 150 percent (default "
                                "100: as the files are); the output's own volume is left alone."),
         .read = wholeNumber(0, 150, [](O &o, qlonglong v) { o.volumePercent = int(v); }),
         .takes = QStringLiteral("a whole number of percent from 0 to 150"),
         .fileNote = QStringLiteral("percent")},
        {.name = QStringLiteral("gpio"),
         .form = Form::List,
         .valueName = QStringLiteral("LINE=TEXT[,LINE=TEXT...]"),
         .help =
             QStringLiteral("Buttons and sensors on GPIO lines: a press on the line is carried out "
                            "as the text would be from the serial line, at its first edge. LINE is "
                            "the line's name (GPIO17 on a Raspberry Pi) or CHIP:OFFSET "
                            "(gpiochip0:17). May be given more than once."),
         .read = // Each --gpio may name several lines, comma-separated, as the file does.
         parsed(
             [](const QStringList &v) {
                 // Joining and splitting again brings both sources to one binding per entry: the
                 // values "GPIO17=1" and "GPIO27=2,GPIO22=3" become three entries. It also means
                 // that a binding's text cannot hold a comma, as the split does not know where a
                 // text ends.
                 return parseGpioBindings(v.join(QLatin1Char(',')).split(QLatin1Char(',')));
             },
             [](O &o, QList<GpioBinding> v) { o.gpio.bindings = std::move(v); })},
        {.name = QStringLiteral("gpio-bias"),
         .form = Form::Value,
         .valueName = QStringLiteral("pull-up|pull-down|none"),
         .help = QStringLiteral("The lines' bias: pull-up (default: a button to ground needs no "
                                "resistor), pull-down or none."),
         .read = oneOf<GpioBias>({{QStringLiteral("pull-up"), GpioBias::PullUp},
                                  {QStringLiteral("pull-down"), GpioBias::PullDown},
                                  {QStringLiteral("none"), GpioBias::None}},
                                 [](O &o, GpioBias v) { o.gpio.bias = v; }),
         .takes = QStringLiteral("pull-up, pull-down or none")},
        {.name = QStringLiteral("gpio-active"),
         .form = Form::Value,
         .valueName = QStringLiteral("low|high"),
         .help = QStringLiteral("The level a press drives the line to: low (default, a button to "
                                "ground) or high."),
         .read = oneOf<bool>({{QStringLiteral("low"), false}, {QStringLiteral("high"), true}},
                             [](O &o, bool v) { o.gpio.activeHigh = v; }),
         .takes = QStringLiteral("low or high")},
        {.name = QStringLiteral("gpio-hold"),
         .form = Form::Value,
         .valueName = QStringLiteral("MS"),
         .help = QStringLiteral(
             "After a press, a line (or a key) is listened to again once it has been "
             "quiet this long, in ms (default 300): bounces and a sensor that keeps "
             "signalling do nothing."),
         .read = wholeNumber(0, 3600000,
                             [](O &o, qlonglong v) { o.gpio.hold = std::chrono::milliseconds(v); }),
         .takes = QStringLiteral("a whole number of ms from 0 to 3600000"),
         .fileNote = QStringLiteral("ms")},
        {.name = QStringLiteral("keys"),
         .form = Form::Switch,
         .help =
             QStringLiteral("A key pressed in the window whose character is a command carries it "
                            "out at once, without the entry box (USB keypads, button boxes)."),
         .read = flag(&O::keys),
         .takes = switchTakes},
        {.name = QStringLiteral("clips"),
         .form = Form::Switch,
         .help = QStringLiteral(
             "Where a command's picture is absent, a clip of its name plays once in its place "
             "(7.mp4, .mkv, .webm or .mov for 7.jpg), its last frame staying as a picture "
             "stays."),
         .read = flag(&O::clips),
         .takes = switchTakes},
        {.name = QStringLiteral("no-clips"),
         .form = Form::Switch,
         .help = QStringLiteral("No clip stands for a picture, over clips=true in the settings "
                                "file."),
         .inFile = false,
         .turnsOff = QStringLiteral("clips")},
        {.name = QStringLiteral("fade"),
         .form = Form::Value,
         .valueName = QStringLiteral("MS"),
         .help = QStringLiteral(
             "Each picture or clip of the built-in commands (and of a show that says no fade of "
             "its own) crossfades from the one before over this many milliseconds (default 0: "
             "it replaces it at once). A picture not decoded yet: the one before stays whole "
             "until it is there."),
         .read = wholeNumber(0, 60'000, [](O &o, qlonglong v) { o.fadeMs = v; }),
         .takes = QStringLiteral("a whole number of milliseconds from 0 to 60000"),
         .fileNote = QStringLiteral("milliseconds")},
        {.name = QStringLiteral("fade-through"),
         .form = Form::Value,
         .valueName = QStringLiteral("COLOUR"),
         .help = QStringLiteral(
             "The --fade goes out to this colour and in from it, each over half its time, instead "
             "of crossfading: a name (black, white) or #rrggbb."),
         .read = parsed(
             [](const QStringList &v) -> Expected<QRgb> {
                 // Joined for the sake of the message, so that a value with commas is quoted whole
                 // in the refusal instead of just its first part.
                 const QString written = v.join(QLatin1Char(','));
                 if (const std::optional<QRgb> colour = colourFromText(written))
                     return *colour;
                 return unexpected(QStringLiteral("\"%1\" is no colour: give a name such as "
                                                  "black or white, or #rrggbb")
                                       .arg(written));
             },
             [](O &o, QRgb v) { o.fadeThrough = v; })},
        {.name = QStringLiteral("web"),
         .form = Form::Value,
         .valueName = QStringLiteral("[ADDRESS:]PORT"),
         .help = QStringLiteral(
             "Serves the technician's page in a browser: what the exhibit shows now, its cues as "
             "buttons, its reports, its status and its check. ADDRESS defaults to 127.0.0.1 "
             "(this computer only, without a login); another needs --allow and "
             "--web-password-hash."),
         .read = parsed(
             [](const QStringList &v) { return parseMetricsAddress(v.join(QLatin1Char(','))); },
             [](O &o, const ListenAddress &v) { o.web = v; })},
        {.name = QStringLiteral("web-password-hash"),
         .form = Form::Value,
         .valueName = QStringLiteral("HASH"),
         .help = QStringLiteral(
             "The hash of the technician's page's password, as --set-web-password prints it "
             "(keep it in the settings file); with it, the page asks for the password."),
         .read = [](const QStringList &values, O &options) -> Read {
             // The value is trimmed and its commas restored before it is tested, so that blanks
             // picked up while copying the line do not spoil it. The refusal does not repeat the
             // value, unlike those of most readers, so what was given as a hash stays out of the
             // report log.
             const QByteArray hash = values.join(QLatin1Char(',')).trimmed().toUtf8();
             if (!WebAccess::isHash(hash))
                 return bad(QStringLiteral("that is no hash --set-web-password printed"), true);
             options.webPasswordHash = hash;
             return {};
         }},
        {.name = QStringLiteral("web-certificate"),
         .form = Form::Value,
         .valueName = QStringLiteral("FILE"),
         .help = QStringLiteral("The technician's page over HTTPS: its certificate (PEM), with "
                                "--web-key."),
         .read = text(&O::webCertificate)},
        {.name = QStringLiteral("web-key"),
         .form = Form::Value,
         .valueName = QStringLiteral("FILE"),
         .help = QStringLiteral("The private key (PEM, unencrypted) of --web-certificate; keep "
                                "it readable by the exhibit's user alone."),
         .read = text(&O::webKey)},
        {.name = QStringLiteral("set-web-password"),
         .form = Form::Switch,
         .help = QStringLiteral(
             "Asks for a password for the technician's page (twice, not shown), prints the "
             "web-password-hash= line for the settings file, and ends. Needs no display."),
         .read = flag(&O::setWebPassword),
         .inFile = false},
        {.name = QStringLiteral("debug"),
         .form = Form::Value,
         .valueName = QStringLiteral("PARTS"),
         .help = QStringLiteral(
             "Writes the named parts' debug lines on stderr (the journal), for a technician "
             "who looks into something odd: a comma list of clips, sound, show, dispatch, "
             "pictures, fades, web, network, serial, hours, gpio, display, window, or all. "
             "QT_LOGGING_RULES=\"veltrano.clips.debug=true\" does the same."),
         .read = [](const QStringList &values, O &options) -> Read {
             // Accepts the list from the file, a comma list in one option and the option given
             // more than once alike: "clips,sound" and two separate values give the same two
             // parts.
             const QStringList parts = values.join(QLatin1Char(',')).split(QLatin1Char(','));
             // debugRules is called here just to find a part it does not know; runProgram calls it
             // again with the parts stored below to get the filter rules. Refusing a misspelt part
             // here means that the later call needs no check of its own.
             if (const DebugRules rules = debugRules(parts); !rules.unknown.isEmpty())
                 return bad(QStringLiteral("\"%1\" is no part; the parts are %2, or all")
                                .arg(rules.unknown, debugPartNames().join(QLatin1String(", "))),
                            true);
             options.debugParts = parts;
             return {};
         }},
        {.name = QStringLiteral("check"),
         .form = Form::Switch,
         .help = QStringLiteral(
             "Checks the show before the doors open, without a display: every cue (of the "
             "show, and the built-in commands that count) and each file it uses, as its "
             "command would find it, the show's own mistakes and the files no cue uses, in "
             "a table; then ends, with status 1 where a visitor would meet something wrong, "
             "0 where all is well."),
         .read = flag(&O::check),
         .takes = switchTakes,
         .inFile = false},
        {.name = QStringLiteral("list-ports"),
         .form = Form::Switch,
         .help = QStringLiteral(
             "Lists the serial devices with their stable names and whether this user "
             "may open them, and ends."),
         .read = flag(&O::listPorts),
         .takes = switchTakes,
         .inFile = false},
        {.name = QStringLiteral("list-sound-outputs"),
         .form = Form::Switch,
         .help =
             QStringLiteral("Lists the sound server's outputs with their descriptions and which is "
                            "the default, and ends."),
         .read = flag(&O::listSoundOutputs),
         .takes = switchTakes,
         .inFile = false},
        {.name = QStringLiteral("list-gpio"),
         .form = Form::Switch,
         .help =
             QStringLiteral("Lists the GPIO chips and their lines with their names, direction and "
                            "users, and ends."),
         .read = flag(&O::listGpio),
         .takes = switchTakes,
         .inFile = false},
    };
    return table;
}
#pragma GCC diagnostic pop

// Finds a row by its exact name, case included; null where there is none. It is meant for names
// written in the table itself, such as those in `turnsOff`, and not for what a user typed.
const Option *optionNamed(const QString &name)
{
    for (const Option &option : optionTable())
        if (option.name == name)
            return &option;
    return nullptr;
}

// The settings file's keys, in the table's order.
QStringList fileKeys()
{
    // Made anew from the table at each call, so a row whose `inFile` is true is accepted in the
    // file and named in the "unknown setting" message with no second list to keep up.
    QStringList keys;
    for (const Option &option : optionTable())
        if (option.inFile)
            keys << option.name;
    return keys;
}

// Words wrapped into lines of at most `width`, each after `indent`; the
// first line after `first` instead.
QString wrapped(const QStringList &words, const QString &first, const QString &indent,
                int width = 80)
{
    // The text of `first` counts towards the width of the first line, since `lineStart` begins at
    // 0. It must bring its own trailing blank, because no blank is put before the first word of a
    // line.
    QString text = first;
    qsizetype lineStart = 0;
    // True while the current line has no word yet. It keeps a word longer than the width from
    // being moved to a new line again and again: such a word stands on a line of its own and runs
    // over the edge.
    bool fresh = true;
    for (const QString &word : words) {
        // The 1 is the blank that would go before the word. With a width of 78 and 70 characters
        // on the line, a word of 7 still fits (70 + 1 + 7 = 78), while one of 8 starts a new line.
        // The line break itself is not counted.
        if (!fresh && text.size() - lineStart + 1 + word.size() > width) {
            text += QLatin1Char('\n');
            // Taken after the break and before the indent, so that the indent counts towards the
            // line's width.
            lineStart = text.size();
            text += indent;
            fresh = true;
        }
        if (!fresh)
            text += QLatin1Char(' ');
        text += word;
        fresh = false;
    }
    return text + QLatin1Char('\n');
}

// --help's paragraph on the settings file: its keys, with what they take.
QString settingsParagraph()
{
    QStringList keys;
    QStringList lists;
    QStringList opposites;
    for (const Option &option : optionTable()) {
        // Comes before the test of `inFile`, because the opposites are not keys of the file and
        // would be skipped by it; the paragraph still has to name them as the way to turn a file's
        // true off.
        if (!option.turnsOff.isEmpty())
            opposites << QStringLiteral("--") + option.name;
        if (!option.inFile)
            continue;
        if (option.form == Form::List)
            lists << option.name;
        else if (option.form == Form::Switch)
            keys << option.name + QStringLiteral(" (true or false)");
        else
            keys << option.name + (option.fileNote.isEmpty()
                                       ? QString()
                                       : QStringLiteral(" (%1)").arg(option.fileNote));
    }
    // Sets "and" before the last name: with the table's four list options this gives "listen,
    // allow, notify and gpio". It needs at least two lists to read well, and at least one for
    // last() to be allowed.
    const QString listed = lists.mid(0, lists.size() - 1).join(QStringLiteral(", ")) +
                           QStringLiteral(" and ") + lists.last();
    const QString text =
        QStringLiteral("Keys %1, %2 (lists, comma-separated), in any case, in the first lines of "
                       "the file or under [General]; an option on the command line wins (%3 "
                       "turn the file's true off). Any other key, or a key under another "
                       "section, ends the program with status 2.")
            .arg(keys.join(QStringLiteral(", ")), listed, opposites.join(QStringLiteral(" and ")));
    // Split at blanks and wrapped afresh, so the line breaks in the source text above mean
    // nothing. Both indents are two blanks, which gives an even left edge.
    return wrapped(text.split(QLatin1Char(' ')), QStringLiteral("  "), QStringLiteral("  "), 78);
}

// The command line's options, made from the table, as --help tells them.
struct CommandLine {
    QCommandLineParser parser;
    // Help and version are plain options here, not the ones QCommandLineParser can add by itself.
    // helpOrNoUse asks for them and returns their text as an EarlyExit, so the caller stays in
    // charge of printing and of ending the program.
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Shows this help and ends.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Shows the version and ends.")};

    CommandLine()
    {
        // The rows go in whole, the --no-... switches and the job options included, so --help
        // describes each of them. A name must be unique within the table, since the parser refuses
        // to add an option it already has.
        parser.setApplicationDescription(QStringLiteral(
            "Shows pictures and plays sounds on one-character commands from a serial line."));
        parser.addOptions({help, version});
        for (const Option &option : optionTable())
            parser.addOption(QCommandLineOption(option.name, option.help, option.valueName));
    }

    bool isSet(const Option &option) const { return parser.isSet(option.name); }

    // The parser names the program after its application object, of which
    // there is none yet; the program's name is the one it is installed under.
    QString helpText() const
    {
        // The parser's first line is its own usage line; it is replaced up to, but not including,
        // the line break, so the rest of the text keeps its layout.
        QString text = parser.helpText();
        text.replace(0, text.indexOf(QLatin1Char('\n')),
                     QStringLiteral("Usage: veltrano [options]"));
        return text +
               QStringLiteral("\nWithout options: serial port 1 (/dev/ttyS0), the working "
                              "directory, a window of\nits design size.\n"
                              "\nSettings file: %1\n")
                   .arg(settingsFilePath()) +
               settingsParagraph();
    }
};

// The line of the settings file where a key of QSettings's stands ("key", or
// "section/key" outside [General]); 0 where it is not found.
int lineOf(const QString &fileName, const QString &key)
{
    // The file is read a second time as plain text, because QSettings tells the keys but not the
    // lines they came from. A file that cannot be opened gives 0; the refusal is then still made,
    // with 0 as its line.
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    // QSettings writes a key under a section as "section/key" and one under [General] without a
    // prefix. The last slash is taken, so for "a/b/volume" the section is "a/b" and the name
    // "volume".
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
    const QString section = slash < 0 ? QStringLiteral("General") : key.left(slash);
    const QString name = key.mid(slash + 1);
    // Lines before the first section header belong to General, just as QSettings reads them, so a
    // file without any header is searched correctly.
    QString in = QStringLiteral("General");
    for (int number = 1; !file.atEnd(); ++number) {
        // The trimming takes off the line break as well as any indent, which the header test needs
        // in order to see the closing bracket at the end. Names are compared with their case, so
        // callers pass the key as the file spells it.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            in = line.mid(1, line.size() - 2).trimmed();
        else if (in == section && line.section(QLatin1Char('='), 0, 0).trimmed() == name)
            return number;
    }
    return 0;
}

// What is wrong with a key of the settings file, said at its line.
Unexpected<EarlyExit> badKey(const QSettings &settings, const QString &key, const QString &what)
{
    // Gives messages of the form "file:line: what is wrong". `what` is filled in last because it
    // can quote the user's own text: a "%1" in it would otherwise be taken for a place to fill by
    // a later arg().
    return refusal(QStringLiteral("%1:%2: %3")
                       .arg(settings.fileName())
                       .arg(lineOf(settings.fileName(), key))
                       .arg(what));
}

// The key the file uses for a setting's name, in whatever case it is
// written; the name itself where the file has none.
QString keyFor(const QSettings &settings, const QString &name)
{
    // The whole key is compared, so "kiosk/volume" does not count as "volume". Returning the name
    // itself for an absent key lets the caller go straight on to contains(), which then says no.
    for (const QString &key : settings.allKeys())
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return key;
    return name;
}

// A settings file that cannot be used: a folder in its place, one that
// cannot be read or is not of key=value lines, a key misspelt or under a
// section.
Expected<void, EarlyExit> unusable(const QSettings &settings)
{
    // A file that does not exist passes all the tests below: QSettings reports no error for it and
    // has no keys, so the program runs on its defaults and the command line.
    const QFileInfo file(settings.fileName());
    if (file.isDir())
        return refusal(QStringLiteral("%1 is a folder, not a settings file").arg(file.filePath()));
    // Tested before the keys are looked at, since a file that could not be read shows no keys or
    // just some of them, and would otherwise pass for an empty one.
    if (settings.status() != QSettings::NoError)
        return refusal(
            QStringLiteral("%1 cannot be read: %2")
                .arg(settings.fileName(), settings.status() == QSettings::FormatError
                                              ? QStringLiteral("it is not in the key=value form")
                                              : QStringLiteral("access denied")));
    // A misspelt key would otherwise be passed over in silence.
    for (const QString &key : settings.allKeys()) {
        // The section is tested before the name. A good name in the wrong place, such as volume
        // under [sound], is then told where it belongs instead of being called unknown.
        const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
        if (slash >= 0)
            return badKey(settings, key,
                          QStringLiteral("\"%1\" stands under the section [%2]: the settings "
                                         "go before any [section] line, or under [General]")
                              .arg(key.mid(slash + 1), key.left(slash)));
        // Lowered because keys may be written in any case: "Volume" is accepted. The names of
        // command-line-only options are not in fileKeys(), so check=true or no-clips=true is
        // refused here.
        if (!fileKeys().contains(key.toLower()))
            return badKey(settings, key,
                          QStringLiteral("unknown setting \"%1\"; the settings are %2 (in any "
                                         "case)")
                              .arg(key, fileKeys().join(QStringLiteral(", "))));
    }
    return {};
}

// A key's value as a list: QSettings gives a list for a value with commas,
// a string for one without.
QStringList settingsList(const QSettings &settings, const QString &key)
{
    // A value in quotation marks stays one string even with commas in it, so the type depends on
    // how the line was written. Giving a list in both cases lets the readers treat the file like
    // the command line; an empty value gives a list with one empty text.
    const QVariant value = settings.value(key);
    return value.typeId() == QMetaType::QStringList ? value.toStringList()
                                                    : QStringList{value.toString()};
}

// What the settings file says, before the command line has its say.
Expected<ProgramOptions, EarlyExit> optionsFromSettings(const QSettings &settings)
{
    // Comes first because the loop below asks only for known names: without this check a misspelt
    // key would simply not be met, and its setting would quietly keep the default.
    if (auto usable = unusable(settings); !usable)
        return Unexpected<EarlyExit>{usable.error()};
    // Starts from ProgramOptions's own defaults, so a setting the file does not mention needs no
    // handling here.
    ProgramOptions options;
    for (const Option &option : optionTable()) {
        // The key is looked up in the file's own spelling, which contains() and value() need where
        // QSettings tells upper from lower case; the same spelling lets lineOf find the line.
        const QString key = keyFor(settings, option.name);
        if (!option.inFile || !settings.contains(key))
            continue;
        const QStringList values = settingsList(settings, key);
        // The first bad value ends the reading, and the options filled so far are dropped with it.
        // For volume=loud the message is "volume must be a whole number of percent from 0 to 150,
        // not "loud"", after the file's name and line.
        if (const Read read = option.read(values, options); !read)
            return badKey(settings, key,
                          read.error().ownWords
                              ? QStringLiteral("%1: %2").arg(option.name, read.error().words)
                              : QStringLiteral("%1 must be %2, not \"%3\"")
                                    .arg(option.name, option.takes, read.error().words));
    }
    return options;
}

// --help, --version, and a command line that is no use at all.
Expected<void, EarlyExit> helpOrNoUse(CommandLine &line, const QStringList &arguments)
{
    // parse() reports an unknown option or a missing value by returning false, where process()
    // would print and end the program by itself. It takes the first argument for the program's
    // name and skips it, so the list must begin with argv[0], as runProgram's does.
    if (!line.parser.parse(arguments))
        return refusal(line.parser.errorText(), true);
    // Asked for before the stray arguments are looked at, so "--help volume" still shows the help.
    // Where both are given, help wins over version.
    if (line.parser.isSet(line.help))
        return Unexpected<EarlyExit>{{0, line.helpText()}};
    if (line.parser.isSet(line.version))
        return Unexpected<EarlyExit>{
            {0, QStringLiteral("veltrano %1\n").arg(QStringLiteral(VELTRANO_VERSION))}};
    if (!line.parser.positionalArguments().isEmpty())
        return refusal(QStringLiteral("takes no arguments, only options (%1)")
                           .arg(line.parser.positionalArguments().join(QLatin1Char(' '))),
                       true);
    return {};
}

// The command line over what the file said, option by option: a switch sets
// its yes, the one that turns it off its no.
Expected<void, EarlyExit> takeCommandLine(const CommandLine &line, ProgramOptions &options)
{
    // Goes over the table, not over the arguments, so the order in which options were typed has no
    // influence. Opposite switches wait for the second loop, as they have no reader.
    for (const Option &option : optionTable()) {
        if (!option.turnsOff.isEmpty() || !line.isSet(option))
            continue;
        // The parser keeps no value for a switch; its presence is the yes, written as a word so
        // that the reader is the same one the file uses.
        QStringList values{QStringLiteral("true")};
        // Holds the values of every time the option was given, in order. The list readers assign
        // their field, so lists on the command line replace the file's list and do not add to it:
        // with allow= in the file, one --allow leaves just its own networks.
        if (option.form != Form::Switch)
            values = line.parser.values(option.name);
        if (const Read read = option.read(values, options); !read)
            return refusal(read.error().ownWords
                               ? QStringLiteral("--%1: %2").arg(option.name, read.error().words)
                               : QStringLiteral("--%1 takes %2, not \"%3\"")
                                     .arg(option.name, option.takes, read.error().words),
                           option.usageAfterRefusal);
    }
    // Handles, for example, --no-fullscreen over fullscreen=true in the file: the field becomes
    // false. Given together with --fullscreen it is refused, since neither could be said to win;
    // against the file alone the command line simply has its way.
    for (const Option &opposite : optionTable()) {
        if (opposite.turnsOff.isEmpty() || !line.isSet(opposite))
            continue;
        // Dereferenced without a test, so each `turnsOff` in the table must name an existing row,
        // and that row must be a switch read by flag(), as "reconnect", "fullscreen" and "clips"
        // are.
        const Option &turned = *optionNamed(opposite.turnsOff);
        if (line.isSet(turned))
            return refusal(QStringLiteral("--%1 and --%2 contradict each other")
                               .arg(turned.name, opposite.name),
                           true);
        // A switch always takes its no.
        (void)turned.read({QStringLiteral("false")}, options);
        // Keeps apart a no that was asked for and one that is just the default, which the field
        // alone cannot show. setUp looks here for "reconnect" when it calls setReconnect.
        options.turnedOff << turned.name;
    }
    return {};
}

// Texts from other computers only from the senders named: an address that
// other computers can reach is bound only with --allow.
Expected<void, EarlyExit> openToOthers(const ProgramOptions &options)
{
    // The page beyond this computer needs a password, whoever is allowed.
    if (options.web && !options.web->loopback() && !options.allow.isEmpty() &&
        options.webPasswordHash.isEmpty())
        return refusal(QStringLiteral("--web %1:%2 serves the technician's page to other "
                                      "computers: it needs a password; veltrano "
                                      "--set-web-password prints the web-password-hash= line "
                                      "for the settings file")
                           .arg(options.web->address.toString())
                           .arg(options.web->port));
    // True when exactly one of the two is given: a certificate without its key, or a key without
    // its certificate. Both empty means that no certificate was asked for and passes.
    if (options.webCertificate.isEmpty() != options.webKey.isEmpty())
        return refusal(QStringLiteral("--web-certificate and --web-key go together: give both "
                                      "(web-certificate= and web-key= in the settings file)"));
    // With senders named, the addresses below need no further look. The tests above stand before
    // this return on purpose: the page's password and the certificate pair are required whether or
    // not --allow is given.
    if (!options.allow.isEmpty())
        return {};
    // An address on this computer alone needs no --allow. Of several addresses others can reach,
    // the first is the one named in the refusal.
    for (const ListenAddress &address : options.listen)
        if (!address.loopback())
            return refusal(QStringLiteral("--listen %1 takes texts from other computers: add "
                                          "--allow with the addresses that may send them, for "
                                          "example --allow 192.168.1.0/24 (allow= in the "
                                          "settings file)")
                               .arg(address.text()));
    // Reached without --allow, so the page is refused here even when a password hash is set.
    // Together with the first test, a page that other computers can reach needs both the senders
    // and the password.
    if (options.web && !options.web->loopback())
        return refusal(QStringLiteral("--web %1:%2 serves the technician's page to other "
                                      "computers: add --allow with the addresses that may open "
                                      "it (for example --allow 192.168.1.0/24) and a password: "
                                      "veltrano --set-web-password prints the line for the "
                                      "settings file")
                           .arg(options.web->address.toString())
                           .arg(options.web->port));
    if (options.metrics && !options.metrics->loopback())
        return refusal(QStringLiteral("--metrics %1:%2 serves other computers: add --allow with "
                                      "the addresses of the monitoring, for example --allow "
                                      "192.168.1.5 (allow= in the settings file)")
                           .arg(options.metrics->address.toString())
                           .arg(options.metrics->port));
    return {};
}

} // namespace

QString settingsFilePath()
{
    // The generic location does not depend on the application's name, so the path is the same
    // before and after that name is set: usually ~/.config/veltrano/veltrano.conf, or under
    // XDG_CONFIG_HOME. runProgram, the SIGHUP reload and --help all take it from here; the folder
    // is not created.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/veltrano/veltrano.conf");
}

QString shortUsage()
{
    // `words` become the wrapped list of options that shape a run, `listings` the second line of
    // options that do one job and end. A row goes to one or the other by its `inFile`.
    QStringList words;
    QStringList listings;
    for (const Option &option : optionTable()) {
        if (!option.turnsOff.isEmpty())
            continue;
        if (!option.inFile) {
            listings << QStringLiteral("--") + option.name;
            continue;
        }
        // An opposite gets no entry of its own but marks the switch it turns off: reconnect is
        // shown as "[--[no-]reconnect]", volume as "[--volume PERCENT]".
        const bool opposed = std::ranges::any_of(
            optionTable(), [&](const Option &other) { return other.turnsOff == option.name; });
        QString word =
            QStringLiteral("[--") + (opposed ? QStringLiteral("[no-]") : QString()) + option.name;
        if (option.form != Form::Switch)
            word += QLatin1Char(' ') + option.valueName;
        if (option.form == Form::List)
            word += QStringLiteral(" ...");
        // The option and its value name go in as one word, blank included, so wrapped() never
        // breaks a line between them.
        words << word + QLatin1Char(']');
    }
    listings << QStringLiteral("--help") << QStringLiteral("--version");
    // The 16 blanks are as wide as "Usage: veltrano ", which puts the following lines under the
    // first option. A change to that text has to change the number with it.
    return wrapped(words, QStringLiteral("Usage: veltrano "), QString(16, QLatin1Char(' '))) +
           QStringLiteral("       veltrano ") + listings.join(QStringLiteral(" | ")) +
           QStringLiteral("\nveltrano --help says what each option does.\n");
}

namespace
{

// The machine's memory, in MiB; 0 where it cannot be told.
qint64 machineMemoryMiB()
{
    // sysconf returns -1 for what it cannot tell, so both results must be above zero before they
    // are used. The product is made in 64 bits, since bytes can exceed a 32-bit long: 1048576
    // pages of 4096 bytes are 4294967296 bytes, which gives 4096 MiB.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? qint64(pages) * pageSize / (qint64{1024} * 1024) : 0;
}

} // namespace

QStringList optionWarnings(const ProgramOptions &options)
{
    // Collects and changes nothing: the options stay as given and the program goes on. runProgram
    // logs each line before it does anything else with the options, so they are also said ahead of
    // a listing or a check.
    QStringList warnings;
    if (!options.allow.isEmpty() && options.listen.isEmpty() && !options.metrics)
        warnings << QStringLiteral("--allow (allow= in the settings file) has no effect without "
                                   "--listen or --metrics: no texts are taken from the network");
    if (!options.screen.isEmpty() && !options.fullscreen)
        warnings << QStringLiteral("--screen (screen= in the settings file) has no effect without "
                                   "--fullscreen: the window opens where the desktop puts it");
    // A default GpioSettings to compare with, so that these tests follow the struct if its
    // defaults change. A value set to what the default is anyway cannot be told from one not
    // given, and brings no warning.
    const GpioSettings plainGpio;
    if (options.gpio.bindings.isEmpty() &&
        (options.gpio.activeHigh != plainGpio.activeHigh || options.gpio.bias != plainGpio.bias))
        warnings << QStringLiteral("--gpio-active and --gpio-bias (gpio-active=, gpio-bias= in the "
                                   "settings file) have no effect without --gpio: no line is "
                                   "listened to");
    // Apart from the bias and the level because keys use the hold time too: setUp passes it to
    // setKeys. With --keys alone it therefore has an effect and is not warned about.
    if (options.gpio.bindings.isEmpty() && !options.keys && options.gpio.hold != plainGpio.hold)
        warnings << QStringLiteral("--gpio-hold (gpio-hold= in the settings file) has no effect "
                                   "without --gpio or --keys: no button or key is listened to");
    // The 0 for a machine whose memory cannot be told has to be ruled out first, or any picture
    // memory above 0 would be called too much. On a machine with 4096 MiB, 4096 passes and 4097 is
    // warned about.
    if (const qint64 machineMiB = machineMemoryMiB();
        machineMiB > 0 && options.pictureMemoryMiB > machineMiB)
        warnings << QStringLiteral("--picture-memory %1 (picture-memory= in the settings file) is "
                                   "more than this machine's memory (%2 MiB): the pictures kept "
                                   "would take what the rest needs; give at most about half of it")
                        .arg(options.pictureMemoryMiB)
                        .arg(machineMiB);
    // A fade of 0 ms is the default and means no fade, so a colour alone would never be seen.
    if (options.fadeThrough && options.fadeMs == 0)
        warnings << QStringLiteral("--fade-through (fade-through= in the settings file) has no "
                                   "effect without --fade: pictures replace each other at once");
    return warnings;
}

// The settings file first, then the command line over it; the first thing
// that cannot be used ends the reading.
Expected<ProgramOptions, EarlyExit> readProgramOptions(const QStringList &arguments,
                                                       QSettings &settings)
{
    // Settled before the settings file is looked at, so --help and --version work even with a file
    // that cannot be used. The SIGHUP handler calls this function too, with the first run's
    // arguments and a fresh QSettings, and relies on a refusal coming back as a value while the
    // show goes on.
    CommandLine line;
    if (auto stop = helpOrNoUse(line, arguments); !stop)
        return Unexpected<EarlyExit>{stop.error()};
    // A bad value in the file is refused even when the command line gives the same option, since
    // the file is read to its end before the command line is applied.
    auto read = optionsFromSettings(settings);
    if (!read)
        return read;
    ProgramOptions &options = *read;
    if (auto taken = takeCommandLine(line, options); !taken)
        return Unexpected<EarlyExit>{taken.error()};
    // Has to come last, on the merged options: --listen on the command line may rely on allow= in
    // the file, and checking either source alone would refuse that pair.
    if (auto closed = openToOthers(options); !closed)
        return Unexpected<EarlyExit>{closed.error()};
    return options;
}

} // namespace veltrano
