#include "cuelistener.h"

#include "common/reportlog.h"
#include "serial/textinbox.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>

#include <cerrno>
#include <deque>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrano
{

namespace
{

// Datagrams read in one go: a flood is read in turns with the window's own
// events, never in one long loop.
constexpr int datagramsAtOnce = 64;
// What a connection's socket takes in ahead of the line being carried out;
// beyond it, the sender waits.
constexpr qint64 connectionBuffer = qint64{4} * 1024;
// Lines of a connection cut ahead of the one carried out; later ones wait in
// its socket.
constexpr std::size_t linesAhead = 16;
// Senders remembered for their refusals; more are forgotten, oldest first.
constexpr qsizetype refusedSendersKept = 1024;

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

// One TCP peer: its lines one at a time, each answered before the next is
// taken. The socket is driven by hand, not by QTcpSocket, for one reason: a
// peer that has sent its lines and shut its side down (printf ... | nc) is
// still answered, where QTcpSocket would close at the end of its input.
class CueListener::Connection : public QObject
{
public:
    Connection(CueListener &listener, int descriptor, const QHostAddress &peer)
        : QObject(&listener), m_listener(listener), m_fd(descriptor), m_peer(peer),
          m_readable(descriptor, QSocketNotifier::Read),
          m_writable(descriptor, QSocketNotifier::Write)
    {
        ++m_listener.m_open;
        m_writable.setEnabled(false);
        connect(&m_readable, &QSocketNotifier::activated, this, [this] {
            m_idle.start();
            receive();
            takeLines();
        });
        connect(&m_writable, &QSocketNotifier::activated, this, [this] { send(); });
        m_idle.setSingleShot(true);
        m_idle.setInterval(m_listener.m_limits.idle);
        connect(&m_idle, &QTimer::timeout, this, [this] { drop(); });
        m_idle.start();
    }
    ~Connection() override
    {
        --m_listener.m_open;
        m_readable.setEnabled(false);
        m_writable.setEnabled(false);
        ::close(m_fd);
    }
    Q_DISABLE_COPY_MOVE(Connection)

private:
    // What has arrived, up to a few KiB ahead; the rest waits in the system.
    void receive()
    {
        char buffer[connectionBuffer];
        const qsizetype room = connectionBuffer - m_in.size();
        if (room <= 0) {
            m_readable.setEnabled(false);
            return;
        }
        const ssize_t got = ::recv(m_fd, buffer, std::size_t(room), MSG_DONTWAIT);
        if (got > 0) {
            m_in.append(buffer, got);
        } else if (got == 0) {
            // The peer has said all it will; a last text without a line end
            // counts as a line.
            m_inputEnded = true;
            if (!m_in.isEmpty() && !m_overlong)
                m_in.append('\n');
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            drop();
            return;
        }
        m_readable.setEnabled(!m_inputEnded && m_in.size() < connectionBuffer);
    }

    // Lines are cut, and stamped with their arrival, as they come in, a few
    // ahead; they are carried out one at a time.
    void takeLines()
    {
        if (m_dropped)
            return;
        cutLines();
        while (!m_awaiting && !m_lines.empty()) {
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
        // The lines before one that had no end are carried out first, and a
        // peer that has said all it will has all its answers.
        if ((m_overlong || m_inputEnded) && !m_awaiting && m_lines.empty())
            closeWhenSent();
    }

    void cutLines()
    {
        const qsizetype longest = m_listener.m_limits.longestText;
        while (!m_overlong && m_lines.size() < linesAhead) {
            if (m_afterCr && !m_in.isEmpty()) {
                if (m_in.front() == '\n')
                    m_in.remove(0, 1);
                m_afterCr = false;
            }
            qsizetype end = 0;
            while (end < m_in.size() && end <= longest && m_in[end] != '\r' && m_in[end] != '\n')
                ++end;
            if (end > longest) {
                m_listener.refuse(m_peer, QStringLiteral("a line of more than %1 bytes with no "
                                                         "end (its connection is closed)")
                                              .arg(longest));
                m_overlong = true;
                m_in.clear();
                m_readable.setEnabled(false);
                return;
            }
            if (end == m_in.size())
                break;
            m_afterCr = m_in[end] == '\r';
            // An empty line asks for nothing.
            if (end > 0)
                m_lines.emplace_back(m_in.left(end), ArrivedText::Clock::now());
            m_in.remove(0, end + 1);
        }
        if (!m_inputEnded && !m_overlong && !m_dropped)
            m_readable.setEnabled(m_in.size() < connectionBuffer);
    }

    // From inside the receive cycle: the next line is taken once the cycle
    // has gone on.
    void answered(const QString &answer)
    {
        m_awaiting = false;
        write(answer.toUtf8());
        QMetaObject::invokeMethod(
            this, [this] { takeLines(); }, Qt::QueuedConnection);
    }

    void write(QByteArray line)
    {
        if (m_dropped)
            return;
        line.replace('\r', ' ').replace('\n', ' ');
        m_out += line + "\r\n";
        send();
    }

    void send()
    {
        while (!m_out.isEmpty()) {
            const ssize_t sent = ::send(m_fd, m_out.constData(), std::size_t(m_out.size()),
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    drop(); // the peer is gone
                    return;
                }
                break;
            }
            m_out.remove(0, sent);
        }
        // A peer that sends but does not read would make the answers pile up.
        if (m_out.size() > m_listener.m_limits.unreadAnswers) {
            drop();
            return;
        }
        m_writable.setEnabled(!m_out.isEmpty());
        if (m_out.isEmpty() && m_closing)
            drop();
    }

    void closeWhenSent()
    {
        m_closing = true;
        m_readable.setEnabled(false);
        send();
    }

    void drop()
    {
        if (m_dropped)
            return;
        m_dropped = true;
        m_readable.setEnabled(false);
        m_writable.setEnabled(false);
        m_idle.stop();
        deleteLater();
    }

    CueListener &m_listener;
    const int m_fd;
    const QHostAddress m_peer;
    QSocketNotifier m_readable;
    QSocketNotifier m_writable;
    QTimer m_idle;
    QByteArray m_in;  // received, not yet cut into lines
    QByteArray m_out; // answers not yet taken by the system
    std::deque<std::pair<QByteArray, ArrivedText::Clock::time_point>> m_lines;
    bool m_awaiting = false;   // a line is in the inbox or being carried out
    bool m_afterCr = false;    // a line ended in CR: an LF next is part of its end
    bool m_overlong = false;   // a line had no end in time: closed once the lines before are done
    bool m_inputEnded = false; // the peer has shut its side down
    bool m_closing = false;    // closed once the answers are sent
    bool m_dropped = false;
};

// Hands each accepted connection's socket over as it is, before QTcpSocket
// would take it.
class CueListener::Server : public QTcpServer
{
public:
    Server(CueListener &listener) : QTcpServer(&listener), m_listener(listener) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        m_listener.takeConnection(int(descriptor));
    }

private:
    CueListener &m_listener;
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

// The connections count themselves off as they go: before the listener's
// own members are gone, not among its children afterwards.
CueListener::~CueListener()
{
    const QObjectList children = QObject::children();
    for (QObject *child : children)
        delete dynamic_cast<Connection *>(child);
}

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

void CueListener::takeConnection(int descriptor)
{
    const QHostAddress peer = peerOf(descriptor);
    if (!senderAllowed(peer, m_allowed)) {
        refuse(peer, QStringLiteral("a connection from a sender not allowed (--allow)"));
    } else if (m_open >= m_limits.connections) {
        refuse(peer, QStringLiteral("a connection while %1 were open").arg(m_open));
    } else {
        new Connection(*this, descriptor, peer);
        return;
    }
    ::close(descriptor);
}

// Said on stderr once a minute per sender at most, with how many more were
// refused since: a flood must not flood the journal.
void CueListener::refuse(const QHostAddress &sender, const QString &what)
{
    const QString name = plainAddress(sender).toString();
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
