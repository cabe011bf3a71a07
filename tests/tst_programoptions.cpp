/*
 * Checks how the command line and the settings file together become ProgramOptions, or an
 * EarlyExit with a status and a text. Most tests are tables: a _data function gives the arguments,
 * the file's text and what is expected, and its partner passes the first two to read(), which
 * writes a real veltrano.conf in a temporary folder and reads it back through QSettings. Rows that
 * may be refused go through checkTakenOrRefused(), after which the test itself decides whether
 * there are options to compare. Rows share no files; what outlives a test is the process's own
 * state, which is the logging rules, put back afterwards, and one environment variable.
 */
#include "app/programoptions.h"
#include "common/logparts.h"
#include "web/webaccess.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace veltrano;

namespace
{

// The options read from this command line over a settings file with this text.
Expected<ProgramOptions, EarlyExit> read(const QTemporaryDir &dir, const QStringList &arguments,
                                         const QByteArray &fileText)
{
    // The name matters: refusals quote it with the line, as in "veltrano.conf:2:", and the rows
    // look for that.
    const QString path = dir.filePath(QStringLiteral("veltrano.conf"));
    QFile file(path);
    // The checks of Qt Test return from a function without a value, which does not do in one that
    // returns a result, so a folder that cannot be written ends the program.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(fileText);
    // Closed before QSettings opens the same path, or the text could still be waiting in the
    // buffer.
    file.close();
    QSettings settings(path, QSettings::IniFormat);
    // The first argument is the program's own name, as in a real command line; the rows leave it
    // out.
    return readProgramOptions(QStringList{QStringLiteral("veltrano")} + arguments, settings);
}

// A row's outcome: refused with status 2 and `refusal` in the line, or, where
// `refusal` is empty, taken. The caller's row goes on only where it was taken
// and nothing failed here.
void checkTakenOrRefused(const Expected<ProgramOptions, EarlyExit> &result, const QString &refusal)
{
    // Null where the options were taken. The error may be asked for just where there is no value,
    // hence the choice.
    const EarlyExit *exit = result ? nullptr : &result.error();
    if (refusal.isEmpty()) {
        // The message looks at exit again, so that a null one is not read when the line is made up
        // for a row that passes.
        QVERIFY2(!exit, exit ? qPrintable(exit->text) : "");
        return;
    }
    // A failed check returns from this function alone, not from the test that called it. That is
    // why callers ask QTest::currentTestFailed() before they touch the result.
    QVERIFY(exit);
    QCOMPARE(exit->status, 2);
    QVERIFY2(exit->text.contains(refusal), qPrintable(exit->text));
}

} // namespace

// Qt Test runs a function once for each row of its _data partner, and once where it has none. A
// row's values must follow the order and the types of the columns.
class TestProgramOptions : public QObject
{
    Q_OBJECT
private slots:
    void optionsOverTheSettingsFile_data();
    void optionsOverTheSettingsFile();
    void earlyExits_data();
    void earlyExits();
    void theSettingsFileIsUnderTheUsersConfigFolder();
    void aFolderInPlaceOfTheSettingsFileIsNamedSo();
    void pictureMemory_data();
    void pictureMemory();
    void exhibitDay_data();
    void exhibitDay();
    void fades_data();
    void fades();
    void thePagesPasswordHashIsReadFromTheFileAsPrinted();
    void anExhibitsName_data();
    void anExhibitsName();
    void debugLines_data();
    void debugLines();
    void buttons_data();
    void buttons();
    void networkListening_data();
    void networkListening();
    void eventTargets_data();
    void eventTargets();
    void theUsageNamesEveryOption();
    void whatHasNoEffectIsSaid_data();
    void whatHasNoEffectIsSaid();
    void morePictureMemoryThanTheMachineHasIsSaid();
};

// After the arguments and the file's text come the expected port, media, fullscreen, screen,
// reconnect, list-ports and keep-sound-awake, in this order. An empty text means the setting was
// not given.
void TestProgramOptions::optionsOverTheSettingsFile_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("media");
    QTest::addColumn<bool>("fullscreen");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<bool>("reconnect");
    QTest::addColumn<bool>("listPorts");
    QTest::addColumn<bool>("keepSoundAwake");

    // Neither a command line nor a file: texts are empty and switches are off, and that is no
    // error.
    QTest::newRow("nothing: the defaults") << QStringList() << QByteArray() << ""
                                           << "" << false << "" << false << false << false;
    QTest::newRow("options only") << QStringList{"--port",    "/dev/ttyUSB0", "--media",
                                                 "/srv/show", "--fullscreen", "--screen",
                                                 "HDMI-1"}
                                  << QByteArray() << "/dev/ttyUSB0"
                                  << "/srv/show" << true << "HDMI-1" << false << false << false;
    // The keys of the file are the long options without their dashes, and a switch takes a word as
    // its value.
    QTest::newRow("the file only")
        << QStringList()
        << QByteArray("port=/dev/serial/by-id/usb-FTDI-if00-port0\nmedia=/srv/show\n"
                      "fullscreen=true\nscreen=DP-2\n")
        << "/dev/serial/by-id/usb-FTDI-if00-port0"
        << "/srv/show" << true << "DP-2" << false << false << false;
    // [General] is the section QSettings uses for keys that stand under none, so a file with that
    // line reads like one without it.
    QTest::newRow("the file under [General], yes/no words")
        << QStringList() << QByteArray("[General]\nfullscreen=yes\nport=/dev/ttyACM0\n")
        << "/dev/ttyACM0"
        << "" << true << "" << false << false << false;
    // The merge goes key by key: port and fullscreen come from the options, while media, which no
    // option gives, still comes from the file.
    QTest::newRow("the command line wins, key by key")
        << QStringList{"--port", "/dev/ttyUSB1", "--fullscreen"}
        << QByteArray("port=/dev/ttyUSB0\nmedia=/srv/show\nfullscreen=false\n") << "/dev/ttyUSB1"
        << "/srv/show" << true << "" << false << false << false;
    // With an equals sign the value is the rest of the argument, blanks included.
    QTest::newRow("option=value form")
        << QStringList{"--port=/dev/ttyS3", "--media=/a b/c"} << QByteArray() << "/dev/ttyS3"
        << "/a b/c" << false << "" << false << false << false;
    // The opposite options make it possible to switch off for one run what the file switches on.
    QTest::newRow("--no-fullscreen and --no-reconnect over the file's true")
        << QStringList{"--no-fullscreen", "--no-reconnect"}
        << QByteArray("fullscreen=true\nreconnect=true\n") << ""
        << "" << false << "" << false << false << false;
    QTest::newRow("reconnect from the file") << QStringList() << QByteArray("reconnect=on\n") << ""
                                             << "" << false << "" << true << false << false;
    QTest::newRow("--reconnect over reconnect=false, and --list-ports")
        << QStringList{"--reconnect", "--list-ports"} << QByteArray("reconnect=false\n") << ""
        << "" << false << "" << true << true << false;
    // QSettings itself may tell Port from port; the options have to be found in whatever case the
    // keys are written.
    QTest::newRow("keys in any case")
        << QStringList() << QByteArray("Port=/dev/ttyACM0\nFULLSCREEN=yes\nMedia=/srv/show\n")
        << "/dev/ttyACM0"
        << "/srv/show" << true << "" << false << false << false;
    // The file alone is enough for this switch; the next row does the same with the option alone.
    QTest::newRow("keep-sound-awake from the file")
        << QStringList() << QByteArray("keep-sound-awake=true\n") << ""
        << "" << false << "" << false << false << true;
    QTest::newRow("--keep-sound-awake") << QStringList{"--keep-sound-awake"} << QByteArray() << ""
                                        << "" << false << "" << false << false << true;
}

