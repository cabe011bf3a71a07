#pragma once

// The clips of a show, each with its own player made ready ahead at the
// size the picture area shows (and again when that size changes), the one
// that plays, and what became of its frames: each frame handed on to be
// shown, counted as shown once the screen has painted it, or as dropped
// where a later frame came first or its player left it out. It uses
// common/ and the player beside it.

#include "clipplayer.h"
#include "common/mediafile.h"

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <map>
#include <memory>
#include <set>

namespace veltrano
{

class ClipShelf : public QObject
{
    Q_OBJECT
public:
    explicit ClipShelf(MediaFolder media, ClipSound sound = {}, QObject *parent = nullptr);
    ~ClipShelf() override;
    ClipShelf(const ClipShelf &) = delete;
    ClipShelf &operator=(const ClipShelf &) = delete;

    // Made ready ahead for this ending, at this size, where it was not.
    void makeReady(const QString &fileName, ClipPlayer::Ending ending, QSize shownSize);
    // Plays the clip from its start, the one that played stopped: its first
    // frame comes by frame() before this returns where it is ready, else
    // as soon as it is.
    void play(const QString &fileName, ClipPlayer::Ending ending, QSize shownSize);
    // The clip that plays stops, back at its first frame for its next cue.
    void stop();
    // Every clip let go.
    void clear();
    // The picture area's size changed: each clip but the one that plays is
    // made again at the new size (that one when it is next played).
    void resized(QSize shownSize);
    // Where the clips' sound plays: each clip but the one that plays is
    // made ready again for it (that one when it is next played).
    void setSound(const ClipSound &sound);
    // The screen has painted: the frame handed on last is on it.
    void painted();

    // The clip whose frames come now; empty when none does (a clip played
    // once that has ended stays on its last frame, but plays no more).
    QString playing() const;
    struct Figures {
        quint64 shown = 0;
        quint64 dropped = 0;
    };
    Figures figures() const;

    // The clip that stands for a picture file where the picture is absent:
    // "7.mp4" for "7.jpg" (or .mkv, .webm, .mov); empty where none does.
    QString standIn(const QString &pictureFile) const;

signals:
    // A frame of the clip that plays, to show now.
    void frame(const QImage &frame);
    // A clip played once has shown its last frame.
    void ended(const QString &fileName);
    void failed(const QString &fileName, const QString &cause);

private:
    ClipPlayer &player(const QString &fileName, ClipPlayer::Ending ending, QSize shownSize);
    void handOn(const QImage &frame);

    const MediaFolder m_media;
    ClipSound m_sound;
    std::map<QString, std::unique_ptr<ClipPlayer>> m_players;
    ClipPlayer *m_playing = nullptr;
    std::set<ClipPlayer *> m_rewinding; // stopped, their rewind to come
    QString m_playingName;
    quint64 m_cues = 0;          // counts the plays and stops, so that a late start is known
    bool m_starting = false;     // played, to be set going once its first frame is painted
    bool m_framePending = false; // handed on, not yet painted
    Figures m_figures;
};

} // namespace veltrano
