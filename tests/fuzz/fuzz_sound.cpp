// A sound file from the show's folder, opened and read as the sound control
// and its output do before and while it plays: opened by the sound library
// on the file's descriptor, judged (frames, channels), rewound as "Play"
// does, and read as float frames in the pieces the sound server asks for,
// to its end.
//
// The input: a byte of choices (the seed of the pieces' lengths), then the
// file's bytes.

#include "common/mediafile.h"
#include "fuzzinput.h"
#include "sound/soundfile.h"

#include <vector>

using namespace veltrano;
using namespace veltrano::fuzz;

namespace
{

// The server asks for at most its buffer's worth at a time: a quarter of a
// second, at most 8 channels at the highest rate it plays (384 kHz).
constexpr qsizetype mostFrames = 96000;
// A sound of a few bytes can say it holds millions of frames; reading stops
// here (about 40 s at 48 kHz), as no test input needs more.
constexpr qint64 framesRead = 2'000'000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    scratchFile(QStringLiteral("G.wav"), input.rest);
    auto file = MediaFile::open(MediaFolder(scratchFolder()), QStringLiteral("G.wav"));
    if (!file) {
        finding("the scratch file cannot be opened", file.error());
        return 0;
    }
    const auto opened = SoundFile::open(std::move(*file));
    if (!opened) {
        if (opened.error().isEmpty())
            finding("a sound refused without a cause");
        return 0;
    }
    const std::shared_ptr<SoundFile> &sound = *opened;
    if (sound->channels() < 1 || sound->channels() > 8)
        finding("a sound opened with channels the output cannot take",
                QString::number(sound->channels()));
    if (!sound->rewind())
        return 0; // "Play" says it cannot go back to the start
    PieceLengths pieces(input.choices, mostFrames, 4096);
    std::vector<float> buffer;
    for (qint64 total = 0; total < framesRead;) {
        const qsizetype frames = pieces.next();
        buffer.assign(std::size_t(frames * sound->channels()), 0.0F);
        const qint64 got = sound->read(buffer.data(), frames);
        if (got < 0 || got > frames)
            finding("a read that gives more frames than asked for", QString::number(got));
        if (got == 0)
            break;
        total += got;
    }
    return 0;
}
