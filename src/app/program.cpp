#include "program.h"

#include "check/showcheck.h"
#include "common/logparts.h"
#include "common/programend.h"
#include "common/reportlog.h"
#include "design.h"
#include "display/screenawake.h"
#include "display/screensleep.h"
#include "display/sessionbus.h"
#include "exhibitapplication.h"
#include "failurerule.h"
#include "form1.h"
#include "hours/showhours.h"
#include "monitor/showmetrics.h"
#include "network/cueevents.h"
#include "network/cuelistener.h"
#include "network/portholder.h"
#include "pictures/sparememory.h"
#include "programoptions.h"
#include "programstatus.h"
#include "serial/portlist.h"
#include "servicemanager.h"
#include "show/showfile.h"
#include "sound/outputhold.h"
#include "sound/soundserver.h"
#include "stopsignals.h"
#include "technicianpage.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScreen>
#include <QSettings>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace veltrano
{

namespace
{

// What the options say before anything runs: --help and --version on
// stdout; what cannot be used in the report log's words, and the usage.
void printEarlyExit(const EarlyExit &exit)
{
    if (exit.status == 0) {
        std::fputs(qPrintable(exit.text), stdout);
        std::fflush(stdout);
        return;
    }
    logLine(exit.text);
    if (exit.usage) {
        std::fputs(qPrintable(shortUsage()), stderr);
        std::fflush(stderr);
    }
}

QString environment(const char *name)
{
    return qEnvironmentVariable(name);
}

// The platform plugins that need a display server to talk to. Others
// (offscreen, vnc, eglfs ...) are chosen on purpose and are left to Qt.
bool needsDisplayServer()
{
    const QString platform = environment("QT_QPA_PLATFORM");
    return platform.isEmpty() || platform.startsWith(QLatin1String("xcb")) ||
           platform.startsWith(QLatin1String("wayland"));
}

QString displayName()
{
    QStringList names;
    if (!environment("WAYLAND_DISPLAY").isEmpty())
        names << QStringLiteral("WAYLAND_DISPLAY=%1").arg(environment("WAYLAND_DISPLAY"));
    if (!environment("DISPLAY").isEmpty())
        names << QStringLiteral("DISPLAY=%1").arg(environment("DISPLAY"));
    return names.join(QStringLiteral(", "));
}

// Qt ends a program whose display cannot be reached with an abort and a
// paragraph about reinstalling. While the application is being made, its
// messages are held back: a fatal one becomes one line and exit status 1,
// the others are passed on once the display is there.
//
// Started where XDG_RUNTIME_DIR is unset (sudo, su), Qt says at every start
// that it makes a runtime folder of its own; the program needs none, and its
// stderr is for its own lines, so that one notice is left out.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
QtMessageHandler previousHandler = nullptr;
QList<HeldMessage> *heldMessages = nullptr;

void programMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg &&
        message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    if (!heldMessages) {
        previousHandler(type, context, message);
        return;
    }
    if (type == QtFatalMsg) {
        logLine(QStringLiteral("cannot open the display (%1): no window can be shown. Start it "
                               "in the desktop session, as the user logged in there.")
                    .arg(displayName()));
        _exit(1);
    }
    heldMessages->append({type, QByteArray(context.category), message});
}

std::unique_ptr<ExhibitApplication> makeApplication(int &argc, char **argv)
{
    QList<HeldMessage> held;
    heldMessages = &held;
    previousHandler = qInstallMessageHandler(programMessages);
    auto app = std::make_unique<ExhibitApplication>(argc, argv);
    heldMessages = nullptr;
    for (const HeldMessage &message : held) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
    return app;
}

QScreen *kioskScreen(const QString &name)
{
    if (name.isEmpty())
        return QGuiApplication::primaryScreen();
    for (QScreen *screen : QGuiApplication::screens())
        if (screen->name() == name)
            return screen;
    QStringList names;
    for (QScreen *screen : QGuiApplication::screens())
        names << screen->name();
    logLine(QStringLiteral("there is no screen \"%1\"; the screens are: %2. The primary one is "
                           "used.")
                .arg(name, names.join(QStringLiteral(", "))));
    return QGuiApplication::primaryScreen();
}

// The media folder the options name, or the working directory; nothing when
// the named one is no folder (said on stderr).
std::optional<MediaFolder> mediaFolder(const ProgramOptions &options, const QSettings &settings)
{
    if (options.media.isEmpty())
        return MediaFolder::current();
    const QFileInfo folder(options.media);
    if (!folder.isDir()) {
        logLine(QStringLiteral("the media folder %1 %2; choose it with --media FOLDER or media= in "
                               "%3")
                    .arg(folder.absoluteFilePath(),
                         folder.exists() ? QStringLiteral("is not a folder")
                                         : QStringLiteral("does not exist"),
                         settings.fileName()));
        return std::nullopt;
    }
    return MediaFolder(folder.absoluteFilePath());
}

// The show file's show; nothing without --show; an error where it cannot
// be read.
Expected<std::shared_ptr<const Show>> showOf(const ProgramOptions &options,
                                             const QString &mediaFolder)
{
    if (options.show.isEmpty())
        return std::shared_ptr<const Show>();
    auto show = readShowFile(showFileIn(options.show, mediaFolder));
    if (!show)
        return unexpected(show.error());
    return std::make_shared<const Show>(std::move(*show));
}

// The show's files that are not there, said once at start.
void sayMissingFiles(const Show &show, const MediaFolder &media)
{
    for (const QString &file : show.files())
        if (!QFileInfo::exists(media.filePath(file)))
            logLine(QStringLiteral("%1: %2 is not in the media folder %3; its cue will fail "
                                   "until it is there")
                        .arg(show.path, file, media.path()));
}

// The window's picture area at the design's size, in pixels, as a picture is
// shown in it.
QSize windowPictureArea()
{
    const auto *const image = std::find_if(
        design::controls.begin(), design::controls.end(),
        [](const design::Control &control) { return std::string_view(control.name) == "Image1"; });
    return {design::pixels(image->left + image->width) - design::pixels(image->left),
            design::pixels(image->top + image->height) - design::pixels(image->top)};
}

// --check: the table on stdout; status 1 where a visitor would meet
// something wrong.
int checkAndEnd(const MediaFolder &media, const Show *show)
{
    const CheckReport report = checkShow(media, show, windowPictureArea());
    std::fputs(qPrintable(report.table()), stdout);
    return report.wrong() ? 1 : 0;
}

bool displayIsNamed()
{
    if (!needsDisplayServer() || !environment("DISPLAY").isEmpty() ||
        !environment("WAYLAND_DISPLAY").isEmpty())
        return true;
    logLine(QStringLiteral("no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY "
                           "is set). Start it in the desktop session, or set DISPLAY (for example "
                           "DISPLAY=:0)."));
    return false;
}

// A session bus that takes connections but never answers would hold the
// window back for close to a minute: Qt's accessibility and the screen saver
// service each wait 25 s for it. Looked at for a second at most; the program
// then goes on without it, as where there is no session bus at all.
void leaveASilentSessionBus()
{
    if (!sessionBusIsSilent(std::chrono::seconds(1)))
        return;
    logLine(QStringLiteral("the session's D-Bus (%1) takes connections but does not answer; "
                           "Veltrano goes on without it: no screen saver service is asked to "
                           "keep the screen on, and no screen reader sees the window. Restart "
                           "the desktop session, or its dbus-daemon")
                .arg(sessionBusAddress()));
    // An address of no known kind: the D-Bus library gives up on it at once.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "silent:");
}

// Kiosk mode: borderless over the whole screen, the design scaled, no cursor
// and no screen saver. The returned guard keeps the screen awake.
std::unique_ptr<ScreenAwake> showKiosk(Form1 &form, ScreenReports &reports,
                                       const QString &screenName)
{
    form.setWindowFlag(Qt::FramelessWindowHint);
    form.setScalable(true);
    QScreen *screen = kioskScreen(screenName);
    form.setGeometry(screen->geometry());
    form.showFullScreen();
    form.windowHandle()->setScreen(screen);
    // Over every window of the program, the reports included.
    QGuiApplication::setOverrideCursor(Qt::BlankCursor);
    reports.showInside(&form, form.pictureArea());
    return std::make_unique<ScreenAwake>(form.windowHandle());
}

// Texts from the network into the window's inbox, on every address asked
// for; nothing when one cannot be bound (said on stderr).
// The status line, as STATUS and the technician's page say it.
std::function<QByteArray()> statusOf(const QString &name, Form1 &form, const FailureRule &rule,
                                     const ShowHours *hours)
{
    QElapsedTimer running;
    running.start();
    return [name, &form, &rule, running, hours] {
        ProgramStatus status;
        status.version = QStringLiteral(VELTRANO_VERSION);
        status.name = name;
        status.uptimeSeconds = running.elapsed() / 1000;
        status.serialDevice = form.serialDevice();
        status.serialState = form.serialState();
        const Dispatcher::CarriedOut &last = form.commands().lastCommand();
        status.lastCommand = last.text;
        status.lastCommandAt = last.at;
        status.lastCommandSource = sourceName(last.source);
        status.lastFailure = rule.lastFailure().message;
        status.lastFailureAt = rule.lastFailure().at;
        status.mediaFolder = form.commands().media().path();
        status.showState = form.commands().showState();
        status.clip = form.commands().stage().playingClip();
        status.soundServerReachable = soundServerReachable();
        if (hours) {
            status.open = hours->open();
            status.nextChange = hours->state().nextChange.value_or(QDateTime());
        }
        return statusLine(status);
    };
}

// Texts from the network into the window's inbox, on every address asked
// for; nothing when one cannot be bound (said on stderr).
std::unique_ptr<CueListener> listenForCues(const ProgramOptions &options, Form1 &form,
                                           const FailureRule &rule, const ShowHours *hours)
{
    const std::function<QByteArray()> status = statusOf(options.name, form, rule, hours);
    auto listener = std::make_unique<CueListener>(&form.inbox(), options.allow, status);
    for (const ListenAddress &address : options.listen) {
        if (const auto bound = listener->listen(address); !bound) {
            logLine(listenFailure(address, bound.error()));
            return nullptr;
        }
    }
    return listener;
}

// Events to the show controllers named, as they happen.
std::unique_ptr<CueEvents> sendEvents(const ProgramOptions &options, Form1 &form)
{
    auto events = std::make_unique<CueEvents>(options.notify);
    events->setExhibitName(options.name);
    CueEvents *to = events.get();
    const Dispatcher *from = &form.commands();
    QObject::connect(from, &Dispatcher::pictureShown, to, &CueEvents::shown);
    QObject::connect(from, &Dispatcher::soundStarted, to, &CueEvents::soundStarted);
    QObject::connect(from, &Dispatcher::soundEnded, to, &CueEvents::soundEnded);
    QObject::connect(from, &Dispatcher::soundStopped, to, &CueEvents::soundStopped);
    QObject::connect(from, &Dispatcher::clipEnded, to, &CueEvents::clipEnded);
    QObject::connect(from, &Dispatcher::commandFailed, to, &CueEvents::failed);
    QObject::connect(from, &Dispatcher::showStateChanged, to, &CueEvents::showState);
    return events;
}

// The figures a monitoring system collects, counted from the window's
// signals and served on the address asked for; nothing when it cannot be
// bound (said on stderr).
struct ServedMetrics {
    ShowMetrics metrics;
    std::unique_ptr<CueListener> server;

    explicit ServedMetrics(const QList<Source> &sources) : metrics(sources) {}

    // A connection to the sound server costs the server a client's set-up,
    // and this program most of a scrape: looked at once in 10 s at most,
    // well within the minute an alert waits.
    bool soundServerUp()
    {
        if (!m_soundLooked.isValid() || m_soundLooked.hasExpired(10000)) {
            m_soundUp = soundServerReachable();
            m_soundLooked.start();
        }
        return m_soundUp;
    }

private:
    QElapsedTimer m_soundLooked;
    bool m_soundUp = false;
};

std::unique_ptr<ServedMetrics> serveMetrics(const ProgramOptions &options, Form1 &form,
                                            const ShowHours *hours, const ExhibitApplication &app)
{
    QList<Source> sources{Source::Serial, Source::Manual};
    if (!options.gpio.bindings.isEmpty())
        sources << Source::Gpio;
    if (options.keys)
        sources << Source::Keys;
    for (const ListenAddress &address : options.listen)
        if (!sources.contains(address.source()))
            sources << address.source();
    if (options.web)
        sources << Source::Web;
    auto served = std::make_unique<ServedMetrics>(sources);
    ShowMetrics &metrics = served->metrics;
    const Dispatcher *from = &form.commands();
    QObject::connect(
        from, &Dispatcher::commandTaken, &form,
        [&metrics](Source source, CommandKind kind) { metrics.commandTaken(source, kind); });
    QObject::connect(from, &Dispatcher::commandFailed, &form,
                     [&metrics](const QString &, const QString &, CommandKind kind) {
                         metrics.commandFailed(kind);
                     });
    QObject::connect(
        from, &Dispatcher::pictureShown, &form,
        [&metrics](const QString &, double seconds) { metrics.pictureShown(seconds); });
    const double started = processFigures().startTimeSeconds;
    ServedMetrics *looks = served.get();
    const QString exhibit = options.name;
    auto text = [&form, &metrics, &app, started, looks, hours, exhibit] {
        ShowMetrics::Now now;
        now.version = QStringLiteral(VELTRANO_VERSION);
        now.exhibit = exhibit;
        now.startTimeSeconds = started;
        now.lastCommandAt = form.commands().lastCommand().at;
        now.serialUp = form.serialState() == QLatin1String("open");
        now.soundServerUp = looks->soundServerUp();
        now.pictureMemoryBytes = form.commands().stage().pictureMemoryBytes();
        now.clipFramesShown = form.commands().stage().clipFrames().shown;
        now.clipFramesDropped = form.commands().stage().clipFrames().dropped;
        now.fadeStepsMade = form.commands().stage().fadeSteps().steps;
        now.fadeStepsMissed = form.commands().stage().fadeSteps().missed;
        now.open = !hours || hours->open();
        now.windowStalls = app.stalls();
        now.process = processFigures();
        return metrics.text(now);
    };
    // A scraper that does not finish its request in 10 s is let go.
    CueLimits limits;
    limits.idle = std::chrono::seconds(10);
    limits.idleFromStart = true;
    limits.unreadAnswers = qint64{1} << 20;
    served->server = std::make_unique<CueListener>(nullptr, options.allow, text, limits);
    if (const auto bound = served->server->listen(*options.metrics); !bound) {
        logLine(listenFailure(*options.metrics, bound.error()));
        return nullptr;
    }
    return served;
}

// The screen asleep outside the opening hours, awake within them, as the
// wall clock says.
std::unique_ptr<ScreenSleep> keepHours(ShowHours &hours, Form1 &form, ScreenAwake *awake)
{
    auto sleep = std::make_unique<ScreenSleep>(form.windowHandle());
    ScreenSleep *screen = sleep.get();
    auto follow = [screen, awake](bool open) {
        if (open) {
            screen->wake();
            if (awake)
                awake->hold(true);
        } else {
            // The screen kept awake for the show may sleep now.
            if (awake)
                awake->hold(false);
            screen->sleep();
        }
    };
    QObject::connect(&hours, &ShowHours::openChanged, screen, follow);
    follow(hours.open());
    hours.start();
    return sleep;
}

// --list-ports, --list-gpio and --list-sound-outputs: what they list, and
// the status to end with; nothing where none was asked for.
std::optional<int> listAndEnd(const ProgramOptions &options)
{
    if (options.listPorts) {
        std::fputs(qPrintable(PortScan().listing()), stdout);
        return 0;
    }
    if (options.listGpio) {
        std::fputs(qPrintable(gpioListing()), stdout);
        return 0;
    }
    if (!options.listSoundOutputs)
        return std::nullopt;
    const auto outputs = soundOutputs();
    if (!outputs) {
        logLine(outputs.error());
        return 1;
    }
    std::fputs(qPrintable(soundOutputListing(*outputs)), stdout);
    return 0;
}

// The technician's page, where asked for; nothing where its address
// cannot be had (said on stderr).
std::unique_ptr<TechnicianPage> serveThePage(const ProgramOptions &options, Form1 &form,
                                             FailureRule &rule, const ShowHours *hours)
{
    auto page = std::make_unique<TechnicianPage>(options, form, rule, hours,
                                                 statusOf(options.name, form, rule, hours));
    if (!page->serve(options))
        return nullptr;
    return page;
}

void setUp(Form1 &form, const ProgramOptions &options)
{
    // --no-reconnect over the file's reconnect=true was chosen: not advised.
    form.setReconnect(options.reconnect, !options.turnedOff.contains(QStringLiteral("reconnect")));
    form.setLineEnds(options.lineEnd);
    form.setPictureMemory(options.pictureMemoryMiB);
    form.setSoundOutput(options.soundOutput, options.volumePercent);
    form.setKeys(options.keys, options.gpio.hold);
    form.commands().setClipsStandIn(options.clips);
    form.commands().setTransition(
        options.fadeThrough
            ? Transition::through(*options.fadeThrough, std::chrono::milliseconds(options.fadeMs))
            : Transition::crossfade(std::chrono::milliseconds(options.fadeMs)));
}

// Asked from outside to end: as closing the window does. Asked to read the
// settings again: only a file that can be used ends this run, to start anew.
void answerSignals(StopSignals &stops, Form1 &form, std::function<void()> startAnew,
                   const QStringList &arguments)
{
    QObject::connect(&stops, &StopSignals::endAsked, &form, [&form](const QString &name) {
        logLine(QStringLiteral("%1: ending, as closing the window does").arg(name));
        form.close();
    });
    QObject::connect(&stops, &StopSignals::reloadAsked, &form,
                     [&form, startAnew = std::move(startAnew), arguments] {
                         QSettings again(settingsFilePath(), QSettings::IniFormat);
                         const auto reread = readProgramOptions(arguments, again);
                         if (!reread) {
                             logLine(QStringLiteral("SIGHUP: the settings file cannot be used, so "
                                                    "the show goes on as it was: %1")
                                         .arg(reread.error().text));
                             return;
                         }
                         const QString media = reread->media.isEmpty()
                                                   ? MediaFolder::current().path()
                                                   : reread->media;
                         if (const auto show = showOf(*reread, media); !show) {
                             logLine(QStringLiteral("SIGHUP: the show file cannot be used, so "
                                                    "the show goes on as it was: %1")
                                         .arg(show.error()));
                             return;
                         }
                         logLine(QStringLiteral("SIGHUP: Veltrano starts anew with the settings "
                                                "file as it is now"));
                         startAnew();
                         form.close();
                     });
}

} // namespace

