#include "soundoutput.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>

#include "common/reportlog.h"
#include "soundserver.h"

#include <QMetaObject>

#include <algorithm>
#include <thread>

namespace veltrano
{

// One sound on its way out. Its callbacks run on the output's thread with the
// loop's lock held; the window's thread touches it only with that lock.
struct SoundOutput::Playback {
    SoundOutput *output = nullptr;
    pa_threaded_mainloop *loop = nullptr;
    pa_stream *stream = nullptr;
    std::shared_ptr<SoundSource> source;
    quint64 generation = 0;
    std::size_t frameBytes = 0;
    bool fed = false;         // the first data has gone to the server
    bool sourceEnded = false; // everything is written; the server plays the rest
    bool ended = false;       // the window's thread has been told
    pa_operation *drain = nullptr;
};

class SoundOutput::Lock
{
public:
    explicit Lock(pa_threaded_mainloop *loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    pa_threaded_mainloop *m_loop;
};

namespace
{

QString serverError(pa_context *context)
{
    return QString::fromLocal8Bit(
        pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN));
}

} // namespace

SoundOutput::SoundOutput(QObject *parent) : QObject(parent) {}

SoundOutput::~SoundOutput()
{
    stop();
    if (!m_loop)
        return;
    {
        const Lock lock(m_loop);
        dropContext();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

Expected<void> SoundOutput::startThread()
{
    if (m_loop)
        return {};
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0) {
        if (m_loop)
            pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
        return unexpected(QStringLiteral("the sound output's thread cannot be started"));
    }
    return {};
}

Expected<void> SoundOutput::start(std::shared_ptr<SoundSource> source)
{
    stop();
    if (auto started = startThread(); !started)
        return started;
    const Lock lock(m_loop);
    if (auto connected = connectToServer(); !connected)
        return connected;

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(source->sampleRate()),
                              std::uint8_t(source->channels())};
    if (source->sampleRate() <= 0 || source->channels() <= 0 || source->channels() > 255 ||
        !pa_sample_spec_valid(&spec))
        return unexpected(QStringLiteral("the sound output cannot play %1 Hz with %2 channels")
                              .arg(source->sampleRate())
                              .arg(source->channels()));
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);

    auto playback = std::make_unique<Playback>();
    playback->output = this;
    playback->loop = m_loop;
    playback->source = std::move(source);
    playback->generation = ++m_generation;
    playback->frameBytes = pa_frame_size(&spec);
    playback->stream = pa_stream_new(m_context, "Veltrano sound", &spec, &map);
    if (!playback->stream)
        return unexpected(serverError(m_context));
    m_playback = std::move(playback);
    return playOnServer(m_playback.get(), spec);
}

// Connects the new stream and waits until the server has taken it and its
// first data. On a failure the playback is released, and a server that went
// away or does not answer is dropped, to be connected afresh next time.
Expected<void> SoundOutput::playOnServer(Playback *p, const pa_sample_spec &spec)
{
    pa_stream_set_state_callback(p->stream, &SoundOutput::onStreamState, p);
    pa_stream_set_write_callback(p->stream, &SoundOutput::onWritable, p);

    // The server holds `bufferDuration` of the sound; it starts playing as soon
    // as the first frame is there, and the output, asked for its latency,
    // mixes it in at once.
    pa_buffer_attr attributes;
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength =
        std::uint32_t(pa_usec_to_bytes(std::chrono::microseconds(bufferDuration).count(), &spec));
    attributes.prebuf = std::uint32_t(p->frameBytes);
    attributes.minreq = std::uint32_t(pa_usec_to_bytes(requestFor(bufferDuration).count(), &spec));
    attributes.fragsize = std::uint32_t(-1);
    const QByteArray device = chosenDevice();
    // Without a volume of its own the stream keeps the server's default one,
    // as it always has.
    pa_cvolume volume;
    pa_cvolume_set(&volume, spec.channels, pa_sw_volume_from_linear(m_volume));
    if (pa_stream_connect_playback(p->stream, device.isEmpty() ? nullptr : device.constData(),
                                   &attributes, PA_STREAM_ADJUST_LATENCY,
                                   m_volume == 1.0 ? nullptr : &volume, nullptr) < 0) {
        const QString cause = serverError(m_context);
        release();
        return unexpected(cause);
    }
    const bool settled = waitUntil([p] {
        const pa_stream_state_t state = pa_stream_get_state(p->stream);
        return !PA_STREAM_IS_GOOD(state) || (state == PA_STREAM_READY && p->fed);
    });
    if (settled && pa_stream_get_state(p->stream) == PA_STREAM_READY)
        return {};

    const QString cause =
        settled ? serverError(m_context) : QStringLiteral("the sound server does not answer");
    const bool serverGone = pa_context_get_state(m_context) != PA_CONTEXT_READY || !settled;
    release();
    if (serverGone)
        dropContext();
    return unexpected(cause);
}

