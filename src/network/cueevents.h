#pragma once

#include "listenaddress.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QUdpSocket>

#include <chrono>

namespace veltrano
{

// Tells show controllers what happened, as it happens, over UDP: to each
// "udp:" target a text line ("SHOWN 7.jpg"), to each "osc-udp:" target an
// OSC message ("/veltrano/shown" "7.jpg"). Sending never waits: a datagram
// the system cannot take is let go, and a target that cannot be reached is
// said on stderr once in `quiet` at most. An exhibit with a name says it in
// every event, so that one controller can tell many apart: a last OSC
// argument, and "[NAME] " before the text line.
class CueEvents : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CueEvents)
public:
    explicit CueEvents(QList<ListenAddress> targets,
                       std::chrono::milliseconds quiet = std::chrono::minutes(1),
                       QObject *parent = nullptr);
    ~CueEvents() override;

    void setExhibitName(const QString &name);

    // A picture is on the screen.
    void shown(const QString &file);
    // A sound has started; its last sample has been played; it was cut off
    // (by the next sound, or the sound server going away).
    void soundStarted(const QString &file);
    void soundEnded(const QString &file);
    void soundStopped(const QString &file);
    // A clip played once has shown its last frame.
    void clipEnded(const QString &file);
    // A command could not be carried out, with the failure's own message.
    void failed(const QString &text, const QString &cause);
    // The show's attract or a cue's piece has begun ("attract", "cue
    // welcome"), or the show closed ("closed").
    void showState(const QString &state);

private:
    void send(const QByteArray &oscAddress, const QString &word, const QStringList &arguments);
    [[nodiscard]] QStringList named(QStringList arguments) const;
    [[nodiscard]] QByteArray textLine(const QString &word, const QStringList &arguments) const;
    void unreachable(const ListenAddress &target, const QString &cause);

    const QList<ListenAddress> m_targets;
    const std::chrono::milliseconds m_quiet;
    QUdpSocket m_socket;
    QString m_name;
    QHash<QString, qint64> m_said; // target -> when it was last said unreachable
    QElapsedTimer m_clock;
};

} // namespace veltrano