int runProgram(int &argc, char **argv, bool &startAgain)
{
    startAgain = false;
    memoryGoesBackWhenFreed();
    QCoreApplication::setApplicationName(QStringLiteral("veltrano"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELTRANO_VERSION));

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    const auto read = readProgramOptions(arguments, settings);
    // A run that ends before any window (--help, a check, a listing, the
    // password's question) takes Ctrl+C and SIGTERM as any command does.
    if (!read || read->check || read->listPorts || read->listSoundOutputs || read->listGpio ||
        read->setWebPassword)
        releaseStopSignals();
    if (!read) {
        printEarlyExit(read.error());
        return read.error().status;
    }
    const ProgramOptions &options = *read;
    // Below QT_LOGGING_RULES, which a technician's own rules win over.
    if (!options.debugParts.isEmpty())
        QLoggingCategory::setFilterRules(debugRules(options.debugParts).rules);
    for (const QString &warning : optionWarnings(options))
        logLine(warning);
    // Before the sound library first looks for its cookie.
    keepSoundCookieOffAReadOnlyHome();
    if (const std::optional<int> listed = listAndEnd(options))
        return *listed;
    if (options.setWebPassword)
        return setWebPassword();
    std::optional<MediaFolder> media = mediaFolder(options, settings);
    if (!media)
        return 1;
    const auto show = showOf(options, media->path());
    if (!show) {
        logLine(show.error());
        return 2;
    }
    if (options.check)
        return checkAndEnd(*media, show->get());
    if (*show)
        sayMissingFiles(**show, *media);
    if (!displayIsNamed())
        return 1;

    leaveASilentSessionBus();
    const std::unique_ptr<ExhibitApplication> app = makeApplication(argc, argv);
    // The window's unload handler decides when the program ends, not the
    // number of windows open (the failure report is a window too).
    app->setQuitOnLastWindowClosed(false);

    // Before the opening sound, which it keeps from starting late, or on a
    // sleeping output.
    const OutputHold outputHold(options.soundOutput.toUtf8(), options.keepSoundAwake
                                                                  ? OutputHold::Awake::yes
                                                                  : OutputHold::Awake::no);
    ProgramEnd end;
    ScreenReports reports;
    FailureRule rule(end, reports);
    SerialLink::DeviceResolver resolver = options.port.isEmpty()
                                              ? SerialLink::DeviceResolver(portDeviceName)
                                              : SerialLink::fixedDevice(options.port);
    Form1 form(rule, end, std::move(resolver), std::move(*media));
    form.commands().setShow(*show);
    setUp(form, options);
    // Buttons on GPIO lines: a line that cannot be had is said and asked
    // for again, and the show goes on without it meanwhile.
    std::unique_ptr<GpioLines> buttons;
    if (!options.gpio.bindings.isEmpty()) {
        buttons = std::make_unique<GpioLines>(options.gpio, form.inbox());
        buttons->start();
    }
    std::unique_ptr<ShowHours> hours;
    if (options.hours) {
        hours = std::make_unique<ShowHours>(*options.hours);
        form.setShowHours(hours.get());
    }
    ServiceManagerLink serviceManager;
    std::unique_ptr<CueListener> cues;
    if (!options.listen.isEmpty() && !(cues = listenForCues(options, form, rule, hours.get())))
        return 1;
    std::unique_ptr<CueEvents> events;
    if (!options.notify.isEmpty())
        events = sendEvents(options, form);
    std::unique_ptr<ServedMetrics> metrics;
    if (options.metrics && !(metrics = serveMetrics(options, form, hours.get(), *app)))
        return 1;
    std::unique_ptr<TechnicianPage> page;
    if (options.web && !(page = serveThePage(options, form, rule, hours.get())))
        return 1;

    rule.run([&] { form.Form_Load(); }, FailureRule::Occasion::Start);
    if (end.ending())
        return end.status();

    std::unique_ptr<ScreenAwake> awake;
    if (options.fullscreen)
        awake = showKiosk(form, reports, options.screen);
    else
        form.show();
    serviceManager.readyWhenShown(form.windowHandle());
    std::unique_ptr<ScreenSleep> screenSleep;
    if (hours)
        screenSleep = keepHours(*hours, form, awake.get());

    StopSignals stops;
    answerSignals(
        stops, form,
        [&] {
            startAgain = true;
            serviceManager.reloading();
        },
        arguments);
    return app->exec();
}

} // namespace veltrano
