/*
 * Finds a picture without decoding where it can, and otherwise decodes it on a second thread.
 * pictureAtHand gives back a file only when the memo has no picture for it; load puts that file in
 * the single waiting place, and run takes it out, decodes it with the lock released and queues the
 * outcome to the worker's own thread. The mutex guards the waiting job, the ticket count and the
 * end flag.
 */
#include "pictureworker.h"

#include <utility>

namespace veltrano
{

PictureAtHand pictureAtHand(const MediaFolder &folder, const QString &fileName, QSize shownSize,
                            PictureMemo &memo, KnownFiles &known)
{
    // As loadPicture looks: a file that cannot have changed is not read.
    if (const std::optional<ContentId> content = known.unchanged(fileName))
        if (QImage held = memo.find(content->key(shownSize)); !held.isNull())
            return {.held = held, .file = nullptr};
    auto file = std::make_shared<const PictureFile>(folder, fileName, &known);
    if (const QString cause = file->notAPicture(); !cause.isEmpty())
        file->fail(cause);
    if (QImage held = memo.find(file->key(shownSize)); !held.isNull())
        return {.held = held, .file = nullptr};
    return {.held = {}, .file = std::move(file)};
}

PictureWorker::PictureWorker(Done done, QObject *parent)
    : QObject(parent), m_done(std::move(done)), m_thread([this] { run(); })
{
}

PictureWorker::~PictureWorker()
{
    {
        // Set under the lock, so that run() cannot test the flag, miss the change and then sleep
        // through the wake-up. A job still waiting is dropped and its ticket never reported.
        const std::lock_guard lock(m_mutex);
        m_ending = true;
        m_waiting.reset();
    }
    m_wake.notify_one();
    m_thread.join();
}

quint64 PictureWorker::load(std::shared_ptr<const PictureFile> file, QSize shownSize,
                            PictureMemo *memo)
{
    quint64 ticket = 0;
    {
        const std::lock_guard lock(m_mutex);
        ticket = ++m_tickets;
        // Overwrites a job not yet taken: with loads 2 and 3 made while 1 decodes, ticket 2 never
        // reaches m_done.
        m_waiting = Job{.ticket = ticket, .file = std::move(file), .size = shownSize, .memo = memo};
    }
    m_wake.notify_one();
    return ticket;
}

void PictureWorker::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_ending || m_waiting; });
            if (m_ending)
                return;
            // Empties the place while locked, so that load() can fill it again during the decode.
            job = *std::exchange(m_waiting, std::nullopt);
        }
        QImage picture;
        std::optional<StepFailure> failure;
        try {
            picture = job.file->load(job.size, pictureBounds::decodeTime, job.memo);
        } catch (const StepFailure &failed) {
            // The failure is the command's, said on the thread that asked.
            failure = failed;
        }
        // Queued to this object: where it is gone by then, nothing is told.
        QMetaObject::invokeMethod(
            this,
            [this, ticket = job.ticket, picture, failure] { m_done(ticket, picture, failure); },
            Qt::QueuedConnection);
    }
}

} // namespace veltrano