void TestProgramOptions::optionsOverTheSettingsFile()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(QString, port);
    QFETCH(QString, media);
    QFETCH(bool, fullscreen);
    QFETCH(QString, screen);
    QFETCH(bool, reconnect);
    QFETCH(bool, listPorts);
    QFETCH(bool, keepSoundAwake);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, file);
    // Shows the refusal's own line in the test's report, and returns, so the result is read below
    // just where it has a value.
    if (!result)
        QFAIL(qPrintable(result.error().text));
    const ProgramOptions &options = *result;
    QCOMPARE(options.port, port);
    QCOMPARE(options.media, media);
    QCOMPARE(options.fullscreen, fullscreen);
    QCOMPARE(options.screen, screen);
    QCOMPARE(options.reconnect, reconnect);
    QCOMPARE(options.listPorts, listPorts);
    QCOMPARE(options.keepSoundAwake, keepSoundAwake);
    // What the command line turned off, a report does not advise.
    QCOMPARE(options.turnedOff.contains(QStringLiteral("reconnect")),
             arguments.contains(QStringLiteral("--no-reconnect")));
}

// The status is 0 where the user asked for a text and 2 where something is refused. The usage is
// expected after a command line that cannot be used, but not after a fault in the file, where the
// option list would not help.
void TestProgramOptions::earlyExits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("says");
    QTest::addColumn<bool>("usage"); // the short usage follows

    // The help text has to name the options in full, the settings file and its keys; the parts are
    // looked for one by one, so their order and the words between them are free.
    QTest::newRow("--help") << QStringList{"--help"} << QByteArray() << 0
                            << QStringList{"Usage: veltrano [options]",
                                           "--port <DEVICE>",
                                           "--media <FOLDER>",
                                           "--fullscreen",
                                           "--screen <NAME>",
                                           "--reconnect",
                                           "--list-ports",
                                           "--listen <[osc-]udp|tcp:[ADDRESS:]PORT>",
                                           "--notify <[osc-]udp:HOST:PORT>",
                                           "--allow <CIDR[,CIDR...]>",
                                           "veltrano/veltrano.conf",
                                           "Keys port, reconnect"}
                            << false;
    // The file alone would be refused with status 2. Help has to come out all the same, or a user
    // with a broken file could not read how to mend it.
    QTest::newRow("-h, over a broken file") << QStringList{"-h"} << QByteArray("fullscreen=maybe\n")
                                            << 0 << QStringList{"--port <DEVICE>"} << false;
    QTest::newRow("--version") << QStringList{"--version"} << QByteArray() << 0
                               << QStringList{"veltrano "} << false;
    QTest::newRow("an unknown option") << QStringList{"--port", "/dev/x", "--kiosk"} << QByteArray()
                                       << 2 << QStringList{"Unknown option 'kiosk'"} << true;
    // The option stands last, with nothing after it to take as its value.
    QTest::newRow("an option without its value")
        << QStringList{"--port"} << QByteArray() << 2 << QStringList{"Missing value after '--port'"}
        << true;
    QTest::newRow("an argument") << QStringList{"/dev/ttyUSB0"} << QByteArray() << 2
                                 << QStringList{"takes no arguments, only options (/dev/ttyUSB0)"}
                                 << true;
    QTest::newRow("a fullscreen that is neither")
        << QStringList() << QByteArray("fullscreen=maybe\n") << 2
        << QStringList{"fullscreen must be true or false", "not \"maybe\"", "veltrano.conf"}
        << false;
    QTest::newRow("a reconnect that is neither, on its line")
        << QStringList() << QByteArray("port=/dev/x\n\nreconnect=later\n") << 2
        << QStringList{"veltrano.conf:3: reconnect must be true or false", "not \"later\""}
        << false;
    // An unknown key is refused and not passed over, with the known ones listed, so that a slip
    // such as prot for port does not leave the setting silently unset.
    QTest::newRow("a misspelt key, on its line")
        << QStringList() << QByteArray("media=/srv/show\nprot=/dev/ttyUSB0\n") << 2
        << QStringList{"veltrano.conf:2: unknown setting \"prot\"",
                       "the settings are port, reconnect, media, show, fullscreen, screen"}
        << false;
    // A key QSettings would call show/media. The line number counts the section lines as well:
    // [General] is 1, port 2, [show] 3, media 4.
    QTest::newRow("a key in a section of its own, the section named")
        << QStringList() << QByteArray("[General]\nport=/dev/x\n[show]\nmedia=/srv\n") << 2
        << QStringList{"veltrano.conf:4: \"media\" stands under the section [show]: the settings "
                       "go before any [section] line, or under [General]"}
        << false;
    // Neither of the two wins by standing last: giving both is refused.
    QTest::newRow("an option and its opposite")
        << QStringList{"--fullscreen", "--no-fullscreen"} << QByteArray() << 2
        << QStringList{"--fullscreen and --no-fullscreen contradict each other"} << true;
    // Given in the other order than the row above, yet the message names the plain option first.
    QTest::newRow("the other option and its opposite")
        << QStringList{"--no-reconnect", "--reconnect"} << QByteArray() << 2
        << QStringList{"--reconnect and --no-reconnect contradict each other"} << true;
}

