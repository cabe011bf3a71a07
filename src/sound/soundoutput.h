#pragma once

#include "common/expected.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

struct pa_context;
struct pa_sample_spec;
struct pa_stream;
struct pa_threaded_mainloop;

namespace veltrano
{

// Sound data as the output takes it: interleaved 32-bit float frames.
class SoundSource
{
public:
    virtual ~SoundSource() = default;
    virtual int sampleRate() const = 0;
    virtual int channels() const = 0;
    // Reads up to `frames` frames; 0 at the end (a read error ends the sound too).
    virtual qint64 read(float *into, qint64 frames) = 0;
};

// Plays one sound at a time on the sound server. The data is fed from the
// server library's own thread, which keeps a buffer of `bufferDuration` filled
// there, so nothing the window's thread does can be heard as a hole; the
// output itself is asked to mix only `outputLatency` ahead, so that a sound is
// heard at once and its end is told when it was heard. The
// connection to the server is made when a sound starts and made afresh when
// it was lost, so a server that starts late or restarts is used once it is back.
class SoundOutput : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SoundOutput)
public:
    static constexpr std::chrono::milliseconds bufferDuration{250};
    // How far ahead of what is heard the output mixes, asked of the server
    // by each sound's stream (and by OutputHold's): a sound starts as soon as
    // the output has mixed this, and its end is told this late at the most.
    static constexpr std::chrono::milliseconds outputLatency{20};
    // With the latency adjusted, the server gives the output what is left of
    // a stream's target length after twice its request size: the request size
    // that leaves it `outputLatency`. A larger request also means fewer
    // wake-ups to feed the stream.
    static constexpr std::chrono::microseconds requestFor(std::chrono::microseconds target)
    {
        return (target - 2 * std::chrono::microseconds(outputLatency)) / 2;
    }
    // How long starting may wait for a server that does not answer.
    static constexpr std::chrono::milliseconds answerTimeout{2000};

    explicit SoundOutput(QObject *parent = nullptr);
    ~SoundOutput() override;

    // The server's output (sink) to play on, by its name; empty: the
    // server's default. One that is not there when a sound starts is said
    // once on stderr with the outputs there are, and the sound plays on the
    // default; once it is back, sounds play on it again.
    void setDevice(const QString &name) { m_device = name; }
    // The volume of each sound's own stream, linear (0.5: half the
    // amplitude); the output's volume is left alone.
    void setVolume(double linear) { m_volume = linear; }

    // Starts `source` from where it stands, in place of whatever plays,
    // without waiting for the server: the cause at once only where no server
    // is there to ask (its socket refuses) or the sound cannot be played at
    // all. Otherwise it starts as soon as the server has taken it, and
    // refused() says so where the server refuses it or has not taken it
    // within answerTimeout. The source is read on the output's thread until
    // the sound ends or stop() is called.
    Expected<void> start(std::shared_ptr<SoundSource> source);

    // Stops at once. Afterwards the source is no longer read.
    void stop();
    // Stops a sound that plays by turning it down in small steps over this
    // time, on the output's thread, then stopping: cut off mid-wave, a sound
    // ends in a click. Returns at once; the output, when let go, waits for
    // the fade's end (at most `over` and answerTimeout).
    void fadeOut(std::chrono::milliseconds over);

signals:
    // The output has played the whole sound (or lost it with the server):
    // nothing more of it will be heard.
    void finished(bool lost);
    // A sound started was never heard: the server refused it, went away
    // before it took it, or did not answer (then the connection is made
    // afresh for the next sound).
    void refused(const QString &cause);

private:
    struct Playback;
    class Lock;

    Expected<void> startThread();
    bool contextUsable() const;
    bool serverMayAnswer();
    void connectToServer();
    void beginStream(Playback *playback);
    void connectStream(Playback *playback, const QByteArray &device);
    void lookedForDevice(Playback *playback, bool found);
    void dropContext();
    bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit);
    void release();
    void endedOnOutputThread(Playback *playback, bool lost);
    void refusedOnOutputThread(Playback *playback, const QString &cause);
    bool tellOnce(Playback *playback, std::function<void()> tell);
    bool current(quint64 generation);

    static void onContextState(pa_context *context, void *self);
    static void onStreamState(pa_stream *stream, void *data);
    static void onWritable(pa_stream *stream, size_t bytes, void *data);
    static void onDrained(pa_stream *stream, int success, void *data);

    // Everything below but the settings is touched only with the loop's
    // lock held: the output's thread reads it in its callbacks.
    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    bool m_contextStale = false; // it did not answer: made afresh next time
    std::unique_ptr<Playback> m_playback;
    quint64 m_generation = 0;
    QString m_device;
    double m_volume = 1.0;
    bool m_deviceMissing = false; // said on stderr
};

} // namespace veltrano
