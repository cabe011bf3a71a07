#pragma once

#include "httprequest.h"
#include "webaccess.h"

#include "common/inbox.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <vector>

namespace veltrano
{

// An answer: its status, its content's type and the content, and headers
// of its own (a cookie, a redirection).
struct HttpResponse {
    int status = 200;
    QByteArray type = "text/plain; charset=utf-8";
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;

    // The whole answer as sent, with the headers every answer of the page
    // has (no caching, no framing, no content sniffing, only its own
    // scripts).
    QByteArray bytes(bool keepAlive, bool headOnly = false) const;
};

// What the page shows of the exhibit and may ask of it.
class WebExhibit
{
public:
    virtual ~WebExhibit() = default;
    // The status line, as STATUS answers it (JSON).
    virtual QByteArray status() const = 0;
    // The picture area as it is now.
    virtual QImage picture() const = 0;
    // The lamps' colours by name ("Executing": "#00ff00").
    virtual std::vector<std::pair<QString, QString>> lamps() const = 0;
    // The cues a button may give: the show's, or the built-in commands.
    virtual QStringList cues() const = 0;
    // The check table, as --check prints it; run on a worker thread.
    virtual std::function<QString()> checker() const = 0;
    // Where a cue's text goes, carried out as any other way's.
    virtual Inbox &inbox() = 0;
};

// The page's answers to each request: the login, the page itself, its
// live state (a long poll answered at the next change), the picture, a
// cue's button, the check. A request that changes anything needs the
// session's token; every request but the login and the page's own files
// needs a session.
class WebSite : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebSite)
public:
    using Respond = std::function<void(const HttpResponse &)>;

    // `access` decides who may; `loopbackOnly`: the page is served on this
    // computer alone, and a request must name it as its host (a page
    // elsewhere cannot reach it through a name of its own).
    WebSite(WebExhibit &exhibit, WebAccess &access, bool loopbackOnly, QObject *parent = nullptr);
    ~WebSite() override;

    // Answers the request, now or later (a long poll, a password's check,
    // a cue carried out); `respond` is called once.
    void handle(const HttpRequest &request, const QHostAddress &peer, bool secure,
                const Respond &respond);

    // What the page shows changed: a picture painted, a lamp, the status.
    // Changes coalesce: the page hears of them at most four times a second.
    void changed();
    // A text taken by any way in, and how it went.
    void textTaken(const QString &text, const QString &source, const QString &kind);
    // A report, as stderr had it.
    void reported(const QString &line);

    // How long a long poll is held at most.
    static constexpr std::chrono::seconds longestPoll{25};

private:
    struct Poll {
        quint64 after;
        Respond respond;
        QDateTime until;
    };
    HttpResponse page(const WebAccess::Session &session) const;
    HttpResponse loginPage(int status, const QString &note) const;
    // The login page of a sender refused for a while, with how long.
    HttpResponse refusedLogin(std::chrono::seconds wait) const;
    QByteArray state() const;
    void pollsDue();
    void answerPolls();
    void login(const HttpRequest &request, const QHostAddress &peer, bool secure,
               const Respond &respond);
    void picture(const Respond &respond);
    void cue(const HttpRequest &request, const Respond &respond);
    static QByteArray cookieFor(const WebAccess::Session &session, bool secure);
    bool hostIsThisComputer(const HttpRequest &request) const;

    WebExhibit &m_exhibit;
    WebAccess &m_access;
    const bool m_loopbackOnly;
    quint64 m_version = 1;
    QTimer m_coalesce;
    QTimer m_pollTimeout;
    std::vector<Poll> m_polls;
    struct Text {
        QDateTime at;
        QString text, source, kind;
    };
    std::deque<Text> m_texts;
    struct Report {
        QDateTime at;
        QString line;
    };
    std::deque<Report> m_reports;
    // The picture's JPEG, made for a version, so that many pages asking
    // for one picture have it made once.
    quint64 m_pictureVersion = 0;
    QByteArray m_pictureJpeg;
    std::vector<Respond> m_pictureWaiting;
    bool m_checkingPassword = false;
};

} // namespace veltrano
