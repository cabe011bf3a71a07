/*
 * Deals with the sound server from outside of playback: where its socket is, whether it listens,
 * and which outputs it has. The socket path is worked out from environment variables alone, and
 * the check for a listening server tries that path with a plain socket, without the sound library.
 * The outputs are asked over a short-lived library connection, whose event loop is turned by the
 * calling thread. Two further functions make text of the answer: one formats a list it is handed,
 * the other asks the server itself. The cookie path goes into the process environment, so it has
 * to be set before the library connects.
 */
#include "soundserver.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace veltrano
{

namespace
{

bool writable(const QString &path)
{
    // Asked of the system rather than read from the permission bits, so a folder on a read-only
    // mount counts as not writable whoever owns it.
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

} // namespace

QString keepSoundCookieOffAReadOnlyHome()
{
    if (qEnvironmentVariableIsSet("PULSE_COOKIE"))
        return {};
    // Where the library looks for one, and makes one where it finds none.
    const QString home = QDir::homePath();
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = home + QStringLiteral("/.config");
    const QString kept = config + QStringLiteral("/pulse/cookie");
    if (QFileInfo::exists(kept) || QFileInfo::exists(home + QStringLiteral("/.pulse-cookie")))
        return {};
    // The folders it would make start at the first one that is there.
    QString there = QFileInfo(kept).path();
    // Climbs to the nearest folder that exists: where only /home/u is there, /home/u/.config/pulse
    // becomes /home/u/.config, then /home/u. A path with a single slash left ends the climb.
    while (!QFileInfo::exists(there) && there.count(QLatin1Char('/')) > 1)
        there = QFileInfo(there).path();
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (writable(there) || runtime.isEmpty() || !writable(runtime))
        return {};
    QString cookie = runtime + QStringLiteral("/veltrano-sound-cookie");
    // Only the path is set here; no file is made.
    qputenv("PULSE_COOKIE", QFile::encodeName(cookie));
    return cookie;
}

QString soundServerSocket()
{
    const QString servers = qEnvironmentVariable("PULSE_SERVER");
    // Once PULSE_SERVER is set, it alone decides: "tcp:host unix:/tmp/p" gives /tmp/p, and a list
    // without a local entry gives an empty path, not the runtime folder's socket.
    if (!servers.isEmpty()) {
        for (const QString &server : servers.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (server.startsWith(QLatin1String("unix:")))
                return server.mid(5);
            if (server.startsWith(QLatin1Char('/')))
                return server;
        }
        return {};
    }
    const QString runtime = qEnvironmentVariable("PULSE_RUNTIME_PATH");
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("/native");
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return xdg.isEmpty() ? QString() : xdg + QStringLiteral("/pulse/native");
}

namespace
{

// What the server told, gathered on the asking loop.
struct Asked {
    QList<SoundOutputInfo> outputs;
    QByteArray defaultName;
    int waiting = 0; // answers still to come
};

} // namespace

// The callbacks run only inside pa_mainloop_iterate, on this thread, so they fill the local
// `asked` without a lock.
Expected<QList<SoundOutputInfo>> soundOutputs()
{
    pa_mainloop *loop = pa_mainloop_new();
    pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "Veltrano");
    Asked asked;
    bool ready = false;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        // Connected, or refused, within a few turns of the loop; a server
        // that takes the connection but never answers is given 2 s.
        const pa_usec_t giveUpAt = pa_rtclock_now() + 2 * PA_USEC_PER_SEC;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) ||
                pa_rtclock_now() > giveUpAt)
                break;
            pa_mainloop_iterate(loop, 1, nullptr);
        }
        ready = pa_context_get_state(context) == PA_CONTEXT_READY;
    }
    if (ready) {
        // Set before either request goes out, as each answer counts it down by one: server info
        // once, the sink list at its end.
        asked.waiting = 2;
        // Letting go of the operation does not cancel it; the answer still arrives.
        pa_operation_unref(pa_context_get_server_info(
            context,
            [](pa_context *, const pa_server_info *info, void *data) {
                auto *a = static_cast<Asked *>(data);
                if (info && info->default_sink_name)
                    a->defaultName = info->default_sink_name;
                --a->waiting;
            },
            &asked));
        pa_operation_unref(pa_context_get_sink_info_list(
            context,
            [](pa_context *, const pa_sink_info *info, int last, void *data) {
                auto *a = static_cast<Asked *>(data);
                // Called once per sink with `last` at 0, then once more without a sink at the end
                // of the list or on an error. Only that last call counts.
                if (last != 0)
                    --a->waiting;
                else if (info)
                    a->outputs.append({QString::fromUtf8(info->name),
                                       QString::fromUtf8(info->description), false});
            },
            &asked));
        const pa_usec_t giveUpAt = pa_rtclock_now() + 2 * PA_USEC_PER_SEC;
        while (asked.waiting > 0 && pa_context_get_state(context) == PA_CONTEXT_READY &&
               pa_rtclock_now() < giveUpAt)
            pa_mainloop_iterate(loop, 1, nullptr);
        // One answer out of two is a failure, so a list without its default is never returned.
        ready = asked.waiting == 0;
    }
    // Made before the context is let go, as the error is read from it.
    const QString cause =
        ready ? QString()
              : QStringLiteral("no sound server answers (%1): start PulseAudio or PipeWire in "
                               "the desktop session, as the user who runs the exhibit ("
                               "\"pactl info\" tells whether one runs)")
                    .arg(QString::fromLocal8Bit(pa_strerror(pa_context_errno(context))));
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    if (!ready)
        return unexpected(cause);
    // Marked after both answers are in, so their order does not matter.
    for (SoundOutputInfo &output : asked.outputs)
        output.isDefault = output.name.toUtf8() == asked.defaultName;
    return asked.outputs;
}

QString soundOutputListing(const QList<SoundOutputInfo> &outputs)
{
    if (outputs.isEmpty())
        return QStringLiteral("The sound server has no outputs.\n");
    qsizetype width = 0;
    for (const SoundOutputInfo &output : outputs)
        width = std::max(width, output.name.size());
    QString text;
    // Names are padded to the longest: with names of 4 and 9 characters, the shorter gets 5
    // spaces, and both descriptions start after 11. The three texts go in by one arg() call, so a
    // "%2" within a name stays as it is.
    for (const SoundOutputInfo &output : outputs)
        text += QStringLiteral("%1  %2%3\n")
                    .arg(output.name.leftJustified(width), output.description,
                         output.isDefault ? QStringLiteral("  (the default)") : QString());
    return text;
}

QString soundOutputNames()
{
    const auto outputs = soundOutputs();
    // The cause takes the place of the names, so the caller has a text to print either way.
    if (!outputs)
        return outputs.error();
    QStringList names;
    for (const SoundOutputInfo &output : *outputs)
        names << (output.isDefault ? output.name + QStringLiteral(" (the default)") : output.name);
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
}

bool soundServerReachable()
{
    const QString server = soundServerSocket();
    const QByteArray path = QFileInfo(server).absoluteFilePath().toLocal8Bit();
    sockaddr_un address{};
    // The path must be shorter than the field: the zeroed byte left after it ends the string.
    if (server.isEmpty() || std::size_t(path.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    // Non-blocking, as connecting to a socket with a full backlog would otherwise wait; errno is
    // then read before close() can change it.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return false;
    // A listening server that is busy (its backlog full) is there all the same.
    const bool answers =
        ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
        errno == EAGAIN;
    ::close(socket);
    return answers;
}

} // namespace veltrano
