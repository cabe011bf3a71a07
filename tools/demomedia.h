#pragma once

// What the demo media are, shared by the generator and the tests that check
// what the program shows and plays.

#include <QColor>
#include <QSize>
#include <QString>

#include <vector>

namespace veltrano::demo
{

inline constexpr int pictureWidth = 1920;
inline constexpr int pictureHeight = 1080;
inline constexpr const char pictureKeys[] = "0123456789ABCD";

// Each picture's own background colour, far apart on the colour wheel.
inline QColor pictureColour(int index)
{
    return QColor::fromHsv((index * 360 / 14 + (index % 2) * 180) % 360, 200, 230);
}

inline constexpr int sampleRate = 44100;
inline constexpr double toneSeconds = 0.6;

// G plays 300 Hz, H 350 Hz and so on up to Z at 1250 Hz.
constexpr int toneHz(char letter)
{
    return 300 + 50 * (letter - 'G');
}

inline constexpr int openingHz[] = {660, 880};
inline constexpr double openingSeconds = 0.8;

bool writePicture(const QString &path, char key, const QColor &colour, QSize size);
std::vector<short> tone(const std::vector<int> &frequencies, double seconds, int rate = sampleRate);
bool writeSound(const QString &path, const std::vector<short> &samples, int rate = sampleRate);

// All demo pictures and sounds, into the folder (made if missing).
bool writeDemoMedia(const QString &folder, QSize pictureSize = {pictureWidth, pictureHeight});

} // namespace veltrano::demo