// With the loop's lock held: the output named, where the server has it.
QByteArray SoundOutput::chosenDevice()
{
    if (m_device.isEmpty())
        return {};
    struct Looked {
        pa_threaded_mainloop *loop;
        bool done = false;
        bool found = false;
    } looked{m_loop};
    QByteArray name = m_device.toUtf8();
    pa_operation *asking = pa_context_get_sink_info_by_name(
        m_context, name.constData(),
        [](pa_context *, const pa_sink_info *info, int last, void *data) {
            auto *l = static_cast<Looked *>(data);
            l->found = l->found || (info && last == 0);
            l->done = l->done || last != 0;
            pa_threaded_mainloop_signal(l->loop, 0);
        },
        &looked);
    if (asking) {
        waitUntil([&looked] { return looked.done; });
        pa_operation_cancel(asking);
        pa_operation_unref(asking);
    }
    if (looked.found) {
        if (std::exchange(m_deviceMissing, false))
            logLine(QStringLiteral("the sound output \"%1\" is back: sounds play on it again")
                        .arg(m_device));
        return name;
    }
    if (!std::exchange(m_deviceMissing, true))
        logLine(QStringLiteral("there is no sound output \"%1\"; sounds play on the default "
                               "output until it is there. The outputs are: %2")
                    .arg(m_device, soundOutputNames()));
    return {};
}

void SoundOutput::fadeOut(std::chrono::milliseconds over)
{
    constexpr int steps = 20;
    for (int step = steps - 1; step >= 0 && m_loop && m_playback; --step) {
        {
            const Lock lock(m_loop);
            if (!m_context || pa_stream_get_state(m_playback->stream) != PA_STREAM_READY)
                break;
            pa_cvolume volume;
            pa_cvolume_set(&volume, std::uint8_t(m_playback->source->channels()),
                           pa_sw_volume_from_linear(m_volume * step / steps));
            if (pa_operation *setting = pa_context_set_sink_input_volume(
                    m_context, pa_stream_get_index(m_playback->stream), &volume, nullptr, nullptr))
                pa_operation_unref(setting);
        }
        std::this_thread::sleep_for(over / steps);
    }
    stop();
}

void SoundOutput::stop()
{
    if (!m_playback)
        return;
    const Lock lock(m_loop);
    release();
}

// With the loop's lock held. Once the callbacks are cleared and the drain is
// cancelled, the output's thread no longer touches the playback.
void SoundOutput::release()
{
    const std::unique_ptr<Playback> playback = std::move(m_playback);
    if (!playback)
        return;
    pa_stream_set_state_callback(playback->stream, nullptr, nullptr);
    pa_stream_set_write_callback(playback->stream, nullptr, nullptr);
    if (playback->drain) {
        pa_operation_cancel(playback->drain);
        pa_operation_unref(playback->drain);
    }
    // Disconnecting drops what the server still holds of the sound: it stops now.
    pa_stream_disconnect(playback->stream);
    pa_stream_unref(playback->stream);
}

