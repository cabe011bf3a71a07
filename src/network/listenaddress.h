#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include "common/expected.h"
#include "common/ways.h"

namespace veltrano
{

// Where texts are taken from the network: "udp:[ADDRESS:]PORT" or
// "tcp:[ADDRESS:]PORT" for plain text, "osc-udp:..." or "osc-tcp:..." for
// Open Sound Control, the address an IP address (IPv6 in brackets),
// 127.0.0.1 when left out.
struct ListenAddress {
    enum class Protocol { Udp, Tcp };
    enum class Language { Text, Osc, Http };
    Protocol protocol = Protocol::Udp;
    QHostAddress address;
    quint16 port = 0;
    Language language = Language::Text;

    bool loopback() const;
    QString text() const;
    // The way in its texts come by.
    Source source() const;
};

// The address, or what is wrong with it.
Expected<ListenAddress> parseListenAddress(const QString &text);

// The addresses of a list such as "udp:7000,tcp:7001" (also given as
// separate items), or what is wrong with one of them.
Expected<QList<ListenAddress>> parseListenAddresses(const QStringList &items);

// Where events are sent: "udp:[HOST:]PORT" as plain text lines,
// "osc-udp:[HOST:]PORT" as OSC messages; HOST an IP address, 127.0.0.1 when
// left out. A list as for parseListenAddresses.
Expected<QList<ListenAddress>> parseNotifyAddresses(const QStringList &items);

// Where the metrics are served over HTTP: "[ADDRESS:]PORT", 127.0.0.1 when
// the address is left out.
Expected<ListenAddress> parseMetricsAddress(const QString &text);

// Addresses that may send texts: networks in CIDR form ("192.168.1.0/24",
// "2001:db8::/32"); a bare address stands for itself alone.
using SenderNetwork = std::pair<QHostAddress, int>;

// The networks of a list such as "127.0.0.1/32,192.168.1.0/24" (also given
// as separate items), or what is wrong with one of them.
Expected<QList<SenderNetwork>> parseSenderNetworks(const QStringList &items);

// Whether a sender may give texts: this computer itself (127.0.0.1, ::1),
// and one of `allowed`, or, where none are given, any loopback address. An
// IPv4 sender seen through an IPv6 socket counts as its IPv4 address.
bool senderAllowed(const QHostAddress &sender, const QList<SenderNetwork> &allowed);

// An IPv4 address seen through an IPv6 socket (::ffff:a.b.c.d) as the IPv4
// address it is; any other as it is.
QHostAddress plainAddress(const QHostAddress &address);

} // namespace veltrano