void TestProgramOptions::earlyExits()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(int, status);
    QFETCH(QStringList, says);
    QFETCH(bool, usage);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, file);
    const EarlyExit *exit = result ? nullptr : &result.error();
    // A row that is wrongly taken ends here, before the null pointer would be read.
    QVERIFY(exit);
    QCOMPARE(exit->status, status);
    for (const QString &part : says)
        QVERIFY2(exit->text.contains(part), qPrintable(exit->text));
    QCOMPARE(exit->usage, usage);
    // A text that was asked for is printed as it is and so brings its own line end. A refusal
    // becomes one line of the log, so it may hold no line end and must not begin with the
    // program's name.
    if (status == 0) {
        QVERIFY(exit->text.endsWith(QLatin1Char('\n')));
    } else {
        // One line for the report log, which adds the program's name.
        QVERIFY2(!exit->text.contains(QLatin1Char('\n')), qPrintable(exit->text));
        QVERIFY2(!exit->text.startsWith(QLatin1String("veltrano:")), qPrintable(exit->text));
    }
}

// The path is worked out from the environment alone; no file is there and none is needed.
void TestProgramOptions::theSettingsFileIsUnderTheUsersConfigFolder()
{
    QTemporaryDir config;
    // Qt takes the user's configuration folder from this variable on Linux. It stays set after the
    // test, which does not touch the others, as they name their settings file themselves.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QCOMPARE(settingsFilePath(), config.path() + QStringLiteral("/veltrano/veltrano.conf"));
}

void TestProgramOptions::aFolderInPlaceOfTheSettingsFileIsNamedSo()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("veltrano.conf"));
    // A folder takes the very name the file should have.
    QVERIFY(QDir().mkdir(path));
    QSettings settings(path, QSettings::IniFormat);
    // Called directly and not through read(), which would try to write a file at this path and end
    // the program.
    const auto result = readProgramOptions({QStringLiteral("veltrano")}, settings);
    const EarlyExit *exit = result ? nullptr : &result.error();
    QVERIFY(exit);
    QCOMPARE(exit->status, 2);
    // The text is compared whole, path included: the user has to see what is in the way, and
    // where.
    QCOMPARE(exit->text, QStringLiteral("%1 is a folder, not a settings file").arg(path));
}

// One number carries both outcomes: from 0 up it is the expected size, and -1 means the row is to
// be refused.
void TestProgramOptions::pictureMemory_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("mib"); // -1: refused with status 2

    QTest::newRow("the default") << QStringList() << QByteArray() << 80;
    QTest::newRow("from the file") << QStringList() << QByteArray("picture-memory=200\n") << 200;
    // The option wins over the file even when it is 0: a value of 0 must not be taken for an
    // option that was not given.
    QTest::newRow("the option over the file")
        << QStringList{"--picture-memory", "0"} << QByteArray("picture-memory=200\n") << 0;
    QTest::newRow("not a number in the file")
        << QStringList() << QByteArray("picture-memory=lots\n") << -1;
    // The row above that takes 0 and this one that refuses -5 mark the lower end of the range.
    QTest::newRow("below 0 as an option")
        << QStringList{"--picture-memory=-5"} << QByteArray() << -1;
}

void TestProgramOptions::pictureMemory()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(int, mib);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, file);
    // The words looked for have no dashes, so they fit both the option's refusal and the file's.
    checkTakenOrRefused(result, mib < 0 ? QStringLiteral("picture-memory") : QString());
    if (QTest::currentTestFailed() || mib < 0)
        return;
    // The cast gives both sides the same type, which QCOMPARE asks for.
    QCOMPARE(result->pictureMemoryMiB, qint64(mib));
}

