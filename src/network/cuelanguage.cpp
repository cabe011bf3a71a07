#include "cuelanguage.h"

#include "common/reportlog.h"
#include "lineframer.h"
#include "oscframer.h"
#include "oscpacket.h"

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

} // namespace veltrano
