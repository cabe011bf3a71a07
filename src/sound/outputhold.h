#pragma once

#include <QByteArray>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

namespace veltrano
{

// Holds a stream on the sound server's output for as long as it lives, so
// that the output is ready for the next sound before it is asked for:
//
// - Always, the output's latency. A stream asks the server for the latency it
//   needs only when it is made; an output that nobody has asked runs at the
//   server's largest (two seconds on PulseAudio), and a sound that starts
//   there can take back only its own latency's worth of what the output has
//   already mixed: it is heard, and its end reported, a second or two late.
//   Held from the start, the output never gets that far ahead. A paused
//   stream costs nothing while it waits and lets the output sleep.
// - Where asked (`Awake::yes`), the output itself: a stream of silence, so
//   that an HDMI screen's or a USB converter's sound does not lose the start
//   of the next cue after a quiet while (sound servers suspend an idle output
//   after a few seconds). That costs two wake-ups a second.
//
// It runs on a thread of its own, starts while the server is not there yet
// and comes back by itself when the server restarts.
class OutputHold
{
public:
    enum class Awake : bool { no, yes };

    // device: the output to hold, by name; empty: the default one.
    explicit OutputHold(QByteArray device = {}, Awake awake = Awake::no);
    ~OutputHold();
    OutputHold(const OutputHold &) = delete;
    OutputHold &operator=(const OutputHold &) = delete;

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
    Awake m_awake;
};

} // namespace veltrano
