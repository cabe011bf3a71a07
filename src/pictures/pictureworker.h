#pragma once

#include "common/failure.h"
#include "pictureloader.h"

#include <QImage>
#include <QObject>
#include <QSize>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace veltrano
{

// What a picture's command finds at once, without decoding: the picture
// decoded before for the file's bytes at this size, or else the file read,
// to be decoded (on any thread) with PictureFile::load. Throws the media
// failure its command throws where the file cannot be read or is no
// picture at all.
struct PictureAtHand {
    QImage held;
    std::shared_ptr<const PictureFile> file;
};
PictureAtHand pictureAtHand(const MediaFolder &folder, const QString &fileName, QSize shownSize,
                            PictureMemo &memo, KnownFiles &known);

// Decodes pictures on a thread of its own, one at a time, for a command
// whose picture may come a little later (a transition holds the old one
// meanwhile) while the window's thread goes on painting. What a decode
// gives comes back on the thread that made the worker, with the ticket its
// load() returned; a decode's failure as the command's own would say it.
class PictureWorker : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PictureWorker)
public:
    using Done = std::function<void(quint64 ticket, const QImage &picture,
                                    const std::optional<StepFailure> &failure)>;

    explicit PictureWorker(Done done, QObject *parent = nullptr);
    // Waits for the decode under way (bounded by the decode time).
    ~PictureWorker() override;

    // Decodes the file's picture at this size into the memo. A load that
    // waits for its turn gives way to this one: only the newest is wanted.
    quint64 load(std::shared_ptr<const PictureFile> file, QSize shownSize, PictureMemo *memo);

private:
    struct Job {
        quint64 ticket = 0;
        std::shared_ptr<const PictureFile> file;
        QSize size;
        PictureMemo *memo = nullptr;
    };
    void run();

    Done m_done;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Job> m_waiting;
    quint64 m_tickets = 0;
    bool m_ending = false;
    std::thread m_thread;
};

} // namespace veltrano
