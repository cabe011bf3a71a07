#pragma once

#include "listenaddress.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class QUdpSocket;

namespace veltrano
{

class TextInbox;

// Takes texts from the network into the receive cycle's inbox: a UDP
// datagram is one text, a TCP line (ended by CR, LF or CRLF) is one text,
// answered "OK <text>" or "ERR <cause>" once carried out. The TCP line
// "STATUS" is answered at once with the status the owner gives.
//
// Everything runs on the window's thread without ever waiting on a peer: the
// sockets are read as they become readable, a few datagrams at a time, and a
// connection's next line is taken only once its last one has been answered
// (what it sends meanwhile waits in its socket, and then in its sender's).
class CueListener : public QObject
{
    Q_OBJECT
public:
    struct Limits {
        // The longest text, in bytes; a TCP line with no end by then closes
        // its connection.
        qsizetype longestText = 1024;
        int connections = 16;
        std::chrono::milliseconds idle = std::chrono::minutes(5);
        // A sender refused is said once in this time.
        std::chrono::milliseconds refusalQuiet = std::chrono::minutes(1);
        // Answers a peer does not read, in bytes, before it is dropped.
        qint64 unreadAnswers = qint64{64} * 1024;
    };
    using StatusLine = std::function<QByteArray()>;

    // `allowed`: the senders whose texts are taken; none: loopback only.
    CueListener(TextInbox &inbox, QList<SenderNetwork> allowed, StatusLine status, Limits limits,
                QObject *parent = nullptr);
    CueListener(TextInbox &inbox, QList<SenderNetwork> allowed, StatusLine status,
                QObject *parent = nullptr);
    ~CueListener() override;
    Q_DISABLE_COPY_MOVE(CueListener)

    // The port bound: the one asked for, or a free one for port 0. 0, with
    // the cause, when the address cannot be bound.
    quint16 listen(const ListenAddress &address, QString *cause);

    int connections() const;

private:
    class Connection;
    class Server;

    void readDatagrams(QUdpSocket *socket);
    void takeConnection(int descriptor);
    void refuse(const QHostAddress &sender, const QString &what);

    TextInbox &m_inbox;
    const QList<SenderNetwork> m_allowed;
    const StatusLine m_status;
    const Limits m_limits;
    // When each refused sender was last said, and how many were refused since.
    struct Refusals {
        qint64 saidAt = 0;
        int since = 0;
    };
    QHash<QString, Refusals> m_refused;
    int m_open = 0; // connections
    QElapsedTimer m_clock;
};

} // namespace veltrano
