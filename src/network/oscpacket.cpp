/*
 * Reads an OSC packet, a single message or nested bundles, into one flat list of messages in
 * packet order, and builds messages with string arguments. Reader walks the bundles itself and
 * hands liblo single messages only. The first fault ends the walk and is kept in the result, where
 * the messages read before it remain.
 */
#include "oscpacket.h"

#include <lo/lo_lowlevel.h>

#include <QtEndian>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace veltrano
{

namespace
{

// The explicit length keeps the closing NUL, which is part of the 8-byte head.
constexpr QByteArrayView bundleHead("#bundle\0", 8);
constexpr qsizetype timeTagSize = 8;

struct MessageFree {
    void operator()(lo_message message) const { lo_message_free(message); }
};
using Message = std::unique_ptr<std::remove_pointer_t<lo_message>, MessageFree>;

QString numberText(double value)
{
    // Up to 15 significant digits, without trailing zeros: 2.0 gives "2". A float is widened
    // first, so 0.1 sent as a float reads 0.100000001490116.
    return QString::number(value, 'g', 15);
}

// An argument's bytes as the library left them in the message, in this
// machine's byte order and aligned to 4 bytes only: read by copying, never
// through the library's union, whose 8-byte members would be read from an
// address they may not have.
template <typename T> T copied(const void *value)
{
    T read{};
    std::memcpy(&read, value, sizeof read);
    return read;
}

OscArgument argument(char type, const void *value)
{
    // Types without a text here, such as blobs, keep their type letter and get hasText false, so
    // the argument still holds its place in the list.
    OscArgument read{type, {}, true};
    switch (type) {
    case LO_STRING:
    case LO_SYMBOL:
        read.text = QString::fromUtf8(static_cast<const char *>(value));
        break;
    case LO_INT32:
        read.text = QString::number(copied<qint32>(value));
        break;
    case LO_INT64:
        read.text = QString::number(copied<qint64>(value));
        break;
    case LO_FLOAT:
        read.text = numberText(double(copied<float>(value)));
        break;
    case LO_DOUBLE:
        read.text = numberText(copied<double>(value));
        break;
    default:
        read.hasText = false;
        break;
    }
    return read;
}

// Good for one packet, as read() moves the result out. element() and bundle() call each other down
// the nesting, and a false from any level passes straight up.
class Reader
{
public:
    Reader(int deepest, int most) : m_deepest(deepest), m_most(most) {}

    OscPacket read(QByteArrayView packet)
    {
        element(packet, 0);
        return std::move(m_packet);
    }

private:
    bool fail(const QString &fault)
    {
        m_packet.fault = fault;
        return false;
    }

    bool element(QByteArrayView data, int depth)
    {
        if (data.startsWith(bundleHead))
            return bundle(data, depth + 1);
        return message(data);
    }

    bool bundle(QByteArrayView data, int depth)
    {
        // The outermost bundle is at depth 1: a limit of 2 allows one bundle inside another and
        // refuses a third level. This also bounds the recursion.
        if (depth > m_deepest)
            return fail(QStringLiteral("bundles nested more than %1 deep").arg(m_deepest));
        // The time tag is stepped over, not read. A bundle of just these 16 bytes is valid and
        // holds no messages.
        qsizetype at = bundleHead.size() + timeTagSize;
        if (data.size() < at)
            return fail(QStringLiteral("a bundle without its time tag"));
        while (at < data.size()) {
            if (data.size() - at < 4)
                return fail(QStringLiteral("a bundle element without its size"));
            const auto size = qFromBigEndian<qint32>(data.data() + at);
            at += 4;
            // `at` is already past the size field, so the size is held against the bytes that
            // follow it; sliced() relies on this. An element of 12 bytes with 8 left is refused.
            if (size <= 0 || size % 4 != 0 || size > data.size() - at)
                return fail(QStringLiteral("a bundle element of %1 bytes where %2 are left")
                                .arg(size)
                                .arg(data.size() - at));
            if (!element(data.sliced(at, size), depth))
                return false;
            at += size;
        }
        return true;
    }

    bool message(QByteArrayView data)
    {
        // Counted over the whole packet, across its bundles, not for each bundle.
        if (int(m_packet.messages.size()) >= m_most)
            return fail(QStringLiteral("more than %1 messages in one packet").arg(m_most));
        if (!data.startsWith('/'))
            return fail(QStringLiteral("neither a message nor a bundle"));
        // The library reads from memory it may not write to; a copy keeps the
        // packet's own bytes as they are.
        QByteArray copy = data.toByteArray();
        int result = 0;
        const Message read(lo_message_deserialise(copy.data(), std::size_t(copy.size()), &result));
        if (!read)
            return fail(
                QStringLiteral("not an OSC message (error %1 of the OSC library)").arg(result));
        // The library has checked that the address is a string ended within
        // the message.
        OscMessage message{QByteArray(copy.constData()), {}};
        // Both arrays belong to the message, so the arguments are made into texts of their own
        // while `read` still holds it.
        const char *types = lo_message_get_types(read.get());
        lo_arg **values = lo_message_get_argv(read.get());
        const int count = lo_message_get_argc(read.get());
        for (int i = 0; i < count; ++i)
            message.arguments << argument(types[i], static_cast<const void *>(values[i]));
        m_packet.messages.push_back(std::move(message));
        return true;
    }

    const int m_deepest;
    const int m_most;
    OscPacket m_packet;
};

} // namespace

OscPacket readOscPacket(QByteArrayView packet, int deepest, int most)
{
    return Reader(deepest, most).read(packet);
}

QByteArray oscMessage(const QByteArray &address, const QStringList &strings)
{
    const Message message(lo_message_new());
    // liblo copies the string, so the temporary UTF-8 bytes need last only for the call.
    for (const QString &text : strings)
        lo_message_add_string(message.get(), text.toUtf8().constData());
    std::size_t size = 0;
    // Given no buffer, liblo allocates one, which is copied and then released with free(). Null
    // gives an empty packet.
    void *bytes = lo_message_serialise(message.get(), address.constData(), nullptr, &size);
    if (!bytes)
        return {};
    QByteArray packet(static_cast<const char *>(bytes), qsizetype(size));
    std::free(bytes);
    return packet;
}

} // namespace veltrano