// The hours, the sound output and the volume; a row with an error is
// refused with status 2 and that text.
void TestProgramOptions::exhibitDay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("hours"); // the spec taken; empty: none
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("volume");
    QTest::addColumn<QString>("error");

    // Hours that were not given are no hours at all, which the test turns into an empty text, and
    // not a spec that covers the whole week.
    QTest::newRow("the defaults: always open, the default output, 100 %")
        << QStringList() << QByteArray() << ""
        << "" << 100 << "";
    QTest::newRow("all three as options")
        << QStringList{"--hours",        "Mon-Fri 09:00-18:00, Sat 10:00-16:00",
                       "--sound-output", "alsa_output.platform-hdmi.stereo",
                       "--volume",       "50"}
        << QByteArray() << "Mon-Fri 09:00-18:00, Sat 10:00-16:00"
        << "alsa_output.platform-hdmi.stereo" << 50 << "";
    // The comma makes QSettings read a list. Its items have to be joined again, which loses the
    // blank: "18:00, Sat" in the file becomes "18:00,Sat" here.
    QTest::newRow("all three in the file, the hours' commas unquoted")
        << QStringList()
        << QByteArray("hours=Mon-Fri 09:00-18:00, Sat 10:00-16:00\nsound-output=second\n"
                      "volume=150\n")
        << "Mon-Fri 09:00-18:00,Sat 10:00-16:00"
        << "second" << 150 << "";
    // Volume 0 is a real value and has to win over the file's 80.
    QTest::newRow("the options over the file")
        << QStringList{"--hours", "daily 09:00-18:00", "--volume", "0"}
        << QByteArray("hours=22:00-02:00\nvolume=80\n") << "daily 09:00-18:00"
        << "" << 0 << "";
    // Characters are counted from 1: in "Mon-Fry" the M is 1, the dash 4 and the F 5, where the
    // day that is none begins. In error rows the other columns are just filled in and are not
    // compared.
    QTest::newRow("hours that cannot be read: where, and an example")
        << QStringList{"--hours", "Mon-Fry 09:00-18:00"} << QByteArray() << ""
        << "" << 100 << R"(--hours: "Mon-Fry 09:00-18:00", at character 5: "Fry" is no day)";
    // The file's line comes first, then the place in the value: "daily" and its blank take 1 to 6,
    // so the 9 is character 7.
    QTest::newRow("hours in the file that cannot be read, on their line")
        << QStringList() << QByteArray("port=/dev/x\nhours=daily 9-18\n") << ""
        << "" << 100 << "veltrano.conf:2: hours: \"daily 9-18\", at character 7";
    // One above the limit; the 150 of the row further up is the highest that is taken.
    QTest::newRow("a volume above 150")
        << QStringList{"--volume", "151"} << QByteArray() << ""
        << "" << 100 << "--volume takes a whole number of percent from 0 to 150, not \"151\"";
    // The same rule, in two wordings: "--volume takes" for the option, "volume must be" with the
    // file and the line for the key.
    QTest::newRow("a volume that is no number, in the file")
        << QStringList() << QByteArray("volume=loud\n") << ""
        << "" << 100
        << "veltrano.conf:1: volume must be a whole number of percent from 0 to 150, not \"loud\"";
}

// --fade and --fade-through, as options and in the file: the length, the
// colour ("" for a crossfade), or the line that refuses them.
void TestProgramOptions::fades_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("fade");
    QTest::addColumn<QString>("through");
    QTest::addColumn<QString>("error");
    // A length of 0 is how a cut is written, and it is the default.
    QTest::newRow("none: a cut") << QStringList() << QByteArray() << 0 << ""
                                 << "";
    QTest::newRow("a crossfade") << QStringList{"--fade", "800"} << QByteArray() << 800 << ""
                                 << "";
    // The value begins with a # and must come through whole, not be dropped as a remark.
    QTest::newRow("through a colour, in the file")
        << QStringList() << QByteArray("fade=1500\nfade-through=#202020\n") << 1500 << "#202020"
        << "";
    // A single run can go back to cuts: the option's 0 wins over the file's 900.
    QTest::newRow("the option over the file")
        << QStringList{"--fade", "0"} << QByteArray("fade=900\n") << 0 << ""
        << "";
    // One above the longest fade, so the row fails if the limit is moved or taken as one too many.
    QTest::newRow("a fade too long")
        << QStringList{"--fade", "60001"} << QByteArray() << 0 << ""
        << "--fade takes a whole number of milliseconds from 0 to 60000, not \"60001\"";
    // The length is good here; the colour alone is enough to refuse the whole command line.
    QTest::newRow("a colour that is none")
        << QStringList{"--fade", "500", "--fade-through", "blak"} << QByteArray() << 0 << ""
        << "\"blak\" is no colour";
}

void TestProgramOptions::fades()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(int, fade);
    QFETCH(QString, through);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, file);
    checkTakenOrRefused(result, error);
    // Nothing more to compare after a failed check or an expected refusal, where the result holds
    // an error and no options.
    if (QTest::currentTestFailed() || !error.isEmpty())
        return;
    QCOMPARE(result->fadeMs, fade);
    // The colour may be absent, which stands for a crossfade and becomes an empty text. A given
    // one is written as #rrggbb, the form the rows use.
    QCOMPARE(result->fadeThrough ? QColor(*result->fadeThrough).name() : QString(), through);
}

// --name as given (the file's commas kept), or refused with the reason.
void TestProgramOptions::anExhibitsName_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error");
    QTest::newRow("none") << QStringList() << QByteArray() << ""
                          << "";
    QTest::newRow("given") << QStringList{"--name", "whale room"} << QByteArray() << "whale room"
                           << "";
    // In quotes QSettings keeps the value as one text, blank after the comma included; compare the
    // next row.
    QTest::newRow("in the file, with a comma, quoted")
        << QStringList() << QByteArray("name=\"hall 2, left\"\n") << "hall 2, left"
        << "";
    // Unquoted, the file's reader makes a list at the comma and drops the
    // blanks around it.
    QTest::newRow("in the file, with a comma, unquoted")
        << QStringList() << QByteArray("name=hall 2, left\n") << "hall 2,left"
        << "";
    // The name is one blank, not nothing: blanks alone do not count as characters of a name.
    QTest::newRow("empty") << QStringList{"--name", " "} << QByteArray() << ""
                           << "a name of 1 to 64 characters";
    // 65 characters, one more than a name may have.
    QTest::newRow("too long") << QStringList{"--name", QString(65, 'a')} << QByteArray() << ""
                              << "a name of 1 to 64 characters";
    // The text holds an escape character, with which a terminal's colour codes begin; it would act
    // on the screen of whoever reads the name in a log.
    QTest::newRow("a control character")
        << QStringList{"--name", "a\x1b[31mb"} << QByteArray() << ""
        << "without control characters";
}

void TestProgramOptions::anExhibitsName()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(QString, name);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, file);
    checkTakenOrRefused(result, error);
    if (QTest::currentTestFailed() || !error.isEmpty())
        return;
    QCOMPARE(result->name, name);
}

