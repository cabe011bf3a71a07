#include "soundoutput.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>
#include <pulse/volume.h>

#include "common/logparts.h"
#include "common/reportlog.h"
#include "soundserver.h"

#include <QMetaObject>
#include <QThreadPool>

#include <algorithm>

namespace veltrano
{

// One sound on its way out. Its callbacks run on the output's thread with the
// loop's lock held; the window's thread touches it only with that lock.
struct SoundOutput::Playback {
    SoundOutput *output = nullptr;
    pa_threaded_mainloop *loop = nullptr;
    pa_stream *stream = nullptr; // once the server's connection is ready
    std::shared_ptr<SoundSource> source;
    quint64 generation = 0;
    pa_sample_spec spec{};
    std::size_t frameBytes = 0;
    QByteArray device; // as asked; the default where empty
    double volume = 1.0;
    pa_operation *asking = nullptr; // whether the device is there
    bool deviceFound = false;
    pa_time_event *deadline = nullptr; // the server's time to take it
    pa_time_event *fading = nullptr;   // the next step of a fade out
    int fadeStepsLeft = 0;
    pa_usec_t fadeStep = 0;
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

QString noServer(const QString &why)
{
    return QStringLiteral("no sound server (%1): sounds are heard again once one runs").arg(why);
}

constexpr int fadeSteps = 20;

pa_time_event *timerIn(pa_threaded_mainloop *loop, pa_usec_t in, pa_time_event_cb_t callback,
                       void *data)
{
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), in);
    return pa_threaded_mainloop_get_api(loop)->time_new(pa_threaded_mainloop_get_api(loop), &when,
                                                        callback, data);
}

void freeTimer(pa_threaded_mainloop *loop, pa_time_event *&event)
{
    if (event)
        pa_threaded_mainloop_get_api(loop)->time_free(event);
    event = nullptr;
}

void dropOperation(pa_operation *&operation)
{
    if (!operation)
        return;
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    operation = nullptr;
}

} // namespace

SoundOutput::SoundOutput(QObject *parent) : QObject(parent) {}

SoundOutput::~SoundOutput()
{
    if (!m_loop)
        return;
    {
        const Lock lock(m_loop);
        // A fade asked for goes to its end: its steps are the output
        // thread's, the last one stops the sound.
        waitUntil([this] { return !m_playback || !m_playback->fading; },
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(
                      m_playback ? m_playback->fadeStep * fadeSteps : 0)) +
                      answerTimeout);
        release();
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
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(source->sampleRate()),
                              std::uint8_t(source->channels())};
    if (source->sampleRate() <= 0 || source->channels() <= 0 || source->channels() > 255 ||
        !pa_sample_spec_valid(&spec))
        return unexpected(QStringLiteral("the sound output cannot play %1 Hz with %2 channels")
                              .arg(source->sampleRate())
                              .arg(source->channels()));
    if (auto started = startThread(); !started)
        return started;
    const Lock lock(m_loop);
    if (!serverMayAnswer()) {
        qCDebug(lcSound) << "no sound server at" << soundServerSocket();
        return unexpected(noServer(QString::fromLocal8Bit(pa_strerror(PA_ERR_CONNECTIONREFUSED))));
    }
    connectToServer();
    if (!m_context)
        return unexpected(noServer(QStringLiteral("the connection cannot be made")));

    auto playback = std::make_unique<Playback>();
    playback->output = this;
    playback->loop = m_loop;
    playback->source = std::move(source);
    playback->generation = ++m_generation;
    playback->spec = spec;
    playback->frameBytes = pa_frame_size(&spec);
    playback->device = m_device.toUtf8();
    playback->volume = m_volume;
    m_playback = std::move(playback);
    Playback *p = m_playback.get();
    p->deadline = timerIn(
        m_loop, pa_usec_t(std::chrono::microseconds(answerTimeout).count()),
        [](pa_mainloop_api *, pa_time_event *, const timeval *, void *data) {
            auto *late = static_cast<Playback *>(data);
            SoundOutput *output = late->output;
            freeTimer(late->loop, late->deadline);
            // A server that takes the connection and never answers is not
            // asked again on it: the next sound connects afresh.
            output->m_contextStale = true;
            output->refusedOnOutputThread(
                late, pa_context_get_state(output->m_context) == PA_CONTEXT_READY
                          ? QStringLiteral("the sound server does not answer")
                          : noServer(QStringLiteral("it does not answer")));
        },
        p);
    if (pa_context_get_state(m_context) == PA_CONTEXT_READY)
        beginStream(p);
    else
        qCDebug(lcSound) << "sound" << p->generation << "waits for the server's connection";
    return {};
}

