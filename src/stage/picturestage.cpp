#include "picturestage.h"

#include "common/failure.h"
#include "common/logparts.h"
#include "pictures/decodeahead.h"
#include "pictures/pictureloader.h"
#include "pictures/pictureworker.h"

namespace veltrano
{

PictureStage::PictureStage(PictureSurface &surface, MediaFolder media, PictureFader::Now now,
                           QObject *parent)
    : QObject(parent), m_surface(surface), m_media(std::move(media)), m_known(m_media),
      m_clips(m_media), m_fader(std::move(now))
{
    connect(&m_clips, &ClipShelf::frame, this, &PictureStage::clipFrame);
    connect(&m_fader, &PictureFader::step, this,
            [this](const QImage &step) { m_surface.showPicture(step); });
    connect(&m_clips, &ClipShelf::ended, this, &PictureStage::clipEnded);
    connect(&m_clips, &ClipShelf::failed, this, [this](const QString &file, const QString &cause) {
        // A fade that waited for the clip's first frame waits no more.
        m_fader.stopWaiting();
        emit failed(QStringLiteral("showing clip \"%1\" from %2").arg(file, m_media.path()), cause);
    });
}

PictureStage::~PictureStage() = default;

void PictureStage::showPicture(const QString &fileName, const Transition &transition)
{
    if (!transition.cuts()) {
        fadeToPicture(fileName, transition);
        return;
    }
    m_fader.stop();
    m_clips.stop();
    m_decodeAside = 0;
    m_surface.showPicture(loadPicture(m_media, fileName, m_surface.pictureSize(),
                                      pictureBounds::decodeTime, &m_pictures, &m_known));
    m_toShow = fileName;
}

// A picture decoded before fades in at once. One never seen is decoded
// aside while the screen keeps what it shows (a fade that runs goes on),
// and fades in when it is there; a file that cannot be read fails the
// command now, as it would without the fade, and one that cannot be
// decoded is said when the decode ends, and the screen keeps what it has.
void PictureStage::fadeToPicture(const QString &fileName, const Transition &transition)
{
    const QSize size = m_surface.pictureSize();
    const PictureAtHand atHand = pictureAtHand(m_media, fileName, size, m_pictures, m_known);
    m_clips.stop();
    m_fader.setFrameInterval(m_surface.frameInterval());
    m_fader.begin(m_surface.shownPicture(), transition);
    m_toShow = fileName;
    if (!atHand.held.isNull()) {
        m_decodeAside = 0;
        m_fader.arrive(atHand.held);
        return;
    }
    qCDebug(lcPictures).noquote() << fileName
                                  << "is decoded aside while the screen keeps its picture";
    if (!m_worker)
        m_worker =
            std::make_unique<PictureWorker>([this](quint64 ticket, const QImage &picture,
                                                   const std::optional<StepFailure> &failure) {
                decodedAside(ticket, picture, failure);
            });
    m_decodeAside = m_worker->load(atHand.file, size, &m_pictures);
}

void PictureStage::decodedAside(quint64 ticket, const QImage &picture,
                                const std::optional<StepFailure> &failure)
{
    if (ticket != std::exchange(m_decodeAside, 0) || !m_fader.waiting())
        return; // another picture was asked for since
    if (failure) {
        m_fader.stopWaiting();
        m_toShow.clear();
        emit failed(failure->step(), failure->detail());
        return;
    }
    m_fader.arrive(picture);
}

void PictureStage::showClip(const QString &fileName, bool loop, const Transition &transition)
{
    // Said in the words a missing picture's command says it in.
    if (const Expected<MediaFile> file = MediaFile::open(m_media, fileName); !file)
        throw StepFailure(
            Severity::Media,
            QStringLiteral("showing clip \"%1\" from %2").arg(fileName, m_media.path()),
            file.error());
    m_toShow = fileName;
    m_decodeAside = 0; // a still decoded aside is no longer wanted
    if (transition.cuts()) {
        m_fader.stop();
    } else {
        m_fader.setFrameInterval(m_surface.frameInterval());
        m_fader.begin(m_surface.shownPicture(), transition);
    }
    m_clips.play(fileName, loop ? ClipPlayer::Ending::Loop : ClipPlayer::Ending::Once,
                 m_surface.pictureSize());
}

// While a fade runs or waits, a clip's frames are what it fades to.
void PictureStage::clipFrame(const QImage &frame)
{
    if (m_fader.fading())
        m_fader.arrive(frame);
    else
        m_surface.showPicture(frame);
}

void PictureStage::stop()
{
    m_clips.stop();
    m_fader.stop();
}

void PictureStage::makeClipReady(const QString &fileName, ClipPlayer::Ending ending)
{
    m_clips.makeReady(fileName, ending, m_surface.pictureSize());
}

void PictureStage::clearClips()
{
    m_clips.clear();
}

void PictureStage::setPictureMemory(qint64 mib, const QStringList &files)
{
    m_ahead.reset();
    if (mib <= 0) {
        m_pictures.setBudget(PictureMemo::defaultBudget);
        return;
    }
    m_pictures.setBudget(mib * 1024 * 1024);
    m_ahead = std::make_unique<DecodeAhead>(m_media, files, m_pictures, m_known);
}

void PictureStage::decodeAhead(QSize shownSize)
{
    if (m_ahead)
        m_ahead->start(shownSize);
    // A kiosk lays its picture area out after the show was read: the
    // clips made ready then are made again at the size now shown.
    m_clips.resized(shownSize);
}

void PictureStage::stopDecodingAhead()
{
    if (m_ahead)
        m_ahead->stop();
}

void PictureStage::prepareNextCanvas()
{
    const QSize size = m_surface.pictureSize();
    if (!m_pictures.canvasFromOldest(size))
        m_pictures.prepareCanvas(size);
}

// A picture fading in is shown once its last step is painted.
QString PictureStage::painted()
{
    m_clips.painted();
    if (m_toShow.isEmpty() || m_fader.fading())
        return {};
    return std::exchange(m_toShow, QString());
}

} // namespace veltrano
