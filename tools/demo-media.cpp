// veltrano-demo-media FOLDER: writes the pictures 0.jpg to D.jpg, the sounds
// G.wav to Z.wav and the opening sound open-vidureri.wav into FOLDER, so that
// the program can be tried without the exhibit's own media.

#include "demomedia.h"

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

using namespace veltrano::demo;

namespace {

bool writePicture(const QString &path, char key, const QColor &colour)
{
    QImage image(pictureWidth, pictureHeight, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(pictureHeight * 2 / 3);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(colour.lightness() > 140 ? Qt::black : Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, QString(QChar(key)));
    painter.end();
    return image.save(path, "JPEG", 90);
}

// A sine tone with short fades, so that it starts and stops without a click.
std::vector<short> tone(const std::vector<int> &frequencies, double seconds)
{
    const int frames = int(seconds * sampleRate);
    const int fade = sampleRate / 100;
    const int perTone = frames / int(frequencies.size());
    std::vector<short> samples(frames);
    for (int i = 0; i < frames; ++i) {
        const int part = std::min(i / perTone, int(frequencies.size()) - 1);
        const double t = double(i) / sampleRate;
        double gain = 0.5;
        gain *= std::min({1.0, double(i) / fade, double(frames - 1 - i) / fade});
        samples[i] = short(32767 * gain * std::sin(2 * std::numbers::pi * frequencies[part] * t));
    }
    return samples;
}

bool writeSound(const QString &path, const std::vector<short> &samples)
{
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const bool written = sf_writef_short(file, samples.data(), sf_count_t(samples.size())) ==
                         sf_count_t(samples.size());
    return sf_close(file) == 0 && written;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: veltrano-demo-media FOLDER\n");
        return 2;
    }
    QDir folder(args[1]);
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "veltrano-demo-media: cannot make %s\n", qPrintable(args[1]));
        return 1;
    }

    bool ok = true;
    for (int i = 0; pictureKeys[i]; ++i) {
        const char key = pictureKeys[i];
        ok &= writePicture(folder.filePath(QStringLiteral("%1.jpg").arg(key)), key, pictureColour(i));
    }
    for (char letter = 'G'; letter <= 'Z'; ++letter)
        ok &= writeSound(folder.filePath(QStringLiteral("%1.wav").arg(letter)),
                         tone({toneHz(letter)}, toneSeconds));
    ok &= writeSound(folder.filePath(QStringLiteral("open-vidureri.wav")),
                     tone({openingHz[0], openingHz[1]}, openingSeconds));
    if (!ok) {
        std::fprintf(stderr, "veltrano-demo-media: could not write every file into %s\n",
                     qPrintable(folder.absolutePath()));
        return 1;
    }
    std::printf("demo media written to %s\n", qPrintable(folder.absolutePath()));
    return 0;
}
