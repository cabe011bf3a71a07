#pragma once

// The network: texts that come over UDP and TCP, taken into the receive
// cycle's inbox beside the serial line, and the addresses they may come on
// and from. It uses common/ (the inbox every way in fills, the report log)
// and Qt's network module; nothing of the cycle, the window or the program's
// start.

#include "cueconnection.h"
#include "listenaddress.h"
#include "refusalreport.h"

#include <QObject>

#include <memory>
#include <vector>

class QUdpSocket;

namespace veltrano
{

// Takes texts from the network into the receive cycle's inbox, in plain
// text or in OSC (see CueLanguage): a UDP datagram is one text, a TCP line
// (ended by CR, LF or CRLF) is one text, answered "OK <text>" or "ERR
// <cause>" once carried out; the TCP line "STATUS" is answered at once with
// the status the owner gives. An OSC packet's cues are answered on TCP and
// over UDP alike, to the port they came from.
//
// Everything runs on the window's thread without ever waiting on a peer: the
// sockets are read as they become readable, a few datagrams at a time, and a
// connection's next line is taken only once its last one has been answered
// (what it sends meanwhile waits in its socket, and then in its sender's).
class CueListener : public QObject
{
    Q_OBJECT
public:
    using Limits = CueLimits;

    // `allowed`: the senders whose texts are taken; none: loopback only.
    // `inbox`: where cues go; null for a listener whose languages take none
    // (the metrics' HTTP).
    CueListener(Inbox *inbox, QList<SenderNetwork> allowed, StatusLine status,
                Limits limits = Limits(), QObject *parent = nullptr);
    ~CueListener() override;
    Q_DISABLE_COPY_MOVE(CueListener)

    // The port bound: the one asked for, or a free one for port 0; the cause
    // where the address cannot be bound.
    Expected<quint16> listen(const ListenAddress &address);

    int connections() const { return int(m_connections.size()); }

private:
    class Server;

    const CueLanguage &languageOf(const ListenAddress &address) const;
    void readDatagrams(QUdpSocket *socket, const CueLanguage &language);
    void takeDatagram(QUdpSocket *socket, const CueLanguage &language, const QByteArray &data,
                      const QHostAddress &sender, quint16 senderPort);
    void takeConnection(int descriptor, const CueLanguage &language);
    void letGo(CueConnection *connection);

    Inbox *m_inbox;
    const QList<SenderNetwork> m_allowed;
    const StatusLine m_status;
    const Limits m_limits;
    const TextCues m_text;
    const OscCues m_osc;
    const HttpMetrics m_http;
    RefusalReport m_refusals;
    // Last, so that they go first: they use the members above.
    std::vector<std::unique_ptr<CueConnection>> m_connections;
    // Closed, to be deleted once their own notification has returned.
    std::vector<std::unique_ptr<CueConnection>> m_closed;
};

} // namespace veltrano
