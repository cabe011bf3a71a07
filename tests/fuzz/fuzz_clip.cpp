// A clip file from the show's folder, looked at as the check does and made
// ready as the show does: what it is made of told or why it cannot be
// played said, then its first frame decoded at the size it is shown at, or
// its failure said, never neither; and played to its end or for a moment.
//
// The input: a byte of choices (bit 0: looping; bits 1-2: the shown size),
// then the file's bytes.
//
// Run without the leak check (tools/fuzz): GLib keeps blocks for good (its
// interned strings, its constructor's) that only a whole stack tells from
// a leak, and taking whole stacks makes a run a hundred times slower. The
// clip player's unit test checks its leaks with whole stacks instead.

#include "clips/clipfacts.h"
#include "clips/clipplayer.h"
#include "fuzzinput.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>

using namespace veltrano;
using namespace veltrano::fuzz;

namespace
{

// GStreamer opens a file of a few KB in milliseconds: a clip neither ready
// nor refused after this long is one the show would wait for for ever.
constexpr int readyWithinMs = 10000;
constexpr int playedMs = 100;

void waitFor(const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const QString path = scratchFile(QStringLiteral("7.mp4"), input.rest);
    const Expected<ClipFacts> facts = lookAtClipFile(path);
    if (!facts && facts.error().isEmpty())
        finding("a clip refused by the check without a cause");
    if (facts && (facts->size.isEmpty() || facts->codecName.isEmpty()))
        finding("a clip told without its size or codec", QStringLiteral("%1x%2 %3")
                                                             .arg(facts->size.width())
                                                             .arg(facts->size.height())
                                                             .arg(facts->codecName));

    static const QSize sizes[] = {{64, 36}, {160, 90}, {33, 17}, {1, 1}};
    const QSize shown = sizes[(input.choices >> 1) & 3];
    ClipPlayer player({.device = {}, .volume = 1.0, .heard = false});
    QString cause;
    bool failed = false, ended = false;
    QImage first;
    QObject::connect(&player, &ClipPlayer::ready, [&](const QImage &frame) { first = frame; });
    QObject::connect(&player, &ClipPlayer::failed, [&](const QString &why) {
        failed = true;
        cause = why;
    });
    QObject::connect(&player, &ClipPlayer::ended, [&] { ended = true; });
    QObject::connect(&player, &ClipPlayer::frame, [&](const QImage &frame) {
        if (frame.size() != shown)
            finding("a frame not of the size it is shown at",
                    QStringLiteral("%1x%2").arg(frame.width()).arg(frame.height()));
    });
    player.prepare(path, shown,
                   (input.choices & 1) ? ClipPlayer::Ending::Loop : ClipPlayer::Ending::Once);
    waitFor([&] { return failed || !first.isNull(); }, readyWithinMs);
    if (failed && cause.isEmpty())
        finding("a clip refused without a cause");
    if (!failed && first.isNull())
        finding("a clip neither ready nor refused");
    if (first.isNull())
        return 0;
    if (first.size() != shown)
        finding("a first frame not of the size it is shown at",
                QStringLiteral("%1x%2").arg(first.width()).arg(first.height()));
    player.play();
    waitFor([&] { return ended || (failed && !player.isPrepared()); }, playedMs);
    player.stop();
    return 0;
}