// With the loop's lock held: a connection answers or is on its way, and
// has not been given up on.
bool SoundOutput::contextUsable() const
{
    return m_context && !m_contextStale && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context));
}

// With the loop's lock held. A server is there to ask where the connection
// answers or is on its way, or where its socket takes one now (a local
// socket answers at once; a server reached otherwise is asked).
bool SoundOutput::serverMayAnswer()
{
    if (contextUsable())
        return true;
    return soundServerSocket().isEmpty() || soundServerReachable();
}

// With the loop's lock held: the stream's device, where one was named, is
// looked for first; the stream is made once the server has said.
void SoundOutput::beginStream(Playback *p)
{
    if (p->device.isEmpty()) {
        connectStream(p, {});
        return;
    }
    struct Found {
        static void on(pa_context *, const pa_sink_info *info, int last, void *data)
        {
            // Called for the output found, then once more at the end; a
            // release before then cancels it.
            auto *looked = static_cast<Playback *>(data);
            if (info && last == 0)
                looked->deviceFound = true;
            else if (last != 0)
                looked->output->lookedForDevice(looked, looked->deviceFound);
        }
    };
    p->asking = pa_context_get_sink_info_by_name(m_context, p->device.constData(), &Found::on, p);
    if (!p->asking)
        connectStream(p, {});
}

// With the loop's lock held, on the output's thread: the server has said
// whether the device is there; the first answer is taken.
void SoundOutput::lookedForDevice(Playback *p, bool found)
{
    if (!p->asking)
        return;
    pa_operation_unref(p->asking);
    p->asking = nullptr;
    if (found) {
        if (std::exchange(m_deviceMissing, false))
            logLine(QStringLiteral("the sound output \"%1\" is back: sounds play on it again")
                        .arg(QString::fromUtf8(p->device)));
        connectStream(p, p->device);
        return;
    }
    if (!std::exchange(m_deviceMissing, true)) {
        // The outputs there are, asked on a connection of their own: not on
        // this thread, which feeds the sounds.
        const QString device = QString::fromUtf8(p->device);
        QThreadPool::globalInstance()->start([device] {
            logLine(QStringLiteral("there is no sound output \"%1\"; sounds play on the default "
                                   "output until it is there. The outputs are: %2")
                        .arg(device, soundOutputNames()));
        });
    }
    connectStream(p, {});
}

