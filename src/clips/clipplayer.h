#pragma once

// Clips: a video file shown in the picture area as its frames come, once
// (its last frame stays, as a picture does) or looping without a gap, its
// sound through the sound server. GStreamer decodes, each frame made at the
// size it is shown at; a clip is made ready ahead (its first frame decoded
// and held, paused), so that it starts as fast as a held picture shows. A
// looping clip has two pipelines on one clock: while one plays, the other
// waits at its first frame and starts at the clock time one clip's length
// after the first began, so that no loop point has a seek of its own. It
// uses common/ only; frames are handed over as QImages.

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTimer>

#include <array>
#include <chrono>
#include <memory>

namespace veltrano
{

struct RunThreads;

// Where a clip's sound plays: on the sound server's output of that name
// (its default where empty), at that volume (1: the file as it is), or
// nowhere heard.
struct ClipSound {
    QString device;
    double volume = 1.0;
    bool heard = true;
    bool operator==(const ClipSound &) const = default;
};

// GStreamer and the plug-ins a clip is played with, loaded on a thread of
// their own (it ends when they are): where clips may come that are not there
// at the start, the first of them opens as fast as the next, without the
// 100 ms of loading FFmpeg's decoders and the demuxers on its command.
void loadClipEngine();

class ClipPlayer : public QObject
{
    Q_OBJECT
public:
    enum class Ending { Once, Loop };
    static constexpr std::chrono::seconds openingLimit{5};

    explicit ClipPlayer(ClipSound sound = {}, QObject *parent = nullptr);
    // Where the sound plays from the next prepare() on; where it was asked
    // to play at the last (its sound not heard since, where it could not be).
    void setSound(ClipSound sound) { m_sound = std::move(sound); }
    const ClipSound &preparedSound() const { return m_prepared; }
    ~ClipPlayer() override;
    ClipPlayer(const ClipPlayer &) = delete;
    ClipPlayer &operator=(const ClipPlayer &) = delete;

    // Opens the clip and decodes its first frame at `shownSize`, paused;
    // ready() comes once it is there, or failed() with why (also where it
    // is not there within openingLimit). Nothing of it is waited for here. Where its sound cannot
    // be played (the sound server is away), failed() says so and the clip is made ready again with
    // its sound not heard: its pictures go on.
    void prepare(const QString &path, QSize shownSize, Ending ending);
    bool isReady() const { return !m_first.isNull(); }
    // prepare() was asked and neither stop() nor a failure came since.
    bool isPrepared() const { return m_runs[0] != nullptr; }
    Ending ending() const { return m_ending; }
    // The size its frames are made at, as prepare() was told.
    QSize shownSize() const { return m_shownSize; }
    QImage firstFrame() const { return m_first; }
    // Its frames come: play() was asked, and neither stop(), rewind() nor
    // (played once) its end came since.
    bool isPlaying() const { return m_wantPlay; }
    // The video decoder GStreamer chose (a Raspberry Pi's V4L2 decoder
    // where it has one, by its rank; FFmpeg's otherwise), once the clip is
    // ready; and whether it decodes in hardware.
    QString decoder() const;
    bool decodesInHardware() const;
    // Frames of a turn that fell behind, left out at the next turn's first.
    quint64 framesLeftOut() const { return m_leftOut; }
    // From the first frame on, at once: the first frame is the one held.
    void play();
    // Stopped where it is and ready again at its first frame, which stays
    // the one held (the frames it sent before are left out).
    void rewind();
    void stop();

signals:
    void ready(const QImage &firstFrame);
    void frame(const QImage &frame);
    // A clip played once has shown its last frame.
    void ended();
    void failed(const QString &cause);

private:
    struct Run;
    struct Context;
    friend struct RunThreads;
    bool current(int run, unsigned generation) const;
    void onPrerolled(int run, unsigned generation, const QImage &first);
    void onFrame(int run, unsigned generation, const QImage &frame);
    void onEnded(int run, unsigned generation);
    enum class Where { Here, Elsewhere };
    void toFirstFrame(int run, Where where);
    void warmUp(int run);
    void lookWhetherWarm(int run, unsigned generation, int looksLeft);
    void coolDown(int run);
    void onError(int run, unsigned generation, const QString &cause, bool ofSound);
    void onMissing(int run, unsigned generation, const QString &what);
    QString cannotDecode() const;
    void makeRuns(bool heard);
    std::unique_ptr<Run> makeRun(int index, bool heard);
    void startRun(int run, quint64 baseTime);
    void schedule(int run);
    void scheduleSecond();
    void onSettled(int run);

    ClipSound m_sound;
    ClipSound m_prepared;
    QString m_path;
    QString m_missing; // the decoder GStreamer said it lacks for this clip
    Ending m_ending = Ending::Once;
    QSize m_shownSize;
    QImage m_first;
    std::array<std::unique_ptr<Run>, 2> m_runs;
    quint64 m_length = 0;    // the clip's length, in ns
    quint64 m_firstBase = 0; // the clock time the first run began at
    quint64 m_nextBase = 0;  // the clock time the next run begins at
    bool m_secondBegun = false;
    int m_playing = -1; // the run that plays
    int m_nextTurn = 0;
    quint64 m_leftOut = 0;
    int m_shownTurn = 0; // the latest turn a frame was shown of
    unsigned m_runsMade = 0;
    bool m_wantPlay = false;
    // A file GStreamer goes on reading without ever settling (a demuxer
    // that waits for headers that never come) is given up after this.
    QTimer m_openLimit;
};

} // namespace veltrano
