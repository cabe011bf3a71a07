/*
 * Plays endless zeros to a PulseAudio output through a threaded main loop, reconnecting whenever
 * the connection or the stream fails. A ready context creates the stream, and the server's write
 * requests then keep it filled. A failure reported by either state callback releases both objects
 * and arms a one-second timer, which connects from the start. The handles are shared between the
 * loop's thread and the owner, so the constructor and destructor take the loop's lock around them.
 */
#include "soundawake.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <utility>

namespace veltrano
{

namespace
{

// A whole second at the server: few wake-ups, and a late one is never heard.
constexpr pa_sample_spec silence{PA_SAMPLE_S16NE, 8000, 1};
constexpr pa_usec_t held = PA_USEC_PER_SEC;
constexpr pa_usec_t retryAfter = PA_USEC_PER_SEC;

} // namespace

SoundAwake::SoundAwake(QByteArray device)
    : m_loop(pa_threaded_mainloop_new()), m_device(std::move(device))
{
    if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0)
        return;
    // The loop's thread is already running, so the lock keeps its callbacks out until the context
    // is set up.
    pa_threaded_mainloop_lock(m_loop);
    connect();
    pa_threaded_mainloop_unlock(m_loop);
}

SoundAwake::~SoundAwake()
{
    if (!m_loop)
        return;
    pa_threaded_mainloop_lock(m_loop);
    drop();
    // A pending retry holds a pointer to this object and must go before it does.
    if (m_retry) {
        pa_threaded_mainloop_get_api(m_loop)->time_free(m_retry);
        m_retry = nullptr;
    }
    // Stopping joins the loop's thread, which may need the lock to finish, so the lock is released
    // first.
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

// On the loop's thread, or with its lock held, as everything below.
void SoundAwake::connect()
{
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Veltrano");
    if (!m_context) {
        retryLater();
        return;
    }
    pa_context_set_state_callback(m_context, &SoundAwake::onContextState, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        drop();
        retryLater();
    }
}

// Callbacks are cleared before disconnecting, because the disconnect itself changes the state and
// would otherwise re-enter this function. Null handles are skipped, so a repeated call does
// nothing.
void SoundAwake::drop()
{
    if (m_stream) {
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
}

void SoundAwake::retryLater()
{
    // One timer at a time: several failures in a row lead to a single new attempt.
    if (m_retry)
        return;
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, retryAfter);
    m_retry = api->time_new(
        api, &when,
        [](pa_mainloop_api *loopApi, pa_time_event *event, const timeval *, void *self) {
            auto *awake = static_cast<SoundAwake *>(self);
            loopApi->time_free(event);
            // Cleared before connecting; otherwise a failure in there would find a retry still
            // pending and arm none.
            awake->m_retry = nullptr;
            awake->connect();
        },
        this);
}

void SoundAwake::onContextState(pa_context *context, void *self)
{
    auto *awake = static_cast<SoundAwake *>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        awake->m_stream =
            pa_stream_new(context, "Veltrano keeps the output awake", &silence, nullptr);
        if (!awake->m_stream)
            break;
        pa_stream_set_state_callback(awake->m_stream, &SoundAwake::onStreamState, awake);
        pa_stream_set_write_callback(awake->m_stream, &SoundAwake::onWritable, awake);
        pa_buffer_attr attributes;
        attributes.maxlength = std::uint32_t(-1);
        // 8000 mono samples of 2 bytes make 16000 bytes for the second held; the server asks for
        // more in steps of about 8000.
        attributes.tlength = std::uint32_t(pa_usec_to_bytes(held, &silence));
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(pa_usec_to_bytes(held / 2, &silence));
        attributes.fragsize = std::uint32_t(-1);
        // An output that is not there fails the stream: looked for again in a while.
        pa_stream_connect_playback(
            awake->m_stream, awake->m_device.isEmpty() ? nullptr : awake->m_device.constData(),
            &attributes, PA_STREAM_NOFLAGS, nullptr, nullptr);
        return;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        break;
    default:
        return;
    }
    // No server, or it went away: looked for again in a while.
    awake->drop();
    awake->retryLater();
}

void SoundAwake::onStreamState(pa_stream *stream, void *self)
{
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
        return;
    auto *awake = static_cast<SoundAwake *>(self);
    awake->drop();
    awake->retryLater();
}

void SoundAwake::onWritable(pa_stream *stream, size_t bytes, void * /*self*/)
{
    static const std::array<char, 16384> zeros{};
    // A request larger than the block is split: 20000 bytes go out as 16384 and then 3616.
    while (bytes > 0) {
        const size_t now = std::min(bytes, zeros.size());
        if (pa_stream_write(stream, zeros.data(), now, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        bytes -= now;
    }
}

} // namespace veltrano