// With the loop's lock held: the sound's stream, connected to the output.
// The server holds `bufferDuration` of the sound; it starts playing as soon
// as the first frame is there, and the output, asked for its latency, mixes
// it in at once.
void SoundOutput::connectStream(Playback *p, const QByteArray &device)
{
    pa_channel_map map;
    pa_channel_map_init_extend(&map, p->spec.channels, PA_CHANNEL_MAP_WAVEEX);
    p->stream = pa_stream_new(m_context, "Veltrano sound", &p->spec, &map);
    if (!p->stream) {
        refusedOnOutputThread(p, serverError(m_context));
        return;
    }
    pa_stream_set_state_callback(p->stream, &SoundOutput::onStreamState, p);
    pa_stream_set_write_callback(p->stream, &SoundOutput::onWritable, p);
    pa_buffer_attr attributes;
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = std::uint32_t(
        pa_usec_to_bytes(std::chrono::microseconds(bufferDuration).count(), &p->spec));
    attributes.prebuf = std::uint32_t(p->frameBytes);
    attributes.minreq =
        std::uint32_t(pa_usec_to_bytes(requestFor(bufferDuration).count(), &p->spec));
    attributes.fragsize = std::uint32_t(-1);
    // Without a volume of its own the stream keeps the server's default one,
    // as it always has.
    pa_cvolume volume;
    pa_cvolume_set(&volume, p->spec.channels, pa_sw_volume_from_linear(p->volume));
    if (pa_stream_connect_playback(p->stream, device.isEmpty() ? nullptr : device.constData(),
                                   &attributes, PA_STREAM_ADJUST_LATENCY,
                                   p->volume == 1.0 ? nullptr : &volume, nullptr) < 0) {
        refusedOnOutputThread(p, serverError(m_context));
        return;
    }
    qCDebug(lcSound) << "sound" << p->generation << "asked of the server on"
                     << (device.isEmpty() ? QByteArray("the default output") : device);
}

void SoundOutput::fadeOut(std::chrono::milliseconds over)
{
    if (!m_loop)
        return;
    const Lock lock(m_loop);
    Playback *p = m_playback.get();
    if (!p || !p->stream || pa_stream_get_state(p->stream) != PA_STREAM_READY || p->fading) {
        release();
        return;
    }
    p->fadeStepsLeft = fadeSteps;
    p->fadeStep = pa_usec_t(std::chrono::microseconds(over).count() / fadeSteps);
    struct Step {
        static void on(pa_mainloop_api *api, pa_time_event *event, const timeval *, void *data)
        {
            auto *f = static_cast<Playback *>(data);
            SoundOutput *output = f->output;
            if (--f->fadeStepsLeft <= 0 || !output->m_context) {
                // The playback goes with the release: the loop is kept.
                pa_threaded_mainloop *loop = f->loop;
                output->release();
                pa_threaded_mainloop_signal(loop, 0);
                return;
            }
            pa_cvolume volume;
            pa_cvolume_set(&volume, f->spec.channels,
                           pa_sw_volume_from_linear(f->volume * f->fadeStepsLeft / fadeSteps));
            if (pa_operation *setting = pa_context_set_sink_input_volume(
                    output->m_context, pa_stream_get_index(f->stream), &volume, nullptr, nullptr))
                pa_operation_unref(setting);
            timeval next{};
            pa_timeval_add(pa_gettimeofday(&next), f->fadeStep);
            api->time_restart(event, &next);
        }
    };
    p->fading = timerIn(m_loop, 0, &Step::on, p);
}

void SoundOutput::stop()
{
    if (!m_loop)
        return;
    const Lock lock(m_loop);
    release();
}

// With the loop's lock held. Once the callbacks are cleared and the
// operations and timers are let go, the output's thread no longer touches
// the playback.
void SoundOutput::release()
{
    const std::unique_ptr<Playback> playback = std::move(m_playback);
    if (!playback)
        return;
    dropOperation(playback->asking);
    dropOperation(playback->drain);
    freeTimer(m_loop, playback->deadline);
    freeTimer(m_loop, playback->fading);
    if (!playback->stream)
        return;
    pa_stream_set_state_callback(playback->stream, nullptr, nullptr);
    pa_stream_set_write_callback(playback->stream, nullptr, nullptr);
    // Disconnecting drops what the server still holds of the sound: it stops now.
    pa_stream_disconnect(playback->stream);
    pa_stream_unref(playback->stream);
}

