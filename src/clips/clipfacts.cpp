/*
 * Finds out what a clip file is made of and whether it can be played here, and words the causes
 * when it cannot. lookAtClipFile() goes from cheap tests to costly ones: the path, the first bytes
 * through notAClip(), then GStreamer's discoverer, whose answers fill ClipFacts. The first test
 * that fails ends the call with its cause, so facts come back only for a file that passed them
 * all. onRaspberryPi() stands apart: it asks nothing of the machine and judges by codec and size
 * alone.
 */
#include "clipfacts.h"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <memory>

namespace veltrano
{

// An empty answer means no objection. A file that cannot be opened gets it too, which leaves that
// failure to the steps that follow.
QString notAClip(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // 12 bytes reach the end of the WAV marker: RIFF in bytes 0 to 3, a length in 4 to 7, WAVE in
    // 8 to 11.
    const QByteArray head = file.read(12);
    if (head.startsWith("\xFF\xD8\xFF"))
        return QStringLiteral("it is a JPEG picture, not a clip: name it .jpg to show it");
    if (head.startsWith("\x89PNG"))
        return QStringLiteral("it is a PNG picture, not a clip");
    // RIFF alone is not enough, as AVI clips begin with it too.
    if (head.startsWith("RIFF") && head.mid(8, 4) == "WAVE")
        return QStringLiteral("it is a WAV sound, not a clip: name it .wav to play it");
    return {};
}

QString soundAloneCause()
{
    return QStringLiteral("it has no pictures, only sound: a sound command plays it as a WAV "
                          "file, or save it again as MP4 (H.264) with its pictures");
}

// FFmpeg's decoders (libav) decode all but AV1, whose decoder is in the
// "bad" plug-ins.
QString noDecoderCause(const QString &missing)
{
    const char *package =
        missing.contains(QLatin1String("AV1")) ? "gstreamer1.0-plugins-bad" : "gstreamer1.0-libav";
    return QStringLiteral("this machine cannot decode it: GStreamer has no %1 here; install "
                          "%2, or save it again as MP4 (H.264)")
        .arg(missing, QLatin1String(package));
}

QString unplayableCause(const QString &cause)
{
    return QStringLiteral("not a clip Veltrano can play (%1): save it again as MP4 (H.264)")
        .arg(cause);
}

bool playableSize(QSize size)
{
    constexpr int largestSide = 8192;
    // The area is a limit of its own: 8192x8192 passes on both sides but has 67,108,864 pixels
    // against the 35,389,440 allowed, while 4320x8192 just fits. tooLargeCause() repeats these
    // limits in words and has to change with them.
    constexpr qint64 largestArea = qint64(8192) * 4320;
    return size.width() <= largestSide && size.height() <= largestSide &&
           qint64(size.width()) * size.height() <= largestArea;
}

QString tooLargeCause(QSize size)
{
    return QStringLiteral("its pictures are %1x%2, larger than Veltrano plays (8192x4320 at "
                          "most): save it again at 3840x2160 or less")
        .arg(size.width())
        .arg(size.height());
}

ClipCodec codecOfCaps(const QString &capsName)
{
    if (capsName == QLatin1String("video/x-h264"))
        return ClipCodec::H264;
    if (capsName == QLatin1String("video/x-h265"))
        return ClipCodec::Hevc;
    if (capsName == QLatin1String("video/x-vp9"))
        return ClipCodec::Vp9;
    if (capsName == QLatin1String("video/x-av1"))
        return ClipCodec::Av1;
    return ClipCodec::Other;
}

// A Raspberry Pi 4 decodes H.264 in hardware (up to 1920x1080, through
// V4L2) and HEVC (up to 4096x2160, through the stateless path); a Pi 5
// decodes only HEVC in hardware. Everything else is left to the processor.
QString onRaspberryPi(ClipCodec codec, QSize size)
{
    // 1088, not 1080: H.264 codes pictures in blocks of 16 lines, and 1080 lines take 68 of them,
    // which makes 1088.
    const bool fullHd = size.width() <= 1920 && size.height() <= 1088;
    const bool fourK = size.width() <= 4096 && size.height() <= 2160;
    switch (codec) {
    case ClipCodec::H264:
        return fullHd ? QStringLiteral("a Raspberry Pi 4 decodes it in hardware, a Pi 5 with "
                                       "its processor (save it as HEVC for a Pi 5's hardware)")
                      : QStringLiteral("larger than a Raspberry Pi 4's H.264 decoder takes "
                                       "(1920x1080): a Pi 4 and a Pi 5 decode it with their "
                                       "processor; save it as HEVC for their hardware");
    case ClipCodec::Hevc:
        return fourK ? QStringLiteral("a Raspberry Pi 4 and a Pi 5 decode it in hardware")
                     : QStringLiteral("larger than a Raspberry Pi's HEVC decoder takes "
                                      "(4096x2160): a Pi 4 and a Pi 5 decode it with their "
                                      "processor; save it at 3840x2160 or less");
    case ClipCodec::Vp9:
    case ClipCodec::Av1:
    case ClipCodec::Other:
        break;
    }
    return QStringLiteral("a Raspberry Pi 4 and a Pi 5 decode it only with their processor: "
                          "save it as HEVC for their hardware (or H.264 up to 1920x1080 for a "
                          "Pi 4's)");
}

namespace
{

// These deleters let unique_ptr release GStreamer's objects, each in the way its type needs, so
// that the early returns of lookAtClipFile() leak nothing. They are not called for null.
template <typename T> struct GstUnref {
    void operator()(T *object) const { gst_object_unref(object); }
};
struct InfoUnref {
    void operator()(GstDiscovererInfo *info) const { g_object_unref(info); }
};
struct StreamsFree {
    void operator()(GList *list) const { gst_discoverer_stream_info_list_free(list); }
};
struct CapsUnref {
    void operator()(GstCaps *caps) const { gst_caps_unref(caps); }
};

QString described(const GstCaps *caps)
{
    // Null caps and a format without a description both give an empty text, since fromUtf8() and
    // g_free() accept null.
    gchar *text = caps ? gst_pb_utils_get_codec_description(caps) : nullptr;
    QString description = QString::fromUtf8(text);
    g_free(text);
    return description;
}

// The decoder GStreamer's playbin would choose for caps: the one of the
// highest rank that takes them.
std::pair<QString, bool> decoderFor(const GstCaps *caps)
{
    GList *all = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_MARGINAL);
    GList *fitting = gst_element_factory_list_filter(all, caps, GST_PAD_SINK, FALSE);
    // The compare function puts the highest rank first. Sorting can change the head of the list,
    // so the result is assigned back.
    fitting = g_list_sort(fitting, gst_plugin_feature_rank_compare_func);
    // Stays an empty name and false if no decoder fits.
    std::pair<QString, bool> chosen;
    if (fitting) {
        auto *factory = GST_ELEMENT_FACTORY(fitting->data);
        // Hardware decoders say so in their class, as in Codec/Decoder/Video/Hardware. The name is
        // copied into chosen before the lists, which hold the factories, are freed.
        const char *klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
        chosen = {QString::fromUtf8(GST_OBJECT_NAME(factory)),
                  klass && QByteArray(klass).contains("Hardware")};
    }
    gst_plugin_feature_list_free(fitting);
    gst_plugin_feature_list_free(all);
    return chosen;
}

// The description GStreamer gives of the first plug-in it lacks, from its
// installer's details ("gstreamer|1.0|app|H.265 decoder|decoder-video/...").
QString firstMissing(const GstDiscovererInfo *info)
{
    const gchar **details = gst_discoverer_info_get_missing_elements_installer_details(info);
    if (!details || !details[0])
        return QStringLiteral("decoder for it");
    // Counted from 0, field 3 of the example above is "H.265 decoder", for which noDecoderCause()
    // names the libav package. The fallback is worded to fit the same sentence: GStreamer has no
    // decoder for it here.
    const QStringList fields = QString::fromUtf8(details[0]).split(QLatin1Char('|'));
    return fields.size() > 3 ? fields[3] : QStringLiteral("decoder for it");
}

} // namespace

