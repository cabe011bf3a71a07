#include "cuelistener.h"

#include "common/reportlog.h"
#include "serial/textinbox.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <deque>

namespace veltrano
{

namespace
{

// Datagrams read in one go: a flood is read in turns with the window's own
// events, never in one long loop.
constexpr int datagramsAtOnce = 64;
// What a connection's socket takes in ahead of the line being carried out;
// beyond it, the sender waits.
constexpr qint64 connectionBuffer = 4 * 1024;
// Lines of a connection cut ahead of the one carried out; later ones wait in
// its socket.
constexpr std::size_t linesAhead = 16;
// Senders remembered for their refusals; more are forgotten, oldest first.
constexpr qsizetype refusedSendersKept = 1024;

QString senderName(const QHostAddress &sender)
{
    bool isV4 = false;
    const quint32 v4 = sender.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : sender.toString();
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

// One TCP peer: its lines one at a time, each answered before the next is
// taken.
class CueListener::Connection : public QObject
{
public:
    Connection(CueListener &listener, QTcpSocket *socket)
        : QObject(&listener), m_listener(listener), m_socket(socket)
    {
        ++m_listener.m_open;
        m_socket->setParent(this);
        m_socket->setReadBufferSize(connectionBuffer);
        m_idle.setSingleShot(true);
        m_idle.setInterval(m_listener.m_limits.idle);
        connect(&m_idle, &QTimer::timeout, this, [this] { close(); });
        connect(m_socket, &QTcpSocket::readyRead, this, [this] {
            m_idle.start();
            takeLines();
        });
        connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        m_idle.start();
        takeLines();
    }
    ~Connection() override { --m_listener.m_open; }
    Q_DISABLE_COPY_MOVE(Connection)

private:
    // Lines are cut, and stamped with their arrival, as they come in, a few
    // ahead; they are carried out one at a time.
    void takeLines()
    {
        cutLines();
        while (!m_awaiting && !m_lines.empty() &&
               m_socket->state() == QAbstractSocket::ConnectedState) {
            const auto [line, at] = m_lines.front();
            m_lines.pop_front();
            cutLines();
            const QString text = QString::fromLatin1(line);
            if (text == QLatin1String("STATUS")) {
                write(m_listener.m_status());
                continue;
            }
            m_awaiting = true;
            const QPointer<Connection> self(this);
            if (!m_listener.m_inbox.put({text, at, [self](const QString &answer) {
                                             if (self)
                                                 self->answered(answer);
                                         }})) {
                m_awaiting = false;
                write("ERR too many texts are waiting to be carried out; send it again");
            }
        }
        // The lines before one that had no end are carried out first.
        if (m_overlong && !m_awaiting && m_lines.empty())
            close();
    }

    void cutLines()
    {
        const qsizetype longest = m_listener.m_limits.longestText;
        while (!m_overlong && m_lines.size() < linesAhead &&
               m_socket->state() == QAbstractSocket::ConnectedState) {
            if (m_afterCr) {
                char next = 0;
                if (m_socket->peek(&next, 1) < 1)
                    return;
                if (next == '\n')
                    m_socket->skip(1);
                m_afterCr = false;
            }
            const QByteArray ahead = m_socket->peek(longest + 1);
            qsizetype end = 0;
            while (end < ahead.size() && ahead[end] != '\r' && ahead[end] != '\n')
                ++end;
            if (end == ahead.size()) {
                if (ahead.size() > longest) {
                    m_listener.refuse(m_socket->peerAddress(),
                                      QStringLiteral("a line of more than %1 bytes with no end "
                                                     "(its connection is closed)")
                                          .arg(longest));
                    m_overlong = true;
                }
                return;
            }
            const QByteArray line = m_socket->read(end + 1);
            m_afterCr = line.endsWith('\r');
            // An empty line asks for nothing.
            if (line.size() > 1)
                m_lines.emplace_back(line.chopped(1), ArrivedText::Clock::now());
        }
    }

    // From inside the receive cycle: the next line is taken once the cycle
    // has gone on.
    void answered(const QString &answer)
    {
        m_awaiting = false;
        write(answer.toUtf8());
        QMetaObject::invokeMethod(this, [this] { takeLines(); }, Qt::QueuedConnection);
    }

    void write(QByteArray line)
    {
        line.replace('\r', ' ').replace('\n', ' ');
        m_socket->write(line + "\r\n");
        // A peer that sends but does not read would make the answers pile up.
        if (m_socket->bytesToWrite() > m_listener.m_limits.unreadAnswers)
            drop();
    }

    // The answers given so far are sent first.
    void close() { m_socket->disconnectFromHost(); }

    void drop()
    {
        m_socket->abort();
        deleteLater();
    }

    CueListener &m_listener;
    QTcpSocket *m_socket;
    QTimer m_idle;
    bool m_awaiting = false; // a line is in the inbox or being carried out
    bool m_afterCr = false;  // a line ended in CR: an LF next is part of its end
    bool m_overlong = false; // a line had no end in time: closed once the lines before are done
    std::deque<std::pair<QByteArray, ArrivedText::Clock::time_point>> m_lines;
};

CueListener::CueListener(TextInbox &inbox, QList<SenderNetwork> allowed, StatusLine status,
                         Limits limits, QObject *parent)
    : QObject(parent), m_inbox(inbox), m_allowed(std::move(allowed)), m_status(std::move(status)),
      m_limits(limits)
{
    m_clock.start();
}

CueListener::CueListener(TextInbox &inbox, QList<SenderNetwork> allowed, StatusLine status,
                         QObject *parent)
    : CueListener(inbox, std::move(allowed), std::move(status), Limits(), parent)
{
}

CueListener::~CueListener() = default;

int CueListener::connections() const
{
    return m_open;
}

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
    auto *server = new QTcpServer(this);
    if (!server->listen(address.address, address.port)) {
        *cause = server->errorString();
        delete server;
        return 0;
    }
    connect(server, &QTcpServer::newConnection, this, [this, server] { takeConnections(server); });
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
            refuse(sender, QStringLiteral("a datagram from a sender not allowed (--allow)"));
            continue;
        }
        if (datagram.data().size() > longest) {
            refuse(sender, QStringLiteral("a text of more than %1 bytes").arg(longest));
            continue;
        }
        const QByteArray text = withoutLineEnd(datagram.data());
        if (text.isEmpty())
            continue;
        // Room is kept for one line of every connection, which waits for it.
        if (m_inbox.size() + std::size_t(m_limits.connections) >= TextInbox::capacity ||
            !m_inbox.put({QString::fromLatin1(text), ArrivedText::Clock::now(), {}}))
            refuse(sender, QStringLiteral("a text while %1 were waiting to be carried out")
                               .arg(m_inbox.size()));
    }
}

