#pragma once

// The technician's page: a small HTTP server of the program's own that
// serves one page (what the exhibit shows now, its lamps and last texts,
// its reports, its status, its cues as buttons, the check table), behind a
// login where it is reached from other computers. The requests are read
// here (heads, bodies, cookies and form fields within limits), the logins,
// sessions and tokens kept by WebAccess, the pages and their answers made
// by WebSite, and the sockets served by WebServer. It uses network/ (the
// addresses to listen on, the senders allowed) and common/; what the
// exhibit shows and does it knows only as a WebExhibit.

#include <QByteArray>
#include <QByteArrayView>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace veltrano
{

// A request as read: its method, its path and query (percent-decoded), its
// headers by their lower-case names, its body.
struct HttpRequest {
    QByteArray method;
    QByteArray path;
    std::map<QByteArray, QByteArray> query;
    QByteArray version; // "HTTP/1.1"
    std::map<QByteArray, QByteArray> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const;
    // A cookie's value, by its name; empty where there is none.
    QByteArray cookie(QByteArrayView name) const;
    // The body's fields, as a form posts them (application/x-www-form-urlencoded).
    std::map<QByteArray, QByteArray> form() const;
    // The peer wants the connection kept for the next request.
    bool keepsAlive() const;
};

// What a request may be: a head (its lines) and a body no longer than these.
struct HttpLimits {
    qsizetype head = 8192;
    qsizetype body = 4096;
};

// Reads requests one after another from a connection's bytes. A head that
// is no request, too long, or a body too long (or of no length) is refused
// with its status; nothing more is read after a refusal.
class HttpReader
{
public:
    explicit HttpReader(HttpLimits limits = {}) : m_limits(limits) {}

    void append(QByteArrayView bytes);
    struct Read {
        std::optional<HttpRequest> request; // none: not whole yet, or refused
        int refusal = 0;                    // 400, 413, 431; 0: none
    };
    Read next();
    // Bytes held, not yet a whole request.
    qsizetype held() const { return m_in.size(); }

private:
    const HttpLimits m_limits;
    QByteArray m_in;
    int m_refused = 0;
};

// The head's lines as a request, or none where they are none.
std::optional<HttpRequest> parseHead(QByteArrayView head);

// "a=1&b=%20x+y" as its fields, each decoded; a name given twice keeps its
// first value.
std::map<QByteArray, QByteArray> formFields(QByteArrayView text);
// %XX and + decoded; none where a % is not followed by two hex digits.
std::optional<QByteArray> percentDecoded(QByteArrayView text, bool plusIsSpace);

} // namespace veltrano
