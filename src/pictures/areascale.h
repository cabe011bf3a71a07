#pragma once

#include <QImage>
#include <QSize>

#include <memory>

namespace veltrano
{

// Shrinks a picture of four bytes a pixel (QImage::Format_RGB32) by
// averaging the area of the source that each new pixel covers, weighted by
// how much of each source pixel it covers: what a photograph looks like
// seen from further away, without the moiré of sampling. It is done in two
// passes of fixed-point sums (down the columns, then along the row) with the
// processor's vector instructions where there are any (SSE2, NEON), and
// needs no memory beyond the result and one row. A size that grows in either
// direction is left to Qt's smooth scaling, which interpolates.
QImage areaScaled(const QImage &picture, QSize size);

// The same sums without vector instructions, for checking that both give
// the same pixels.
QImage areaScaledPlain(const QImage &picture, QSize size);

// The same shrinking for a picture that arrives row by row, from the top
// (from a decoder): each new row is made as soon as its source rows are in,
// and only the few rows it needs are kept, so that the whole picture at its
// decoded size is never in memory and each row is summed while it is still
// in the processor's cache.
class AreaShrinker
{
public:
    // Neither size empty, and `to` nowhere larger than `from`.
    static bool shrinks(QSize from, QSize to);

    // Makes the new rows from `firstRow` on: the result is that many rows
    // shorter, and the rows fed begin at firstSourceRow(). Two threads may
    // each make a part of one picture this way, each with its own shrinker.
    // The result is made in `canvas` where that is a picture of its size
    // and format that nothing else holds, else in memory of its own.
    explicit AreaShrinker(QSize from, QSize to, int firstRow = 0, bool vectors = true,
                          QImage canvas = {});
    ~AreaShrinker();
    AreaShrinker(const AreaShrinker &) = delete;
    AreaShrinker &operator=(const AreaShrinker &) = delete;

    // There was no memory for the result.
    bool isNull() const;
    // The first source row that the first new row made covers.
    int firstSourceRow() const;
    // Where the next source row may be written (four bytes a pixel), kept
    // while it is needed; or the caller keeps its own rows until the end.
    uchar *nextRow();
    // The next source row, from the first source row on.
    void feed(const uchar *row);
    // The new rows above this one (counted from the picture's first) are
    // made.
    int madeUpTo() const { return m_made; }
    // The shrunk picture (from its first row on), once every row is fed.
    QImage result() &&;
    // The picture with only the rows above madeUpTo() made: the rest are
    // for the caller to fill in.
    QImage madeSoFar() &&;

private:
    struct Plan;
    std::unique_ptr<Plan> m_plan;
    QSize m_from;
    bool m_vectors;
    QImage m_result;
    int m_firstRow = 0;
    int m_fed = 0;
    int m_made = 0;
};

} // namespace veltrano
