// veltrano-demo-media FOLDER: writes the pictures 0.jpg to D.jpg, the sounds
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
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: veltrano-demo-media FOLDER\n");
        return 2;
    }
    if (!veltrano::demo::writeDemoMedia(args[1])) {
        std::fprintf(stderr, "veltrano-demo-media: could not write every file into %s\n",
                     qPrintable(args[1]));
        return 1;
    }
    std::printf("demo media written to %s\n", qPrintable(QDir(args[1]).absolutePath()));
    return 0;
}
