#pragma once

#include "streamframer.h"

namespace veltrano
{

// Cuts an HTTP request's head from a stream: everything up to the empty
// line that ends it (CRLF CRLF, or LF LF). One head is all a connection
// gives; what follows it (a body, a second request) is let go. A head longer
// than `longest` bytes is none: nothing comes out.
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
    bool m_done = false;
};

} // namespace veltrano
