#include "cueconnection.h"

#include "refusalreport.h"

#include <QPointer>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrano
{

namespace
{

// What a connection's socket takes in ahead of the text being carried out;
// beyond it, the sender waits. It holds the longest packet SLIP-escaped.
constexpr qint64 connectionBuffer = qint64{16} * 1024;
// Requests of a connection read ahead of the one carried out; later ones
// wait in its socket.
constexpr std::size_t requestsAhead = 16;

} // namespace

CueConnection::CueConnection(int descriptor, const QHostAddress &peer, const CueLanguage &language,
                             Inbox *inbox, StatusLine status, const CueLimits &limits,
                             RefusalReport &refusals)
    : m_fd(descriptor), m_peer(peer), m_language(language), m_inbox(inbox),
      m_status(std::move(status)), m_limits(limits), m_refusals(refusals),
      m_readable(descriptor, QSocketNotifier::Read), m_writable(descriptor, QSocketNotifier::Write),
      m_framer(language.framer())
{
    m_writable.setEnabled(false);
    connect(&m_readable, &QSocketNotifier::activated, this, [this] {
        if (!m_limits.idleFromStart)
            m_idle.start();
        receive();
        takeLines();
    });
    connect(&m_writable, &QSocketNotifier::activated, this, [this] { send(); });
    m_idle.setSingleShot(true);
    m_idle.setInterval(m_limits.idle);
    connect(&m_idle, &QTimer::timeout, this, [this] { drop(); });
    m_idle.start();
    // What a peer sends with its connection (a scraper's request, a
    // controller's first line) is usually there already: read in this turn
    // of the event loop, not in one more.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_dropped)
                return;
            receive();
            takeLines();
        },
        Qt::QueuedConnection);
}

CueConnection::~CueConnection()
{
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    ::close(m_fd);
}

// What has arrived, up to a few KiB ahead; the rest waits in the system.
void CueConnection::receive()
{
    char buffer[connectionBuffer];
    const qsizetype room = connectionBuffer - m_framer->held();
    if (room <= 0) {
        m_readable.setEnabled(false);
        return;
    }
    const ssize_t got = ::recv(m_fd, buffer, std::size_t(room), MSG_DONTWAIT);
    if (got > 0) {
        m_framer->append(QByteArrayView(buffer, got));
    } else if (got == 0) {
        m_inputEnded = true;
        m_framer->endInput();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        drop();
        return;
    }
    m_readable.setEnabled(!m_inputEnded && m_framer->held() < connectionBuffer);
}

// Requests are read, and stamped with their arrival, as they come in, a few
// ahead; they are carried out one at a time.
void CueConnection::takeLines()
{
    if (m_dropped)
        return;
    cutLines();
    while (!m_awaiting && !m_requests.empty()) {
        const auto [request, at] = m_requests.front();
        m_requests.pop_front();
        cutLines();
        switch (request.kind) {
        case CueRequest::Kind::Refused:
            write(request.answer);
            break;
        case CueRequest::Kind::Status:
            write(m_language.status(m_status()));
            break;
        case CueRequest::Kind::Cue:
            break;
        }
        if (request.kind != CueRequest::Kind::Cue) {
            if (request.closeAfter) {
                closeWhenSent();
                return;
            }
            // A peer that keeps its connection has the same time again for
            // its next request.
            if (m_limits.idleFromStart)
                m_idle.start();
            continue;
        }
        m_awaiting = true;
        const QPointer<CueConnection> self(this);
        const QString text = request.text;
        if (!m_inbox || !m_inbox->put({text, at,
                                       [self, text](const CueOutcome &outcome) {
                                           if (self)
                                               self->answered(text, outcome);
                                       },
                                       m_language.source(true)})) {
            m_awaiting = false;
            write(m_language.answer(
                text, {false, QStringLiteral("too many texts are waiting to be carried out; send "
                                             "it again")}));
        }
    }
    // The requests before a text that had no end are carried out first, and
    // a peer that has said all it will has all its answers.
    if ((m_framer->overlong() || m_inputEnded) && !m_awaiting && m_requests.empty())
        closeWhenSent();
}

void CueConnection::cutLines()
{
    const bool wasOverlong = m_framer->overlong();
    while (m_requests.size() < requestsAhead) {
        std::optional<QByteArray> unit = m_framer->next();
        if (!unit)
            break;
        QString fault;
        for (CueRequest &request : m_language.read(*unit, &fault))
            m_requests.emplace_back(std::move(request), ArrivedText::Clock::now());
        if (!fault.isEmpty())
            m_refusals.refuse(m_peer, fault);
    }
    if (m_framer->overlong()) {
        if (!wasOverlong)
            m_refusals.refuse(m_peer, QStringLiteral("a %1 of more than %2 bytes with no end "
                                                     "(its connection is closed)")
                                          .arg(m_framer->unitName())
                                          .arg(m_framer->longest()));
        m_readable.setEnabled(false);
        return;
    }
    if (!m_inputEnded && !m_dropped)
        m_readable.setEnabled(m_framer->held() < connectionBuffer);
}

// From inside the receive cycle: the next line is taken once the cycle has
// gone on.
void CueConnection::answered(const QString &text, const CueOutcome &outcome)
{
    m_awaiting = false;
    write(m_language.answer(text, outcome));
    QMetaObject::invokeMethod(
        this, [this] { takeLines(); }, Qt::QueuedConnection);
}

void CueConnection::write(const QByteArray &unit)
{
    if (m_dropped)
        return;
    m_out += m_framer->frame(unit);
    send();
}

void CueConnection::send()
{
    while (!m_out.isEmpty()) {
        const ssize_t sent =
            ::send(m_fd, m_out.constData(), std::size_t(m_out.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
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
    if (m_out.size() > m_limits.unreadAnswers) {
        drop();
        return;
    }
    m_writable.setEnabled(!m_out.isEmpty());
    if (m_out.isEmpty() && m_closing)
        drop();
}

void CueConnection::closeWhenSent()
{
    m_closing = true;
    m_readable.setEnabled(false);
    send();
}

void CueConnection::drop()
{
    if (m_dropped)
        return;
    m_dropped = true;
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    m_idle.stop();
    emit closed();
}

} // namespace veltrano
