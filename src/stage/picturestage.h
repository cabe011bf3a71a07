#pragma once

// The picture stage: everything that reaches the picture area. It is handed
// a picture or a clip and the transition to it, and puts it there: the
// pictures through the memo of those decoded before (and decoded ahead),
// one never seen decoded aside while a fade goes on, the clips made ready
// ahead on the shelf, the fader's steps at the display's rate; it says
// when what it was handed is on the screen. What is shown and why (the
// show's course, the command table, the events) is the dispatcher's. It
// uses pictures/, clips/, fades/ and common/, and knows the picture area
// only as a PictureSurface, so its test drives it without widgets and with
// a clock of its own.

#include "clips/clipshelf.h"
#include "common/mediafile.h"
#include "common/transition.h"
#include "fades/picturefader.h"
#include "pictures/knownfiles.h"
#include "pictures/picturememo.h"

#include <QImage>
#include <QObject>
#include <QSize>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace veltrano
{

class DecodeAhead;
class PictureWorker;
class StepFailure;

// The picture area as the stage sees it.
class PictureSurface
{
public:
    virtual ~PictureSurface() = default;
    // The size, in pixels, a picture is shown at.
    virtual QSize pictureSize() const = 0;
    virtual void showPicture(const QImage &picture) = 0;
    // What the picture area shows now, at that size (a transition starts
    // from it).
    virtual QImage shownPicture() const = 0;
    // How often the display shows a new frame.
    virtual std::chrono::microseconds frameInterval() const = 0;
};

class PictureStage : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PictureStage)
public:
    // The fader's steps are timed by `now` (the monotonic clock; a test's own).
    PictureStage(PictureSurface &surface, MediaFolder media,
                 PictureFader::Now now = &PictureFader::Clock::now, QObject *parent = nullptr);
    ~PictureStage() override;

    // A picture in place of what shows: at once where the transition cuts;
    // otherwise faded to, the screen keeping what it shows until the
    // picture is there (decoded aside where it was never decoded). Throws
    // the media failure of a picture that cannot be read or decoded now.
    void showPicture(const QString &fileName, const Transition &transition);
    // A clip in place of the picture: its first frame at once where it is
    // ready (else as soon as it is), then its frames as they come; with a
    // fade, the picture on the screen stays whole until the first frame is
    // there, and the clip fades in playing. Throws where its file is not
    // there.
    void showClip(const QString &fileName, bool loop, const Transition &transition);
    // Nothing moves any more (a closed exhibit): the clip stops, a fade
    // ends where it is.
    void stop();

    // Clips made ready ahead, at the picture area's size, so that their
    // cue shows the first frame as fast as a held picture; all let go.
    void makeClipReady(const QString &fileName, ClipPlayer::Ending ending);
    void clearClips();
    // The clip that may stand for an absent picture ("7.mp4" for
    // "7.jpg"); empty where there is none.
    QString clipFor(const QString &pictureFile) const { return m_clips.standIn(pictureFile); }
    void setClipSound(const ClipSound &sound) { m_clips.setSound(sound); }

    // The memory the pictures kept may take: `files` decoded ahead into
    // it, as many as fit, once decodeAhead() gives the size; 0: none ahead,
    // and the last few shown are kept.
    void setPictureMemory(qint64 mib, const QStringList &files);
    // At the size the pictures are shown at, and again when it changes (the
    // clips made ready are made again at it); stops for good with
    // stopDecodingAhead().
    void decodeAhead(QSize shownSize);
    void stopDecodingAhead();
    qint64 pictureMemoryBytes() const { return m_pictures.heldBytes(); }
    // Memory for the next picture never seen, once a command has taken what
    // was ready: where the pictures kept leave no room, the oldest one's.
    void prepareNextCanvas();

    // The picture area has been painted: the picture or clip last handed
    // over, where this paint is the first to show it whole (a fade's last
    // step); empty otherwise, and from then on.
    QString painted();

    // The clip whose frames come now (empty: none), and what became of the
    // clips' frames; the fades' steps, and those made too late.
    QString playingClip() const { return m_clips.playing(); }
    ClipShelf::Figures clipFrames() const { return m_clips.figures(); }
    PictureFader::Figures fadeSteps() const { return m_fader.figures(); }
    // A transition runs or waits for its picture.
    bool fading() const { return m_fader.fading(); }
    // The fader's next step, and making it: its timer does at that time,
    // a test with a clock of its own.
    std::optional<PictureFader::Clock::time_point> nextStep() const { return m_fader.nextStep(); }
    void makeStep() { m_fader.makeStep(); }

signals:
    // A clip played once has shown its last frame (which stays).
    void clipEnded(const QString &fileName);
    // Something handed over could not be shown after it was asked for (a
    // clip, a picture decoded aside): the step it was, and why.
    void failed(const QString &step, const QString &cause);

private:
    void fadeToPicture(const QString &fileName, const Transition &transition);
    void decodedAside(quint64 ticket, const QImage &picture,
                      const std::optional<StepFailure> &failure);
    void clipFrame(const QImage &frame);

    PictureSurface &m_surface;
    const MediaFolder m_media;
    // The last pictures decoded, so that a picture shown again is not
    // decoded again, and the files that need not be read again for it.
    PictureMemo m_pictures;
    KnownFiles m_known;
    std::unique_ptr<DecodeAhead> m_ahead;
    // The clips, each made ready ahead (its first frame held), and the one
    // that plays.
    ClipShelf m_clips;
    PictureFader m_fader;
    // A fade's picture not decoded before is decoded aside, while the
    // screen keeps what it shows: the one last asked for.
    std::unique_ptr<PictureWorker> m_worker;
    quint64 m_decodeAside = 0; // the ticket of the one wanted, 0: none
    QString m_toShow;          // the picture or clip handed over, until it is painted
};

} // namespace veltrano
