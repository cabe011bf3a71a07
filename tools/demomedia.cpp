/*
 * Draws single-character JPEG pictures and synthesises mono 16-bit WAV sounds, then saves them all
 * in one folder. writeDemoMedia drives the rest: it makes the folder, then hands each key to
 * writePicture and each tone's samples to writeSound. Nothing is shared between the steps but the
 * folder, and each reports success as a bool.
 */
#include "demomedia.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace veltrano::demo
{

bool writePicture(const QString &path, char key, const QColor &colour, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(size.height() * 2 / 3);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(colour.lightness() > 140 ? Qt::black : Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, QString(QChar(key)));
    // Painting must be finished before the image is saved.
    painter.end();
    return image.save(path, "JPEG", 90);
}

std::vector<short> tone(const std::vector<int> &frequencies, double seconds, int rate)
{
    const int frames = int(seconds * rate);
    const int fade = rate / 100;
    // The size divides here, so frequencies must not be empty. Two tones in 35280 frames get 17640
    // each.
    const int perTone = frames / int(frequencies.size());
    std::vector<short> samples(frames);
    for (int i = 0; i < frames; ++i) {
        // Frames left over by the division stay with the last tone instead of indexing past the
        // list.
        const int part = std::min(i / perTone, int(frequencies.size()) - 1);
        const double t = double(i) / rate;
        // Short fades, so that the tone starts and stops without a click.
        const double gain = 0.5 * std::min({1.0, double(i) / fade, double(frames - 1 - i) / fade});
        samples[i] = short(32767 * gain * std::sin(2 * std::numbers::pi * frequencies[part] * t));
    }
    return samples;
}

bool writeSound(const QString &path, const std::vector<short> &samples, int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const bool written = sf_writef_short(file, samples.data(), sf_count_t(samples.size())) ==
                         sf_count_t(samples.size());
    // sf_close comes first so that the file is closed even after a short write.
    return sf_close(file) == 0 && written;
}

bool writeDemoMedia(const QString &folderPath, QSize pictureSize)
{
    QDir folder(folderPath);
    // Making "." creates the folder itself, parents included, and succeeds if it already exists.
    if (!folder.mkpath(QStringLiteral(".")))
        return false;
    // &= does not short-circuit, so one failed file turns the result false but the others are
    // still written.
    bool ok = true;
    for (int i = 0; pictureKeys[i]; ++i) {
        const char key = pictureKeys[i];
        ok &= writePicture(folder.filePath(QStringLiteral("%1.jpg").arg(key)), key,
                           pictureColour(i), pictureSize);
    }
    for (char letter = 'G'; letter <= 'Z'; ++letter)
        ok &= writeSound(folder.filePath(QStringLiteral("%1.wav").arg(letter)),
                         tone({toneHz(letter)}, toneSeconds));
    ok &= writeSound(folder.filePath(QStringLiteral("open-vidureri.wav")),
                     tone({openingHz[0], openingHz[1]}, openingSeconds));
    return ok;
}

} // namespace veltrano::demo
