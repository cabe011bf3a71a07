/*
 * Listens with or without TLS and makes a Connection for each peer that is allowed and fits the
 * limit. A Connection feeds its socket's bytes to an HttpReader, passes one request at a time to
 * the site and writes the answer, which may come at once or much later. One timer, m_deadline,
 * bounds both the arrival of a request and idleness; it rests while the site answers. Everything
 * runs on the event loop, with m_open counting the living connections.
 */
#include "webserver.h"

#include "website.h"

#include <QFile>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

namespace veltrano
{

// One peer: its requests read within the limits, each answered before the
// next is read; it goes when its peer goes, when idle, when a request is
// refused or slow, or when its answers are not read.
class WebServer::Connection : public QObject
{
public:
    Connection(QTcpSocket *socket, WebServer &server)
        : QObject(&server), m_socket(socket), m_server(server), m_reader(server.m_limits.request)
    {
        // The socket came as a child of the listening server; from here on it is deleted with the
        // connection.
        m_socket->setParent(this);
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, &Connection::end);
        connect(m_socket, &QTcpSocket::readyRead, this, &Connection::receive);
        connect(m_socket, &QTcpSocket::disconnected, this, &Connection::end);
        connect(m_socket, &QTcpSocket::bytesWritten, this, &Connection::written);
        // The first request's time counts from the connection's start.
        m_deadline.start(m_server.m_limits.requestTime);
        ++m_server.m_open;
        // Bytes may have come before readyRead was connected, and no signal would tell of them.
        receive();
    }
    ~Connection() override { --m_server.m_open; }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

private:
    void receive()
    {
        m_reader.append(m_socket->readAll());
        takeNext();
    }

    void takeNext()
    {
        // Bytes that come during an answer are only gathered in m_reader; send calls this again
        // afterwards.
        if (m_busy || m_ending)
            return;
        const HttpReader::Read read = m_reader.next();
        if (read.refusal) {
            send(HttpResponse{read.refusal,
                              "text/plain; charset=utf-8",
                              "this is no request the page takes\n",
                              {}},
                 false, false);
            return;
        }
        // The deadline is not started anew for a partial request, so bytes that trickle in gain no
        // time.
        if (!read.request)
            return;
        // Set before the site is asked, because it may answer within the call, and send then
        // clears it.
        m_busy = true;
        const HttpRequest &request = *read.request;
        const bool keepAlive = request.keepsAlive();
        const bool headOnly = request.method == "HEAD";
        // While it is answered (a long poll holds it), the time runs no more.
        m_deadline.stop();
        // The answer can come after the peer has gone; the guard turns null then and the answer is
        // dropped. What the callback needs is captured by value, as the request lives only as long
        // as this call. Since send may already have taken the next request by the time handle
        // returns, no work may follow it here.
        QPointer<Connection> self(this);
        m_server.m_site.handle(request, plainAddress(m_socket->peerAddress()), m_server.m_secure,
                               [self, keepAlive, headOnly](const HttpResponse &response) {
                                   if (self)
                                       self->send(response, keepAlive, headOnly);
                               });
    }

    void send(const HttpResponse &response, bool keepAlive, bool headOnly)
    {
        m_socket->write(response.bytes(keepAlive, headOnly));
        m_busy = false;
        if (!keepAlive) {
            m_ending = true;
            // Qt still sends what is waiting before it disconnects, and the disconnected signal
            // then leads to end. With m_ending set, no further request is taken.
            m_socket->disconnectFromHost();
            return;
        }
        if (m_socket->bytesToWrite() > m_server.m_limits.unreadAnswers) {
            end();
            return;
        }
        // The next request's time: from the answer on, as long as it idles.
        m_deadline.start(m_reader.held() ? m_server.m_limits.requestTime : m_server.m_limits.idle);
        takeNext();
    }

    void written()
    {
        if (m_ending && m_socket->bytesToWrite() == 0)
            end();
    }

    void end()
    {
        m_ending = true;
        m_deadline.stop();
        // abort can emit disconnected and so enter end once more, which does no harm: the second
        // abort finds a closed socket, and deleteLater may be called twice. Deletion is put off
        // because this often runs inside one of the socket's own signals.
        m_socket->abort();
        deleteLater();
    }

    QTcpSocket *m_socket;
    WebServer &m_server;
    HttpReader m_reader;
    QTimer m_deadline;
    bool m_busy = false;
    bool m_ending = false;
};

Expected<WebTls> readWebTls(const QString &certificatePath, const QString &keyPath)
{
    QFile certificateFile(certificatePath);
    if (!certificateFile.open(QIODevice::ReadOnly))
        return unexpected(
            QStringLiteral("%1: %2").arg(certificatePath, certificateFile.errorString()));
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificateFile.readAll());
    if (chain.isEmpty())
        return unexpected(QStringLiteral("%1: no PEM certificate in it").arg(certificatePath));
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
        return unexpected(QStringLiteral("%1: %2").arg(keyPath, keyFile.errorString()));
    const QByteArray keyBytes = keyFile.readAll();
    // QSslKey must be told the algorithm and is null where the bytes do not fit it, so each is
    // tried in turn.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec})
        if (QSslKey key(keyBytes, algorithm); !key.isNull())
            return WebTls{chain.first(), key};
    return unexpected(QStringLiteral("%1: no unencrypted PEM key (RSA or EC) in it").arg(keyPath));
}

WebServer::WebServer(WebSite &site, QList<SenderNetwork> allowed, WebLimits limits, QObject *parent)
    : QObject(parent), m_site(site), m_allowed(std::move(allowed)), m_limits(limits)
{
}

WebServer::~WebServer() = default;

Expected<void> WebServer::listen(const ListenAddress &address, const std::optional<WebTls> &tls)
{
    if (tls) {
        auto server = std::make_unique<QSslServer>();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(tls->certificate);
        configuration.setPrivateKey(tls->key);
        // No certificate is asked of the browser; who may use the page is settled by the login.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(configuration);
        // A handshake that does not end in its time is a slow client too.
        server->setHandshakeTimeout(int(m_limits.requestTime.count()));
        m_server = std::move(server);
        // Goes with every request to the site, which marks its cookies Secure by it.
        m_secure = true;
    } else {
        m_server = std::make_unique<QTcpServer>();
    }
    m_server->setMaxPendingConnections(m_limits.connections);
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting peers, so the queue is emptied.
        while (QTcpSocket *socket = m_server->nextPendingConnection())
            accepted(socket);
    });
    if (!m_server->listen(address.address, address.port))
        return unexpected(m_server->errorString());
    return {};
}

quint16 WebServer::port() const
{
    // When listening was asked for on port 0, this is the port the system chose; before listen it
    // is 0.
    return m_server ? m_server->serverPort() : 0;
}

void WebServer::accepted(QTcpSocket *socket)
{
    if (!senderAllowed(plainAddress(socket->peerAddress()), m_allowed) ||
        m_open >= m_limits.connections) {
        // With 32 connections open, the default limit, the next peer is dropped here without an
        // answer.
        socket->abort();
        socket->deleteLater();
        return;
    }
    new Connection(socket, *this);
}

} // namespace veltrano
