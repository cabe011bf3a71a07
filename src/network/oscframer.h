#pragma once

#include "streamframer.h"

namespace veltrano
{

// Cuts a TCP stream into OSC packets. OSC 1.1 frames them with SLIP (RFC
// 1055: each packet ended, and often also begun, by END, 0xC0); OSC 1.0 put
// a 32-bit big-endian size before each. The first byte tells them apart: a
// size of a packet that fits starts with 0x00, while a SLIP stream starts
// with END or with a packet's own first byte ('/' or '#'). Answers go back
// framed as the peer frames its own.
//
// A packet longer than `longest` bytes (or a size that says so) is no
// packet: nothing more comes out, as for an overlong line.
class OscFramer : public StreamFramer
{
public:
    explicit OscFramer(qsizetype longest) : m_longest(longest) {}

    void append(QByteArrayView bytes) override;
    void endInput() override;
    std::optional<QByteArray> next() override;
    bool overlong() const override { return m_overlong; }
    qsizetype held() const override { return m_in.size(); }
    QByteArray frame(const QByteArray &unit) const override;
    QString unitName() const override { return QStringLiteral("packet"); }
    qsizetype longest() const override { return m_longest; }

    enum class Framing { Unknown, Slip, SizePrefix };
    Framing framing() const { return m_framing; }

private:
    std::optional<QByteArray> nextSlip();
    std::optional<QByteArray> nextSized();
    void tooLong();

    const qsizetype m_longest;
    QByteArray m_in;
    Framing m_framing = Framing::Unknown;
    bool m_overlong = false;
    bool m_ended = false;
};

} // namespace veltrano
