#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>

namespace veltrano
{

// What became of a decode of a JPEG's bytes.
struct JpegDecode {
    QImage picture; // null unless the decode went through
    bool timedOut = false;
    bool stopped = false; // told to stop before its end
    QString error;        // the decoder's own words, when it failed
    bool helped = false;  // its lower rows were made by a second thread
};

// A decode on the calling thread alone, or, for a large picture, helped by
// a second thread that makes its lower rows at the same time: about a
// quarter sooner on two cores, and more processor time in all. The helper
// is never waited for. With `TwoIfFree` it is of the lowest priority and
// started only when no thread is waiting for a processor at the time: on a
// machine that has more to run than processors, starting a thread moves the
// others between processors, which costs more than the helper gives. `Two`
// starts it whatever the load, of normal priority: for measuring and
// checking what it makes.
enum class DecodeThreads { One, TwoIfFree, Two };

// Decodes a sequential (baseline) JPEG, colour or grey, with libjpeg-turbo
// straight into 4-byte pixels (QImage::Format_RGB32) at `eighths`/8 of its
// full size, the scales libjpeg decodes fastest, and brings it to
// `shownSize` (unless that is invalid): shrunk by area averaging as its rows
// are decoded, or, where that is larger, grown by Qt's smooth scaling. Rows
// are decoded a few at a time; a decode still running after `decodeTime` is
// given up, and one whose `goOn` (told how far it is, 0 to 1) says false is
// stopped (it is asked on the calling thread only). A shrunk picture is made
// in `canvas` where that fits (see AreaShrinker). No state is shared between
// calls: safe on any thread.
JpegDecode decodeJpegScaled(const QByteArray &bytes, int eighths, QSize shownSize,
                            std::chrono::milliseconds decodeTime,
                            const std::function<bool(double)> &goOn = {},
                            DecodeThreads threads = DecodeThreads::One, QImage canvas = {});

// The part of what decodeJpegScaled makes from row `firstRow` on (of the
// shown rows, or of the decoded ones where they are not shrunk to
// `shownSize`): the rows above are read only as far as their entropy-coded
// data. What a second
// thread makes of a large picture; it stops when `unwanted` is set.
JpegDecode decodeJpegLowerRows(const QByteArray &bytes, int eighths, QSize shownSize, int firstRow,
                               std::chrono::steady_clock::time_point deadline,
                               const std::atomic<bool> *unwanted = nullptr, QImage canvas = {});

// Where a helper's rows are best begun, of the `rows` decoded: at the row
// where it and the decode that asked, going on as they have so far, get
// there together. The decode that asked has decoded `mainAt` rows, the
// helper skipped `helperAt`, skipping a row at `skipCost` of the time the
// other takes to decode one (and decoding as fast). Never above helperAt;
// `rows` where the helper has nothing to gain.
int helperFirstRow(int rows, int mainAt, int helperAt, double skipCost);

// A picture as its EXIF orientation (1 to 8) says it is to be seen.
QImage turnedUpright(const QImage &picture, int orientation);

} // namespace veltrano
