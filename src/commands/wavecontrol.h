#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

class QAudioSink;
class QIODevice;

namespace veltrano
{

class SoundFileStream;

// The sound control: driven only by writing its command and its file name.
// "Close" stops and closes what is open, "Open" opens the named wave file,
// "Play" plays the open file from its beginning. A command that cannot be
// carried out throws a media failure naming the file and the cause.
class WaveControl : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Closed, Open, Playing };

    explicit WaveControl(QObject *parent = nullptr);
    ~WaveControl() override;

    void setCommand(const QString &command);
    void setFileName(const QString &fileName);

    // Stops and closes everything, the sound output included. Its owner calls
    // it while nothing else is under way (destroying an output processes
    // posted events).
    void shutDown();

    QString fileName() const { return m_fileName; }
    Mode mode() const { return m_mode; }

    // Bytes in the output buffer, a trade between start-up delay and dropouts.
    static constexpr int outputBufferMilliseconds = 30;

signals:
    void modeChanged(veltrano::WaveControl::Mode mode);

private:
    void close();
    void open();
    void play();
    void releaseOutput();
    void feed();
    void setMode(Mode mode);
    void playbackEnded();
    [[noreturn]] void fail(const QString &command, const QString &cause) const;

    QString m_fileName;
    Mode m_mode = Mode::Closed;
    std::unique_ptr<SoundFileStream> m_stream;
    std::unique_ptr<QAudioSink> m_sink;
    QIODevice *m_pushTo = nullptr; // owned by the output
    QTimer m_feeder;
    QElapsedTimer m_playing;
    std::chrono::milliseconds m_lasts{0};
    bool m_warnedNoOutput = false;
};

} // namespace veltrano
