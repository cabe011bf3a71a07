#include "cuelanguage.h"

#include "common/reportlog.h"
#include "headframer.h"
#include "lineframer.h"
#include "oscframer.h"
#include "oscpacket.h"

#include <algorithm>

namespace veltrano
{

std::unique_ptr<StreamFramer> TextCues::framer() const
{
    return std::make_unique<LineFramer>(longestText());
}

std::vector<CueRequest> TextCues::read(QByteArrayView unit, QString *) const
{
    // As show controllers send text today: UTF-8, anything that is not
    // shown as the replacement character.
    const QString text = QString::fromUtf8(unit);
    if (text == QLatin1String("STATUS"))
        return {{CueRequest::Kind::Status, text, {}}};
    return {{CueRequest::Kind::Cue, text, {}}};
}

QByteArray TextCues::answer(const QString &text, const CueOutcome &outcome) const
{
    return controlsEscaped(outcome.carriedOut ? QStringLiteral("OK ") + text
                                              : QStringLiteral("ERR ") + outcome.cause)
        .toUtf8();
}

QByteArray TextCues::status(const QByteArray &json) const
{
    return json;
}

QByteArray TextCues::datagramUnit(QByteArray data) const
{
    if (data.endsWith("\r\n"))
        data.chop(2);
    else if (data.endsWith('\n') || data.endsWith('\r'))
        data.chop(1);
    return data;
}

namespace
{

const QByteArray cueAddress = QByteArrayLiteral("/veltrano/cue");
const QByteArray statusAddress = QByteArrayLiteral("/veltrano/status");

CueRequest refused(const QString &text, const QString &cause)
{
    return {CueRequest::Kind::Refused, text,
            oscMessage(QByteArrayLiteral("/veltrano/error"), {text, cause})};
}

// A cue's text from its message, or why there is none.
CueRequest cueOf(const OscMessage &message, qsizetype longest)
{
    QString text;
    if (message.address.startsWith(cueAddress + '/')) {
        if (!message.arguments.isEmpty())
            return refused(QString::fromUtf8(message.address),
                           QStringLiteral("a cue in the address takes no argument"));
        text = QString::fromUtf8(message.address.mid(cueAddress.size() + 1));
    } else if (message.arguments.size() != 1 || !message.arguments.front().hasText) {
        return refused(QString::fromUtf8(message.address),
                       QStringLiteral("/veltrano/cue takes one argument: a string or a number"));
    } else {
        text = message.arguments.front().text;
    }
    if (text.isEmpty())
        return refused(QString::fromUtf8(message.address), QStringLiteral("an empty cue"));
    if (text.toUtf8().size() > longest)
        return refused(text.left(32), QStringLiteral("a cue of more than %1 bytes").arg(longest));
    return {CueRequest::Kind::Cue, text, {}};
}

} // namespace

std::unique_ptr<StreamFramer> OscCues::framer() const
{
    return std::make_unique<OscFramer>(longestPacket);
}

std::vector<CueRequest> OscCues::read(QByteArrayView unit, QString *fault) const
{
    const OscPacket packet = readOscPacket(unit);
    if (!packet.fault.isEmpty())
        *fault = QStringLiteral("an OSC packet that cannot be read: %1").arg(packet.fault);
    std::vector<CueRequest> requests;
    for (const OscMessage &message : packet.messages) {
        if (message.address == cueAddress || message.address.startsWith(cueAddress + '/'))
            requests.push_back(cueOf(message, longestText()));
        else if (message.address == statusAddress)
            requests.push_back({CueRequest::Kind::Status, {}, {}});
        else
            requests.push_back(
                refused(QString::fromUtf8(message.address), QStringLiteral("unknown address")));
    }
    return requests;
}

QByteArray OscCues::answer(const QString &text, const CueOutcome &outcome) const
{
    return outcome.carriedOut
               ? oscMessage(QByteArrayLiteral("/veltrano/ok"), {text})
               : oscMessage(QByteArrayLiteral("/veltrano/error"), {text, outcome.cause});
}

QByteArray OscCues::status(const QByteArray &json) const
{
    return oscMessage(statusAddress, {QString::fromUtf8(json)});
}

namespace
{

// What stands before the first `end`, or all of it where there is none.
QByteArray before(const QByteArray &text, char end)
{
    const qsizetype at = text.indexOf(end);
    return at < 0 ? text : text.left(at);
}

QByteArray response(const QByteArray &status, const QByteArray &body, const QByteArray &more = {})
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " +
           (status.startsWith("200") ? "text/plain; version=0.0.4; charset=utf-8"
                                     : "text/plain; charset=utf-8") +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + more + "\r\n" + body;
}

CueRequest refusedWith(const QByteArray &status, const QByteArray &body,
                       const QByteArray &more = {})
{
    return {CueRequest::Kind::Refused,
            {},
            response(status, body, more + "Connection: close\r\n"),
            true};
}

// Whether the client keeps its connection after this request: HTTP/1.1
// does unless it says "Connection: close"; HTTP/1.0 does not.
bool keepsConnection(const QByteArray &head, const QByteArray &version)
{
    if (version != "HTTP/1.1")
        return false;
    const QList<QByteArray> lines = head.split('\n');
    return std::ranges::none_of(lines, [](const QByteArray &line) {
        const QByteArray header = line.trimmed().toLower();
        return header.startsWith("connection:") && header.contains("close");
    });
}

} // namespace

std::unique_ptr<StreamFramer> HttpMetrics::framer() const
{
    return std::make_unique<HeadFramer>(longestHead);
}

std::vector<CueRequest> HttpMetrics::read(QByteArrayView unit, QString *fault) const
{
    const QByteArray head = unit.toByteArray();
    const QList<QByteArray> parts = before(head, '\n').trimmed().split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
        *fault = QStringLiteral("a request that is no HTTP/1.x request");
        return {refusedWith("400 Bad Request", "not an HTTP/1.x request\n")};
    }
    if (parts[0] != "GET")
        return {refusedWith("405 Method Not Allowed", "only GET /metrics\n", "Allow: GET\r\n")};
    if (before(parts[1], '?') != "/metrics")
        return {refusedWith("404 Not Found", "only /metrics\n")};
    return {{CueRequest::Kind::Status, {}, {}, !keepsConnection(head, parts[2])}};
}

QByteArray HttpMetrics::answer(const QString &, const CueOutcome &) const
{
    return {};
}

QByteArray HttpMetrics::status(const QByteArray &text) const
{
    return response("200 OK", text);
}

} // namespace veltrano
