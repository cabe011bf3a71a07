#pragma once

// What a clip is made of, as the check before opening tells it: container,
// codec, size, rate, length, sound; which of this machine's decoders would
// decode its pictures, and whether in hardware; and how a Raspberry Pi 4
// and 5 would decode it. Looked at by GStreamer without playing it.

#include "common/expected.h"

#include <QSize>
#include <QString>

#include <chrono>

namespace veltrano
{

// The codecs a Raspberry Pi's decoders are told apart by.
enum class ClipCodec { H264, Hevc, Vp9, Av1, Other };

struct ClipFacts {
    QString container; // as GStreamer names it ("ISO MP4/M4A", "Matroska")
    QString codecName; // as GStreamer names it ("H.264 (High Profile)")
    ClipCodec codec = ClipCodec::Other;
    QSize size;
    double framesPerSecond = 0; // 0 where the file does not say
    std::chrono::milliseconds length{0};
    bool hasSound = false;
    QString decoder; // the decoder GStreamer chooses here for its pictures
    bool inHardware = false;
};

// The clip at `path` looked at, or why it cannot be played here: a decoder
// this machine lacks named, with what to install.
Expected<ClipFacts> lookAtClipFile(const QString &path);

// What a Raspberry Pi 4 and 5 decode it with, in words for the check ("a Pi
// 4 decodes it in hardware; a Pi 5 with its processor: ...").
QString onRaspberryPi(ClipCodec codec, QSize size);

// The codec of a stream's caps' name ("video/x-h265").
ClipCodec codecOfCaps(const QString &capsName);

// Pictures larger than 8192x4320 in all (the largest H.264 and HEVC
// define, 8K), or 8192 on a side, are refused before they are decoded: at
// 16000x16000 a decoder's few frames would take gigabytes.
bool playableSize(QSize size);

// Why a file cannot be played as a clip, said the same by the player and
// the check: a picture or a sound by its first bytes (GStreamer would show
// a picture as a clip of one frame), empty where it may be a clip; a file
// of sound alone; a decoder GStreamer said it lacks (its description); a
// file GStreamer could not read (its words).
QString notAClip(const QString &path);
QString soundAloneCause();
QString noDecoderCause(const QString &missing);
QString unplayableCause(const QString &cause);
QString tooLargeCause(QSize size);

} // namespace veltrano
