#pragma once

#include "streamframer.h"

namespace veltrano
{

// Cuts a stream of bytes into lines, as a TCP peer sends them: a line ends
// in CR, LF or CRLF (a CR's LF may come in the next piece), an empty line
// asks for nothing and is passed over. A line longer than `longest` bytes,
// with or without its end, is no line: from there on nothing more comes out
// (the lines before it do), and the bytes held are let go.
//
// An answer goes back as one line ended by CRLF, any line end inside it
// made a space.
class LineFramer : public StreamFramer
{
public:
    explicit LineFramer(qsizetype longest) : m_longest(longest) {}

    void append(QByteArrayView bytes) override;
    // A last text without a line end counts as a line.
    void endInput() override;
    // The next whole line, without its end.
    std::optional<QByteArray> next() override;
    bool overlong() const override { return m_overlong; }
    qsizetype held() const override { return m_in.size(); }
    QByteArray frame(const QByteArray &unit) const override;
    QString unitName() const override { return QStringLiteral("line"); }
    qsizetype longest() const override { return m_longest; }

private:
    const qsizetype m_longest;
    QByteArray m_in;
    bool m_afterCr = false; // a line ended in CR: an LF next is part of its end
    bool m_overlong = false;
};

} // namespace veltrano
