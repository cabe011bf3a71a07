#pragma once

#include "common/expected.h"
#include "gpio/gpiolines.h"
#include "hours/openinghours.h"
#include "network/listenaddress.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

class QSettings;

namespace veltrano
{

// What the program is told at start. Without options or a settings file:
// serial port 1, the working directory, the window at the design's size.
struct ProgramOptions {
    QString port;  // a device path; empty: serial port 1
    QString name;  // what this exhibit is called; empty: nothing
    QString media; // a folder; empty: the working directory
    QString show;  // the show file; empty: the built-in table alone
    bool fullscreen = false;
    QString screen;         // a screen's name for the full-screen window; empty: the primary
    bool reconnect = false; // a missing or lost device is waited for
    bool lineEnd = false;   // the line's texts end at CR, LF or CRLF
    // The switches the command line turned off (--no-reconnect:
    // "reconnect"): a report does not advise them.
    QStringList turnedOff;
    bool keepSoundAwake = false; // a stream of silence keeps the sound output awake
    // The memory for pictures kept decoded (the show's decoded ahead); 0: none ahead.
    qint64 pictureMemoryMiB = 80;
    bool listPorts = false; // list the serial devices and end
    bool check = false;     // check the show and its files, and end
    // Where texts are also taken from the network; none by default.
    QList<ListenAddress> listen;
    // Who may send them; none given: this computer only.
    QList<SenderNetwork> allow;
    // Where events (a picture shown, a sound started or ended, a command
    // failed) are sent; none by default.
    QList<ListenAddress> notify;
    // Where the metrics are served over HTTP; none by default.
    std::optional<ListenAddress> metrics;
    // When the show is open; none: always.
    std::optional<OpeningHours> hours;
    // The sound server's output to play on, by name; empty: its default.
    QString soundOutput;
    bool listSoundOutputs = false; // list the sound outputs and end
    // The volume of the program's own sounds, in percent of the sound's own.
    int volumePercent = 100;
    // Buttons and sensors on GPIO lines; none by default.
    GpioSettings gpio;
    bool listGpio = false; // list the GPIO chips and lines and end
    // Command keys pressed in the window are carried out.
    bool keys = false;
    bool clips = false; // a clip plays where a table's picture is absent
    // How the table's pictures (and a show's that says nothing) replace
    // each other: 0 a cut, else a crossfade of this many milliseconds, or a
    // fade through the colour where one is given.
    qint64 fadeMs = 0;
    std::optional<QRgb> fadeThrough;
    // The technician's page: where it is served (none by default), the
    // hash of its password (none: no login, on this computer alone), and
    // the certificate and key it is served over TLS with.
    std::optional<ListenAddress> web;
    QByteArray webPasswordHash;
    QString webCertificate;
    QString webKey;
    bool setWebPassword = false; // ask for the page's password, print its hash and end
    // The parts whose debug lines are written (--debug); none by default.
    QStringList debugParts;
};

// Where the program stops before its window: --help and --version (status
// 0, `text` for stdout), or a command line or settings file it cannot use
// (status 2, `text` says what went wrong, for the report log; `usage`: the
// short usage follows it).
struct EarlyExit {
    int status;
    QString text;
    bool usage = false;
};

// The options in brief, for a command line that could not be used.
QString shortUsage();

// What the options ask for that has no effect, a line each.
QStringList optionWarnings(const ProgramOptions &options);

// The settings file: $XDG_CONFIG_HOME/veltrano/veltrano.conf, by default
// ~/.config/veltrano/veltrano.conf.
QString settingsFilePath();

// Reads the command line (arguments[0] is the program) over the settings
// file: an option given on the command line wins over the file's key.
Expected<ProgramOptions, EarlyExit> readProgramOptions(const QStringList &arguments,
                                                       QSettings &settings);

} // namespace veltrano
