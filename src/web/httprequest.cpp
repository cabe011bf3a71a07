/*
 * Turns a connection's bytes into requests. HttpReader gathers what append gives it, and next cuts
 * one whole request off the front: it finds the blank line that ends the head, has parseHead split
 * and check it, then waits until as many body bytes as announced have come. A refusal is kept in
 * m_refused, after which new bytes are dropped. Query strings and posted forms both go through
 * formFields, which decodes with percentDecoded. Header names are stored in lower case, so they
 * must be asked for in lower case.
 */
#include "httprequest.h"

#include <QList>

#include <algorithm>
#include <cctype>

namespace veltrano
{

namespace
{

QByteArray trimmed(QByteArrayView text)
{
    return text.trimmed().toByteArray();
}

// A token as RFC 9110 has it: the characters of a method or a header's name.
bool isToken(QByteArrayView text)
{
    return !text.isEmpty() && std::ranges::all_of(text, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
               QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
    });
}

} // namespace

QByteArray HttpRequest::header(const QByteArray &name) const
{
    const auto found = headers.find(name);
    return found == headers.end() ? QByteArray() : found->second;
}

QByteArray HttpRequest::cookie(QByteArrayView name) const
{
    // parseHead joins repeated cookie headers with "; ", so one split reaches them all. The first
    // pair of that name wins, and its value is trimmed but not percent-decoded.
    for (const QByteArray &pair : header("cookie").split(';')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals > 0 && trimmed(QByteArrayView(pair).first(equals)) == name)
            return trimmed(QByteArrayView(pair).sliced(equals + 1));
    }
    return {};
}

std::map<QByteArray, QByteArray> HttpRequest::form() const
{
    return formFields(body);
}

bool HttpRequest::keepsAlive() const
{
    // The value's case is free, hence the lowering. HTTP/1.0 closes unless keep-alive is asked
    // for, HTTP/1.1 keeps the connection unless close is.
    const QByteArray connection = header("connection").toLower();
    if (version == "HTTP/1.0")
        return connection.contains("keep-alive");
    return !connection.contains("close");
}

std::optional<QByteArray> percentDecoded(QByteArrayView text, bool plusIsSpace)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusIsSpace) {
            out += ' ';
        } else if (c == '%') {
            // Two characters must follow the %: in "%4" i + 2 equals the size, so it is refused,
            // while "%41" gives 'A'. The casts matter because isxdigit is undefined for a negative
            // char.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return std::nullopt;
            out += char(QByteArray(text.sliced(i + 1, 2).toByteArray()).toInt(nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::map<QByteArray, QByteArray> formFields(QByteArrayView text)
{
    std::map<QByteArray, QByteArray> fields;
    for (const QByteArray &pair : text.toByteArray().split('&')) {
        if (pair.isEmpty())
            continue;
        // The first '=' alone divides: "a=b=c" is a with "b=c", and a bare "a" is a field with an
        // empty value.
        const qsizetype equals = pair.indexOf('=');
        const QByteArrayView name =
            equals < 0 ? QByteArrayView(pair) : QByteArrayView(pair).first(equals);
        const QByteArrayView value =
            equals < 0 ? QByteArrayView() : QByteArrayView(pair).sliced(equals + 1);
        const std::optional<QByteArray> decodedName = percentDecoded(name, true);
        const std::optional<QByteArray> decodedValue = percentDecoded(value, true);
        // A pair that cannot be decoded, or has no name, is left out without spoiling the others.
        if (decodedName && decodedValue && !decodedName->isEmpty())
            fields.emplace(*decodedName, *decodedValue);
    }
    return fields;
}

std::optional<HttpRequest> parseHead(QByteArrayView head)
{
    QList<QByteArray> lines = head.toByteArray().split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return std::nullopt;
    // Two spaces in a row make an empty word and so more than three, which is refused.
    const QList<QByteArray> words = lines.first().split(' ');
    if (words.size() != 3 || !isToken(words[0]) ||
        (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0") || !words[1].startsWith('/'))
        return std::nullopt;
    HttpRequest request;
    request.method = words[0];
    request.version = words[2];
    // The path is cut at the '?' before it is decoded, so "/a%3Fb?c=1" has the path "/a?b" and the
    // field c. A '+' in the path stays a '+'.
    const qsizetype mark = words[1].indexOf('?');
    const std::optional<QByteArray> path = percentDecoded(
        mark < 0 ? QByteArrayView(words[1]) : QByteArrayView(words[1]).first(mark), false);
    if (!path || path->contains('\0'))
        return std::nullopt;
    request.path = *path;
    if (mark >= 0)
        request.query = formFields(QByteArrayView(words[1]).sliced(mark + 1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A space is no token character, so "Host : x" and a continued line that starts with a
        // space are both refused.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return std::nullopt;
        const QByteArray name = line.first(colon).toLower();
        const QByteArray value = trimmed(QByteArrayView(line).sliced(colon + 1));
        auto [at, added] = request.headers.emplace(name, value);
        if (!added) {
            // A length or a host given twice is a request smuggled, or none.
            if (name == "content-length" || name == "host")
                return std::nullopt;
            at->second += (name == "cookie" ? "; " : ", ") + value;
        }
    }
    if (request.version == "HTTP/1.1" && !request.headers.contains("host"))
        return std::nullopt;
    if (request.headers.contains("transfer-encoding"))
        return std::nullopt; // no chunked bodies: a form's is small and has a length
    return request;
}

void HttpReader::append(QByteArrayView bytes)
{
    if (!m_refused)
        m_in.append(bytes);
}

HttpReader::Read HttpReader::next()
{
    // The status is told once, by the call that refused; later calls give neither a request nor a
    // refusal.
    if (m_refused)
        return {std::nullopt, 0};
    qsizetype end = m_in.indexOf("\r\n\r\n");
    qsizetype after = end + 4;
    // Lines may also end in a bare "\n". Whichever blank line comes first ends the head, and the
    // body starts 4 or 2 bytes after it.
    if (const qsizetype bare = m_in.indexOf("\n\n"); bare >= 0 && (end < 0 || bare < end)) {
        end = bare;
        after = bare + 2;
    }
    if (end < 0) {
        if (m_in.size() > m_limits.head)
            return {std::nullopt, m_refused = 431};
        return {};
    }
    if (end > m_limits.head)
        return {std::nullopt, m_refused = 431};
    std::optional<HttpRequest> request = parseHead(QByteArrayView(m_in).first(end));
    if (!request)
        return {std::nullopt, m_refused = 400};
    qsizetype length = 0;
    if (const QByteArray given = request->header("content-length"); !given.isEmpty()) {
        bool ok = false;
        length = given.toLongLong(&ok);
        // toLongLong also takes a sign, as in "+5"; here a length is digits alone.
        if (!ok || length < 0 || !std::all_of(given.begin(), given.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            return {std::nullopt, m_refused = 400};
        if (length > m_limits.body)
            return {std::nullopt, m_refused = 413};
    } else if (request->method == "POST") {
        return {std::nullopt, m_refused = 411};
    }
    // Nothing has been removed yet, so the next call finds and parses the same head again, with
    // more of the body behind it.
    if (m_in.size() - after < length)
        return {};
    request->body = m_in.sliced(after, length);
    // What follows the body is the start of the next request and stays for the next call.
    m_in.remove(0, after + length);
    return {std::move(request), 0};
}

} // namespace veltrano
