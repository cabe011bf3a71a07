/*
 * Collects a TCP peer's bytes and gives out the OSC packets in them, cut by SLIP or by size
 * prefix. The first bytes to arrive settle the framing for good, and both next() and frame()
 * follow it. An overlong packet empties the buffer and ends the output.
 */
#include "oscframer.h"

#include <QtEndian>

namespace veltrano
{

namespace
{

constexpr char slipEnd = char(0xC0);
constexpr char slipEsc = char(0xDB);
constexpr char slipEscEnd = char(0xDC);
constexpr char slipEscEsc = char(0xDD);

} // namespace

void OscFramer::append(QByteArrayView bytes)
{
    if (m_overlong || bytes.isEmpty())
        return;
    // Empty pieces have been turned back above, so there is a first byte to look at.
    if (m_framing == Framing::Unknown)
        m_framing = bytes.front() == '\0' ? Framing::SizePrefix : Framing::Slip;
    m_in.append(bytes);
}

void OscFramer::endInput()
{
    // Only SLIP heeds this; a sized packet cut short by the end is not given out.
    m_ended = true;
}

std::optional<QByteArray> OscFramer::next()
{
    if (m_overlong)
        return std::nullopt;
    return m_framing == Framing::SizePrefix ? nextSized() : nextSlip();
}

// Double ENDs (an empty packet) are passed over. A peer that ends its
// stream after a last packet without END has still sent that packet.
std::optional<QByteArray> OscFramer::nextSlip()
{
    while (!m_in.isEmpty()) {
        qsizetype end = m_in.indexOf(slipEnd);
        if (end < 0) {
            // Escaping at most doubles a packet: with a longest of 1000, up to 2001 bytes may wait
            // for their END.
            if (m_in.size() > 2 * m_longest + 1) {
                tooLong();
                return std::nullopt;
            }
            if (!m_ended)
                return std::nullopt;
            end = m_in.size();
        }
        QByteArray packet;
        packet.reserve(end);
        bool escaped = false;
        for (qsizetype i = 0; i < end; ++i) {
            const char byte = m_in[i];
            if (escaped) {
                // RFC 1055: an ESC before anything else stands for the byte itself.
                packet.append(byte == slipEscEnd ? slipEnd : byte == slipEscEsc ? slipEsc : byte);
                escaped = false;
            } else if (byte == slipEsc) {
                escaped = true;
            } else {
                packet.append(byte);
            }
        }
        // Removes the packet with its END; a last packet without one has only its own bytes to
        // remove.
        m_in.remove(0, std::min(end + 1, m_in.size()));
        if (packet.size() > m_longest) {
            tooLong();
            return std::nullopt;
        }
        if (!packet.isEmpty())
            return packet;
    }
    return std::nullopt;
}

std::optional<QByteArray> OscFramer::nextSized()
{
    while (m_in.size() >= 4) {
        const auto size = qFromBigEndian<qint32>(m_in.constData());
        // Checked before the packet's bytes are awaited, so a size too large ends the stream at
        // once instead of filling the buffer.
        if (size < 0 || size > m_longest) {
            tooLong();
            return std::nullopt;
        }
        if (m_in.size() - 4 < size)
            return std::nullopt;
        QByteArray packet = m_in.sliced(4, size);
        m_in.remove(0, 4 + size);
        if (!packet.isEmpty())
            return packet;
    }
    return std::nullopt;
}

void OscFramer::tooLong()
{
    m_overlong = true;
    m_in.clear();
}

QByteArray OscFramer::frame(const QByteArray &unit) const
{
    // Before the peer has sent anything the framing is Unknown, and the answer goes out as SLIP.
    if (m_framing == Framing::SizePrefix) {
        QByteArray framed(4, '\0');
        qToBigEndian<qint32>(qint32(unit.size()), framed.data());
        return framed + unit;
    }
    QByteArray framed;
    framed.reserve(unit.size() + 2);
    framed.append(slipEnd);
    // An END or ESC inside the packet would be misread as framing, so 41 C0 goes out as C0 41 DB
    // DC C0.
    for (const char byte : unit) {
        if (byte == slipEnd)
            framed.append(slipEsc).append(slipEscEnd);
        else if (byte == slipEsc)
            framed.append(slipEsc).append(slipEscEsc);
        else
            framed.append(byte);
    }
    framed.append(slipEnd);
    return framed;
}

} // namespace veltrano
