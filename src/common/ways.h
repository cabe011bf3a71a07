#pragma once

#include <QString>

#include <cstdint>

namespace veltrano
{

// The ways a text comes in. Their names are what the metrics, the status and
// the journal call them; the order is the order the metrics list them in.
enum class Source : std::uint8_t {
    Serial,
    Manual,
    Keys,
    Gpio,
    Udp,
    Tcp,
    OscUdp,
    OscTcp,
    Http,
    Web
};

// What a text asked for when it was taken: a picture or a sound; nothing
// (no command, only echoed); or nothing yet, held back outside the opening
// hours.
enum class CommandKind : std::uint8_t { Picture, Sound, None, Closed };

inline QString sourceName(Source source)
{
    switch (source) {
    case Source::Serial:
        return QStringLiteral("serial");
    case Source::Manual:
        return QStringLiteral("manual");
    case Source::Keys:
        return QStringLiteral("keys");
    case Source::Gpio:
        return QStringLiteral("gpio");
    case Source::Udp:
        return QStringLiteral("udp");
    case Source::Tcp:
        return QStringLiteral("tcp");
    case Source::OscUdp:
        return QStringLiteral("osc-udp");
    case Source::OscTcp:
        return QStringLiteral("osc-tcp");
    case Source::Http:
        return QStringLiteral("http");
    case Source::Web:
        return QStringLiteral("web");
    }
    return {};
}

inline QString kindName(CommandKind kind)
{
    switch (kind) {
    case CommandKind::Picture:
        return QStringLiteral("picture");
    case CommandKind::Sound:
        return QStringLiteral("sound");
    case CommandKind::None:
        return QStringLiteral("none");
    case CommandKind::Closed:
        return QStringLiteral("closed");
    }
    return {};
}

} // namespace veltrano
