#include "soundfile.h"

#include <unistd.h>

namespace veltrano
{

namespace
{

// Ogg (Vorbis, Opus, FLAC in Ogg) is left to other programs: the sound
// library's Ogg reader keeps 5.7 KB of memory each time it opens a file cut
// short after its first page, and an exhibit that asks for such a file
// every few seconds for weeks would run out of memory.
bool isOgg(int descriptor)
{
    char magic[4] = {};
    // Read where it stands, without moving: the sound library reads the
    // file from where its descriptor is.
    return ::pread(descriptor, magic, sizeof magic, 0) == sizeof magic &&
           QByteArrayView(magic, sizeof magic) == "OggS";
}

} // namespace

Expected<std::shared_ptr<SoundFile>> SoundFile::open(MediaFile file)
{
    if (isOgg(file.descriptor()))
        return unexpected(
            QStringLiteral("an Ogg file, which Veltrano does not play: save it again as WAV"));
    SF_INFO info{};
    // The descriptor stays the file's: it is closed with it.
    SNDFILE *sound = sf_open_fd(file.descriptor(), SFM_READ, &info, SF_FALSE);
    if (!sound)
        return unexpected(
            QStringLiteral("not a sound file Veltrano can read (%1): save it again as WAV")
                .arg(QString::fromLocal8Bit(sf_strerror(nullptr))));
    auto opened = std::shared_ptr<SoundFile>(new SoundFile(std::move(file), sound, info));
    if (info.frames <= 0)
        return unexpected(QStringLiteral("the file holds no sound frames"));
    if (info.channels < 1 || info.channels > 8)
        return unexpected(QStringLiteral("%1 channels are not supported").arg(info.channels));
    return opened;
}

SoundFile::SoundFile(MediaFile file, SNDFILE *sound, const SF_INFO &info)
    : m_file(std::move(file)), m_sound(sound), m_info(info)
{
}

SoundFile::~SoundFile()
{
    sf_close(m_sound);
}

qint64 SoundFile::read(float *into, qint64 frames)
{
    const sf_count_t got = sf_readf_float(m_sound, into, frames);
    return got > 0 ? got : 0;
}

QString SoundFile::format() const
{
    const auto name = [](int format) {
        SF_FORMAT_INFO info{};
        info.format = format;
        return sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name
                   ? QString::fromUtf8(info.name)
                   : QStringLiteral("unknown");
    };
    return name(m_info.format & SF_FORMAT_TYPEMASK) + QStringLiteral(", ") +
           name(m_info.format & SF_FORMAT_SUBMASK);
}

bool SoundFile::rewind()
{
    return sf_seek(m_sound, 0, SEEK_SET) == 0;
}

} // namespace veltrano
