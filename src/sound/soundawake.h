#pragma once

#include <QByteArray>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

namespace veltrano
{

// Keeps the sound server's output from falling asleep for as long as it
// lives: a stream of silence, so that an HDMI screen's or a USB converter's
// sound does not lose the start of the next cue after a quiet while (sound
// servers suspend an idle output after a few seconds). It runs on a thread of
// its own, starts while the server is not there yet and comes back by itself
// when the server restarts. It costs a little processor time: a few wake-ups
// a second.
class SoundAwake
{
public:
    // device: the output to keep awake, by name; empty: the default one.
    explicit SoundAwake(QByteArray device = {});
    ~SoundAwake();
    SoundAwake(const SoundAwake &) = delete;
    SoundAwake &operator=(const SoundAwake &) = delete;

private:
    void connect();
    void drop();
    void retryLater();
    static void onContextState(pa_context *context, void *self);
    static void onStreamState(pa_stream *stream, void *self);
    static void onWritable(pa_stream *stream, size_t bytes, void *self);

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    pa_stream *m_stream = nullptr;
    pa_time_event *m_retry = nullptr;
    QByteArray m_device;
};

} // namespace veltrano
