#pragma once

// Sound: sound files played on the sound server. The sound control takes
// the play sequence's commands, the output feeds the server from the sound
// library's own thread, the output can be kept awake, and the server's
// socket can be looked at without waiting. It uses common/ (the media
// folder, failures, the report log) and nothing of the commands, the cycle,
// the serial line, the network or the window.

#include "common/mediafile.h"
#include "soundoutput.h"

#include <QObject>
#include <QString>

#include <memory>

namespace veltrano
{

class SoundFile;

// The sound control: driven only by writing its command and its file name.
// "Close" stops and closes what is open, "Open" opens the named sound file in
// the media folder, "Play" plays the open file from its beginning. A command
// that cannot be carried out throws a media failure naming the file and the
// cause. Whoever owns it owns the sound output.
class WaveControl : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Closed, Open, Playing };

    explicit WaveControl(MediaFolder folder, QObject *parent = nullptr);
    // A sound that still plays when the program ends is faded out, not cut.
    ~WaveControl() override;
    Q_DISABLE_COPY_MOVE(WaveControl)

    // Where the sounds play and how loud (see SoundOutput).
    void setOutput(const QString &device, double volume)
    {
        m_output.setDevice(device);
        m_output.setVolume(volume);
    }

    void setCommand(const QString &command);
    void setFileName(const QString &fileName);

    QString fileName() const { return m_fileName; }
    Mode mode() const { return m_mode; }

signals:
    void modeChanged(veltrano::WaveControl::Mode mode);
    // The sound stopped on its own, not by a command: the sound server went
    // away while it played, or never took it (it does not answer). Nothing is thrown, as no step
    // failed; the owner reports it where every failure is reported.
    void playbackLost(const QString &step, const QString &cause);
    // A sound has started to play; the server has played its last sample;
    // it was cut off before that (by a command, or the server going away).
    void soundStarted(const QString &fileName);
    void soundEnded(const QString &fileName);
    void soundStopped(const QString &fileName);

private:
    void close();
    void stopPlaying();
    void open();
    void play();
    void playbackFinished(bool lost);
    void playbackRefused(const QString &cause);
    void setMode(Mode mode);
    QString step() const;
    [[noreturn]] void fail(const QString &cause) const;

    MediaFolder m_folder;
    QString m_fileName;
    QString m_playing; // the file of the sound that plays or played last
    Mode m_mode = Mode::Closed;
    std::shared_ptr<SoundFile> m_file;
    // After the file: it goes first, and stops reading the file as it goes.
    SoundOutput m_output;
};

// The sound sequence: close what is open, name the file, open it, play it.
void playWaveOn(WaveControl &control, const QString &fileName);

} // namespace veltrano
