#include "wavecontrol.h"

#include "common/failure.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QFile>
#include <QIODevice>
#include <QMediaDevices>

#include <sndfile.h>

#include <cstdio>

namespace veltrano
{

// Decodes the open sound file on demand, so that only the output buffer's worth
// of samples is ever held, whatever the length of the file.
class SoundFileStream : public QIODevice
{
public:
    static std::unique_ptr<SoundFileStream> open(const QString &fileName, QString *error)
    {
        SF_INFO info{};
        SNDFILE *file = sf_open(QFile::encodeName(fileName).constData(), SFM_READ, &info);
        if (!file) {
            *error = QString::fromLocal8Bit(sf_strerror(nullptr));
            return nullptr;
        }
        auto stream = std::unique_ptr<SoundFileStream>(new SoundFileStream(file, info));
        if (info.frames <= 0) {
            *error = QStringLiteral("the file holds no sound frames");
            return nullptr;
        }
        if (info.channels < 1 || info.channels > 8) {
            *error = QStringLiteral("%1 channels are not supported").arg(info.channels);
            return nullptr;
        }
        return stream;
    }

    ~SoundFileStream() override { sf_close(m_file); }

    QAudioFormat format() const
    {
        QAudioFormat format;
        format.setSampleRate(m_info.samplerate);
        format.setChannelCount(m_info.channels);
        format.setSampleFormat(QAudioFormat::Int16);
        return format;
    }

    sf_count_t frames() const { return m_info.frames; }

    bool rewind()
    {
        m_finished = false;
        if (sf_seek(m_file, 0, SEEK_SET) < 0)
            return false;
        if (isOpen())
            close();
        return QIODevice::open(QIODevice::ReadOnly);
    }

    bool isSequential() const override { return true; }
    bool atEnd() const override { return m_finished; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const sf_count_t frames = maxSize / frameBytes();
        if (m_finished || frames <= 0)
            return 0;
        const sf_count_t got = sf_readf_short(m_file, reinterpret_cast<short *>(data), frames);
        if (got <= 0) {
            m_finished = true;
            return 0;
        }
        return got * frameBytes();
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    SoundFileStream(SNDFILE *file, const SF_INFO &info) : m_file(file), m_info(info) {}
    qint64 frameBytes() const { return qint64(m_info.channels) * qint64(sizeof(qint16)); }

    SNDFILE *m_file;
    SF_INFO m_info;
    bool m_finished = false;
};

WaveControl::WaveControl(QObject *parent) : QObject(parent)
{
    // Tops the output up while a sound plays, well within its buffer.
    m_feeder.setInterval(outputBufferMilliseconds / 3);
    connect(&m_feeder, &QTimer::timeout, this, &WaveControl::feed);
}

WaveControl::~WaveControl()
{
    shutDown();
}

void WaveControl::shutDown()
{
    m_feeder.stop();
    m_pushTo = nullptr;
    if (m_sink) {
        m_sink->disconnect(this);
        m_sink->stop();
        m_sink.reset();
    }
    close();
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
        fail(command, QStringLiteral("unknown command"));
}

void WaveControl::close()
{
    releaseOutput();
    m_stream.reset();
    setMode(Mode::Closed);
}

void WaveControl::releaseOutput()
{
    m_feeder.stop();
    m_pushTo = nullptr;
    if (!m_sink)
        return;
    m_sink->disconnect(this);
    m_sink->stop();
    // Destroying an output processes posted events, which must not happen
    // while a command is being carried out: it goes when the event loop runs.
    m_sink.release()->deleteLater();
}

void WaveControl::open()
{
    close();
    QString error;
    m_stream = SoundFileStream::open(m_fileName, &error);
    if (!m_stream)
        fail(QStringLiteral("Open"), error);
    setMode(Mode::Open);
}

void WaveControl::play()
{
    if (!m_stream)
        fail(QStringLiteral("Play"), QStringLiteral("no sound file is open"));

    releaseOutput();
    if (!m_stream->rewind())
        fail(QStringLiteral("Play"), QStringLiteral("cannot rewind the file"));

    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        // A show without loudspeakers still shows its pictures.
        if (!m_warnedNoOutput) {
            std::fprintf(stderr, "veltrano: no sound output device; sounds stay silent\n");
            m_warnedNoOutput = true;
        }
        return;
    }
    const QAudioFormat format = m_stream->format();
    if (!device.isFormatSupported(format))
        fail(QStringLiteral("Play"),
             QStringLiteral("the sound output cannot play %1 Hz, %2 channels")
                 .arg(format.sampleRate())
                 .arg(format.channelCount()));

    m_sink = std::make_unique<QAudioSink>(device, format);
    m_sink->setBufferSize(format.bytesForDuration(outputBufferMilliseconds * 1000));
    // Written to, not read from: an output that pulls its data asks for the
    // first of it only one period (20 ms) after the start. The first data goes
    // out as soon as events are processed again, not here: a sound started
    // while the window is still being shown would play its first few
    // milliseconds and then stall until the window is up.
    m_pushTo = m_sink->start();
    if (!m_pushTo || m_sink->error() != QAudio::NoError)
        fail(QStringLiteral("Play"), QStringLiteral("the sound output refused to start"));
    m_playing.start();
    m_lasts = std::chrono::milliseconds(m_stream->frames() * 1000 / format.sampleRate());
    setMode(Mode::Playing);
    QTimer::singleShot(0, this, &WaveControl::feed);
    m_feeder.start();
}

void WaveControl::feed()
{
    if (!m_sink || !m_pushTo)
        return;
    for (qint64 room = m_sink->bytesFree(); room > 0;) {
        const QByteArray chunk = m_stream->read(qMin<qint64>(room, 16384));
        if (chunk.isEmpty())
            break;
        m_pushTo->write(chunk);
        room -= chunk.size();
    }
    // Everything written: the sound has ended once the output has played what
    // it holds.
    if (m_stream->atEnd() &&
        m_playing.elapsed() >
            (m_lasts + std::chrono::milliseconds(outputBufferMilliseconds + 100)).count())
        playbackEnded();
}

void WaveControl::playbackEnded()
{
    // The file stays open after playing; only the next "Close" closes it. The
    // output and its top-up timer go, so nothing wakes the program meanwhile.
    releaseOutput();
    setMode(Mode::Open);
}

void WaveControl::setMode(Mode mode)
{
    if (m_mode == mode)
        return;
    m_mode = mode;
    emit modeChanged(mode);
}

void WaveControl::fail(const QString &command, const QString &cause) const
{
    throw StepFailure(Severity::Media, QStringLiteral("MMCWave %1 \"%2\"").arg(command, m_fileName),
                      cause);
}

} // namespace veltrano