void TestProgramOptions::debugLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("switchedOn"); // the parts whose debug lines are on
    QTest::addColumn<QString>("error");
    QTest::newRow("none") << QStringList() << QByteArray() << QStringList() << "";
    QTest::newRow("two parts") << QStringList{"--debug", "clips,sound"} << QByteArray()
                               << QStringList{"clips", "sound"} << "";
    // The settings file's reader makes a list at the comma.
    QTest::newRow("in the file, a list")
        << QStringList() << QByteArray("debug=show, web\n") << QStringList{"show", "web"} << "";
    // Blanks around a name are dropped, capitals are made small, and the empty item after the last
    // comma is passed over: one part is left.
    QTest::newRow("any case, blanks")
        << QStringList{"--debug", " Serial ,"} << QByteArray() << QStringList{"serial"} << "";
    // Stands for the whole list, so the row grows by itself when a part is added.
    QTest::newRow("all") << QStringList{"--debug", "all"} << QByteArray() << debugPartNames() << "";
    // One wrong name refuses the option, although clips is a part; the message goes on to list the
    // names there are.
    QTest::newRow("no such part") << QStringList{"--debug", "clips,decoder"} << QByteArray()
                                  << QStringList()
                                  << "--debug: \"decoder\" is no part; the parts are clips, sound,";
}

// The rules made switch exactly the named parts' categories on.
void TestProgramOptions::debugLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, switchedOn);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, file);
    checkTakenOrRefused(result, error);
    if (QTest::currentTestFailed() || !error.isEmpty())
        return;
    // The filter rules belong to the whole process and take effect on the categories at once, so
    // the loop below can simply ask them.
    QLoggingCategory::setFilterRules(debugRules(result->debugParts).rules);
    // A check that fails returns early, so the rules are taken back by a guard and not by a last
    // line; otherwise debug lines would stay on for the tests after it.
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules({}); });
    // The order has to be that of debugPartNames(): the row for "all" compares the parts found, in
    // this order, with that list.
    const QLoggingCategory *categories[]{
        &lcClips(),   &lcSound(),  &lcShow(),  &lcDispatch(), &lcPictures(), &lcFades(), &lcWeb(),
        &lcNetwork(), &lcSerial(), &lcHours(), &lcGpio(),     &lcDisplay(),  &lcWindow()};
    // A part that is added without its category here, or the other way round, is noticed by this
    // count.
    QCOMPARE(std::size(categories), std::size_t(debugPartNames().size()));
    QStringList on;
    for (const QLoggingCategory *category : categories) {
        // Choosing debug lines must not silence anything: warnings stay on for each category,
        // chosen or not.
        QVERIFY(category->isWarningEnabled());
        // Dropping nine characters, as many as "veltrano." has, leaves the part's own name, as it
        // is given to --debug.
        if (category->isDebugEnabled())
            on << QString::fromLatin1(category->categoryName()).mid(9);
    }
    QCOMPARE(on, switchedOn);
}

// The hash's commas would make a list of it in the settings file: it is
// read back whole, as --set-web-password printed it.
void TestProgramOptions::thePagesPasswordHashIsReadFromTheFileAsPrinted()
{
    const QByteArray hash = WebAccess::hashOf("whale room 7");
    // Without a comma in the hash the file would give it back whole in any case, and the test
    // would show nothing.
    QVERIFY(hash.contains(','));
    QTemporaryDir dir;
    const auto result =
        read(dir, {}, "web=0.0.0.0:8080\nallow=192.168.1.0/24\nweb-password-hash=" + hash + "\n");
    QVERIFY2(result, result ? "" : qPrintable(result.error().text));
    // Compared byte by byte: a blank or a comma lost on the way through the list would make the
    // right password fail.
    QCOMPARE(result->webPasswordHash, hash);
    QVERIFY(WebAccess::passwordMatches(result->webPasswordHash, "whale room 7"));
    // The same file without the hash: pages that other computers can reach are refused without a
    // password, and the message names the option that makes one.
    const auto bare = read(dir, {}, "web=0.0.0.0:8080\nallow=192.168.1.0/24\n");
    QVERIFY(!bare);
    QCOMPARE(bare.error().status, 2);
    QVERIFY2(bare.error().text.contains("--set-web-password"), qPrintable(bare.error().text));
}

void TestProgramOptions::exhibitDay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(QString, hours);
    QFETCH(QString, output);
    QFETCH(int, volume);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, file);
    checkTakenOrRefused(result, error);
    // Unlike its neighbours this test goes on after an expected refusal, since it has more to
    // check of the refusal's line.
    if (QTest::currentTestFailed())
        return;
    if (!error.isEmpty()) {
        // Hours that cannot be read are refused with an example.
        const QString &line = result.error().text;
        // The example is asked of the rows about hours; a row about the volume passes by the
        // second half of the condition.
        QVERIFY2(line.contains(QStringLiteral("for example")) ||
                     !error.contains(QStringLiteral("hours")),
                 qPrintable(line));
        return;
    }
    const auto &options = *result;
    // No hours and hours with an empty spec would look alike here; the table uses the empty text
    // for none.
    QCOMPARE(options.hours ? options.hours->spec() : QString(), hours);
    QCOMPARE(options.soundOutput, output);
    QCOMPARE(options.volumePercent, volume);
}

