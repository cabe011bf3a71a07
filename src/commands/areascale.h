#pragma once

#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>
#include <vector>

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
    struct Plan;

public:
    // A share of the new rows, made from the source rows they cover: one
    // thread feeds a band while another feeds the next, each with rows of
    // its own, and every new row comes out as it would from one shrinker.
    class Band
    {
    public:
        ~Band();
        Band(const Band &) = delete;
        Band &operator=(const Band &) = delete;

        // The source rows this band is fed, from the first to one past the
        // last (the last few may also be the next band's first).
        int firstSourceRow() const { return m_firstSource; }
        int endSourceRow() const;
        // Where the next source row may be written (four bytes a pixel),
        // kept while it is needed; or the caller keeps its own rows until
        // the band's end.
        uchar *nextRow();
        // The next source row, in order from firstSourceRow().
        void feed(const uchar *row);
        bool isComplete() const { return m_made == m_endMade; }

    private:
        friend class AreaShrinker;
        Band(const Plan &plan, uchar *bits, qsizetype bytesPerLine, int firstMade, int endMade);

        const Plan &m_plan;
        uchar *m_bits;
        qsizetype m_bytesPerLine;
        int m_firstSource;
        int m_fed;
        int m_made;
        int m_endMade;
        std::vector<std::uint16_t> m_sums;
        // The last rows fed, at their row number modulo its size: a new row
        // needs at most the span of rows its weights name, and once the rows
        // that completed it are in, the oldest of them is needed no more.
        std::vector<const uchar *> m_ring;
        std::vector<uchar> m_storage; // the ring's rows, when they are kept here
        std::vector<const uchar *> m_rows;
    };

    // Neither size empty, and `to` nowhere larger than `from`.
    static bool shrinks(QSize from, QSize to);

    AreaShrinker(QSize from, QSize to, bool vectors = true);
    ~AreaShrinker();
    AreaShrinker(const AreaShrinker &) = delete;
    AreaShrinker &operator=(const AreaShrinker &) = delete;

    // There was no memory for the result.
    bool isNull() const;
    // Every new row from `newRow` (1 to the new height less one) on is made
    // by the band returned, which another thread may feed while this
    // shrinker is fed the rows above. At most once, before any row is fed.
    Band &splitAt(int newRow);
    // The band of the first rows: all of them unless split.
    Band &firstBand() { return *m_first; }
    // The first band's rows: see Band.
    uchar *nextRow();
    void feed(const uchar *row);
    // The shrunk picture, once every band has been fed all its rows.
    QImage result() &&;

private:
    std::unique_ptr<Plan> m_plan;
    QImage m_result;
    std::unique_ptr<Band> m_first;
    std::unique_ptr<Band> m_second;
};

} // namespace veltrano
