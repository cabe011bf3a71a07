#pragma once

#include <QProcess>

#include <vector>

namespace veltrano::test
{

inline constexpr int recordRate = 44100;

// Records what the private sound server's null sink plays, from its monitor.
class MonitorRecorder
{
public:
    MonitorRecorder() = default;
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder &) = delete;
    MonitorRecorder &operator=(const MonitorRecorder &) = delete;
    // Starts recording and returns once the first data has come (the recorder
    // needs a moment), so that nothing played afterwards is missed.
    bool start();
    std::vector<qint16> stop();
    std::vector<qint16> samplesSoFar();

private:
    QProcess m_process;
    QByteArray m_data;
};

// A stretch of sound in a recording, with its mean frequency.
struct HeardSound {
    double startSeconds;
    double seconds;
    double hz;
};

// The sounds in a recording, apart where the silence between them lasts at
// least `gapSeconds`.
std::vector<HeardSound> heardSounds(const std::vector<qint16> &samples, double gapSeconds = 0.05);

} // namespace veltrano::test

namespace veltrano::test
{

// The mean frequency over a stretch of a recording, from its zero crossings.
double hzBetween(const std::vector<qint16> &samples, double fromSeconds, double toSeconds);

// The largest magnitude in a stretch of a recording.
int peakBetween(const std::vector<qint16> &samples, double fromSeconds, double toSeconds);

// The longest run of near-silent samples inside a stretch of a recording, in
// seconds: a hole in a sound that should go on. A tone at a useful level is
// near silent for well under a millisecond around each zero crossing.
double longestQuietRun(const std::vector<qint16> &samples, double fromSeconds, double toSeconds);

} // namespace veltrano::test