// GPIO lines and keys: the bindings as "LINE=TEXT" items, the bias, the
// press level and the hold; a row with an error is refused with status 2.
void TestProgramOptions::buttons_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("bindings");
    QTest::addColumn<int>("bias");
    QTest::addColumn<bool>("activeHigh");
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("keys");
    QTest::addColumn<QString>("error");

    // The bias travels through the table as an int, and the test casts its result in the same way
    // before the two are compared.
    const int up = int(GpioBias::PullUp);
    // The defaults the other rows lean on: pull-up, pressed when low, a hold of 300 ms, and the
    // keyboard not listened to.
    QTest::newRow("none by default")
        << QStringList() << QByteArray() << QStringList() << up << false << 300 << false << "";
    // The second line's name holds a colon of its own, so a binding is parted at the equals sign:
    // gpiochip0:27 and G.
    QTest::newRow("a line by name and one by chip and offset, in one option")
        << QStringList{"--gpio", "GPIO17=7,gpiochip0:27=G"} << QByteArray()
        << QStringList{"GPIO17=7", "gpiochip0:27=G"} << up << false << 300 << false << "";
    // Given twice, the option adds up: both bindings are kept, in the order they were given.
    QTest::newRow("the option twice, with the rest of the settings")
        << QStringList{"--gpio",      "GPIO17=7",  "--gpio",        "GPIO27=e",
                       "--gpio-bias", "pull-down", "--gpio-active", "high",
                       "--gpio-hold", "1000",      "--keys"}
        << QByteArray() << QStringList{"GPIO17=7", "GPIO27=e"} << int(GpioBias::PullDown) << true
        << 1000 << true << "";
    // The comma makes a list in the file as it does in the option, and the blank after it does not
    // become part of the second line's name.
    QTest::newRow("all in the file")
        << QStringList()
        << QByteArray("gpio=GPIO17=7, GPIO22=8\ngpio-bias=none\ngpio-hold=30000\nkeys=yes\n")
        << QStringList{"GPIO17=7", "GPIO22=8"} << int(GpioBias::None) << false << 30000 << true
        << "";
    QTest::newRow("a binding without its text")
        << QStringList{"--gpio", "GPIO17"} << QByteArray() << QStringList() << up << false << 300
        << false << R"(--gpio: "GPIO17" is not LINE=TEXT)";
    // One press cannot stand for two texts, so the repeat is refused rather than the later one
    // winning.
    QTest::newRow("a line named twice")
        << QStringList{"--gpio", "GPIO17=7,GPIO17=8"} << QByteArray() << QStringList() << up
        << false << 300 << false << R"(GPIO line "GPIO17" is named twice)";
    // The three words must be written in full: "up" is not taken for pull-up.
    QTest::newRow("a bias of another name")
        << QStringList{"--gpio-bias", "up"} << QByteArray() << QStringList() << up << false << 300
        << false << R"(--gpio-bias takes pull-up, pull-down or none, not "up")";
    QTest::newRow("a hold that is no number, in the file, on its line")
        << QStringList() << QByteArray("keys=true\ngpio-hold=soon\n") << QStringList() << up
        << false << 300 << false << R"(veltrano.conf:2: gpio-hold must be a whole number of ms)";
}

void TestProgramOptions::buttons()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, bindings);
    QFETCH(int, bias);
    QFETCH(bool, activeHigh);
    QFETCH(int, holdMs);
    QFETCH(bool, keys);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, file);
    checkTakenOrRefused(result, error);
    if (QTest::currentTestFailed() || !error.isEmpty())
        return;
    const auto &options = *result;
    // Written back as LINE=TEXT, so that a mistake shows as readable text in the comparison, with
    // the order checked too.
    QStringList got;
    for (const GpioBinding &binding : options.gpio.bindings)
        got << binding.line + QLatin1Char('=') + binding.text;
    QCOMPARE(got, bindings);
    QCOMPARE(int(options.gpio.bias), bias);
    QCOMPARE(options.gpio.activeHigh, activeHigh);
    QCOMPARE(options.gpio.hold.count(), holdMs);
    QCOMPARE(options.keys, keys);
}

// The expected addresses are in their full form, with the protocol in small letters and the
// address filled in, whatever was typed.
void TestProgramOptions::networkListening_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("listen");
    QTest::addColumn<QStringList>("allow");
    QTest::addColumn<QString>("refusal"); // not empty: status 2, and this said

    QTest::newRow("none by default")
        << QStringList() << QByteArray() << QStringList() << QStringList() << "";
    // Without an address the loopback one is filled in, so other computers are shut out unless an
    // address is named.
    QTest::newRow("a port alone: this computer only")
        << QStringList{"--listen", "udp:7000"} << QByteArray() << QStringList{"udp:127.0.0.1:7000"}
        << QStringList() << "";
    QTest::newRow("twice, with addresses, IPv6 in brackets")
        << QStringList{"--listen", "udp:127.0.0.5:7000", "--listen", "TCP:[::1]:7001"}
        << QByteArray() << QStringList{"udp:127.0.0.5:7000", "tcp:[::1]:7001"} << QStringList()
        << "";
    QTest::newRow("lists in the file")
        << QStringList() << QByteArray("listen=udp:7000, tcp:7001\nallow=192.168.1.0/24\n")
        << QStringList{"udp:127.0.0.1:7000", "tcp:127.0.0.1:7001"} << QStringList{"192.168.1.0/24"}
        << "";
    // Two options add up, but an option does not add to the file: its list replaces the file's two
    // addresses.
    QTest::newRow("the option over the file's list")
        << QStringList{"--listen=tcp:7002"} << QByteArray("listen=udp:7000,udp:7001\n")
        << QStringList{"tcp:127.0.0.1:7002"} << QStringList() << "";
    QTest::newRow("every address, with senders named")
        << QStringList{"--listen", "tcp:0.0.0.0:7000", "--allow", "192.168.1.0/24,10.0.0.5"}
        << QByteArray() << QStringList{"tcp:0.0.0.0:7000"}
        << QStringList{"192.168.1.0/24", "10.0.0.5/32"} << "";
    // Listening beyond this computer is refused until the senders are named; the message repeats
    // the address it is about.
    QTest::newRow("every address without --allow")
        << QStringList{"--listen", "tcp:0.0.0.0:7000"} << QByteArray() << QStringList()
        << QStringList()
        << "--listen tcp:0.0.0.0:7000 takes texts from other computers: add --allow";
    QTest::newRow("a network address from the file without allow=")
        << QStringList() << QByteArray("listen=udp:192.168.1.20:7000\n") << QStringList()
        << QStringList() << "add --allow with the addresses that may send them";
    QTest::newRow("no such protocol")
        << QStringList{"--listen", "http:80"} << QByteArray() << QStringList() << QStringList()
        << "--listen: \"http:80\" does not start with udp:, tcp:, osc-udp: or osc-tcp:";
    // An address with no port after it is refused; there is no default port to fall back on.
    QTest::newRow("no port") << QStringList{"--listen", "udp:127.0.0.1"} << QByteArray()
                             << QStringList() << QStringList() << "no port number";
    // Ports end at 65535, and a number above that is told like a missing one.
    QTest::newRow("a port too high") << QStringList{"--listen", "udp:70000"} << QByteArray()
                                     << QStringList() << QStringList() << "no port number";
    // Even localhost is refused: names are not looked up, neither here nor for --notify.
    QTest::newRow("a name, not an address")
        << QStringList{"--listen", "udp:localhost:7000"} << QByteArray() << QStringList()
        << QStringList() << "\"localhost\" is not an IP address";
    // Without brackets nobody can tell where ::1:7000 ends, as the last part could belong to the
    // address.
    QTest::newRow("IPv6 without brackets")
        << QStringList{"--listen", "tcp:::1:7000"} << QByteArray() << QStringList() << QStringList()
        << "an IPv6 address goes in brackets";
    QTest::newRow("a network that is none")
        << QStringList{"--allow", "300.1.1.1/8"} << QByteArray() << QStringList() << QStringList()
        << "--allow: \"300.1.1.1/8\" is not an address or a network";
    QTest::newRow("a bad address in the file, on its line")
        << QStringList() << QByteArray("media=/srv\nlisten=udp:x\n") << QStringList()
        << QStringList() << "veltrano.conf:2: listen: \"udp:x\" has no port number";
    // OSC comes with the same rules as plain text: the loopback address is filled in and capitals
    // do not matter.
    QTest::newRow("OSC over UDP and TCP")
        << QStringList{"--listen", "osc-udp:53000", "--listen", "OSC-TCP:127.0.0.2:53001"}
        << QByteArray() << QStringList{"osc-udp:127.0.0.1:53000", "osc-tcp:127.0.0.2:53001"}
        << QStringList() << "";
    QTest::newRow("OSC and text in the file")
        << QStringList() << QByteArray("listen=osc-udp:53000,udp:7000\n")
        << QStringList{"osc-udp:127.0.0.1:53000", "udp:127.0.0.1:7000"} << QStringList() << "";
    // The rule about senders holds for OSC too, and the message keeps the osc-udp the user wrote.
    QTest::newRow("OSC on every address without --allow")
        << QStringList{"--listen", "osc-udp:0.0.0.0:53000"} << QByteArray() << QStringList()
        << QStringList() << "--listen osc-udp:0.0.0.0:53000 takes texts from other computers";
    // The osc- at the start is not enough: the transport after it has to be udp or tcp.
    QTest::newRow("no such OSC transport")
        << QStringList{"--listen", "osc-http:53000"} << QByteArray() << QStringList()
        << QStringList() << "does not start with udp:, tcp:, osc-udp: or osc-tcp:";
}

