// Measures the receive cycle of the real window on a pseudo-terminal: CPU and
// passes per second while it waits with nothing arriving, then the time from
// a byte written on the line to the dispatcher taking it up.
//
//   tools/with-test-session build/dev/bench/bench_receive [idle seconds] [commands]
//
// Defaults: 30 s of waiting, then 200 single-byte commands at random gaps of
// 50 to 300 ms.

#include "app/failurerule.h"
#include "app/form1.h"
#include "common/programend.h"
#include "demomedia.h"
#include "support/pty.h"
#include "support/usage.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

using namespace veltrano;
using veltrano::test::cpuSeconds;
using Clock = std::chrono::steady_clock;

namespace
{

// The window, with the moment each dispatch begins noted.
class TimedForm : public Form1
{
public:
    using Form1::Form1;
    std::vector<Clock::time_point> dispatched;
    std::vector<double> busyMs;

    CommandOutcome DispatchCommand(const ArrivedText &arrived) override
    {
        // The moment is taken before the base class runs, so the command's own work is not counted
        // in the latency; that goes into busyMs.
        dispatched.push_back(Clock::now());
        CommandOutcome outcome = Form1::DispatchCommand(arrived);
        busyMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - dispatched.back()).count());
        return outcome;
    }
};

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const double rank = p / 100.0 * double(values.size() - 1);
    const auto low = std::size_t(rank);
    // At p = 100 the rank is the last index already, and low + 1 would be past the end.
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - double(low));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int commands = argc > 2 ? std::atoi(argv[2]) : 200;

    QTemporaryDir folder;
    demo::writeDemoMedia(folder.path());
    QDir::setCurrent(folder.path());

    const test::Pty pty;
    if (!pty.isValid()) {
        std::perror("openpty");
        return 1;
    }

    ProgramEnd end;
    ScreenReports reports;
    FailureRule rule(end, reports);
    TimedForm form(rule, end, SerialLink::fixedDevice(pty.slavePath()));
    // run() also returns false for a media failure, which leaves the window usable. Only when the
    // program is ending is there nothing to measure.
    if (!rule.run([&] { form.Form_Load(); }) && end.ending())
        return 1;
    form.show();

    // The line thread fills these, and the main thread reads them only after line->wait(), so they
    // need no lock.
    std::vector<Clock::time_point> sent;
    std::vector<char> keysSent;
    double idleCpu = 0;
    double passesPerSecond = 0;
    // For the line thread only: the blocking call runs the inner lambda on the window's thread and
    // waits for it, which would deadlock if made from that thread itself. The wait also keeps the
    // reference to passes valid.
    auto readPasses = [&] {
        quint64 passes = 0;
        QMetaObject::invokeMethod(
            &form, [&] { passes = form.cycle().passes(); }, Qt::BlockingQueuedConnection);
        return passes;
    };

    std::unique_ptr<QThread> line(QThread::create([&] {
        // Let the start settle (opening sound, first paint), then measure the wait.
        QThread::sleep(2);
        const double cpu0 = cpuSeconds();
        const quint64 passes0 = readPasses();
        const auto t0 = Clock::now();
        QThread::sleep(idleSeconds);
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        // A share of one core: 0.6 s of processor time in 30 s gives 0.02, printed as 2.000 %.
        idleCpu = (cpuSeconds() - cpu0) / elapsed;
        passesPerSecond = double(readPasses() - passes0) / elapsed;

        // A fixed seed, so that runs with the same build can be compared on the same gaps and
        // keys.
        std::mt19937 random(20261215);
        std::uniform_int_distribution<int> gap(50, 300);
        const char keys[] = "0123456789ABCDEFabcdefGHIJKLMNOPQRSTUVWXYZ";
        // The array's size counts the closing zero byte: 42 characters make 43 bytes, and the last
        // valid index is 41. Both ends of the distribution are included.
        std::uniform_int_distribution<int> key(0, int(sizeof keys) - 2);
        for (int i = 0; i < commands; ++i) {
            QThread::msleep(gap(random));
            const char byte = keys[key(random)];
            keysSent.push_back(byte);
            // Noted before the write, so that the time the write takes belongs to the latency.
            sent.push_back(Clock::now());
            pty.send(QByteArray(1, byte));
        }
        // Leaves the last command time to be dispatched before the window closes.
        QThread::msleep(500);
        // Queued, because a widget may be closed only on its own thread.
        QMetaObject::invokeMethod(
            &form, [&] { form.close(); }, Qt::QueuedConnection);
    }));
    line->start();
    const int status = QApplication::exec();
    line->wait();

    std::vector<double> latencyMs;
    // Pairs by position: the nth dispatch is taken to answer the nth byte. If one went missing,
    // the pairs after it would shift, so read the latencies together with the two counts printed
    // below.
    for (std::size_t i = 0; i < std::min(sent.size(), form.dispatched.size()); ++i)
        latencyMs.push_back(
            std::chrono::duration<double, std::milli>(form.dispatched[i] - sent[i]).count());

    // BENCH_VERBOSE=1: each command with the gap before it and its latency.
    if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
        for (std::size_t i = 0; i < latencyMs.size(); ++i)
            std::printf("%zu %c after %c gap %.1f: %.3f ms (its dispatch took %.1f ms)\n", i,
                        keysSent[i], i ? keysSent[i - 1] : ' ',
                        i ? std::chrono::duration<double, std::milli>(sent[i] - sent[i - 1]).count()
                          : 0.0,
                        latencyMs[i], form.busyMs[i]);
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    std::printf("idle for %d s: CPU %.3f %% of one core, %.2f passes a second\n", idleSeconds,
                idleCpu * 100, passesPerSecond);
    std::printf("commands sent %zu, dispatched %zu\n", sent.size(), form.dispatched.size());
    if (!latencyMs.empty())
        std::printf("byte written -> dispatch: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    percentile(latencyMs, 50), percentile(latencyMs, 99),
                    *std::max_element(latencyMs.begin(), latencyMs.end()));
    // A count that differs fails the run, even if the window closed normally.
    return status == 0 && sent.size() == form.dispatched.size() ? 0 : 1;
}
