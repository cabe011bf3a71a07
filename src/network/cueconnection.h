#pragma once

#include "common/inbox.h"
#include "cuelanguage.h"

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

namespace veltrano
{

class RefusalReport;

// What a peer of the network may do before it is refused or dropped.
struct CueLimits {
    // The longest text, in bytes; a TCP line with no end by then closes its
    // connection.
    qsizetype longestText = 1024;
    int connections = 16;
    std::chrono::milliseconds idle = std::chrono::minutes(5);
    // A sender refused is said once in this time.
    std::chrono::milliseconds refusalQuiet = std::chrono::minutes(1);
    // Answers a peer does not read, in bytes, before it is dropped.
    qint64 unreadAnswers = qint64{64} * 1024;
    // The idle time counts from the connection's start, whatever the peer
    // sends meanwhile: a peer that sends a byte now and then (a slowloris)
    // is dropped as well.
    bool idleFromStart = false;
};

// The program's status, one line of JSON, as a monitor asks for it.
using StatusLine = std::function<QByteArray()>;

// One TCP peer: its texts (lines, or OSC packets, as its language cuts them)
// one at a time, each answered before the next is taken. The socket is driven by hand, not by
// QTcpSocket, for one reason: a peer that has sent its lines and shut its side down (printf ... |
// nc) is still answered, where QTcpSocket would close at the end of its input.
//
// It owns its socket and closes it when it goes. Once it has nothing more to
// do (its peer gone, idle, too long a line, answers it does not read) it says
// closed(), and its owner lets it go.
class CueConnection : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CueConnection)
public:
    CueConnection(int descriptor, const QHostAddress &peer, const CueLanguage &language,
                  Inbox *inbox, StatusLine status, const CueLimits &limits,
                  RefusalReport &refusals);
    ~CueConnection() override;

signals:
    void closed();

private:
    void receive();
    void takeLines();
    void cutLines();
    void answered(const QString &text, const CueOutcome &outcome);
    void write(const QByteArray &unit);
    void send();
    void closeWhenSent();
    void drop();

    const int m_fd;
    const QHostAddress m_peer;
    const CueLanguage &m_language;
    Inbox *m_inbox; // null: cues are not taken
    const StatusLine m_status;
    const CueLimits m_limits;
    RefusalReport &m_refusals;
    QSocketNotifier m_readable;
    QSocketNotifier m_writable;
    QTimer m_idle;
    std::unique_ptr<StreamFramer> m_framer;
    QByteArray m_out; // answers not yet taken by the system
    std::deque<std::pair<CueRequest, ArrivedText::Clock::time_point>> m_requests;
    bool m_awaiting = false;   // a line is in the inbox or being carried out
    bool m_inputEnded = false; // the peer has shut its side down
    bool m_closing = false;    // closed once the answers are sent
    bool m_dropped = false;
};

} // namespace veltrano
