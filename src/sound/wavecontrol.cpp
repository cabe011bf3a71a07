#include "wavecontrol.h"

#include "common/failure.h"

#include <sndfile.h>

namespace veltrano
{

namespace
{
// Long enough for the server to take every step: what plays at the end
// goes quiet without a click.
constexpr std::chrono::milliseconds fadeAtTheEnd{60};
} // namespace

// An open sound file, decoded on demand as the output asks for it, so that
// only the output's buffer's worth of it is ever held, whatever its length.
// Every encoding the library reads comes out as float at its own level.
class SoundFile : public SoundSource
{
public:
    static std::shared_ptr<SoundFile> open(MediaFile file, QString *cause)
    {
        SF_INFO info{};
        // The descriptor stays the file's: it is closed with it.
        SNDFILE *sound = sf_open_fd(file.descriptor(), SFM_READ, &info, SF_FALSE);
        if (!sound) {
            *cause = QStringLiteral("not a sound file Veltrano can read (%1): save it again as WAV")
                         .arg(QString::fromLocal8Bit(sf_strerror(nullptr)));
            return nullptr;
        }
        auto opened = std::shared_ptr<SoundFile>(new SoundFile(std::move(file), sound, info));
        if (info.frames <= 0) {
            *cause = QStringLiteral("the file holds no sound frames");
            return nullptr;
        }
        if (info.channels < 1 || info.channels > 8) {
            *cause = QStringLiteral("%1 channels are not supported").arg(info.channels);
            return nullptr;
        }
        return opened;
    }

    ~SoundFile() override { sf_close(m_sound); }
    SoundFile(const SoundFile &) = delete;
    SoundFile &operator=(const SoundFile &) = delete;

    int sampleRate() const override { return m_info.samplerate; }
    int channels() const override { return m_info.channels; }

    qint64 read(float *into, qint64 frames) override
    {
        const sf_count_t got = sf_readf_float(m_sound, into, frames);
        return got > 0 ? got : 0;
    }

    bool rewind() { return sf_seek(m_sound, 0, SEEK_SET) == 0; }

private:
    SoundFile(MediaFile file, SNDFILE *sound, const SF_INFO &info)
        : m_file(std::move(file)), m_sound(sound), m_info(info)
    {
    }

    MediaFile m_file;
    SNDFILE *m_sound;
    SF_INFO m_info;
};

WaveControl::WaveControl(MediaFolder folder, QObject *parent)
    : QObject(parent), m_folder(std::move(folder))
{
    connect(&m_output, &SoundOutput::finished, this, &WaveControl::playbackFinished);
}

WaveControl::~WaveControl()
{
    m_output.fadeOut(fadeAtTheEnd);
}

void WaveControl::setFileName(const QString &fileName)
{
    m_fileName = fileName;
}

void WaveControl::setCommand(const QString &command)
{
    if (command == QLatin1String("Close"))
        close();
    else if (command == QLatin1String("Open"))
        open();
    else if (command == QLatin1String("Play"))
        play();
    else
        fail(QStringLiteral("unknown command \"%1\"").arg(command));
}

void WaveControl::close()
{
    stopPlaying();
    m_file.reset();
    setMode(Mode::Closed);
}

void WaveControl::stopPlaying()
{
    m_output.stop();
    if (m_mode != Mode::Playing)
        return;
    setMode(Mode::Open);
    emit soundStopped(m_playing);
}

void WaveControl::open()
{
    close();
    MediaFile file = MediaFile::open(m_folder, m_fileName);
    if (!file.isOpen())
        fail(file.cause());
    QString cause;
    m_file = SoundFile::open(std::move(file), &cause);
    if (!m_file)
        fail(cause);
    setMode(Mode::Open);
}

void WaveControl::play()
{
    if (!m_file)
        fail(QStringLiteral("no sound file is open"));
    // Stopped first: the output's thread reads the file while it plays.
    stopPlaying();
    if (!m_file->rewind())
        fail(QStringLiteral("cannot go back to the start of the file"));
    QString cause;
    if (!m_output.start(m_file, &cause))
        fail(cause);
    m_playing = m_fileName;
    setMode(Mode::Playing);
    emit soundStarted(m_playing);
}

void WaveControl::playbackFinished(bool lost)
{
    // The file stays open after playing; only the next "Close" closes it.
    if (lost)
        emit playbackLost(step(), QStringLiteral("the sound server went away while it played; the "
                                                 "next sound is heard once one runs again"));
    setMode(Mode::Open);
    if (lost)
        emit soundStopped(m_playing);
    else
        emit soundEnded(m_playing);
}

void WaveControl::setMode(Mode mode)
{
    if (m_mode == mode)
        return;
    m_mode = mode;
    emit modeChanged(mode);
}

QString WaveControl::step() const
{
    return QStringLiteral("playing sound \"%1\" from %2").arg(m_fileName, m_folder.path());
}

void WaveControl::fail(const QString &cause) const
{
    throw StepFailure(Severity::Media, step(), cause);
}

void playWaveOn(WaveControl &control, const QString &fileName)
{
    control.setCommand(QStringLiteral("Close"));
    control.setFileName(fileName);
    control.setCommand(QStringLiteral("Open"));
    control.setCommand(QStringLiteral("Play"));
}

} // namespace veltrano
