#include "program.h"

#include "common/programend.h"
#include "failurerule.h"
#include "form1.h"
#include "programoptions.h"
#include "screenawake.h"
#include "servicemanager.h"

#include <QApplication>
#include <QFileInfo>
#include <QScreen>
#include <QSettings>
#include <QWindow>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace veltrano
{

namespace
{

void printLine(FILE *stream, const QString &text)
{
    std::fputs(qPrintable(text), stream);
    std::fflush(stream);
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
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
QtMessageHandler previousHandler = nullptr;
QList<HeldMessage> *heldMessages = nullptr;

void holdStartMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg) {
        printLine(stderr, QStringLiteral("veltrano: cannot open the display (%1): no window can be "
                                         "shown. Start it in the desktop session, as the user "
                                         "logged in there.\n")
                              .arg(displayName()));
        _exit(1);
    }
    heldMessages->append({type, QByteArray(context.category), message});
}

std::unique_ptr<QApplication> makeApplication(int &argc, char **argv)
{
    QList<HeldMessage> held;
    heldMessages = &held;
    previousHandler = qInstallMessageHandler(holdStartMessages);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previousHandler);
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
    printLine(stderr, QStringLiteral("veltrano: there is no screen \"%1\"; the screens are: %2. "
                                     "The primary one is used.\n")
                          .arg(name, names.join(QStringLiteral(", "))));
    return QGuiApplication::primaryScreen();
}

} // namespace

int runProgram(int &argc, char **argv)
{
    QCoreApplication::setApplicationName(QStringLiteral("veltrano"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELTRANO_VERSION));

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    const auto read = readProgramOptions(arguments, settings);
    if (const auto *exit = std::get_if<EarlyExit>(&read)) {
        printLine(exit->status == 0 ? stdout : stderr, exit->text);
        return exit->status;
    }
    const ProgramOptions options = std::get<ProgramOptions>(read);

    MediaFolder media = MediaFolder::current();
    if (!options.media.isEmpty()) {
        const QFileInfo folder(options.media);
        if (!folder.isDir()) {
            printLine(stderr, QStringLiteral("veltrano: the media folder %1 %2; choose it with "
                                             "--media FOLDER or media= in %3\n")
                                  .arg(folder.absoluteFilePath(),
                                       folder.exists() ? QStringLiteral("is not a folder")
                                                       : QStringLiteral("does not exist"),
                                       settings.fileName()));
            return 1;
        }
        media = MediaFolder(folder.absoluteFilePath());
    }

    if (needsDisplayServer() && environment("DISPLAY").isEmpty() &&
        environment("WAYLAND_DISPLAY").isEmpty()) {
        printLine(stderr, QStringLiteral("veltrano: no display to show the window on (neither "
                                         "DISPLAY nor WAYLAND_DISPLAY is set). Start it in the "
                                         "desktop session, or set DISPLAY (for example "
                                         "DISPLAY=:0).\n"));
        return 1;
    }

    const std::unique_ptr<QApplication> app = makeApplication(argc, argv);
    // The window's unload handler decides when the program ends, not the
    // number of windows open (the failure report is a window too).
    app->setQuitOnLastWindowClosed(false);

    ProgramEnd end;
    ScreenReports reports;
    FailureRule rule(end, reports);
    SerialLink::DeviceResolver resolver = options.port.isEmpty()
                                              ? SerialLink::DeviceResolver(portDeviceName)
                                              : SerialLink::fixedDevice(options.port);
    Form1 form(rule, end, std::move(resolver), std::move(media));
    ServiceManagerLink serviceManager;

    rule.run([&] { form.Form_Load(); }, FailureRule::Occasion::Start);
    if (end.ending())
        return end.status();

    std::unique_ptr<ScreenAwake> awake;
    if (options.fullscreen) {
        form.setWindowFlag(Qt::FramelessWindowHint);
        form.setScalable(true);
        QScreen *screen = kioskScreen(options.screen);
        form.setGeometry(screen->geometry());
        form.showFullScreen();
        form.windowHandle()->setScreen(screen);
        // Over every window of the program, the report window included.
        QGuiApplication::setOverrideCursor(Qt::BlankCursor);
        awake = std::make_unique<ScreenAwake>();
    } else {
        form.show();
    }
    serviceManager.readyWhenShown(form.windowHandle());
    return app->exec();
}

} // namespace veltrano