// With the loop's lock held: a connection is made where none answers or is
// on its way; what it comes to is told to onContextState.
void SoundOutput::connectToServer()
{
    if (contextUsable())
        return;
    // A connection that failed, or a server that went away, is not taken up
    // again: a new connection is made.
    dropContext();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Veltrano");
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, &SoundOutput::onContextState, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        qCDebug(lcSound) << "the sound server's connection cannot be made:"
                         << serverError(m_context);
        dropContext();
        return;
    }
    qCDebug(lcSound) << "connecting to the sound server";
}

// With the loop's lock held.
void SoundOutput::dropContext()
{
    m_contextStale = false;
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

// With the loop's lock held: waits for the output's thread until `done` or
// for `limit` at the most.
bool SoundOutput::waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    struct Alarm {
        pa_threaded_mainloop *loop;
        bool rang = false;
    } alarm{m_loop};
    pa_time_event *event = timerIn(
        m_loop, pa_usec_t(std::chrono::microseconds(limit).count()),
        [](pa_mainloop_api *, pa_time_event *, const timeval *, void *data) {
            auto *a = static_cast<Alarm *>(data);
            a->rang = true;
            pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    while (!done() && !alarm.rang)
        pa_threaded_mainloop_wait(m_loop);
    freeTimer(m_loop, event);
    return done();
}

// On the output's thread: the sound is over, played to its end or lost with
// the server.
void SoundOutput::endedOnOutputThread(Playback *playback, bool lost)
{
    if (tellOnce(playback, [this, lost] { emit finished(lost); }))
        qCDebug(lcSound) << "sound" << playback->generation
                         << (lost ? "lost with the server" : "played to its end");
}

// On the output's thread (or the window's, with the lock held): the sound
// was never heard.
void SoundOutput::refusedOnOutputThread(Playback *playback, const QString &cause)
{
    if (tellOnce(playback, [this, cause] { emit refused(cause); }))
        qCDebug(lcSound) << "sound" << playback->generation << "not taken:" << cause;
}

// Tells the window's thread, once a playback, how its sound went; false
// where it was told already. The generation keeps the end of an old sound
// from ending a newer one.
bool SoundOutput::tellOnce(Playback *playback, std::function<void()> tell)
{
    if (playback->ended)
        return false;
    playback->ended = true;
    freeTimer(playback->loop, playback->deadline);
    QMetaObject::invokeMethod(
        this,
        [this, generation = playback->generation, tell = std::move(tell)] {
            if (!current(generation))
                return;
            stop();
            tell();
        },
        Qt::QueuedConnection);
    return true;
}

// On the window's thread: whether the playback of that generation is the
// one that plays.
bool SoundOutput::current(quint64 generation)
{
    if (!m_loop)
        return false;
    const Lock lock(m_loop);
    return m_playback && m_playback->generation == generation;
}

// On the output's thread: a sound that waited for the connection starts
// once it is ready, and is refused where it failed.
void SoundOutput::onContextState(pa_context *context, void *self)
{
    auto *output = static_cast<SoundOutput *>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    Playback *p = output->m_playback.get();
    if (state == PA_CONTEXT_READY) {
        qCDebug(lcSound) << "the sound server's connection is ready";
        if (p && !p->stream && !p->asking && !p->ended)
            output->beginStream(p);
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        qCDebug(lcSound) << "the sound server's connection ended:" << serverError(context);
        if (p && !p->fed)
            output->refusedOnOutputThread(p, noServer(serverError(context)));
    }
    pa_threaded_mainloop_signal(output->m_loop, 0);
}

void SoundOutput::onStreamState(pa_stream *stream, void *data)
{
    auto *p = static_cast<Playback *>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        if (p->fed)
            p->output->endedOnOutputThread(p, true);
        else
            p->output->refusedOnOutputThread(p, serverError(pa_stream_get_context(stream)));
    }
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
    if (!p->fed)
        qCDebug(lcSound) << "sound" << p->generation << "taken by the server";
    p->fed = true;
    freeTimer(p->loop, p->deadline);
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