Expected<ClipFacts> lookAtClipFile(const QString &path)
{
    if (!QFileInfo(path).isFile())
        return unexpected(QStringLiteral("file not found: %1").arg(path));
    if (const QString what = notAClip(path); !what.isEmpty())
        return unexpected(what);
    gst_init(nullptr, nullptr);
    GError *error = nullptr;
    // The 10 s limit how long the discovery below may block; the message for
    // GST_DISCOVERER_TIMEOUT states the same number.
    std::unique_ptr<GstDiscoverer, GstUnref<GstDiscoverer>> discoverer(
        gst_discoverer_new(10 * GST_SECOND, &error));
    if (!discoverer) {
        const QString cause = QString::fromUtf8(error ? error->message : "no discoverer");
        g_clear_error(&error);
        return unexpected(unplayableCause(cause));
    }
    // GStreamer takes a URI, so the path is made absolute and encoded: a space becomes %20.
    const QByteArray uri = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded();
    std::unique_ptr<GstDiscovererInfo, InfoUnref> info(
        gst_discoverer_discover_uri(discoverer.get(), uri.constData(), &error));
    // Copied before the error is cleared. An error can come together with an info, so the text is
    // kept for the default case below as well.
    const QString cause = QString::fromUtf8(error ? error->message : "");
    g_clear_error(&error);
    if (!info)
        return unexpected(unplayableCause(cause));
    switch (gst_discoverer_info_get_result(info.get())) {
    case GST_DISCOVERER_OK:
        break;
    case GST_DISCOVERER_MISSING_PLUGINS:
        return unexpected(noDecoderCause(firstMissing(info.get())));
    case GST_DISCOVERER_TIMEOUT:
        return unexpected(unplayableCause(QStringLiteral("GStreamer took more than 10 s to open "
                                                         "it")));
    default:
        return unexpected(unplayableCause(cause));
    }
    std::unique_ptr<GList, StreamsFree> videos(gst_discoverer_info_get_video_streams(info.get()));
    if (!videos)
        return unexpected(soundAloneCause());
    std::unique_ptr<GList, StreamsFree> sounds(gst_discoverer_info_get_audio_streams(info.get()));
    // Only the first video stream is described. It is borrowed from videos and must not be used
    // once that list is freed.
    auto *video = GST_DISCOVERER_VIDEO_INFO(videos->data);
    std::unique_ptr<GstCaps, CapsUnref> caps(
        gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(video)));
    ClipFacts facts;
    if (GstDiscovererStreamInfo *top = gst_discoverer_info_get_stream_info(info.get())) {
        std::unique_ptr<GstCaps, CapsUnref> containerCaps(gst_discoverer_stream_info_get_caps(top));
        // A bare stream has no container around it; the name then stays unset, and FileCheck
        // writes "no container" for an empty one.
        if (GST_IS_DISCOVERER_CONTAINER_INFO(top))
            facts.container = described(containerCaps.get());
        gst_discoverer_stream_info_unref(top);
    }
    facts.codecName = described(caps.get());
    if (caps && gst_caps_get_size(caps.get()) > 0)
        facts.codec = codecOfCaps(
            QString::fromUtf8(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0))));
    facts.size = QSize(int(gst_discoverer_video_info_get_width(video)),
                       int(gst_discoverer_video_info_get_height(video)));
    if (!playableSize(facts.size))
        return unexpected(tooLargeCause(facts.size));
    // A denominator of 0 leaves the rate as it was instead of dividing by it. 30000 over 1001
    // gives 29.97.
    if (const guint denominator = gst_discoverer_video_info_get_framerate_denom(video))
        facts.framesPerSecond =
            double(gst_discoverer_video_info_get_framerate_num(video)) / denominator;
    // Nanoseconds to milliseconds, cut down: 12,345,678,901 becomes 12,345.
    facts.length =
        std::chrono::milliseconds(gst_discoverer_info_get_duration(info.get()) / GST_MSECOND);
    facts.hasSound = sounds != nullptr;
    if (caps)
        std::tie(facts.decoder, facts.inHardware) = decoderFor(caps.get());
    return facts;
}

} // namespace veltrano
