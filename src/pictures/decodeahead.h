#pragma once

#include "common/mediafile.h"
#include "picturememo.h"

#include <QMutex>
#include <QObject>
#include <QSize>
#include <QStringList>
#include <QTimer>
#include <QWaitCondition>

#include <chrono>
#include <map>
#include <memory>

class QThread;

namespace veltrano
{

class KnownFiles;

// Decodes the show's pictures before they are asked for, at the size they
// are shown at, into the memo, so that a command finds its picture there.
// The work is done on a thread of the lowest priority, one picture at a
// time, and only as far as the memo's budget holds them all; only pictures
// that cost little memory to decode (baseline JPEGs) are decoded ahead. A file that
// changes, appears or goes in the media folder is decoded again; the memo's
// check of every file's bytes stays what decides what is shown. A picture
// that cannot be decoded is not remembered: its command reports it.
class DecodeAhead : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DecodeAhead)
public:
    // How long the folder stays still after a change before its pictures
    // are decoded again.
    static constexpr std::chrono::milliseconds settleTime{500};

    // `known` tells of the folder's changes, and is told what is read.
    DecodeAhead(MediaFolder folder, QStringList fileNames, PictureMemo &memo, KnownFiles &known);
    ~DecodeAhead() override;

    // Decodes every picture for this size, from the first; a plan under way
    // gives way to it.
    void start(QSize shownSize);
    // No picture is decoded ahead from now on: the worker ends after the
    // one it is decoding, without being waited for here.
    void stop();
    // All planned pictures are done (decoded, found, failed or over budget).
    bool idle() const;
    // How many decodes the worker has made, and how many files it has read;
    // for tests.
    int decodes() const;
    int reads() const;

signals:
    // The worker has gone through its plan (emitted on the worker's thread).
    void done();

private:
    void run();

    const MediaFolder m_folder;
    const QStringList m_names;
    PictureMemo &m_memo;
    KnownFiles &m_known;
    QTimer m_settle;
    std::unique_ptr<QThread> m_thread;

    // The worker's own: each file as it last read it, and the key of its
    // bytes at the size then planned.
    std::map<QString, std::pair<FileStamp, PictureKey>> m_seen;

    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    QSize m_size;
    bool m_planned = false; // a plan waits for the worker
    bool m_busy = false;
    bool m_stopping = false;
    int m_decodes = 0;
    int m_reads = 0;
};

} // namespace veltrano
