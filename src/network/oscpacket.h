#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace veltrano
{

// One argument of an OSC message as the cues read it: its type tag, and its
// text where it has one (a string as it is, a number as its decimal text).
struct OscArgument {
    char type = 0;
    QString text;
    bool hasText = false;
};

struct OscMessage {
    QByteArray address;
    QList<OscArgument> arguments;
};

// What an OSC packet holds: its messages in order, the bundles it holds
// opened (their time tags are not waited for). A packet that cannot be read
// holds no message and says what is wrong with it; a bundle read up to a
// fault keeps what came before it.
struct OscPacket {
    std::vector<OscMessage> messages;
    QString fault;
};

// The messages are read by the OSC library; bundles, which it has no reader
// for apart from its own server, are opened here, at most `deepest` levels
// and `most` messages in all.
OscPacket readOscPacket(QByteArrayView packet, int deepest = 8, int most = 64);

// An OSC message with string arguments, ready to send.
QByteArray oscMessage(const QByteArray &address, const QStringList &strings);

} // namespace veltrano