// With the loop's lock held.
Expected<void> SoundOutput::connectToServer()
{
    if (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY)
        return {};
    // A connection that failed, or a server that went away, is not taken up
    // again: a new connection is made.
    dropContext();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Veltrano");
    if (!m_context)
        return unexpected(QStringLiteral("no sound server: the connection cannot be made"));
    pa_context_set_state_callback(m_context, &SoundOutput::onContextState, m_loop);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const QString cause =
            QStringLiteral("no sound server (%1): sounds are heard again once one runs")
                .arg(serverError(m_context));
        dropContext();
        return unexpected(cause);
    }
    const bool settled = waitUntil([this] {
        const pa_context_state_t state = pa_context_get_state(m_context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (settled && pa_context_get_state(m_context) == PA_CONTEXT_READY)
        return {};
    const QString cause =
        QStringLiteral("no sound server (%1): sounds are heard again once one runs")
            .arg(settled ? serverError(m_context) : QStringLiteral("it does not answer"));
    dropContext();
    return unexpected(cause);
}

// With the loop's lock held.
void SoundOutput::dropContext()
{
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

// With the loop's lock held: waits for the output's thread until `done` or
// until the server has had `answerTimeout` to answer.
bool SoundOutput::waitUntil(const std::function<bool()> &done)
{
    struct Alarm {
        pa_threaded_mainloop *loop;
        bool rang = false;
    } alarm{m_loop};
    pa_time_event *event = pa_context_rttime_new(
        m_context, pa_rtclock_now() + pa_usec_t(std::chrono::microseconds(answerTimeout).count()),
        [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *data) {
            auto *a = static_cast<Alarm *>(data);
            a->rang = true;
            pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    while (!done() && !alarm.rang)
        pa_threaded_mainloop_wait(m_loop);
    if (event)
        pa_threaded_mainloop_get_api(m_loop)->time_free(event);
    return done();
}

// On the output's thread: tells the window's thread, once, that the sound is
// over. The generation keeps the end of an old sound from ending a newer one.
void SoundOutput::endedOnOutputThread(Playback *playback, bool lost)
{
    if (playback->ended)
        return;
    playback->ended = true;
    const quint64 generation = playback->generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, lost] {
            if (!m_playback || m_playback->generation != generation)
                return;
            stop();
            emit finished(lost);
        },
        Qt::QueuedConnection);
}

void SoundOutput::onContextState(pa_context *, void *loop)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
}

void SoundOutput::onStreamState(pa_stream *stream, void *data)
{
    auto *p = static_cast<Playback *>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && p->fed)
        p->output->endedOnOutputThread(p, true);
    pa_threaded_mainloop_signal(p->loop, 0);
}

void SoundOutput::onWritable(pa_stream *stream, size_t bytes, void *data)
{
    auto *p = static_cast<Playback *>(data);
    while (bytes >= p->frameBytes && !p->sourceEnded) {
        void *buffer = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(stream, &buffer, &size) < 0 || !buffer)
            break;
        size = std::min(size, bytes);
        const qint64 frames =
            p->source->read(static_cast<float *>(buffer), qint64(size / p->frameBytes));
        if (frames <= 0) {
            pa_stream_cancel_write(stream);
            p->sourceEnded = true;
            break;
        }
        const std::size_t written = std::size_t(frames) * p->frameBytes;
        pa_stream_write(stream, buffer, written, nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= written;
    }
    p->fed = true;
    // The end of the sound is the server's word that it has played everything.
    if (p->sourceEnded && !p->drain)
        p->drain = pa_stream_drain(stream, &SoundOutput::onDrained, p);
    pa_threaded_mainloop_signal(p->loop, 0);
}

void SoundOutput::onDrained(pa_stream *, int success, void *data)
{
    auto *p = static_cast<Playback *>(data);
    if (p->drain) {
        pa_operation_unref(p->drain);
        p->drain = nullptr;
    }
    p->output->endedOnOutputThread(p, !success);
}

} // namespace veltrano