void TestProgramOptions::eventTargets_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("notify");
    QTest::addColumn<QString>("refusal"); // not empty: status 2, and this said

    QTest::newRow("none by default") << QStringList() << QByteArray() << QStringList() << "";
    // Sending lets nobody in, so an address of another computer is taken without further
    // conditions.
    QTest::newRow("text and OSC, another computer needs no --allow")
        << QStringList{"--notify", "udp:192.168.1.10:7100", "--notify", "osc-udp:[::1]:53100"}
        << QByteArray() << QStringList{"udp:192.168.1.10:7100", "osc-udp:[::1]:53100"} << "";
    QTest::newRow("a port alone: this computer")
        << QStringList{"--notify", "osc-udp:53100"} << QByteArray()
        << QStringList{"osc-udp:127.0.0.1:53100"} << "";
    // The blank after the comma is not part of the second target.
    QTest::newRow("a list in the file")
        << QStringList() << QByteArray("notify=osc-udp:10.0.0.5:53100, udp:10.0.0.6:7100\n")
        << QStringList{"osc-udp:10.0.0.5:53100", "udp:10.0.0.6:7100"} << "";
    // As with --listen, the option's target replaces the file's.
    QTest::newRow("the option over the file")
        << QStringList{"--notify", "udp:7100"} << QByteArray("notify=udp:7200\n")
        << QStringList{"udp:127.0.0.1:7100"} << "";
    // The same address would do for --listen; as a target it is refused, and the message says why.
    QTest::newRow("TCP: refused")
        << QStringList{"--notify", "osc-tcp:10.0.0.5:53100"} << QByteArray() << QStringList()
        << "--notify: \"osc-tcp:10.0.0.5:53100\": events are sent over UDP only";
    QTest::newRow("a name, not an address")
        << QStringList{"--notify", "udp:controller:7100"} << QByteArray() << QStringList()
        << "\"controller\" is not an IP address";
    // Nothing at all after the protocol is told as a missing port, with the file's line before it.
    QTest::newRow("a bad target in the file, on its line")
        << QStringList() << QByteArray("notify=udp:\n") << QStringList()
        << "veltrano.conf:1: notify: \"udp:\" has no port number";
}

void TestProgramOptions::eventTargets()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, notify);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, file);
    checkTakenOrRefused(result, refusal);
    if (QTest::currentTestFailed() || !refusal.isEmpty())
        return;
    QStringList targets;
    // The same address type as for listening, so its text() gives the full form with the loopback
    // address filled in.
    for (const ListenAddress &target : result->notify)
        targets << target.text();
    QCOMPARE(targets, notify);
}

void TestProgramOptions::networkListening()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, listen);
    QFETCH(QStringList, allow);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, file);
    checkTakenOrRefused(result, refusal);
    if (QTest::currentTestFailed() || !refusal.isEmpty())
        return;
    const auto &options = *result;
    QStringList listened;
    for (const ListenAddress &address : options.listen)
        listened << address.text();
    QCOMPARE(listened, listen);
    QStringList allowed;
    // A network is a pair of the address and the length of its prefix; written out, a single IPv4
    // address shows as /32.
    for (const SenderNetwork &network : options.allow)
        allowed << QStringLiteral("%1/%2").arg(network.first.toString()).arg(network.second);
    QCOMPARE(allowed, allow);
}

