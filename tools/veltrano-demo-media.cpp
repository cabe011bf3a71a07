// veltrano-demo-media FOLDER [WIDTHxHEIGHT]: writes the pictures 0.jpg to D.jpg, the sounds
// G.wav to Z.wav and the opening sound open-vidureri.wav into FOLDER, so that
// the program can be tried without the exhibit's own media.

#include "demomedia.h"

#include <QDir>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    // Drawing the pictures' letters needs fonts, not a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const char *usage = "usage: veltrano-demo-media FOLDER [WIDTHxHEIGHT]\n"
                        "Writes the demo pictures 0.jpg to D.jpg, the sounds G.wav to Z.wav and\n"
                        "the opening sound open-vidureri.wav into FOLDER (made if need be).\n";
    // Asked for help, it gives it; it makes no folder named after an option.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg.startsWith('-')) {
            std::fprintf(stderr, "veltrano-demo-media: unknown option %s\n%s", argv[i], usage);
            return 2;
        }
    }
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QSize size(veltrano::demo::pictureWidth, veltrano::demo::pictureHeight);
    if (args.size() == 3) {
        // Another picture size, for measuring larger photographs.
        const QStringList parts = args[2].split(QLatin1Char('x'));
        size = parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
    }
    if (args.size() < 2 || args.size() > 3 || size.isEmpty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (!veltrano::demo::writeDemoMedia(args[1], size)) {
        std::fprintf(stderr, "veltrano-demo-media: could not write every file into %s\n",
                     qPrintable(args[1]));
        return 1;
    }
    std::printf("demo media written to %s\n", qPrintable(QDir(args[1]).absolutePath()));
    return 0;
}
