#include "clipplayer.h"
#include "clipfacts.h"
#include "common/logparts.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/gstaudiobasesink.h>
#include <gst/gst.h>
#include <gst/pbutils/missing-plugins.h>

#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace veltrano
{

namespace
{

// A frame as a picture of its own, holding the decoder's buffer (not the
// sample, which the appsink uses again) until the picture is let go: no
// copy.
QImage imageOf(GstSample *sample)
{
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    const GstStructure *caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int width = 0, height = 0;
    gst_structure_get_int(caps, "width", &width);
    gst_structure_get_int(caps, "height", &height);
    struct Held {
        GstBuffer *buffer;
        GstMapInfo map;
    };
    auto *held = new Held{gst_buffer_ref(buffer), {}};
    if (!gst_buffer_map(held->buffer, &held->map, GST_MAP_READ)) {
        gst_buffer_unref(held->buffer);
        delete held;
        return {};
    }
    return {held->map.data,
            width,
            height,
            qsizetype(width) * 4,
            QImage::Format_RGB32,
            [](void *info) {
                auto *h = static_cast<Held *>(info);
                gst_buffer_unmap(h->buffer, &h->map);
                gst_buffer_unref(h->buffer);
                delete h;
            },
            held};
}

} // namespace

// One pipeline of the clip: playbin, its pictures through an appsink at the
// shown size on the pipeline's clock, its sound on the given sink.
struct ClipPlayer::Run {
    GstElement *pipeline = nullptr;
    bool prerolled = false;
    // Whether its sound is ready to begin in step (see onSettled).
    enum class Warmth { Unsettled, Warming, Warm } warmth = Warmth::Unsettled;
    GstElement *soundSink = nullptr; // the pipeline's

    // The clock time it is to begin at, once it waits at its first frame.
    std::optional<quint64> due;
    // Which of the clip's turns it plays: a frame of an earlier turn that
    // comes after one of a later turn is late, and left out.
    int turn = 0;
    // Read by the streaming threads as each frame or message is sent, and
    // counted up by each flush that reaches its pictures' sink (each rewind):
    // what was sent before the run was rewound or made anew is known by it.
    // `expected` is the player's: the generation the flushes asked for will
    // have come to.
    std::atomic<unsigned> generation{0};
    unsigned expected = 0;
    // Rewinds handed to GStreamer's threads and not yet done: the run is not
    // let go before they are.
    std::mutex rewinding;
    std::condition_variable rewound;
    int rewindsPending = 0;
    // Set by a streaming thread where the pictures were too large to
    // decode, before the error that follows; read on the player's.
    // Its width in the high half, its height in the low: an atomic of a
    // QSize is no lock-free one to every compiler (clang calls libatomic).
    std::atomic<quint64> hugeSize{0};
    // The video decoder GStreamer chose for it (its factory's name), and
    // whether it decodes in hardware, once it is chosen.
    std::atomic<const char *> decoder{nullptr};
    std::atomic<bool> decoderInHardware{false};

    Run() = default;
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;
    Run(Run &&) = delete;
    Run &operator=(Run &&) = delete;
    ~Run()
    {
        std::unique_lock lock(rewinding);
        rewound.wait(lock, [this] { return rewindsPending == 0; });
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
};

void loadClipEngine()
{
    std::thread([] {
        gst_init(nullptr, nullptr);
        // Made once, each loads its plug-in's library for good.
        for (const char *name :
             {"playbin", "typefind", "qtdemux", "matroskademux", "h264parse", "h265parse",
              "avdec_h264", "avdec_h265", "avdec_aac", "queue", "videoconvert", "videoscale",
              "appsink", "videoflip", "audioconvert", "audioresample", "volume", "pulsesink",
              "fakesink"})
            if (GstElement *element = gst_element_factory_make(name, nullptr))
                gst_object_unref(gst_object_ref_sink(element));
    }).detach();
}

ClipPlayer::ClipPlayer(ClipSound sound, QObject *parent)
    : QObject(parent), m_sound(std::move(sound))
{
    gst_init(nullptr, nullptr);
    m_openLimit.setSingleShot(true);
    m_openLimit.setInterval(openingLimit);
    connect(&m_openLimit, &QTimer::timeout, this, [this] {
        stop();
        emit failed(unplayableCause(QStringLiteral("GStreamer did not find a first frame in it "
                                                   "within %1 s")
                                        .arg(openingLimit.count())));
    });
}

ClipPlayer::~ClipPlayer()
{
    stop();
}

void ClipPlayer::prepare(const QString &path, QSize shownSize, Ending ending)
{
    stop();
    m_ending = ending;
    m_shownSize = shownSize;
    m_path = path;
    m_missing.clear();
    m_prepared = m_sound;
    if (!QFileInfo(path).isFile()) {
        emit failed(QStringLiteral("file not found: %1").arg(path));
        return;
    }
    if (const QString what = notAClip(path); !what.isEmpty()) {
        emit failed(what);
        return;
    }
    makeRuns(m_sound.heard);
}

// A looping clip has two runs, one played once one.
void ClipPlayer::makeRuns(bool heard)
{
    m_openLimit.start();
    for (int i = 0; i < (m_ending == Ending::Loop ? 2 : 1); ++i)
        if (!(m_runs[i] = makeRun(i, heard))) {
            stop();
            return;
        }
}

namespace
{

GstElement *soundSink(const ClipSound &sound, bool heard)
{
    if (!heard) {
        GstElement *sink = gst_element_factory_make("fakesink", nullptr);
        if (sink)
            g_object_set(sink, "sync", TRUE, nullptr);
        return sink;
    }
    GstElement *sink = gst_element_factory_make("pulsesink", nullptr);
    if (!sink)
        return nullptr;
    g_object_set(sink, "volume", sound.volume, "client-name", "Veltrano", nullptr);
    if (!sound.device.isEmpty())
        g_object_set(sink, "device", sound.device.toUtf8().constData(), nullptr);
    return sink;
}

// The caps a video decoder is told, looked at before it sees them; the
// size refused kept in `data`, a run's hugeSize.
GstPadProbeReturn keepHugeSizes(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    int width = 0, height = 0;
    const GstStructure *fields = gst_caps_get_structure(caps, 0);
    if (!fields || !gst_structure_get_int(fields, "width", &width) ||
        !gst_structure_get_int(fields, "height", &height))
        return GST_PAD_PROBE_OK;
    if (playableSize(QSize(width, height)))
        return GST_PAD_PROBE_OK;
    *static_cast<std::atomic<quint64> *>(data) = quint64(quint32(width)) << 32 | quint32(height);
    return GST_PAD_PROBE_DROP;
}

} // namespace

// What a run's streaming threads tell its player by. The run outlives its
// streaming threads: they end when its pipeline is set to NULL, before the
// run is let go; so does the sound sink, which the pipeline holds.
struct ClipPlayer::Context {
    QPointer<ClipPlayer> player;
    int run;
    const std::atomic<unsigned> *generation;
    GstElement *soundSink;
    GstElement *pipeline; // held by the run, which outlives its bus
};

namespace
{

QString sourceName(GstMessage *message)
{
    return QString::fromUtf8(GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?");
}

// GStreamer's own words on an error or a warning: its message, and the
// debug text that says where and why (kept for the technician's log).
struct Said {
    QString message;
    QString debug;
};

Said parsed(GstMessage *message, void (*parse)(GstMessage *, GError **, gchar **))
{
    GError *error = nullptr;
    gchar *debug = nullptr;
    parse(message, &error, &debug);
    Said said{QString::fromUtf8(error ? error->message : ""),
              QString::fromUtf8(debug ? debug : "")};
    if (error)
        g_error_free(error);
    g_free(debug);
    return said;
}

} // namespace

// What a run's streaming threads do for its player: they hand its frames
// and what its bus says to the player's own thread.
struct RunThreads {
    // A frame (the preroll's or a sample's) as a picture, to `told`. The
    // generation is read before the frame is pulled: a flush after it makes
    // the frame an earlier generation's.
    template <void (ClipPlayer::*told)(int, unsigned, const QImage &)>
    static GstFlowReturn handOver(gpointer data, GstAppSink *sink, GstSample *(*pull)(GstAppSink *))
    {
        auto *context = static_cast<ClipPlayer::Context *>(data);
        const unsigned generation = *context->generation;
        GstSample *sample = pull(sink);
        if (!sample)
            return GST_FLOW_OK;
        const QImage frame = imageOf(sample);
        gst_sample_unref(sample);
        const int run = context->run;
        if (ClipPlayer *player = context->player)
            QMetaObject::invokeMethod(
                player,
                [player, run, generation, frame] { (player->*told)(run, generation, frame); },
                Qt::QueuedConnection);
        return GST_FLOW_OK;
    }

    static GstBusSyncReply onBusMessage(GstBus *bus, GstMessage *message, gpointer data);
};

// On a streaming thread: every message of a run's bus is looked at here
// and none is queued (the bus has no watch). What the player acts on goes
// to it on its own thread; the rest is told to the technician's log.
GstBusSyncReply RunThreads::onBusMessage(GstBus *, GstMessage *message, gpointer data)
{
    auto *context = static_cast<ClipPlayer::Context *>(data);
    ClipPlayer *player = context->player;
    if (!player)
        return GST_BUS_DROP;
    const int run = context->run;
    const unsigned generation = *context->generation;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE:
        QMetaObject::invokeMethod(
            player, [player, run] { player->onSettled(run); }, Qt::QueuedConnection);
        break;
    case GST_MESSAGE_EOS:
        QMetaObject::invokeMethod(
            player, [player, run, generation] { player->onEnded(run, generation); },
            Qt::QueuedConnection);
        break;
    case GST_MESSAGE_ERROR: {
        const Said said = parsed(message, &gst_message_parse_error);
        qCDebug(lcClips).noquote() << "run" << run << "error from" << sourceName(message) << ":"
                                   << said.message << "|" << said.debug;
        // Where GST_DEBUG_DUMP_DOT_DIR names a folder, the pipeline as it
        // failed, as a graph (nothing is written otherwise).
        GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS(GST_BIN(context->pipeline), GST_DEBUG_GRAPH_SHOW_ALL,
                                          "veltrano-clip-error");
        GstObject *source = GST_MESSAGE_SRC(message);
        GstObject *sound = GST_OBJECT(context->soundSink);
        const bool ofSound = source == sound || gst_object_has_as_ancestor(source, sound);
        QMetaObject::invokeMethod(
            player,
            [player, run, generation, cause = said.message, ofSound] {
                player->onError(run, generation, cause, ofSound);
            },
            Qt::QueuedConnection);
        break;
    }
    case GST_MESSAGE_WARNING: {
        const Said said = parsed(message, &gst_message_parse_warning);
        qCDebug(lcClips).noquote() << "run" << run << "GStreamer warns from" << sourceName(message)
                                   << ":" << said.message << "|" << said.debug;
        break;
    }
    case GST_MESSAGE_STATE_CHANGED:
        if (lcClips().isDebugEnabled() && GST_IS_PIPELINE(GST_MESSAGE_SRC(message))) {
            GstState from = GST_STATE_VOID_PENDING, to = GST_STATE_VOID_PENDING;
            gst_message_parse_state_changed(message, &from, &to, nullptr);
            qCDebug(lcClips).noquote()
                << "run" << run << "pipeline" << gst_element_state_get_name(from) << "->"
                << gst_element_state_get_name(to);
        }
        break;
    default:
        if (gst_is_missing_plugin_message(message)) {
            gchar *description = gst_missing_plugin_message_get_description(message);
            const QString what = QString::fromUtf8(description);
            g_free(description);
            qCDebug(lcClips).noquote() << "run" << run << "GStreamer lacks" << what;
            QMetaObject::invokeMethod(
                player,
                [player, run, generation, what] { player->onMissing(run, generation, what); },
                Qt::QueuedConnection);
        }
        break;
    }
    return GST_BUS_DROP;
}

// One pipeline of the clip, paused on its way to its first frame; none
// (said by failed()) where GStreamer lacks what it needs.
std::unique_ptr<ClipPlayer::Run> ClipPlayer::makeRun(int index, bool heard)
{
    static GstClock *clock = gst_system_clock_obtain();
    auto run = std::make_unique<Run>();
    GError *error = nullptr;
    // Converted and scaled on up to four threads: a 1080p frame in half the
    // time on one (3.5 against 7.2 ms here), for the same processor time.
    const int threads = std::clamp(QThread::idealThreadCount(), 1, 4);
    // A phone's clip says in its metadata which way up it was held: it is
    // turned as mpv and ffmpeg turn it (videoflip follows the stream's
    // image-orientation tag, and passes a clip without one through as it is).
    const QByteArray video =
        QStringLiteral("queue max-size-buffers=8 max-size-time=0 max-size-bytes=0 ! "
                       "videoconvert n-threads=%3 ! videoflip video-direction=auto ! "
                       "videoscale n-threads=%3 ! "
                       "video/x-raw,format=BGRx,width=%1,height=%2 "
                       "! appsink name=frames sync=true max-buffers=2")
            .arg(m_shownSize.width())
            .arg(m_shownSize.height())
            .arg(threads)
            .toUtf8();
    GstElement *videoSink = gst_parse_bin_from_description(video.constData(), TRUE, &error);
    if (error) {
        emit failed(QString::fromUtf8(error->message));
        g_error_free(error);
        return nullptr;
    }
    GstElement *audioSink = soundSink(m_sound, heard);
    run->pipeline = gst_element_factory_make("playbin", nullptr);
    if (!run->pipeline || !audioSink) {
        emit failed(QStringLiteral("GStreamer's playbin or sound sink is not installed"));
        gst_object_unref(videoSink);
        if (audioSink)
            gst_object_unref(audioSink);
        return nullptr;
    }
    g_object_set(run->pipeline, "uri",
                 QUrl::fromLocalFile(QFileInfo(m_path).absoluteFilePath()).toEncoded().constData(),
                 "video-sink", videoSink, "audio-sink", audioSink, nullptr);
    gst_pipeline_use_clock(GST_PIPELINE(run->pipeline), clock);
    run->soundSink = audioSink;
    // FFmpeg's decoders thread by frames, one thread a core, and hold a
    // frame back for each: the first frame of a clip never seen came some
    // 40 ms later on 15 cores than on 4, which decode 1080p at 60 a second.
    // A video decoder is told the pictures' size before it allocates for
    // them: one beyond what Veltrano plays is kept from it (the decoder then
    // fails, and the failure is said with the size).
    g_signal_connect(
        run->pipeline, "deep-element-added",
        G_CALLBACK(+[](GstBin *, GstBin *, GstElement *element, gpointer data) {
            GstElementFactory *factory = gst_element_get_factory(element);
            if (!factory)
                return;
            if (QByteArray(GST_OBJECT_NAME(factory)).startsWith("avdec_") &&
                g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
                g_object_set(element, "max-threads", 4, nullptr);
            const char *klass =
                gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
            if (!klass || !strstr(klass, "Decoder") || !strstr(klass, "Video"))
                return;
            // The first is the one chosen: a decoder may be a bin of others.
            auto *watched = static_cast<Run *>(data);
            const char *none = nullptr;
            if (watched->decoder.compare_exchange_strong(none, GST_OBJECT_NAME(factory))) {
                watched->decoderInHardware = strstr(klass, "Hardware") != nullptr;
                // GStreamer takes the decoder of the highest rank that takes
                // the stream: a Pi's V4L2 decoder outranks FFmpeg's.
                qCDebug(lcClips).noquote()
                    << "video decoder" << GST_OBJECT_NAME(factory) << "chosen, rank"
                    << gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory))
                    << (watched->decoderInHardware ? "(hardware)" : "(software)");
            }
            if (GstPad *pad = gst_element_get_static_pad(element, "sink")) {
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, keepHugeSizes,
                                  &watched->hugeSize, nullptr);
                gst_object_unref(pad);
            }
        }),
        run.get());
    gst_element_set_start_time(run->pipeline, GST_CLOCK_TIME_NONE);
    // Each run its own range of generations, so that what a run let go sent
    // is never taken for its successor's.
    run->expected = ++m_runsMade << 16;
    run->generation = run->expected;
    GstElement *frames = gst_bin_get_by_name(GST_BIN(videoSink), "frames");
    if (GstPad *pad = gst_element_get_static_pad(frames, "sink")) {
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH,
            [](GstPad *, GstPadProbeInfo *info, gpointer data) {
                if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP)
                    ++*static_cast<std::atomic<unsigned> *>(data);
                return GST_PAD_PROBE_OK;
            },
            &run->generation, nullptr);
        gst_object_unref(pad);
    }
    QPointer<ClipPlayer> self(this);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_preroll = [](GstAppSink *sink, gpointer data) {
        return RunThreads::handOver<&ClipPlayer::onPrerolled>(data, sink,
                                                              &gst_app_sink_pull_preroll);
    };
    callbacks.new_sample = [](GstAppSink *sink, gpointer data) {
        return RunThreads::handOver<&ClipPlayer::onFrame>(data, sink, &gst_app_sink_pull_sample);
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(frames), &callbacks,
                               new Context{self, index, &run->generation, audioSink, run->pipeline},
                               [](gpointer data) { delete static_cast<Context *>(data); });
    gst_object_unref(frames);
    GstBus *bus = gst_element_get_bus(run->pipeline);
    gst_bus_set_sync_handler(bus, &RunThreads::onBusMessage,
                             new Context{self, index, &run->generation, audioSink, run->pipeline},
                             [](gpointer data) { delete static_cast<Context *>(data); });
    gst_object_unref(bus);
    gst_element_set_state(run->pipeline, GST_STATE_PAUSED);
    return run;
}

