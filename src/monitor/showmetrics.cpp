#include "showmetrics.h"

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace veltrano
{

namespace
{

constexpr CommandKind kinds[]{CommandKind::Picture, CommandKind::Sound, CommandKind::None,
                              CommandKind::Closed};

// A label's value as the format asks: backslash, quote and line end escaped.
QByteArray labelValue(const QString &value)
{
    QByteArray text = value.toUtf8();
    text.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return text;
}

// The shortest text that reads back as the same double: 0.001, 2.305, 1.7e+09.
QByteArray number(double value)
{
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return {text, written.ptr - text};
}

// Written into one buffer, grown once: a scrape every second should cost
// the exhibit next to nothing.
class Exposition
{
public:
    Exposition() { m_text.reserve(4096); }

    void family(const char *name, const char *type, const char *help)
    {
        m_text.append("# HELP ").append(name).append(' ').append(help).append("\n# TYPE ");
        m_text.append(name).append(' ').append(type).append('\n');
    }
    void sample(QByteArrayView series, double value)
    {
        m_text.append(series).append(' ').append(number(value)).append('\n');
    }
    template <std::size_t N> void histogram(const char *name, const Histogram<N> &counted)
    {
        const QByteArray prefix(name);
        for (std::size_t i = 0; i < N; ++i)
            sample(prefix + "_bucket{le=\"" + number(counted.bounds()[i]) + "\"}",
                   double(counted.atOrBelow(i)));
        sample(prefix + "_bucket{le=\"+Inf\"}", double(counted.count()));
        sample(prefix + "_sum", counted.sum());
        sample(prefix + "_count", double(counted.count()));
    }
    QByteArray text() const { return m_text; }

private:
    QByteArray m_text;
};

// A small file of /proc, read with plain system calls.
QByteArray readProc(const char *path)
{
    QByteArray text;
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, got);
    ::close(file);
    return text;
}

// The entries of /proc/self/fd, read without looking at any (a look is a
// system call each, the most of what a scrape would cost). The folder's own
// descriptor counts, as with every exporter that reads it so.
int openDescriptors()
{
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return 0;
    int count = 0;
    while (const dirent *entry = readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(folder);
    return count;
}

// When the process started, in seconds since the epoch: the boot time and
// the start's ticks since boot.
double startTime(const QList<QByteArray> &statFields, double ticks)
{
    double bootTime = 0;
    for (const QByteArray &line : readProc("/proc/stat").split('\n'))
        if (line.startsWith("btime "))
            bootTime = line.mid(6).toDouble();
    return bootTime + statFields[19].toDouble() / ticks;
}

} // namespace

ProcessFigures processFigures()
{
    ProcessFigures figures;
    const auto ticks = double(sysconf(_SC_CLK_TCK));
    // The fields after the command's name, which is in parentheses and may
    // hold spaces: state is the 3rd field of the line, utime the 14th.
    const QByteArray stat = readProc("/proc/self/stat");
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 19) {
        figures.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / ticks;
        // It does not change: worked out at the first scrape only.
        static const double started = startTime(fields, ticks);
        figures.startTimeSeconds = started;
    }
    const QList<QByteArray> statm = readProc("/proc/self/statm").split(' ');
    if (statm.size() > 1)
        figures.residentBytes = statm[1].toLongLong() * sysconf(_SC_PAGESIZE);
    figures.openDescriptors = openDescriptors();
    return figures;
}

ShowMetrics::ShowMetrics(const QList<Source> &sources)
{
    for (const Source source : sources)
        for (const CommandKind kind : kinds)
            m_commands[{sourceName(source), kindName(kind)}] = 0;
    m_failures[kindName(CommandKind::Picture)] = 0;
    m_failures[kindName(CommandKind::Sound)] = 0;
}

// Kept by name, so that the text lists the series in the order of their labels.
void ShowMetrics::commandTaken(Source source, CommandKind kind)
{
    ++m_commands[{sourceName(source), kindName(kind)}];
}

void ShowMetrics::commandFailed(CommandKind kind)
{
    ++m_failures[kindName(kind)];
}

void ShowMetrics::pictureShown(double seconds)
{
    m_pictures.observe(seconds);
}

