/*
 * Keeps a playback stream open on a PulseAudio server from a threaded main loop. connect() makes
 * the context, onContextState() adds the stream once that is ready, and a failure of either ends
 * in drop() and retryLater(), whose timer calls connect() again. The context, stream and timer
 * pointers are touched only under the loop's lock or in its callbacks.
 */
#include "outputhold.h"

#include "soundoutput.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace veltrano
{

namespace
{

// Silence kept at the server: a whole second, asked for in halves, so few
// wake-ups, and a late one is never heard.
constexpr pa_sample_spec silence{PA_SAMPLE_S16NE, 8000, 1};
constexpr pa_usec_t held = PA_USEC_PER_SEC;
constexpr pa_usec_t retryAfter = PA_USEC_PER_SEC;

} // namespace

OutputHold::OutputHold(QByteArray device, Awake awake)
    : m_loop(pa_threaded_mainloop_new()), m_device(std::move(device)), m_awake(awake)
{
    // Without a running loop nothing is held and nothing is retried, since the retry is a timer of
    // that loop.
    if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0)
        return;
    pa_threaded_mainloop_lock(m_loop);
    connect();
    pa_threaded_mainloop_unlock(m_loop);
}

OutputHold::~OutputHold()
{
    if (!m_loop)
        return;
    // The loop's thread must find no callback or timer that leads back here, so these go under the
    // lock. The lock is released before the stop, which waits for that thread to finish.
    pa_threaded_mainloop_lock(m_loop);
    drop();
    if (m_retry) {
        pa_threaded_mainloop_get_api(m_loop)->time_free(m_retry);
        m_retry = nullptr;
    }
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

// On the loop's thread, or with its lock held, as everything below.
void OutputHold::connect()
{
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Veltrano");
    if (!m_context) {
        retryLater();
        return;
    }
    pa_context_set_state_callback(m_context, &OutputHold::onContextState, this);
    // The state callback may already have cleaned up during this call; repeating both steps is
    // harmless.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        drop();
        retryLater();
    }
}

void OutputHold::drop()
{
    if (m_stream) {
        // Callbacks are cleared first, as disconnecting changes the state and would call back into
        // drop(). The stream goes before the context it belongs to.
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

// One attempt is pending at most. Callers have let go of the context before, because connect()
// overwrites m_context.
void OutputHold::retryLater()
{
    if (m_retry)
        return;
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, retryAfter);
    m_retry = api->time_new(
        api, &when,
        [](pa_mainloop_api *loopApi, pa_time_event *event, const timeval *, void *self) {
            auto *hold = static_cast<OutputHold *>(self);
            loopApi->time_free(event);
            // Cleared before connect(): if that fails at once, retryLater() would take the old
            // pointer for a pending timer and the attempts would end.
            hold->m_retry = nullptr;
            hold->connect();
        },
        this);
}

void OutputHold::onContextState(pa_context *context, void *self)
{
    auto *hold = static_cast<OutputHold *>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        const bool awake = hold->m_awake == Awake::yes;
        hold->m_stream = pa_stream_new(
            context, awake ? "Veltrano keeps the output awake" : "Veltrano keeps the output ready",
            &silence, nullptr);
        if (!hold->m_stream)
            break;
        pa_stream_set_state_callback(hold->m_stream, &OutputHold::onStreamState, hold);
        // The output's latency as the sounds ask for it.
        const auto target = awake ? std::chrono::microseconds(held)
                                  : std::chrono::microseconds(SoundOutput::bufferDuration);
        pa_buffer_attr attributes;
        attributes.maxlength = std::uint32_t(-1);
        // Awake, one second of 8000 mono samples at two bytes each makes 16000 bytes.
        attributes.tlength = std::uint32_t(pa_usec_to_bytes(target.count(), &silence));
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq =
            std::uint32_t(pa_usec_to_bytes(SoundOutput::requestFor(target).count(), &silence));
        attributes.fragsize = std::uint32_t(-1);
        // Paused, it is never asked for data and never plays: it only holds
        // the latency.
        if (awake)
            pa_stream_set_write_callback(hold->m_stream, &OutputHold::onWritable, hold);
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY |
                                             (awake ? PA_STREAM_NOFLAGS : PA_STREAM_START_CORKED));
        // An output that is not there fails the stream: looked for again in a while.
        pa_stream_connect_playback(hold->m_stream,
                                   hold->m_device.isEmpty() ? nullptr : hold->m_device.constData(),
                                   &attributes, flags, nullptr, nullptr);
        return;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        break;
    // Still on its way to ready: a later state decides.
    default:
        return;
    }
    // No server, or it went away: looked for again in a while.
    hold->drop();
    hold->retryLater();
}

// A failed stream takes its context down too, so the next attempt begins with a new connection.
void OutputHold::onStreamState(pa_stream *stream, void *self)
{
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
        return;
    auto *hold = static_cast<OutputHold *>(self);
    hold->drop();
    hold->retryLater();
}

void OutputHold::onWritable(pa_stream *stream, size_t bytes, void * /*self*/)
{
    // Given no free callback, the library copies the data, so one block serves each write. A
    // request for 20000 bytes goes out as 16384 and 3616.
    static const std::array<char, 16384> zeros{};
    while (bytes > 0) {
        const size_t now = std::min(bytes, zeros.size());
        if (pa_stream_write(stream, zeros.data(), now, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        bytes -= now;
    }
}

} // namespace veltrano