// What a run sent before it was rewound or made anew is not of its turn.
bool ClipPlayer::current(int run, unsigned generation) const
{
    return m_runs[run] && m_runs[run]->expected == generation;
}

void ClipPlayer::onPrerolled(int run, unsigned generation, const QImage &first)
{
    if (!current(run, generation) || m_runs[run]->prerolled)
        return;
    m_runs[run]->prerolled = true;
    if (run == 0 && m_first.isNull()) {
        m_openLimit.stop();
        m_first = first;
        emit ready(first);
        if (m_wantPlay)
            play();
        return;
    }
    if (m_runs[run]->due)
        startRun(run, *m_runs[run]->due);
    // Asked to play while it was going back to its first frame.
    else if (run == 0 && m_wantPlay && m_playing < 0)
        play();
}

// The clip's length is known once a pipeline has settled in its state;
// the second run of a looping clip begins one length after the first.
void ClipPlayer::onSettled(int run)
{
    if (!m_runs[run])
        return;
    // The sound server counts a new stream's time from its making, until
    // it has played once: a clip's sound made ready at the start would come
    // as long after its pictures as it waited. A moment played unheard and
    // unseen, and back to the first frame, sets it right; a clip asked to
    // play meanwhile shows its first frame and begins after it.
    if (m_runs[run]->warmth == Run::Warmth::Unsettled) {
        gint soundStreams = 0;
        g_object_get(m_runs[run]->pipeline, "n-audio", &soundStreams, nullptr);
        if (soundStreams > 0 && GST_IS_AUDIO_BASE_SINK(m_runs[run]->soundSink)) {
            warmUp(run);
        } else {
            m_runs[run]->warmth = Run::Warmth::Warm;
            if (run == 0 && m_wantPlay && m_playing < 0)
                play();
        }
    }
    if (m_length > 0)
        return;
    // A file of sound alone settles without a first frame, and would wait
    // for one for ever.
    gint videoStreams = 0;
    g_object_get(m_runs[run]->pipeline, "n-video", &videoStreams, nullptr);
    if (videoStreams == 0 && !m_missing.isEmpty()) {
        stop();
        emit failed(cannotDecode());
        return;
    }
    if (videoStreams == 0) {
        stop();
        emit failed(soundAloneCause());
        return;
    }
    gint64 length = 0;
    if (!gst_element_query_duration(m_runs[run]->pipeline, GST_FORMAT_TIME, &length) || length <= 0)
        return;
    m_length = quint64(length);
    if (m_playing >= 0 && m_runs[1] && !m_secondBegun)
        scheduleSecond();
}

