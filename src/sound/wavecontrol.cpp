#include "wavecontrol.h"

#include "common/failure.h"
#include "soundfile.h"

namespace veltrano
{

namespace
{
// Long enough for the server to take every step: what plays at the end
// goes quiet without a click.
constexpr std::chrono::milliseconds fadeAtTheEnd{60};
} // namespace

WaveControl::WaveControl(MediaFolder folder, QObject *parent)
    : QObject(parent), m_folder(std::move(folder))
{
    connect(&m_output, &SoundOutput::finished, this, &WaveControl::playbackFinished);
    connect(&m_output, &SoundOutput::refused, this, &WaveControl::playbackRefused);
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
    auto file = MediaFile::open(m_folder, m_fileName);
    if (!file)
        fail(file.error());
    auto opened = SoundFile::open(std::move(*file));
    if (!opened)
        fail(opened.error());
    m_file = std::move(*opened);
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
    if (const auto started = m_output.start(m_file); !started)
        fail(started.error());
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

// The server did not take a sound that was asked of it (it does not answer,
// or went away before): said where every failure is, as the sound was
// started and its command answered by then.
void WaveControl::playbackRefused(const QString &cause)
{
    emit playbackLost(step(), cause);
    setMode(Mode::Open);
    emit soundStopped(m_playing);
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
