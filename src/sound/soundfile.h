#pragma once

#include "common/expected.h"
#include "common/mediafile.h"
#include "soundoutput.h"

#include <QString>

#include <sndfile.h>

#include <memory>

namespace veltrano
{

// An open sound file, decoded on demand as the output asks for it, so that
// only the output's buffer's worth of it is ever held, whatever its length.
// Every encoding the library reads comes out as float at its own level.
class SoundFile : public SoundSource
{
public:
    // The file's sound, or why not, in the operator's words: what the sound
    // library cannot read, a file without frames, more channels than an
    // output takes.
    static Expected<std::shared_ptr<SoundFile>> open(MediaFile file);

    ~SoundFile() override;
    SoundFile(const SoundFile &) = delete;
    SoundFile &operator=(const SoundFile &) = delete;
    SoundFile(SoundFile &&) = delete;
    SoundFile &operator=(SoundFile &&) = delete;

    int sampleRate() const override { return m_info.samplerate; }
    int channels() const override { return m_info.channels; }
    qint64 read(float *into, qint64 frames) override;

    qint64 frames() const { return m_info.frames; }
    // The container and encoding in the sound library's words: "WAV
    // (Microsoft), Signed 16 bit PCM".
    QString format() const;

    // Back to the first frame, for playing it again.
    bool rewind();

private:
    SoundFile(MediaFile file, SNDFILE *sound, const SF_INFO &info);

    MediaFile m_file;
    SNDFILE *m_sound;
    SF_INFO m_info;
};

} // namespace veltrano
