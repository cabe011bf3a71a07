#pragma once

#include "httprequest.h"
#include "network/listenaddress.h"

#include "common/expected.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace veltrano
{

class WebSite;

// What a peer may do before it is refused or dropped: as the metrics
// endpoint's peers, and a request (its head and body) whole within its
// time, however slowly it comes.
struct WebLimits {
    int connections = 32;
    HttpLimits request;
    std::chrono::milliseconds requestTime = std::chrono::seconds(10);
    std::chrono::milliseconds idle = std::chrono::minutes(1);
    // Answers a peer does not read, in bytes, before it is dropped.
    qint64 unreadAnswers = qint64{4} * 1024 * 1024;
};

// The certificate and key the page is served with over TLS.
struct WebTls {
    QSslCertificate certificate;
    QSslKey key;
};

// Reads them, or says what is wrong with them.
Expected<WebTls> readWebTls(const QString &certificatePath, const QString &keyPath);

// Serves the page on one address: each connection's requests in turn,
// answered by the site; peers outside `allowed` are closed unanswered.
class WebServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebServer)
public:
    WebServer(WebSite &site, QList<SenderNetwork> allowed, WebLimits limits = {},
              QObject *parent = nullptr);
    ~WebServer() override;

    Expected<void> listen(const ListenAddress &address, const std::optional<WebTls> &tls);
    quint16 port() const;
    int connections() const { return m_open; }

private:
    class Connection;
    void accepted(QTcpSocket *socket);

    WebSite &m_site;
    const QList<SenderNetwork> m_allowed;
    const WebLimits m_limits;
    std::unique_ptr<QTcpServer> m_server;
    bool m_secure = false;
    int m_open = 0;
};

} // namespace veltrano
