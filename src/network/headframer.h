#pragma once

#include "streamframer.h"

namespace veltrano
{

// Cuts HTTP requests' heads from a stream: everything up to the empty line
// that ends each (CRLF CRLF, or LF LF). Requests carry no body here (GET); a
// head longer than `longest` bytes is none: nothing more comes out.
class HeadFramer : public StreamFramer
{
public:
    explicit HeadFramer(qsizetype longest) : m_longest(longest) {}

    void append(QByteArrayView bytes) override;
    void endInput() override {}
    std::optional<QByteArray> next() override;
    bool overlong() const override { return m_overlong; }
    qsizetype held() const override { return m_in.size(); }
    QByteArray frame(const QByteArray &unit) const override { return unit; }
    QString unitName() const override { return QStringLiteral("request head"); }
    qsizetype longest() const override { return m_longest; }

private:
    const qsizetype m_longest;
    QByteArray m_in;
    bool m_overlong = false;
};

} // namespace veltrano