// The first run shows its first frame now; a looping clip's second run
// begins at the clock time one clip's length on, its first frame waiting
// until then.
void ClipPlayer::play()
{
    m_wantPlay = true;
    if (!isReady() || m_playing >= 0 || m_runs[0]->warmth != Run::Warmth::Warm ||
        !m_runs[0]->prerolled)
        return;
    GstClock *clock = gst_pipeline_get_clock(GST_PIPELINE(m_runs[0]->pipeline));
    const quint64 now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    m_playing = 0;
    m_runs[0]->turn = 0;
    m_nextTurn = 1;
    m_shownTurn = 0;
    startRun(0, now);
    m_firstBase = now;
    m_secondBegun = false;
    if (m_runs[1] && m_length > 0)
        scheduleSecond();
}

void ClipPlayer::scheduleSecond()
{
    m_secondBegun = true;
    m_nextBase = m_firstBase + m_length;
    schedule(1);
}

// The run begins at the next base, as soon as it waits at its first frame.
void ClipPlayer::schedule(int run)
{
    m_runs[run]->due = m_nextBase;
    m_runs[run]->turn = m_nextTurn++;
    m_nextBase += m_length;
    if (m_runs[run]->prerolled)
        startRun(run, *m_runs[run]->due);
}

namespace
{
// The warm-up ends once the sound server has played some of the stream:
// looked at this often, for at most this long (a sound server that plays
// nothing would otherwise hold the clip for ever).
constexpr std::chrono::milliseconds warmUpLook{10};
constexpr int warmUpLooks = 100;

bool soundHasPlayed(GstElement *sink)
{
    GstAudioRingBuffer *ring = GST_AUDIO_BASE_SINK(sink)->ringbuffer;
    return ring && gst_audio_ring_buffer_samples_done(ring) > 0;
}
} // namespace

