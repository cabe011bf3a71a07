/*
 * Checks the metrics text that a Prometheus server would read, and the figures about the running
 * process that go into it. The first test feeds known commands and times to a ShowMetrics, fills a
 * Now with the values that hold at the moment of asking, and compares the text made from both with
 * a fixed one. It then changes the Now and asks again, while the counts stay as they were. The
 * second test reads the real process twice with some work in between and holds the figures against
 * the clock and /proc.
 */
#include "monitor/showmetrics.h"

#include <QDateTime>
#include <QDir>
#include <QTest>

#include <unistd.h>

using namespace veltrano;

// The two tests share nothing. The first depends on no clock and no system, so its text can be
// exact; the second can check only ranges.
class TestShowMetrics : public QObject
{
    Q_OBJECT
private slots:
    void theTextIsExactlyTheExposition();
    void theProcessFiguresAreThisProcesss();
};

// A fixture's counts and gauges against the whole text, byte for byte: the
// names, HELP and TYPE lines, label escaping, cumulative buckets.
void TestShowMetrics::theTextIsExactlyTheExposition()
{
    // The ways in named here have a line for every kind from the start, at 0 until something is
    // counted. That is why the text below has osc-udp lines for pictures and sounds that did not
    // come.
    ShowMetrics metrics({Source::Serial, Source::OscUdp});
    metrics.commandTaken(Source::Serial, CommandKind::Picture);
    metrics.commandTaken(Source::Serial, CommandKind::Picture);
    metrics.commandTaken(Source::OscUdp, CommandKind::None);
    // A way in not named at the start is counted from its first text.
    metrics.commandTaken(Source::Manual, CommandKind::Sound);
    // Failures are counted apart from the texts taken: this adds to the failures of pictures and
    // leaves the two pictures taken over serial at 2.
    metrics.commandFailed(CommandKind::Picture);
    // Held back while the exhibit is closed.
    metrics.commandTaken(Source::Serial, CommandKind::Closed);
    // A bucket includes its own limit: 0.001 counts in le="0.001", 0.004 first in 0.005, and 0.3
    // first in 0.5. 2.0 is above the last limit and appears only in +Inf. The buckets add up, so
    // they end at 4, and the sum is 2.305.
    for (const double seconds : {0.001, 0.004, 0.3, 2.0})
        metrics.pictureShown(seconds);
    ShowMetrics::Now now;
    // Has quotes and a backslash at the end, the characters that a label must escape.
    now.version = QStringLiteral("1.2.3 \"test\"\\");
    // Halves and quarters are exact in binary, so these times can be compared as text. They also
    // show that a large number is written out in full, without an exponent.
    now.startTimeSeconds = 1700000000.5;
    // The milliseconds must survive: .250 comes out as the .25 of the sample.
    now.lastCommandAt = QDateTime::fromString("2026-12-17T10:00:00.250Z", Qt::ISODateWithMs);
    now.serialUp = true;
    now.soundServerUp = false;
    now.open = false;
    now.pictureMemoryBytes = 2048;
    now.clipFramesShown = 9000;
    now.clipFramesDropped = 3;
    now.fadeStepsMade = 600;
    now.fadeStepsMissed = 2;
    // Two of these lie exactly on a limit, 0.002 and 2.5, and count in that limit's bucket. 12.0
    // is beyond the last limit of 10, so it shows up in +Inf, in the sum of 14.5325 and as the
    // longest stall.
    for (const double seconds : {0.0005, 0.002, 0.03, 2.5, 12.0})
        now.windowStalls.observe(seconds);
    // Filled by position: CPU seconds, resident bytes, open descriptors and start time. A change
    // in the order of the fields would put the numbers under the wrong names.
    now.process = {12.5, 1048576, 21, 1700000000.25};

    // A raw string, so the backslashes below are the very ones in the output. The lines for
    // commands are sorted by way in and then by kind, not by when they were counted: manual,
    // counted last, stands first. The closing parenthesis stands on its own line because the text
    // has to end with a newline.
    const QByteArray expected =
        R"(# HELP veltrano_build_info The version running and the exhibit's name (--name), as labels; always 1.
# TYPE veltrano_build_info gauge
veltrano_build_info{version="1.2.3 \"test\"\\"} 1
# HELP veltrano_start_time_seconds When the program started, in seconds since the epoch.
# TYPE veltrano_start_time_seconds gauge
veltrano_start_time_seconds 1700000000.5
# HELP veltrano_commands_total Texts carried out, by the way they came and what they asked for (none: no command, only echoed; closed: held back outside the opening hours).
# TYPE veltrano_commands_total counter
veltrano_commands_total{source="manual",kind="sound"} 1
veltrano_commands_total{source="osc-udp",kind="closed"} 0
veltrano_commands_total{source="osc-udp",kind="none"} 1
veltrano_commands_total{source="osc-udp",kind="picture"} 0
veltrano_commands_total{source="osc-udp",kind="sound"} 0
veltrano_commands_total{source="serial",kind="closed"} 1
veltrano_commands_total{source="serial",kind="none"} 0
veltrano_commands_total{source="serial",kind="picture"} 2
veltrano_commands_total{source="serial",kind="sound"} 0
# HELP veltrano_command_failures_total Commands that could not be carried out (a picture or sound missing or bad), by kind.
# TYPE veltrano_command_failures_total counter
veltrano_command_failures_total{kind="picture"} 1
veltrano_command_failures_total{kind="sound"} 0
# HELP veltrano_last_command_timestamp_seconds When the last command was carried out, in seconds since the epoch; no sample before the first.
# TYPE veltrano_last_command_timestamp_seconds gauge
veltrano_last_command_timestamp_seconds 1797501600.25
# HELP veltrano_open 1 within the opening hours (always, without them), 0 while the exhibit sleeps.
# TYPE veltrano_open gauge
veltrano_open 0
# HELP veltrano_serial_up 1 while the serial device is open, 0 while it is waited for or closed.
# TYPE veltrano_serial_up gauge
veltrano_serial_up 1
# HELP veltrano_sound_server_up 1 while the sound server's socket takes a connection.
# TYPE veltrano_sound_server_up gauge
veltrano_sound_server_up 0
# HELP veltrano_picture_seconds From a command's arrival to its picture painted on the screen.
# TYPE veltrano_picture_seconds histogram
veltrano_picture_seconds_bucket{le="0.001"} 1
veltrano_picture_seconds_bucket{le="0.0025"} 1
veltrano_picture_seconds_bucket{le="0.005"} 2
veltrano_picture_seconds_bucket{le="0.01"} 2
veltrano_picture_seconds_bucket{le="0.025"} 2
veltrano_picture_seconds_bucket{le="0.05"} 2
veltrano_picture_seconds_bucket{le="0.1"} 2
veltrano_picture_seconds_bucket{le="0.25"} 2
veltrano_picture_seconds_bucket{le="0.5"} 3
veltrano_picture_seconds_bucket{le="1"} 3
veltrano_picture_seconds_bucket{le="+Inf"} 4
veltrano_picture_seconds_sum 2.305
veltrano_picture_seconds_count 4
# HELP veltrano_picture_memory_bytes Memory the pictures held decoded take (the show's decoded ahead).
# TYPE veltrano_picture_memory_bytes gauge
veltrano_picture_memory_bytes 2048
# HELP veltrano_clip_frames_total Frames of clips: shown (painted on the screen), or dropped (never reached it: a later frame came before the screen was painted, or the decoder fell behind).
# TYPE veltrano_clip_frames_total counter
veltrano_clip_frames_total{fate="shown"} 9000
veltrano_clip_frames_total{fate="dropped"} 3
# HELP veltrano_fade_steps_total Steps of fades between pictures: made (one a beat of the display), or missed (the beat had passed before the step could be made, so it was skipped).
# TYPE veltrano_fade_steps_total counter
veltrano_fade_steps_total{fate="made"} 600
veltrano_fade_steps_total{fate="missed"} 2
# HELP veltrano_window_stall_seconds How long the window's thread was held by each thing it did (an event's handling): nothing else of the exhibit ran meanwhile.
# TYPE veltrano_window_stall_seconds histogram
veltrano_window_stall_seconds_bucket{le="0.001"} 1
veltrano_window_stall_seconds_bucket{le="0.002"} 2
veltrano_window_stall_seconds_bucket{le="0.005"} 2
veltrano_window_stall_seconds_bucket{le="0.01"} 2
veltrano_window_stall_seconds_bucket{le="0.025"} 2
veltrano_window_stall_seconds_bucket{le="0.05"} 3
veltrano_window_stall_seconds_bucket{le="0.1"} 3
veltrano_window_stall_seconds_bucket{le="0.25"} 3
veltrano_window_stall_seconds_bucket{le="0.5"} 3
veltrano_window_stall_seconds_bucket{le="1"} 3
veltrano_window_stall_seconds_bucket{le="2.5"} 4
veltrano_window_stall_seconds_bucket{le="10"} 4
veltrano_window_stall_seconds_bucket{le="+Inf"} 5
veltrano_window_stall_seconds_sum 14.5325
veltrano_window_stall_seconds_count 5
# HELP veltrano_window_stall_max_seconds The longest the window's thread was held at once since the start.
# TYPE veltrano_window_stall_max_seconds gauge
veltrano_window_stall_max_seconds 12
# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 12.5
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 1048576
# HELP process_open_fds Number of open file descriptors.
# TYPE process_open_fds gauge
process_open_fds 21
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 1700000000.25
)";
    const QByteArray text = metrics.text(now);
    // Comparing line by line names the first line that differs, instead of printing two long
    // texts.
    if (text != expected) {
        const QList<QByteArray> got = text.split('\n');
        const QList<QByteArray> want = expected.split('\n');
        // Stops at the shorter of the two, so that neither list is read past its end.
        for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i)
            QCOMPARE(got[i], want[i]);
        // Reached when all the lines in common agree. The texts do differ, so their lengths must,
        // and this comparison fails.
        QCOMPARE(got.size(), want.size());
    }

    // A named exhibit's name is a label of the build's series, escaped.
    now.exhibit = QStringLiteral("whale \"room\"");
    // The newlines at both ends make this match a whole line. After the C++ escapes are taken
    // away, the labels read version="1.2.3 \"test\"\\" and exhibit="whale \"room\"". With an empty
    // name the exhibit label is left out altogether, as in the text above.
    QVERIFY(metrics.text(now).contains("\nveltrano_build_info{version=\"1.2.3 "
                                       "\\\"test\\\"\\\\\",exhibit=\"whale \\\"room\\\"\"} 1\n"));
    now.exhibit.clear();

    // Before the first command the last one's time has no sample (its
    // family is still said).
    now.lastCommandAt = {};
    const QByteArray before = metrics.text(now);
    // The type line must be there even though no sample follows it.
    QVERIFY(before.contains("# TYPE veltrano_last_command_timestamp_seconds gauge\n"));
    // The newline in front is needed: the HELP line also holds this name followed by a space, but
    // after "# HELP ", so without it the check would find that line.
    QVERIFY(!before.contains("\nveltrano_last_command_timestamp_seconds "));
}

