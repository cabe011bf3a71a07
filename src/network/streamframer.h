#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace veltrano
{

// Cuts what a TCP peer sends into the units it means (a line, a packet), and
// frames what is sent back the same way. Bytes in, units out: no socket, no
// clock. The owner decides how much it takes in ahead of the units it
// carries out.
class StreamFramer
{
public:
    virtual ~StreamFramer() = default;

    virtual void append(QByteArrayView bytes) = 0;
    // The peer has said all it will.
    virtual void endInput() = 0;
    // The next whole unit; nothing until one is complete (or after one was
    // too long).
    virtual std::optional<QByteArray> next() = 0;
    // A unit ran past the longest: nothing more comes out, the bytes held
    // are let go, and the connection has no more to say.
    virtual bool overlong() const = 0;
    // Bytes taken in and not yet cut into units.
    virtual qsizetype held() const = 0;

    // What a unit is called, and the longest one in bytes, for a refusal.
    virtual QString unitName() const = 0;
    virtual qsizetype longest() const = 0;

    // An answer, framed as the peer's own units are.
    virtual QByteArray frame(const QByteArray &unit) const = 0;
};

} // namespace veltrano