void ClipPlayer::warmUp(int run)
{
    Run &warmed = *m_runs[run];
    warmed.warmth = Run::Warmth::Warming;
    g_object_set(warmed.soundSink, "mute", TRUE, nullptr);
    GstClock *clock = gst_pipeline_get_clock(GST_PIPELINE(warmed.pipeline));
    gst_element_set_base_time(warmed.pipeline, gst_clock_get_time(clock));
    gst_object_unref(clock);
    gst_element_set_state(warmed.pipeline, GST_STATE_PLAYING);
    lookWhetherWarm(run, warmed.expected, warmUpLooks);
}

void ClipPlayer::lookWhetherWarm(int run, unsigned generation, int looksLeft)
{
    QTimer::singleShot(warmUpLook, this, [this, run, generation, looksLeft] {
        if (!current(run, generation) || m_runs[run]->warmth != Run::Warmth::Warming)
            return;
        if (soundHasPlayed(m_runs[run]->soundSink) || looksLeft <= 1)
            coolDown(run);
        else
            lookWhetherWarm(run, generation, looksLeft - 1);
    });
}

void ClipPlayer::coolDown(int run)
{
    Run &warmed = *m_runs[run];
    warmed.warmth = Run::Warmth::Warm;
    toFirstFrame(run, Where::Here);
    g_object_set(warmed.soundSink, "mute", FALSE, nullptr);
    if (run == 0 && m_wantPlay && m_playing < 0)
        play();
}

