// What a recording holds, for the tests that drive the program from outside:
// the same analysis the unit tests hear with, so that both judge sound alike.
// Reads 16-bit mono samples at the recording rate, raw, on standard input.
//
//   sound_probe sounds [GAP]    a line a sound: start (s), length (s), mean Hz
//   sound_probe hz FROM TO      the mean frequency over a stretch (s)
//   sound_probe peak FROM TO    the largest magnitude in a stretch
//   sound_probe quiet FROM TO   the longest near-silent run in a stretch (s)

#include "support/soundcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace veltrano::test;

namespace
{

std::vector<qint16> readSamples()
{
    std::vector<qint16> samples;
    qint16 buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, sizeof buffer[0], std::size(buffer), stdin)) > 0)
        samples.insert(samples.end(), buffer, buffer + count);
    return samples;
}

int usage()
{
    std::fputs("usage: sound_probe sounds [GAP] | hz|peak|quiet FROM TO  < samples\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *request = argv[1];
    if (std::strcmp(request, "sounds") == 0) {
        const double gap = argc > 2 ? std::atof(argv[2]) : 0.05;
        for (const HeardSound &sound : heardSounds(readSamples(), gap))
            std::printf("%.6f %.6f %.3f\n", sound.startSeconds, sound.seconds, sound.hz);
        return 0;
    }
    if (argc != 4)
        return usage();
    const double from = std::atof(argv[2]);
    const double to = std::atof(argv[3]);
    if (std::strcmp(request, "hz") == 0)
        std::printf("%.3f\n", hzBetween(readSamples(), from, to));
    else if (std::strcmp(request, "peak") == 0)
        std::printf("%d\n", peakBetween(readSamples(), from, to));
    else if (std::strcmp(request, "quiet") == 0)
        std::printf("%.6f\n", longestQuietRun(readSamples(), from, to));
    else
        return usage();
    return 0;
}