QByteArray ShowMetrics::text(const Now &now) const
{
    Exposition out;
    // The exhibit's name rides on this one series, not on every series: a
    // dashboard joins it in (group_left), and a name changed in the
    // settings file does not start every series afresh.
    out.family("veltrano_build_info", "gauge",
               "The version running and the exhibit's name (--name), as labels; always 1.");
    out.sample("veltrano_build_info{version=\"" + labelValue(now.version) + "\"" +
                   (now.exhibit.isEmpty() ? QByteArray()
                                          : ",exhibit=\"" + labelValue(now.exhibit) + "\"") +
                   "}",
               1);
    out.family("veltrano_start_time_seconds", "gauge",
               "When the program started, in seconds since the epoch.");
    out.sample("veltrano_start_time_seconds", now.startTimeSeconds);
    out.family("veltrano_commands_total", "counter",
               "Texts carried out, by the way they came and what they asked for (none: no "
               "command, only echoed; closed: held back outside the opening hours).");
    for (auto it = m_commands.cbegin(); it != m_commands.cend(); ++it)
        out.sample("veltrano_commands_total{source=\"" + labelValue(it.key().first) + "\",kind=\"" +
                       labelValue(it.key().second) + "\"}",
                   double(it.value()));
    out.family("veltrano_command_failures_total", "counter",
               "Commands that could not be carried out (a picture or sound missing or bad), by "
               "kind.");
    for (auto it = m_failures.cbegin(); it != m_failures.cend(); ++it)
        out.sample("veltrano_command_failures_total{kind=\"" + labelValue(it.key()) + "\"}",
                   double(it.value()));
    // No sample before the first command: a 0 there made "time since the
    // last command" 57 years on a dashboard.
    out.family("veltrano_last_command_timestamp_seconds", "gauge",
               "When the last command was carried out, in seconds since the epoch; no sample "
               "before the first.");
    if (now.lastCommandAt.isValid())
        out.sample("veltrano_last_command_timestamp_seconds",
                   double(now.lastCommandAt.toMSecsSinceEpoch()) / 1000);
    out.family("veltrano_open", "gauge",
               "1 within the opening hours (always, without them), 0 while the exhibit sleeps.");
    out.sample("veltrano_open", now.open ? 1 : 0);
    out.family("veltrano_serial_up", "gauge",
               "1 while the serial device is open, 0 while it is waited for or closed.");
    out.sample("veltrano_serial_up", now.serialUp ? 1 : 0);
    out.family("veltrano_sound_server_up", "gauge",
               "1 while the sound server's socket takes a connection.");
    out.sample("veltrano_sound_server_up", now.soundServerUp ? 1 : 0);
    out.family("veltrano_picture_seconds", "histogram",
               "From a command's arrival to its picture painted on the screen.");
    out.histogram("veltrano_picture_seconds", m_pictures);
    out.family("veltrano_picture_memory_bytes", "gauge",
               "Memory the pictures held decoded take (the show's decoded ahead).");
    out.sample("veltrano_picture_memory_bytes", double(now.pictureMemoryBytes));
    out.family("veltrano_clip_frames_total", "counter",
               "Frames of clips: shown (painted on the screen), or dropped (never reached it: "
               "a later frame came before the screen was painted, or the decoder fell behind).");
    out.sample("veltrano_clip_frames_total{fate=\"shown\"}", double(now.clipFramesShown));
    out.sample("veltrano_clip_frames_total{fate=\"dropped\"}", double(now.clipFramesDropped));
    out.family("veltrano_fade_steps_total", "counter",
               "Steps of fades between pictures: made (one a beat of the display), or missed "
               "(the beat had passed before the step could be made, so it was skipped).");
    out.sample("veltrano_fade_steps_total{fate=\"made\"}", double(now.fadeStepsMade));
    out.sample("veltrano_fade_steps_total{fate=\"missed\"}", double(now.fadeStepsMissed));
    out.family("veltrano_window_stall_seconds", "histogram",
               "How long the window's thread was held by each thing it did (an event's "
               "handling): nothing else of the exhibit ran meanwhile.");
    out.histogram("veltrano_window_stall_seconds", now.windowStalls);
    out.family("veltrano_window_stall_max_seconds", "gauge",
               "The longest the window's thread was held at once since the start.");
    out.sample("veltrano_window_stall_max_seconds", now.windowStalls.max());
    out.family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", now.process.cpuSeconds);
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.sample("process_resident_memory_bytes", double(now.process.residentBytes));
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.sample("process_open_fds", now.process.openDescriptors);
    out.family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    out.sample("process_start_time_seconds", now.process.startTimeSeconds);
    return out.text();
}

} // namespace veltrano
