#include "cuelistener.h"
#include "common/logparts.h"

#include <QNetworkDatagram>
#include <QPointer>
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

} // namespace

// Hands each accepted connection's socket over as it is, before QTcpSocket
// would take it.
class CueListener::Server : public QTcpServer
{
public:
    Server(CueListener &listener, const CueLanguage &language)
        : QTcpServer(&listener), m_listener(listener), m_language(language)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        m_listener.takeConnection(int(descriptor), m_language);
    }

private:
    CueListener &m_listener;
    const CueLanguage &m_language;
};

CueListener::CueListener(Inbox *inbox, QList<SenderNetwork> allowed, StatusLine status,
                         Limits limits, QObject *parent)
    : QObject(parent), m_inbox(inbox), m_allowed(std::move(allowed)), m_status(std::move(status)),
      m_limits(limits), m_text(limits.longestText), m_osc(limits.longestText),
      m_refusals(limits.refusalQuiet)
{
}

CueListener::~CueListener() = default;

const CueLanguage &CueListener::languageOf(const ListenAddress &address) const
{
    switch (address.language) {
    case ListenAddress::Language::Osc:
        return m_osc;
    case ListenAddress::Language::Http:
        return m_http;
    case ListenAddress::Language::Text:
        break;
    }
    return m_text;
}

Expected<quint16> CueListener::listen(const ListenAddress &address)
{
    const CueLanguage &language = languageOf(address);
    if (address.protocol == ListenAddress::Protocol::Udp) {
        auto *socket = new QUdpSocket(this);
        // Not shared: another program on the same port would take texts meant
        // for this one.
        if (!socket->bind(address.address, address.port, QUdpSocket::DontShareAddress)) {
            const QString cause = socket->errorString();
            delete socket;
            return unexpected(cause);
        }
        connect(socket, &QUdpSocket::readyRead, this,
                [this, socket, &language] { readDatagrams(socket, language); });
        return socket->localPort();
    }
    auto *server = new Server(*this, language);
    if (!server->listen(address.address, address.port)) {
        const QString cause = server->errorString();
        delete server;
        return unexpected(cause);
    }
    return server->serverPort();
}

// A few at a time; the socket says it is readable again for the rest.
void CueListener::readDatagrams(QUdpSocket *socket, const CueLanguage &language)
{
    const qsizetype longest = language.longestDatagram();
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
            m_refusals.refuse(sender, QStringLiteral("a %1 of more than %2 bytes")
                                          .arg(language.datagramName())
                                          .arg(longest));
            continue;
        }
        takeDatagram(socket, language, language.datagramUnit(datagram.data()), sender,
                     quint16(datagram.senderPort()));
    }
}

// Its cues go into the inbox in order; where the language answers datagrams,
// each answer goes back to the port it came from.
void CueListener::takeDatagram(QUdpSocket *socket, const CueLanguage &language,
                               const QByteArray &data, const QHostAddress &sender,
                               quint16 senderPort)
{
    if (data.isEmpty())
        return;
    const QPointer<QUdpSocket> from(socket);
    const auto reply = [from, sender, senderPort](const QByteArray &answer) {
        if (from)
            from->writeDatagram(answer, sender, senderPort);
    };
    QString fault;
    qCDebug(lcNetwork).noquote() << "a datagram of" << data.size() << "bytes from"
                                 << sender.toString() << "in" << sourceName(language.source(false));
    for (const CueRequest &request : language.read(data, &fault)) {
        if (!language.answersDatagrams()) {
            if (request.kind != CueRequest::Kind::Refused &&
                !(m_inbox &&
                  m_inbox->put(
                      {request.text, ArrivedText::Clock::now(), {}, language.source(false)},
                      std::size_t(m_limits.connections))))
                m_refusals.refuse(sender, QStringLiteral("a text while %1 were waiting to be "
                                                         "carried out")
                                              .arg(m_inbox ? m_inbox->size() : 0));
            continue;
        }
        switch (request.kind) {
        case CueRequest::Kind::Refused:
            reply(request.answer);
            continue;
        case CueRequest::Kind::Status:
            reply(language.status(m_status()));
            continue;
        case CueRequest::Kind::Cue:
            break;
        }
        const QString text = request.text;
        // Room is kept for one text of every connection, which waits for it.
        if (!(m_inbox && m_inbox->put({text, ArrivedText::Clock::now(),
                                       [reply, text, &language](const CueOutcome &outcome) {
                                           reply(language.answer(text, outcome));
                                       },
                                       language.source(false)},
                                      std::size_t(m_limits.connections)))) {
            m_refusals.refuse(sender, QStringLiteral("a text while %1 were waiting to be "
                                                     "carried out")
                                          .arg(m_inbox ? m_inbox->size() : 0));
            reply(language.answer(text, {false, QStringLiteral("too many texts are waiting to "
                                                               "be carried out; send it again")}));
        }
    }
    if (!fault.isEmpty())
        m_refusals.refuse(sender, fault);
}

void CueListener::takeConnection(int descriptor, const CueLanguage &language)
{
    const QHostAddress peer = peerOf(descriptor);
    if (!senderAllowed(peer, m_allowed)) {
        m_refusals.refuse(peer, QStringLiteral("a connection from a sender not allowed (--allow)"));
    } else if (connections() >= m_limits.connections) {
        m_refusals.refuse(peer,
                          QStringLiteral("a connection while %1 were open").arg(connections()));
    } else {
        auto connection = std::make_unique<CueConnection>(descriptor, peer, language, m_inbox,
                                                          m_status, m_limits, m_refusals);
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
