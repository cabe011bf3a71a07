#pragma once

// A test clip of 30 frames at 30 a second, made by ffmpeg: frame k is grey
// of luma base + step * k, so that its number is read back from any pixel
// whatever the decoder's small errors.

#include <QImage>
#include <QProcess>
#include <QSize>
#include <QString>

#include <cmath>

namespace veltrano::testing
{

struct CountClip {
    int base = 20;
    int step = 7;
    static constexpr int frames = 30;

    // Empty where it was made; else what ffmpeg said. With a sound: a tone
    // as long as the pictures. Its pictures encoded by `codec` (ffmpeg's
    // options), into the container the path's ending names.
    enum class Sound { None, Tone };
    QString make(const QString &path, QSize size, Sound sound = Sound::None,
                 const QStringList &codec = {"-c:v", "libx264", "-crf", "4"}) const
    {
        QStringList arguments{"-loglevel",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              QStringLiteral("nullsrc=s=%1x%2:r=30:d=1,geq=lum='%3+%4*N':"
                                             "cb=128:cr=128")
                                  .arg(size.width())
                                  .arg(size.height())
                                  .arg(base)
                                  .arg(step)};
        if (sound == Sound::Tone)
            arguments << "-f"
                      << "lavfi"
                      << "-i"
                      << "sine=frequency=440:duration=1"
                      << "-c:a"
                      << "aac";
        arguments << codec << "-pix_fmt"
                  << "yuv420p" << path;
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", arguments);
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
            return QString::fromLocal8Bit(ffmpeg.readAllStandardError()) + ffmpeg.errorString();
        return {};
    }

    int number(const QImage &frame) const
    {
        const double luma = qRed(frame.pixel(frame.width() / 2, frame.height() / 2)) / 1.164 + 16;
        return int(std::lround((luma - base) / step));
    }
};

} // namespace veltrano::testing
