#include "clipshelf.h"

#include <QFileInfo>
#include <QTimer>

#include <array>

namespace veltrano
{

ClipShelf::ClipShelf(MediaFolder media, ClipSound sound, QObject *parent)
    : QObject(parent), m_media(std::move(media)), m_sound(std::move(sound))
{
}

ClipShelf::~ClipShelf() = default;

void ClipShelf::makeReady(const QString &fileName, ClipPlayer::Ending ending, QSize shownSize)
{
    player(fileName, ending, shownSize);
}

// The player of a clip, made for it once and made ready again where its
// ending, its size or its sound is not the one asked for, or it failed.
ClipPlayer &ClipShelf::player(const QString &fileName, ClipPlayer::Ending ending, QSize shownSize)
{
    std::unique_ptr<ClipPlayer> &player = m_players[fileName];
    if (!player) {
        player = std::make_unique<ClipPlayer>(m_sound);
        ClipPlayer *made = player.get();
        connect(made, &ClipPlayer::ready, this, [this, made](const QImage &first) {
            // Played before it was ready: its first frame now.
            if (made == m_playing)
                handOn(first);
        });
        connect(made, &ClipPlayer::frame, this, [this, made](const QImage &frame) {
            if (made == m_playing)
                handOn(frame);
        });
        connect(made, &ClipPlayer::ended, this, [this, made, fileName] {
            if (made == m_playing)
                emit ended(fileName);
        });
        connect(made, &ClipPlayer::failed, this,
                [this, fileName](const QString &cause) { emit failed(fileName, cause); });
    }
    if (player->ending() != ending || !player->isPrepared() || player->shownSize() != shownSize ||
        player->preparedSound() != m_sound)
        player->prepare(m_media.filePath(fileName), shownSize, ending);
    return *player;
}

void ClipShelf::play(const QString &fileName, ClipPlayer::Ending ending, QSize shownSize)
{
    stop();
    ClipPlayer &chosen = player(fileName, ending, shownSize);
    if (m_rewinding.erase(&chosen) > 0)
        chosen.rewind();
    m_playing = &chosen;
    m_playingName = fileName;
    if (chosen.isReady())
        handOn(chosen.firstFrame());
    // Set going once the screen has its first frame: starting its sound
    // waits on the sound server, some 1 ms the paint need not wait for. A
    // clip stopped or played anew meanwhile is not set going by this cue.
    const quint64 cue = ++m_cues;
    m_starting = true;
    QTimer::singleShot(0, this, [this, cue] {
        if (cue != m_cues || !m_playing)
            return;
        m_starting = false;
        m_playing->play();
    });
}

// Rewound once the screen has what took its place: a 1080p clip's flush
// takes the window's thread some 20 ms, which the next picture need not
// wait for. What it sends meanwhile is not of the clip that plays.
void ClipShelf::stop()
{
    ++m_cues;
    m_starting = false;
    m_framePending = false;
    m_playingName.clear();
    ClipPlayer *playing = std::exchange(m_playing, nullptr);
    if (!playing)
        return;
    m_rewinding.insert(playing);
    QTimer::singleShot(0, this, [this, playing] {
        if (m_rewinding.erase(playing) > 0)
            playing->rewind();
    });
}

void ClipShelf::clear()
{
    stop();
    m_rewinding.clear();
    m_players.clear();
}

void ClipShelf::resized(QSize shownSize)
{
    for (auto &[name, player] : m_players)
        if (player.get() != m_playing && player->isPrepared() && player->shownSize() != shownSize)
            player->prepare(m_media.filePath(name), shownSize, player->ending());
}

void ClipShelf::setSound(const ClipSound &sound)
{
    m_sound = sound;
    for (auto &[name, player] : m_players) {
        player->setSound(sound);
        if (player.get() != m_playing && player->isPrepared() && player->preparedSound() != sound)
            player->prepare(m_media.filePath(name), player->shownSize(), player->ending());
    }
}

// A frame handed on while the one before it was still waiting for the
// screen never reached the screen.
void ClipShelf::handOn(const QImage &frame)
{
    if (std::exchange(m_framePending, true))
        ++m_figures.dropped;
    emit this->frame(frame);
}

void ClipShelf::painted()
{
    if (std::exchange(m_framePending, false))
        ++m_figures.shown;
}

QString ClipShelf::playing() const
{
    return m_playing && (m_starting || m_playing->isPlaying()) ? m_playingName : QString();
}

ClipShelf::Figures ClipShelf::figures() const
{
    Figures figures = m_figures;
    for (const auto &[name, player] : m_players)
        figures.dropped += player->framesLeftOut();
    return figures;
}

QString ClipShelf::standIn(const QString &pictureFile) const
{
    static const std::array<QString, 4> kinds{QStringLiteral("mp4"), QStringLiteral("mkv"),
                                              QStringLiteral("webm"), QStringLiteral("mov")};
    if (QFileInfo::exists(m_media.filePath(pictureFile)))
        return {};
    const QString stem = QFileInfo(pictureFile).completeBaseName();
    for (const QString &kind : kinds) {
        QString clip = stem + QLatin1Char('.') + kind;
        if (QFileInfo(m_media.filePath(clip)).isFile())
            return clip;
    }
    return {};
}

} // namespace veltrano