// Reads the figures before and after some work. The CPU time must have grown; the other figures
// are taken from the first reading and held to a plausible range.
void TestShowMetrics::theProcessFiguresAreThisProcesss()
{
    const ProcessFigures figures = processFigures();
    // Burnt a little, to see the CPU time move.
    volatile double sink = 0;
    // The sum is volatile so that the compiler has to carry out every turn and cannot drop the
    // loop. Linux gives a process's CPU time in clock ticks, commonly a hundredth of a second, so
    // a much shorter loop might not show.
    for (int i = 0; i < 20000000; ++i)
        sink = sink + i;
    const ProcessFigures later = processFigures();
    // qemu-user answers /proc/self/stat itself, with no CPU times and a
    // start of its own making: those two are this kernel's only natively.
    const bool emulated = qEnvironmentVariableIsSet("VELTRANO_TEST_EMULATED");
    // Strictly more, since an equal figure would mean that the time is not being read anew.
    if (!emulated)
        QVERIFY2(later.cpuSeconds > figures.cpuSeconds,
                 qPrintable(QString::number(later.cpuSeconds)));
    // More than 1 MiB, that is 1048576. It also guards the unit: a size left in memory pages would
    // be a few thousand and fall far short.
    QVERIFY(figures.residentBytes > qint64{1024} * 1024);
    // This test started a moment ago.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    // The start must lie within the last minute. The second allowed beyond now leaves room for
    // rounding between the two clocks.
    if (!emulated)
        QVERIFY2(figures.startTimeSeconds > now - 60 && figures.startTimeSeconds <= now + 1,
                 qPrintable(QString::number(now - figures.startTimeSeconds)));
    // Both reads count the folder's own descriptor while it is read, each
    // in its own way.
    const int open =
        int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    // A difference of one either way is accepted, because the folder is listed at two different
    // moments and by two different means.
    QVERIFY2(std::abs(figures.openDescriptors - open) <= 1,
             qPrintable(QStringLiteral("%1 against %2").arg(figures.openDescriptors).arg(open)));
}

// No application object is made, as neither test needs an event loop.
QTEST_APPLESS_MAIN(TestShowMetrics)
#include "tst_showmetrics.moc"
