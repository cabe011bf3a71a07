#pragma once

#include "mediafile.h"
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

    void setCommand(const QString &command);
    void setFileName(const QString &fileName);

    QString fileName() const { return m_fileName; }
    Mode mode() const { return m_mode; }

signals:
    void modeChanged(veltrano::WaveControl::Mode mode);

private:
    void close();
    void open();
    void play();
    void playbackFinished(bool lost);
    void setMode(Mode mode);
    [[noreturn]] void fail(const QString &cause) const;

    MediaFolder m_folder;
    QString m_fileName;
    Mode m_mode = Mode::Closed;
    std::shared_ptr<SoundFile> m_file;
    // After the file: it goes first, and stops reading the file as it goes.
    SoundOutput m_output;
};

} // namespace veltrano