// A pipeline's start time is set anew by every flushing seek, which would
// make it count from the moment it plays: unset, so that the base time
// given is the one kept.
void ClipPlayer::startRun(int run, quint64 baseTime)
{
    if (m_runs[run]->warmth == Run::Warmth::Warming)
        coolDown(run);
    Run &started = *m_runs[run];
    started.due.reset();
    started.prerolled = false;
    gst_element_set_start_time(started.pipeline, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(started.pipeline, baseTime);
    gst_element_set_state(started.pipeline, GST_STATE_PLAYING);
}

// A frame of a later turn than the one shown last, or of the same: a
// run that fell behind is cut short at the next one's first frame rather
// than going back to its own after it.
void ClipPlayer::onFrame(int run, unsigned generation, const QImage &frame)
{
    if (!current(run, generation) || m_runs[run]->warmth == Run::Warmth::Warming)
        return;
    if (m_runs[run]->turn < m_shownTurn) {
        ++m_leftOut;
        return;
    }
    m_shownTurn = m_runs[run]->turn;
    emit this->frame(frame);
}

// A run that has shown its last frame: the clip played once has ended; a
// looping one's run goes back to its first frame for its next turn.
void ClipPlayer::onEnded(int run, unsigned generation)
{
    if (!current(run, generation) || m_playing < 0 || m_runs[run]->warmth == Run::Warmth::Warming)
        return;
    if (m_ending == Ending::Once) {
        m_wantPlay = false;
        emit ended();
        return;
    }
    toFirstFrame(run, Where::Here);
    m_playing = 1 - run;
    schedule(run);
}

// Paused and back at its first frame, which comes again as its preroll;
// anything it sent before its flush is of an earlier generation. Here (a
// run at its end, or warmed up) or on one of GStreamer's threads (a run
// that may be decoding: the flush waits for the decoder's frame, 16-27 ms
// at 1080p, more for a heavier clip, which the window's thread does not).
void ClipPlayer::toFirstFrame(int run, Where where)
{
    Run &rewound = *m_runs[run];
    rewound.prerolled = false;
    rewound.due.reset();
    ++rewound.expected;
    if (where == Where::Here) {
        gst_element_set_state(rewound.pipeline, GST_STATE_PAUSED);
        gst_element_seek_simple(rewound.pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0);
        return;
    }
    {
        const std::lock_guard lock(rewound.rewinding);
        ++rewound.rewindsPending;
    }
    gst_element_call_async(
        rewound.pipeline,
        [](GstElement *pipeline, gpointer data) {
            gst_element_set_state(pipeline, GST_STATE_PAUSED);
            gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0);
            auto *done = static_cast<Run *>(data);
            const std::lock_guard lock(done->rewinding);
            --done->rewindsPending;
            done->rewound.notify_all();
        },
        &rewound, nullptr);
}

