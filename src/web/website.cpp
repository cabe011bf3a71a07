/*
 * Answers the page's requests and keeps what it shows: the last texts, the recent reports and a
 * version number that grows with each batch of changes. handle sends a request through its checks
 * to a page, an action or a poll; a poll that already knows the current version is held until
 * changed has led to answerPolls, or until its time is up. Slow work (password hash, JPEG, check
 * table) runs on the thread pool and posts its result back, so members are touched on the site's
 * thread alone. Each answer goes out through the Respond given with the request.
 */
#include "website.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace veltrano
{

namespace
{

// The newest 20 texts are kept; the next one pushes out the oldest.
constexpr std::size_t keptTexts = 20;
// state filters by its own 3600 seconds, so a change here needs the same change there.
constexpr auto keptReports = std::chrono::hours(1);
constexpr auto coalesceTime = std::chrono::milliseconds(250);
// The picture the page shows is no larger than this across: a phone's or
// a laptop's view of it, made quickly.
constexpr int pictureWidth = 960;

// Covers the statuses of this site and those HttpReader refuses with; a new status falls to
// "Error" until it is added here.
QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 421:
        return "Misdirected Request";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// Read from the files built into the program; empty where the name cannot be opened.
QByteArray resource(const QString &name)
{
    QFile file(QStringLiteral(":/web/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

HttpResponse plain(int status, const QString &text)
{
    return {status, "text/plain; charset=utf-8", text.toUtf8() + '\n', {}};
}

HttpResponse json(const QJsonObject &object, int status = 200)
{
    return {status, "application/json", QJsonDocument(object).toJson(QJsonDocument::Compact), {}};
}

// After a 303 the browser fetches the new place with GET, so reloading the page after a login does
// not post the password again.
HttpResponse seeOther(const QByteArray &where)
{
    return {303, "text/plain; charset=utf-8", "see " + where + '\n', {{"Location", where}}};
}

// Quotes are escaped as well as angle brackets and ampersands, so the result also fits inside a
// double-quoted attribute.
QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

} // namespace

// Writes the whole answer as it goes over the wire. Extra headers are copied as they are, so their
// names and values must hold no line break.
QByteArray HttpResponse::bytes(bool keepAlive, bool headOnly) const
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    out += "Content-Type: " + type + "\r\n";
    // The length is the body's even for HEAD, where the body itself is left out.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // The policy allows scripts and styles from this server's own files only, so inline ones in
    // the pages would not run; they belong in page.js and page.css.
    out += "Cache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "X-Frame-Options: DENY\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'self'; img-src 'self'; "
           "frame-ancestors 'none'; form-action 'self'\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!headOnly)
        out += body;
    return out;
}

WebSite::WebSite(WebExhibit &exhibit, WebAccess &access, bool loopbackOnly, QObject *parent)
    : QObject(parent), m_exhibit(exhibit), m_access(access), m_loopbackOnly(loopbackOnly)
{
    // Both timers fire once for each start: m_coalesce gathers changes, m_pollTimeout waits for
    // the oldest held poll.
    m_coalesce.setSingleShot(true);
    m_coalesce.setInterval(coalesceTime);
    connect(&m_coalesce, &QTimer::timeout, this, &WebSite::answerPolls);
    m_pollTimeout.setSingleShot(true);
    connect(&m_pollTimeout, &QTimer::timeout, this, &WebSite::pollsDue);
}

WebSite::~WebSite() = default;

// A name that is this computer's, with or without the port: what a page
// served on loopback alone must be asked by.
bool WebSite::hostIsThisComputer(const HttpRequest &request) const
{
    QByteArray host = request.header("host").toLower();
    if (host.startsWith('[')) {
        // "[::1]:8080" has its bracket at 4, so the first 5 characters remain. Without a closing
        // bracket -1 + 1 leaves nothing, which matches no name.
        host = host.first(std::max<qsizetype>(host.indexOf(']') + 1, 0));
    } else if (const qsizetype colon = host.lastIndexOf(':'); colon >= 0) {
        // "localhost:8080" is cut at the colon to "localhost".
        host.truncate(colon);
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

QByteArray WebSite::cookieFor(const WebAccess::Session &session, bool secure)
{
    // HttpOnly hides the id from scripts, and SameSite=Strict keeps the browser from sending it
    // with requests that other sites start. Secure is set under TLS alone, since a browser would
    // not return such a cookie over plain HTTP.
    return "veltrano-session=" + session.id + "; Path=/; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "");
}

// The steps: the host, the page's own files, the login; then the session,
// then, for what changes anything, the token.
void WebSite::handle(const HttpRequest &request, const QHostAddress &peer, bool secure,
                     const Respond &respond)
{
    // Another name that happens to resolve to this computer is turned away before anything else is
    // looked at.
    if (m_loopbackOnly && !hostIsThisComputer(request)) {
        respond(plain(421, QStringLiteral("this page answers only to localhost")));
        return;
    }
    // HEAD takes the same way as GET; the connection leaves the body out when it writes the
    // answer.
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    if (!get && !post) {
        respond(plain(405, QStringLiteral("GET or POST")));
        return;
    }
    // These two are served without a session, so a browser that has not logged in can load them
    // too.
    if (get && (request.path == "/page.js" || request.path == "/page.css")) {
        const bool script = request.path == "/page.js";
        respond({200,
                 script ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8",
                 resource(script ? QStringLiteral("page.js") : QStringLiteral("page.css")),
                 {}});
        return;
    }
    // Handled before the session is looked up: a visitor without one is sent here, and would
    // otherwise be sent round in a circle.
    if (request.path == "/login") {
        if (!m_access.loginNeeded())
            respond(seeOther("/"));
        else if (post)
            login(request, peer, secure, respond);
        else
            respond(loginPage(200, {}));
        return;
    }
    // Looking the session up renews its time, so a page that keeps polling /state also keeps its
    // session alive. The pointer is into WebAccess's map and must not be kept past this call.
    const WebAccess::Session *session = m_access.session(request.cookie("veltrano-session"));
    // Where no login is needed, opening "/" alone makes a session; other paths without one get the
    // 401 below.
    if (!session && !m_access.loginNeeded() && get && request.path == "/") {
        const WebAccess::Session opened = m_access.open();
        HttpResponse answer = page(opened);
        answer.headers.emplace_back("Set-Cookie", cookieFor(opened, secure));
        respond(answer);
        return;
    }
    if (!session) {
        if (get && request.path == "/")
            respond(seeOther("/login"));
        else
            respond(plain(401, QStringLiteral("log in first: open the page again")));
        return;
    }
    if (post) {
        const QByteArray token = request.header("x-veltrano-token");
        const QByteArray origin = request.header("origin");
        const bool sameOrigin = origin.isEmpty() || origin.endsWith("//" + request.header("host"));
        if (!sameOrigin || !WebAccess::tokenMatches(*session, token)) {
            respond(
                plain(403, QStringLiteral("the page's token is missing or old: reload the page")));
            return;
        }
        if (request.path == "/cue") {
            cue(request, respond);
        } else if (request.path == "/logout") {
            // The session is gone after this line, and the pointer with it.
            m_access.close(session->id);
            respond(json({{"ok", true}}));
        } else {
            respond(plain(404, QStringLiteral("no such action")));
        }
        return;
    }
    if (request.path == "/") {
        respond(page(*session));
    } else if (request.path == "/state") {
        // A missing or unreadable number counts as 0.
        const quint64 after =
            request.query.contains("after") ? request.query.at("after").toULongLong() : 0;
        // With m_version at 7, a page that knows 6 is answered at once, and one that knows 7 waits
        // for 8.
        if (after < m_version) {
            respond({200, "application/json", state(), {}});
            return;
        }
        m_polls.push_back(
            {after, respond, QDateTime::currentDateTimeUtc().addSecs(longestPoll.count())});
        // Every poll is held equally long, so a timer already running is for an older poll that is
        // due sooner; starting it again would make that one late.
        if (!m_pollTimeout.isActive())
            m_pollTimeout.start(longestPoll);
    } else if (request.path == "/picture.jpg") {
        picture(respond);
    } else if (request.path == "/check") {
        QPointer<WebSite> self(this);
        // The function is fetched here, on the site's thread, but runs on a worker, so it must not
        // rely on being called on this one.
        const std::function<QString()> check = m_exhibit.checker();
        QThreadPool::globalInstance()->start([self, check, respond] {
            const QString table = check();
            // The answer is posted back because respond leads to a socket of this thread.
            QMetaObject::invokeMethod(
                self,
                [self, table, respond] {
                    if (self)
                        respond(plain(200, table));
                },
                Qt::QueuedConnection);
        });
    } else {
        respond(plain(404, QStringLiteral("no such page")));
    }
}

// The password is checked on a worker (it takes its hash's time); what it
// says is taken here, on the thread the sessions are kept on.
void WebSite::login(const HttpRequest &request, const QHostAddress &peer, bool secure,
                    const Respond &respond)
{
    // Asked before the hash is computed, so a refused sender costs no worker and no memory.
    if (const auto wait = m_access.refusedFor(peer)) {
        respond(refusedLogin(*wait));
        return;
    }
    // One check at a time: each takes the hash's 64 MiB for a tenth of a
    // second, and a crowd of them must not take the exhibit's memory.
    if (m_checkingPassword) {
        respond(loginPage(503, tr("Another login is being checked: try again in a moment.")));
        return;
    }
    // Cleared when the worker's result comes back; as long as it stands, every other login gets a
    // 503, which is not counted as a wrong password.
    m_checkingPassword = true;
    // The worker gets copies of the hash and the password and reads no member.
    const QByteArray hash = m_access.passwordHash();
    const auto fields = request.form();
    // A form without the field is checked as an empty password and counted like any other try.
    const QByteArray password = fields.contains("password") ? fields.at("password") : QByteArray();
    QPointer<WebSite> self(this);
    QThreadPool::globalInstance()->start([self, hash, password, peer, secure, respond] {
        const bool matched = WebAccess::passwordMatches(hash, password);
        QMetaObject::invokeMethod(
            self,
            [self, matched, peer, secure, respond] {
                if (!self)
                    return;
                self->m_checkingPassword = false;
                WebAccess::Session session;
                // taken looks at the sender's refusal once more, then makes the session or counts
                // the failure.
                switch (self->m_access.taken(peer, matched, &session)) {
                case WebAccess::Login::Taken: {
                    HttpResponse answer = seeOther("/");
                    answer.headers.emplace_back("Set-Cookie", cookieFor(session, secure));
                    respond(answer);
                    return;
                }
                case WebAccess::Login::Wrong:
                    respond(self->loginPage(401, tr("That is not the exhibit's password.")));
                    return;
                case WebAccess::Login::RefusedForAWhile:
                    respond(self->refusedLogin(WebAccess::refusalTime));
                    return;
                }
            },
            Qt::QueuedConnection);
    });
}

// A cue's button is carried out as a text from any other way in: in turn,
// and answered once it has been.
void WebSite::cue(const HttpRequest &request, const Respond &respond)
{
    const auto fields = request.form();
    const QString text = fields.contains("text") ? QString::fromUtf8(fields.at("text")) : QString();
    // The limit is in UTF-16 units, after the form's decoding.
    if (text.isEmpty() || text.size() > 1024) {
        respond(plain(400, QStringLiteral("a cue needs its text")));
        return;
    }
    QPointer<WebSite> self(this);
    ArrivedText arrived{text, ArrivedText::Clock::now(),
                        [self, respond](const CueOutcome &outcome) {
                            if (!self)
                                return;
                            respond(json({{"ok", outcome.carriedOut}, {"cause", outcome.cause}}));
                        },
                        Source::Web};
    // A text the inbox does not accept is answered here, at once, so the page is not left waiting
    // for an outcome.
    if (!m_exhibit.inbox().put(std::move(arrived), 4))
        respond(plain(503, QStringLiteral("too many texts wait: try again")));
}

// One JPEG a version of the picture, made on a worker from the picture as
// it is when first asked for.
void WebSite::picture(const Respond &respond)
{
    // An empty JPEG never counts as kept, so a picture that could not be encoded is tried again at
    // the next request.
    if (m_pictureVersion == m_version && !m_pictureJpeg.isEmpty()) {
        respond({200, "image/jpeg", m_pictureJpeg, {}});
        return;
    }
    m_pictureWaiting.push_back(respond);
    // The list is also the sign that a worker is busy: the first request starts one, and those
    // that come before it is done share its result.
    if (m_pictureWaiting.size() > 1)
        return; // one is being made
    const QImage shown = m_exhibit.picture();
    // Noted before the work starts. If m_version moves on meanwhile, the JPEG is stored under the
    // older number and the next request makes a new one.
    const quint64 version = m_version;
    QPointer<WebSite> self(this);
    QThreadPool::globalInstance()->start([self, shown, version] {
        // Larger pictures are scaled with their proportions kept, 1920 by 1080 to 960 by 540;
        // smaller ones are not enlarged.
        QImage small = shown.width() > pictureWidth
                           ? shown.scaledToWidth(pictureWidth, Qt::SmoothTransformation)
                           : shown;
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        small.save(&buffer, "JPEG", 80);
        QMetaObject::invokeMethod(
            self,
            [self, jpeg, version] {
                if (!self)
                    return;
                // Stored before anyone is answered, so a request that an answer sets off finds the
                // new picture.
                self->m_pictureJpeg = jpeg;
                self->m_pictureVersion = version;
                // The list is emptied first: an answer can make its connection take its next
                // request at once, and that may add to m_pictureWaiting during the loop.
                for (const Respond &waiting : std::exchange(self->m_pictureWaiting, {}))
                    waiting({200, "image/jpeg", jpeg, {}});
            },
            Qt::QueuedConnection);
    });
}

void WebSite::changed()
{
    // A running timer is left alone. Starting it anew with each change would put the answer off
    // for as long as changes keep coming; as it is, polls are answered about 250 ms after the
    // first of a burst.
    if (!m_coalesce.isActive())
        m_coalesce.start();
}

void WebSite::answerPolls()
{
    // Raised before state is built, so the answer carries the new number and the page asks next
    // for what comes after it.
    ++m_version;
    const QByteArray now = state();
    // Emptied before the first answer, since an answer can lead straight to a new poll being held.
    for (const Poll &poll : std::exchange(m_polls, {}))
        poll.respond({200, "application/json", now, {}});
    m_pollTimeout.stop();
}

// Polls held their longest are answered with the state as it is.
void WebSite::pollsDue()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QByteArray current = state();
    std::vector<Poll> waiting;
    for (Poll &poll : m_polls) {
        // The 100 ms of grace let a timer that fires slightly early still find its poll due,
        // instead of being started again for a moment. The page gets the version it already knows
        // and simply asks again.
        if (poll.until <= now.addMSecs(100))
            poll.respond({200, "application/json", current, {}});
        else
            waiting.push_back(std::move(poll));
    }
    m_polls = std::move(waiting);
    // The polls left keep their order of arrival, so the first is the next one due. max keeps the
    // interval from going below 0.
    if (!m_polls.empty())
        m_pollTimeout.start(
            std::chrono::milliseconds(std::max<qint64>(0, now.msecsTo(m_polls.front().until))));
}

void WebSite::textTaken(const QString &text, const QString &source, const QString &kind)
{
    // Newest first, the order in which state lists them; one goes in at a time, so dropping one is
    // enough.
    m_texts.push_front({QDateTime::currentDateTimeUtc(), text, source, kind});
    if (m_texts.size() > keptTexts)
        m_texts.pop_back();
    changed();
}

void WebSite::reported(const QString &line)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_reports.push_front({now, line});
    // The oldest are at the back, so this stops at the first that is young enough. It runs only
    // when a report comes in.
    while (!m_reports.empty() &&
           m_reports.back().at < now.addSecs(-std::chrono::seconds(keptReports).count()))
        m_reports.pop_back();
    changed();
}

// Builds the JSON that both /state and the held polls are answered with.
QByteArray WebSite::state() const
{
    QJsonObject object;
    // A JSON value in Qt has no unsigned 64-bit form, hence the cast.
    object["version"] = qint64(m_version);
    // Parsed and put in as an object rather than as a string; a status that is no JSON object
    // becomes an empty one.
    object["status"] = QJsonDocument::fromJson(m_exhibit.status()).object();
    QJsonArray lamps;
    for (const auto &[name, colour] : m_exhibit.lamps())
        lamps.append(QJsonObject{{"name", name}, {"colour", colour}});
    object["lamps"] = lamps;
    QJsonArray texts;
    for (const Text &text : m_texts)
        texts.append(QJsonObject{{"at", text.at.toString(Qt::ISODate)},
                                 {"text", text.text},
                                 {"source", text.source},
                                 {"kind", text.kind}});
    object["texts"] = texts;
    QJsonArray reports;
    // In a quiet hour nothing prunes m_reports, so old ones are left out here as well.
    const QDateTime hourAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (const Report &report : m_reports)
        if (report.at >= hourAgo)
            reports.append(
                QJsonObject{{"at", report.at.toString(Qt::ISODate)}, {"line", report.line}});
    object["reports"] = reports;
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

HttpResponse WebSite::page(const WebAccess::Session &session) const
{
    QString html = QString::fromUtf8(resource(QStringLiteral("index.html")));
    QString buttons;
    for (const QString &cue : m_exhibit.cues())
        buttons +=
            QStringLiteral("<button class=\"cue\" data-cue=\"%1\">%1</button>\n").arg(escaped(cue));
    // The page's script must send this token back in x-veltrano-token with each action. It goes in
    // before the cues, so a cue whose text holds {{TOKEN}} is not filled with it.
    html.replace(QStringLiteral("{{TOKEN}}"), QString::fromLatin1(session.token));
    // Each cue's text stands in its button twice, as the label and as data-cue, escaped for both.
    html.replace(QStringLiteral("{{CUES}}"), buttons);
    html.replace(QStringLiteral("{{LOGOUT}}"),
                 m_access.loginNeeded() ? QStringLiteral("<button id=\"logout\">Log out</button>")
                                        : QString());
    return {200, "text/html; charset=utf-8", html.toUtf8(), {}};
}

// Used both before a check, with the time that is left, and after the wrong try that starts a
// refusal, with the whole refusal time.
HttpResponse WebSite::refusedLogin(std::chrono::seconds wait) const
{
    return loginPage(
        429,
        tr("Too many wrong passwords from this computer: try again in %1 s.").arg(wait.count()));
}

HttpResponse WebSite::loginPage(int status, const QString &note) const
{
    QString html = QString::fromUtf8(resource(QStringLiteral("login.html")));
    // The placeholder is replaced even without a note, so that it does not show on the page.
    html.replace(QStringLiteral("{{NOTE}}"),
                 note.isEmpty()
                     ? QString()
                     : QStringLiteral("<p class=\"note\" id=\"note\">%1</p>").arg(escaped(note)));
    return {status, "text/html; charset=utf-8", html.toUtf8(), {}};
}

} // namespace veltrano
