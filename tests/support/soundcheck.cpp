/*
 * Records a sound sink's output through a parec child process and measures tones in 16-bit mono
 * samples. start() discards what came before a stretch of silence, then samplesSoFar() and stop()
 * hand out everything gathered since. The free functions take such samples: heardSounds() splits
 * them into sounds, and the others measure a stretch given in seconds, which recordRate turns into
 * sample indexes. Frequency is told from sign changes, two to a period, which suits plain tones.
 */
#include "soundcheck.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <cstdlib>

namespace veltrano::test
{

MonitorRecorder::~MonitorRecorder()
{
    // Ends a recorder still running, as after a start() that gave up waiting for silence.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

bool MonitorRecorder::start()
{
    m_process.start(QStringLiteral("parec"),
                    {QStringLiteral("-d"), QStringLiteral("testsink.monitor"),
                     QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(recordRate),
                     QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=10"),
                     QStringLiteral("--raw")});
    if (!m_process.waitForStarted(5000))
        return false;
    // A new recorder of the monitor is first handed some of what played
    // before it began: the recording starts once 0.2 s of silence has come.
    const qsizetype quiet = qsizetype(0.2 * recordRate) * 2;
    // At two bytes a sample, quiet is 17640 bytes or 8820 samples. After 10 s without such a
    // silence the start fails.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 10000) {
        m_process.waitForReadyRead(20);
        m_data += m_process.readAllStandardOutput();
        if (m_data.size() >= quiet) {
            // The window is the last 0.2 s, counted back from an even byte so that it starts on a
            // sample: with 17643 bytes held it starts at 17642 - 17640 = 2.
            const auto *tail =
                reinterpret_cast<const qint16 *>(m_data.constData() + (m_data.size() & ~1) - quiet);
            if (std::all_of(tail, tail + quiet / 2, [](qint16 v) { return std::abs(v) < 1000; })) {
                // Whole samples only: an odd last byte begins the next one.
                m_data.remove(0, m_data.size() - m_data.size() % 2);
                return true;
            }
        }
        if (m_process.state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

// Each call returns the recording from its beginning, as nothing is taken out of m_data here; an
// odd last byte stays there until its other half comes.
std::vector<qint16> MonitorRecorder::samplesSoFar()
{
    m_data += m_process.readAllStandardOutput();
    std::vector<qint16> samples(std::size_t(m_data.size()) / 2);
    std::memcpy(samples.data(), m_data.constData(), samples.size() * 2);
    return samples;
}

std::vector<qint16> MonitorRecorder::stop()
{
    // Gives what is still on its way up to 100 ms to come in before the samples are taken.
    m_process.waitForReadyRead(100);
    auto samples = samplesSoFar();
    m_process.terminate();
    m_process.waitForFinished(2000);
    return samples;
}

std::vector<HeardSound> heardSounds(const std::vector<qint16> &samples, double gapSeconds)
{
    constexpr int loud = 1000; // well above the null sink's silence, far below a tone's peak
    const auto gap = std::size_t(gapSeconds * recordRate);
    std::vector<HeardSound> sounds;
    std::size_t i = 0;
    while (i < samples.size()) {
        while (i < samples.size() && std::abs(samples[i]) < loud)
            ++i;
        if (i == samples.size())
            break;
        const std::size_t start = i;
        std::size_t lastLoud = i;
        std::size_t seen = 0, crossings = 0;
        std::size_t firstCrossing = 0, latestCrossing = 0, lastCrossing = 0;
        // A sound ends once gap samples have passed since its last loud one, 2205 at the default
        // 0.05 s; shorter silences stay inside it.
        for (; i < samples.size() && i - lastLoud < gap; ++i) {
            if (i > start && (samples[i - 1] < 0) != (samples[i] < 0)) {
                if (seen++ == 0)
                    firstCrossing = i;
                latestCrossing = i;
            }
            if (std::abs(samples[i]) >= loud) {
                // Crossings count up to the last loud sample, not in the silence after.
                lastLoud = i;
                crossings = seen;
                lastCrossing = latestCrossing;
            }
        }
        // The length counts both end samples. For the frequency, eleven crossings 50 samples apart
        // span 500 samples, or ten half periods: 5 / (500 / 44100) = 441 Hz. A single crossing
        // spans nothing and gives 0.
        const double seconds = double(lastLoud - start + 1) / recordRate;
        // Half a period between neighbouring crossings, measured from the
        // first crossing to the last.
        const double hz = crossings > 1 ? (crossings - 1) / 2.0 /
                                              (double(lastCrossing - firstCrossing) / recordRate)
                                        : 0;
        sounds.push_back({double(start) / recordRate, seconds, hz});
    }
    return sounds;
}

} // namespace veltrano::test

namespace veltrano::test
{

double hzBetween(const std::vector<qint16> &samples, double fromSeconds, double toSeconds)
{
    const auto from = std::size_t(fromSeconds * recordRate);
    const std::size_t to = std::min(samples.size(), std::size_t(toSeconds * recordRate));
    std::size_t crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    }
    // The whole stretch is the divisor here, not the span between crossings, so a pause within it
    // lowers the result; an empty stretch gives 0.
    return to > from ? crossings / 2.0 / (double(to - from) / recordRate) : 0;
}

int peakBetween(const std::vector<qint16> &samples, double fromSeconds, double toSeconds)
{
    const std::size_t from = std::size_t(std::max(0.0, fromSeconds) * recordRate);
    const std::size_t to = std::min(samples.size(), std::size_t(toSeconds * recordRate));
    int peak = 0;
    for (std::size_t i = from; i < to; ++i)
        peak = std::max(peak, std::abs(int(samples[i])));
    return peak;
}

double longestQuietRun(const std::vector<qint16> &samples, double fromSeconds, double toSeconds)
{
    constexpr int quiet = 1000; // as in heardSounds: below this counts as silence
    const std::size_t from = std::size_t(std::max(0.0, fromSeconds) * recordRate);
    const std::size_t to = std::min(samples.size(), std::size_t(toSeconds * recordRate));
    std::size_t longest = 0, run = 0;
    for (std::size_t i = from; i < to; ++i) {
        run = std::abs(int(samples[i])) < quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return double(longest) / recordRate;
}

} // namespace veltrano::test