void CueListener::takeConnections(QTcpServer *server)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        const QHostAddress peer = socket->peerAddress();
        if (!senderAllowed(peer, m_allowed)) {
            refuse(peer, QStringLiteral("a connection from a sender not allowed (--allow)"));
        } else if (m_open >= m_limits.connections) {
            refuse(peer, QStringLiteral("a connection while %1 were open").arg(m_open));
        } else {
            new Connection(*this, socket);
            continue;
        }
        socket->abort();
        socket->deleteLater();
    }
}

// Said on stderr once a minute per sender at most, with how many more were
// refused since: a flood must not flood the journal.
void CueListener::refuse(const QHostAddress &sender, const QString &what)
{
    const QString name = senderName(sender);
    const qint64 now = m_clock.elapsed();
    auto known = m_refused.find(name);
    if (known != m_refused.end() && now - known->saidAt < m_limits.refusalQuiet.count()) {
        ++known->since;
        return;
    }
    if (known == m_refused.end() && m_refused.size() >= refusedSendersKept) {
        for (auto old = m_refused.begin(); old != m_refused.end();)
            old = now - old->saidAt >= m_limits.refusalQuiet.count() ? m_refused.erase(old)
                                                                       : std::next(old);
        if (m_refused.size() >= refusedSendersKept)
            return; // too many senders at once to say each; their own count is lost
    }
    const int since = known == m_refused.end() ? 0 : known->since;
    logLine(QStringLiteral("refused %1 from %2%3; said once a minute per sender")
                .arg(what, name,
                     since > 0 ? QStringLiteral(" (and %1 more from it before)").arg(since)
                               : QString()));
    m_refused.insert(name, Refusals{now, 0});
}

} // namespace veltrano