// The short usage, given with a command line that cannot be used, leaves no
// option out, and points to --help for what they do.
void TestProgramOptions::theUsageNamesEveryOption()
{
    // The help text is the measure: each option found in it must be in the short usage too, so a
    // new option cannot be forgotten there.
    QTemporaryDir dir;
    const auto help = read(dir, {QStringLiteral("--help")}, QByteArray());
    // Help ends the program early, so it arrives as an error, and the result can be read as one
    // without asking.
    const QString text = help.error().text;
    const QString usage = shortUsage();
    // An option is a line that begins with blanks, perhaps a short form such as "-h, ", and then
    // two dashes and a name. Options mentioned in the middle of a description do not count.
    static const QRegularExpression option(QStringLiteral("^\\s+(?:-\\w, )?--([a-z-]+)"),
                                           QRegularExpression::MultilineOption);
    int seen = 0;
    for (auto match = option.globalMatch(text); match.hasNext(); ++seen) {
        const QString name = match.next().captured(1);
        // --[no-]fullscreen stands for --fullscreen and --no-fullscreen.
        const QString plain = name.startsWith(QLatin1String("no-")) ? name.mid(3) : name;
        // The part at the end forbids a further letter or dash, so --fade is not found in
        // --fade-through. The optional [no-] lets --[no-]fullscreen count for --fullscreen.
        const QRegularExpression written(
            QStringLiteral("--(\\[no-\\])?%1(?![a-z-])")
                .arg(QRegularExpression::escape(name.startsWith(QLatin1String("no-")) ? plain
                                                                                      : name)));
        // For an opposite such as no-fullscreen the plain name is not enough: the usage must hold
        // --[no-]fullscreen, or nothing would tell that the opposite exists.
        const bool named =
            usage.contains(written) && (!name.startsWith(QLatin1String("no-")) ||
                                        usage.contains(QStringLiteral("--[no-]") + plain));
        QVERIFY2(named, qPrintable(name));
    }
    // If the help were laid out differently the pattern might match nothing, and the loop would
    // pass without checking an option.
    QVERIFY(seen >= 14);
    QVERIFY(usage.contains(QStringLiteral("veltrano --help says what each option does")));
}

// Settings that are valid but do nothing as given. They are no reason to refuse, so the options
// are taken and the user is told; an empty list means nothing is to be said.
void TestProgramOptions::whatHasNoEffectIsSaid_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("nothing") << QStringList() << QStringList();
    QTest::newRow("--allow and --listen")
        << QStringList{"--listen", "udp:7000", "--allow", "10.0.0.0/8"} << QStringList();
    // The text names the key of the file too, since the setting may come from there and the user
    // would look in vain for the option.
    QTest::newRow("--allow without --listen")
        << QStringList{"--allow", "10.0.0.0/8"}
        << QStringList{"--allow (allow= in the settings file) has no effect without --listen "
                       "or --metrics: no texts are taken from the network"};
    // The metrics use the list of senders as well, so --allow has its effect without --listen.
    QTest::newRow("--allow and --metrics")
        << QStringList{"--metrics", "0.0.0.0:9300", "--allow", "10.0.0.0/8"} << QStringList();
    QTest::newRow("--fade-through without --fade")
        << QStringList{"--fade-through", "black"}
        << QStringList{"--fade-through (fade-through= in the settings file) has no effect "
                       "without --fade: pictures replace each other at once"};
    QTest::newRow("--fade-through and --fade")
        << QStringList{"--fade", "800", "--fade-through", "#202020"} << QStringList();
    QTest::newRow("--screen without --fullscreen")
        << QStringList{"--screen", "HDMI-1"}
        << QStringList{"--screen (screen= in the settings file) has no effect without "
                       "--fullscreen: the window opens where the desktop puts it"};
    QTest::newRow("--screen with --fullscreen")
        << QStringList{"--screen", "HDMI-1", "--fullscreen"} << QStringList();
    // One text serves both options, so it names --gpio-bias too although just --gpio-active was
    // given.
    QTest::newRow("--gpio-active without --gpio")
        << QStringList{"--gpio-active", "high"}
        << QStringList{"--gpio-active and --gpio-bias (gpio-active=, gpio-bias= in the settings "
                       "file) have no effect without --gpio: no line is listened to"};
    QTest::newRow("--gpio-hold without --gpio or --keys")
        << QStringList{"--gpio-hold", "500"}
        << QStringList{"--gpio-hold (gpio-hold= in the settings file) has no effect without "
                       "--gpio or --keys: no button or key is listened to"};
    // The hold counts for keys as well as for lines, so --keys alone gives it an effect.
    QTest::newRow("--gpio-hold for the keys")
        << QStringList{"--gpio-hold", "500", "--keys"} << QStringList();
}

void TestProgramOptions::whatHasNoEffectIsSaid()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, warnings);
    QTemporaryDir dir;
    const auto result = read(dir, arguments, QByteArray());
    if (!result)
        QFAIL(qPrintable(result.error().text));
    // The whole list is compared, so a warning too many fails as surely as one that is missing.
    QCOMPARE(optionWarnings(*result), warnings);
}

// More picture memory than the machine has is said, with the machine's.
void TestProgramOptions::morePictureMemoryThanTheMachineHasIsSaid()
{
    QTemporaryDir dir;
    // 1048576 MiB are 1 TiB, which the test takes to be more than the machine it runs on has.
    const auto result = read(dir, {"--picture-memory", "1048576"}, QByteArray());
    QVERIFY(result);
    const QStringList warnings = optionWarnings(*result);
    // Checked before the first warning is read, which an empty list would not have.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].startsWith("--picture-memory 1048576 (picture-memory= in the settings "
                                    "file) is more than this machine's memory ("),
             qPrintable(warnings[0]));
    // A modest size has to pass without a word, or the warning would say nothing.
    QVERIFY(optionWarnings(*read(dir, {"--picture-memory", "80"}, QByteArray())).isEmpty());
}

// The options are read without a display, so a core application is enough to run these tests.
QTEST_GUILESS_MAIN(TestProgramOptions)
#include "tst_programoptions.moc"
