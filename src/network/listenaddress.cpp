#include "listenaddress.h"

#include <algorithm>

namespace veltrano
{

bool ListenAddress::loopback() const
{
    return address.isLoopback();
}

QString ListenAddress::text() const
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    if (language == Language::Http)
        return QStringLiteral("http:%1:%2").arg(host).arg(port);
    return QStringLiteral("%1%2:%3:%4")
        .arg(language == Language::Osc ? QStringLiteral("osc-") : QString(),
             protocol == Protocol::Udp ? QStringLiteral("udp") : QStringLiteral("tcp"), host)
        .arg(port);
}

Source ListenAddress::source() const
{
    const bool udp = protocol == Protocol::Udp;
    switch (language) {
    case Language::Text:
        return udp ? Source::Udp : Source::Tcp;
    case Language::Osc:
        return udp ? Source::OscUdp : Source::OscTcp;
    case Language::Http:
        return Source::Http;
    }
    return Source::Udp;
}

Expected<ListenAddress> parseListenAddress(const QString &text)
{
    ListenAddress result;
    const QString spec = text.trimmed();
    const qsizetype colon = spec.indexOf(QLatin1Char(':'));
    QString protocol = spec.left(colon).toLower();
    if (protocol.startsWith(QLatin1String("osc-"))) {
        result.language = ListenAddress::Language::Osc;
        protocol = protocol.mid(4);
    }
    if (colon < 0 || (protocol != QLatin1String("udp") && protocol != QLatin1String("tcp")))
        return unexpected(
            QStringLiteral("\"%1\" does not start with udp:, tcp:, osc-udp: or osc-tcp:")
                .arg(text));
    result.protocol = protocol == QLatin1String("udp") ? ListenAddress::Protocol::Udp
                                                       : ListenAddress::Protocol::Tcp;

    const QString rest = spec.mid(colon + 1);
    const qsizetype portColon = rest.lastIndexOf(QLatin1Char(':'));
    QString host = portColon < 0 ? QString() : rest.left(portColon);
    const QString portText = rest.mid(portColon + 1);
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return unexpected(
            QStringLiteral("\"%1\" has no port number from 1 to 65535 at its end").arg(text));
    result.port = quint16(port);

    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        return unexpected(
            QStringLiteral("\"%1\": an IPv6 address goes in brackets, as in tcp:[::1]:7000")
                .arg(text));
    result.address = host.isEmpty() ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(host);
    if (result.address.isNull())
        return unexpected(QStringLiteral("\"%1\": \"%2\" is not an IP address").arg(text, host));
    return result;
}

namespace
{

// The items of a list given as comma-separated text, as several items, or
// both.
QStringList commaSeparated(const QStringList &items)
{
    QStringList parts;
    for (const QString &item : items)
        for (const QString &part : item.split(QLatin1Char(','), Qt::SkipEmptyParts))
            if (!part.trimmed().isEmpty())
                parts << part.trimmed();
    return parts;
}

} // namespace

Expected<QList<ListenAddress>> parseListenAddresses(const QStringList &items)
{
    QList<ListenAddress> addresses;
    for (const QString &part : commaSeparated(items)) {
        auto address = parseListenAddress(part);
        if (!address)
            return unexpected(address.error());
        addresses << *address;
    }
    return addresses;
}

Expected<QList<ListenAddress>> parseNotifyAddresses(const QStringList &items)
{
    auto read = parseListenAddresses(items);
    if (read)
        for (const ListenAddress &address : *read)
            if (address.protocol != ListenAddress::Protocol::Udp)
                return unexpected(
                    QStringLiteral("\"%1\": events are sent over UDP only, to udp:HOST:PORT "
                                   "or osc-udp:HOST:PORT")
                        .arg(address.text()));
    return read;
}

Expected<ListenAddress> parseMetricsAddress(const QString &text)
{
    auto read = parseListenAddress(QStringLiteral("tcp:") + text.trimmed());
    if (read) {
        read->language = ListenAddress::Language::Http;
        return read;
    }
    return unexpected(
        QString(read.error()).replace(QStringLiteral("\"tcp:"), QStringLiteral("\"")));
}

Expected<QList<SenderNetwork>> parseSenderNetworks(const QStringList &items)
{
    QList<SenderNetwork> networks;
    for (const QString &spec : commaSeparated(items)) {
        SenderNetwork network = QHostAddress::parseSubnet(spec);
        if (network.first.isNull() && !spec.contains(QLatin1Char('/'))) {
            const QHostAddress single(spec);
            if (!single.isNull())
                network = {single, single.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
        }
        if (network.first.isNull())
            return unexpected(
                QStringLiteral("\"%1\" is not an address or a network such as 192.168.1.0/24")
                    .arg(spec));
        networks << network;
    }
    return networks;
}

QHostAddress plainAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

bool senderAllowed(const QHostAddress &sender, const QList<SenderNetwork> &allowed)
{
    const QHostAddress address = plainAddress(sender);
    // This computer itself always may: its own monitor and tools send from
    // its address for itself. The rest of 127.0.0.0/8 is loopback as well
    // and is taken by default, but follows --allow once that is given.
    if (address == QHostAddress(QHostAddress::LocalHost) ||
        address == QHostAddress(QHostAddress::LocalHostIPv6))
        return true;
    if (allowed.isEmpty())
        return address.isLoopback();
    return std::ranges::any_of(
        allowed, [&address](const SenderNetwork &network) { return address.isInSubnet(network); });
}

} // namespace veltrano
