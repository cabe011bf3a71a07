#include "cuelistener.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QUdpSocket>

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrano
{

namespace
{

// Datagrams read in one go: a flood is read in turns with the window's own
// events, never in one long loop.
constexpr int datagramsAtOnce = 64;

// Who is at the other end of an accepted connection; a null address when
// the system no longer says.
QHostAddress peerOf(int descriptor)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

// A datagram from a show controller may end in a line end; the text is what
// stands before it.
QByteArray withoutLineEnd(QByteArray data)
{
    if (data.endsWith("\r\n"))
        data.chop(2);
    else if (data.endsWith('\n') || data.endsWith('\r'))
        data.chop(1);
    return data;
}

} // namespace

// Hands each accepted connection's socket over as it is, before QTcpSocket
// would take it.
class CueListener::Server : public QTcpServer
{
public:
    explicit Server(CueListener &listener) : QTcpServer(&listener), m_listener(listener) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        m_listener.takeConnection(int(descriptor));
    }

private:
    CueListener &m_listener;
};

CueListener::CueListener(Inbox &inbox, QList<SenderNetwork> allowed, StatusLine status,
                         Limits limits, QObject *parent)
    : QObject(parent), m_inbox(inbox), m_allowed(std::move(allowed)), m_status(std::move(status)),
      m_limits(limits), m_refusals(limits.refusalQuiet)
{
}

CueListener::~CueListener() = default;

quint16 CueListener::listen(const ListenAddress &address, QString *cause)
{
    if (address.protocol == ListenAddress::Protocol::Udp) {
        auto *socket = new QUdpSocket(this);
        // Not shared: another program on the same port would take texts meant
        // for this one.
        if (!socket->bind(address.address, address.port, QUdpSocket::DontShareAddress)) {
            *cause = socket->errorString();
            delete socket;
            return 0;
        }
        connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readDatagrams(socket); });
        return socket->localPort();
    }
    auto *server = new Server(*this);
    if (!server->listen(address.address, address.port)) {
        *cause = server->errorString();
        delete server;
        return 0;
    }
    return server->serverPort();
}

// A few at a time; the socket says it is readable again for the rest.
void CueListener::readDatagrams(QUdpSocket *socket)
{
    const qsizetype longest = m_limits.longestText;
    for (int i = 0; i < datagramsAtOnce && socket->hasPendingDatagrams(); ++i) {
        const QNetworkDatagram datagram = socket->receiveDatagram(longest + 1);
        if (!datagram.isValid())
            return;
        const QHostAddress sender = datagram.senderAddress();
        if (!senderAllowed(sender, m_allowed)) {
            m_refusals.refuse(sender,
                              QStringLiteral("a datagram from a sender not allowed (--allow)"));
            continue;
        }
        if (datagram.data().size() > longest) {
            m_refusals.refuse(sender, QStringLiteral("a text of more than %1 bytes").arg(longest));
            continue;
        }
        const QByteArray text = withoutLineEnd(datagram.data());
        if (text.isEmpty())
            continue;
        // Room is kept for one line of every connection, which waits for it.
        if (!m_inbox.put({QString::fromUtf8(text), ArrivedText::Clock::now(), {}},
                         std::size_t(m_limits.connections)))
            m_refusals.refuse(sender, QStringLiteral("a text while %1 were waiting to be "
                                                     "carried out")
                                          .arg(m_inbox.size()));
    }
}

void CueListener::takeConnection(int descriptor)
{
    const QHostAddress peer = peerOf(descriptor);
    if (!senderAllowed(peer, m_allowed)) {
        m_refusals.refuse(peer, QStringLiteral("a connection from a sender not allowed (--allow)"));
    } else if (connections() >= m_limits.connections) {
        m_refusals.refuse(peer,
                          QStringLiteral("a connection while %1 were open").arg(connections()));
    } else {
        auto connection = std::make_unique<CueConnection>(descriptor, peer, m_inbox, m_status,
                                                          m_limits, m_refusals);
        CueConnection *taken = connection.get();
        connect(taken, &CueConnection::closed, this, [this, taken] { letGo(taken); });
        m_connections.push_back(std::move(connection));
        return;
    }
    ::close(descriptor);
}

// Out of the count at once; deleted once the notification that closed it has
// returned.
void CueListener::letGo(CueConnection *connection)
{
    const auto it = std::ranges::find_if(
        m_connections, [connection](const auto &held) { return held.get() == connection; });
    if (it == m_connections.end())
        return;
    m_closed.push_back(std::move(*it));
    m_connections.erase(it);
    QMetaObject::invokeMethod(
        this, [this] { m_closed.clear(); }, Qt::QueuedConnection);
}

} // namespace veltrano