// A clip whose sound cannot be played is made ready again without it, as
// it was asked to play: its pictures matter more than its sound.
void ClipPlayer::onError(int run, unsigned generation, const QString &cause, bool ofSound)
{
    if (!current(run, generation))
        return;
    if (ofSound && m_sound.heard) {
        emit failed(QStringLiteral("its sound is not heard (%1); its pictures go on").arg(cause));
        const bool wanted = m_wantPlay;
        stop();
        makeRuns(false);
        m_wantPlay = wanted && isPrepared();
        return;
    }
    const quint64 huge = m_runs[run]->hugeSize;
    stop();
    if (!m_missing.isEmpty()) {
        emit failed(cannotDecode());
        return;
    }
    if (huge != 0) {
        emit failed(tooLargeCause(QSize(int(huge >> 32), int(huge & 0xffffffffU))));
        return;
    }
    emit failed(unplayableCause(cause));
}

// GStreamer says what it lacks before the error (or, where only the
// pictures' decoder is missing, the sound alone that it plays instead).
void ClipPlayer::onMissing(int run, unsigned generation, const QString &what)
{
    if (current(run, generation) && m_missing.isEmpty())
        m_missing = what;
}

QString ClipPlayer::cannotDecode() const
{
    return noDecoderCause(m_missing);
}

// The pipelines are kept: a flushing seek to the start makes the clip
// ready again without opening its file or its decoders anew.
void ClipPlayer::rewind()
{
    m_wantPlay = false;
    m_playing = -1;
    for (int run = 0; run < int(m_runs.size()); ++run)
        if (m_runs[run])
            toFirstFrame(run, Where::Elsewhere);
}

QString ClipPlayer::decoder() const
{
    return m_runs[0] ? QString::fromUtf8(m_runs[0]->decoder.load()) : QString();
}

bool ClipPlayer::decodesInHardware() const
{
    return m_runs[0] && m_runs[0]->decoderInHardware;
}

// Its runs let go, and with them what was known of them: the first frame
// they decoded, the clip's length.
void ClipPlayer::stop()
{
    m_openLimit.stop();
    m_wantPlay = false;
    m_playing = -1;
    for (auto &run : m_runs)
        run.reset();
    m_first = QImage();
    m_length = 0;
}

} // namespace veltrano
