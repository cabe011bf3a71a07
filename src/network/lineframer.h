#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace veltrano
{

// Cuts a stream of bytes into lines, as a TCP peer sends them: a line ends
// in CR, LF or CRLF (a CR's LF may come in the next piece), an empty line
// asks for nothing and is passed over. A line longer than `longest` bytes,
// with or without its end, is no line: from there on nothing more comes out
// (the lines before it do), and the bytes held are let go.
//
// Bytes in, lines out: no socket, no clock. The owner decides how much it
// takes in ahead of the lines it carries out.
class LineFramer
{
public:
    explicit LineFramer(qsizetype longest) : m_longest(longest) {}

    void append(QByteArrayView bytes);
    // The peer has said all it will: a last text without a line end counts
    // as a line.
    void endInput();

    // The next whole line, without its end; nothing until one is complete
    // (or after a line was too long).
    std::optional<QByteArray> next();

    // A line ran past `longest`: nothing more comes out.
    bool overlong() const { return m_overlong; }
    // Bytes taken in and not yet cut into lines.
    qsizetype held() const { return m_in.size(); }

private:
    const qsizetype m_longest;
    QByteArray m_in;
    bool m_afterCr = false; // a line ended in CR: an LF next is part of its end
    bool m_overlong = false;
};

} // namespace veltrano
