#include "common/failure.h"
#include "common/programend.h"
#include "cycle/receivecycle.h"
#include "serial/seriallink.h"
#include "support/pty.h"
#include "support/stderrcapture.h"
#include "support/usage.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <optional>
#include <random>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

// Records what a cycle writes, in order.
class RecordingWindow : public CycleWindow
{
public:
    QString text;
    QStringList log;
    std::function<void()> onDispatch;

    void clearCommandText() override { text = QStringLiteral(" "); }
    void setDateText(const QString &) override { log << QStringLiteral("date"); }
    void setTimeText(const QString &t) override
    {
        log << QStringLiteral("time");
        lastTime = t;
        times.emplace_back(QDateTime::currentMSecsSinceEpoch(), t);
    }
    void setExecuteLamp(BgrColour c) override
    {
        log << QStringLiteral("exe %1 [%2]").arg(hex(c), text);
    }
    void setLoopLamp(BgrColour c) override
    {
        log << QStringLiteral("loop %1").arg(hex(c));
        passesAt << QDateTime::currentMSecsSinceEpoch();
    }
    void setEchoText(const QString &t) override { log << QStringLiteral("echo %1").arg(t); }
    // A step of the command that fails throws from onDispatch, as the
    // window's steps do; the window ends the command there.
    CommandOutcome DispatchCommand(const ArrivedText &arrived) override
    {
        text = arrived.text;
        log << QStringLiteral("dispatch %1").arg(text);
        CommandOutcome outcome{text.size() == 1 ? CommandKind::Picture : CommandKind::None, {}};
        try {
            if (onDispatch)
                onDispatch();
        } catch (const StepFailure &failure) {
            outcome.failure = failure;
        }
        return outcome;
    }
    void failed(const ArrivedText &arrived, const CommandOutcome &outcome) override
    {
        log << QStringLiteral("failed %1: %2").arg(arrived.text, outcome.failure->message());
    }

    QString lastTime;
    // When (ms since the epoch) each time text was written, and each pass made.
    std::vector<std::pair<qint64, QString>> times;
    QList<qint64> passesAt;
    qsizetype count(const QString &prefix) const
    {
        return std::ranges::count_if(log, [&](const QString &l) { return l.startsWith(prefix); });
    }

private:
    static QString hex(BgrColour c)
    {
        return QStringLiteral("%1").arg(c.value, 6, 16, QLatin1Char('0'));
    }
};

struct Rig {
    Pty pty;
    RecordingWindow window;
    std::unique_ptr<SerialLink> link;
    QList<int> exits;
    ProgramEnd end{[this](int status) { exits << status; }};
    std::unique_ptr<ReceiveCycle> cycle;

    Rig()
    {
        const QString device = pty.slavePath();
        link = std::make_unique<SerialLink>(SerialLink::fixedDevice(device));
        link->setSettings(QStringLiteral("9600,N,8,1"));
        link->setPortOpen(true);
        cycle = std::make_unique<ReceiveCycle>(window, *link, end);
        cycle->setInbox(&inbox);
        // As the window's failure rule takes a step's failure.
        cycle->setRunner([this](const std::function<void()> &step) { runStep(step); });
    }
    TextInbox inbox;
    std::optional<StepFailure> failure;

    void runStep(const std::function<void()> &step)
    {
        try {
            step();
        } catch (const StepFailure &failed) {
            failure = failed;
        }
    }
    // One whole cycle as the event loop serves it: begun as a tick begins
    // it, then until it has carried out its text, the program's end has
    // stopped it or a step has failed, whose failure is thrown here.
    void runCycle()
    {
        failure.reset();
        runStep([this] { cycle->run(); });
        while (cycle->running() && !failure)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (failure)
            throw *std::exchange(failure, std::nullopt);
    }
    // A text from the network, as the listener puts it.
    [[nodiscard]] bool arrive(const QString &text,
                              std::function<void(const CueOutcome &)> answer = {})
    {
        return inbox.put({text, ArrivedText::Clock::now(), std::move(answer), Source::Udp});
    }
    // Sends bytes once the cycle has waited this long.
    void sendLater(int ms, const QByteArray &bytes)
    {
        QTimer::singleShot(ms, [this, bytes] { pty.send(bytes); });
    }
};

} // namespace

class TestReceiveCycle : public QObject
{
    Q_OBJECT
private slots:
    void dataWaitingAtTheTickGivesOnePass();
    void waitingTextIsEchoedAndDispatchedWhole_data();
    void waitingTextIsEchoedAndDispatchedWhole();
    void aMessageArrivingByteByByteIsSplitOverCycles();
    void withLineEndsEachLineIsOneText_data();
    void withLineEndsEachLineIsOneText();
    void withLineEndsAFloodKeepsTheNewestLines_data();
    void withLineEndsAFloodKeepsTheNewestLines();
    void theLoopLampAlternatesAcrossCycles();
    void aTickDuringTheWaitStartsNoCycle();
    void aCommandCarriedOutDuringTheWaitIsOverwritten();
    void theEndDuringTheWaitStopsTheCycle();
    void waitingSleepsAndTakesUpDataAtOnce();
    void passesKeepTheClocksBeatAndTheSecondsOnTime();
    void aLostDeviceEndsTheWait();
    void aFloodOfRandomBytesLosesNothing();
    void textsAreTakenInTheOrderTheyArrived_data();
    void textsAreTakenInTheOrderTheyArrived();
    void aTextInTheInboxEndsTheWaitAtOnce();
    void aSenderIsAnsweredHowItsTextWent_data();
    void aSenderIsAnsweredHowItsTextWent();
};

void TestReceiveCycle::dataWaitingAtTheTickGivesOnePass()
{
    Rig rig;
    rig.pty.send("7");
    QTRY_COMPARE(rig.link->inBufferCount(), 1);

    rig.runCycle();
    QCOMPARE(rig.cycle->passes(), quint64(1));
    QCOMPARE(rig.window.log, (QStringList{"date", "exe ffffff [ ]", "time", "loop ffff00", "echo 7",
                                          "dispatch 7"}));
    QVERIFY(!rig.window.lastTime.isEmpty());
}

void TestReceiveCycle::waitingTextIsEchoedAndDispatchedWhole_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("text");

    QTest::newRow("two commands together") << QByteArray("12") << "12";
    QTest::newRow("a command and a line end") << QByteArray("7\r\n") << "7\r\n";
    QTest::newRow("no command at all") << QByteArray("hello") << "hello";
    QTest::newRow("bytes above 0x7F") << QByteArray("\xe9\xff") << QString::fromLatin1("\xe9\xff");
    QTest::newRow("a NUL") << QByteArray("\0", 1) << QString(QChar(0));
}

void TestReceiveCycle::waitingTextIsEchoedAndDispatchedWhole()
{
    QFETCH(QByteArray, sent);
    QFETCH(QString, text);

    Rig rig;
    rig.sendLater(150, sent);
    rig.runCycle();
    QCOMPARE(rig.window.log.mid(rig.window.log.size() - 2),
             (QStringList{"echo " + text, "dispatch " + text}));
    QCOMPARE(rig.window.text, text);
}

// With line ends on: what a device sends in pieces (as the line's reads
// cut it), against the texts carried out, a cycle each, in order; a line
// not yet ended is carried out by no cycle.
void TestReceiveCycle::withLineEndsEachLineIsOneText_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("println's CRLF") << QList<QByteArray>{"3\r\n"} << QStringList{"3"};
    QTest::newRow("LF alone, CR alone") << QList<QByteArray>{"4\n5\r"} << QStringList{"4", "5"};
    QTest::newRow("a CRLF read apart, and a line cut in two")
        << QList<QByteArray>{"6\r", "\n7", "8\r\n"} << QStringList{"6", "78"};
    QTest::newRow("blank lines are no texts")
        << QList<QByteArray>{"\r\n\r\nA\r\n\n"} << QStringList{"A"};
    QTest::newRow("a line that never ends is one text once it is too long")
        << QList<QByteArray>{QByteArray(700, 'x'), QByteArray(700, 'x')}
        << QStringList{QString(1400, 'x')};
}

void TestReceiveCycle::withLineEndsEachLineIsOneText()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, texts);
    Rig rig;
    rig.cycle->setLineEnds(true);
    int after = 50;
    for (const QByteArray &piece : pieces)
        rig.sendLater(after += 100, piece);
    QStringList carriedOut;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        rig.runCycle();
        carriedOut << rig.window.text;
    }
    QCOMPARE(carriedOut, texts);
    // Nothing more: a cycle now waits, and "9" without its end keeps it waiting.
    rig.pty.send("9");
    rig.runStep([&] { rig.cycle->run(); });
    QTest::qWait(300);
    QVERIFY(rig.cycle->running());
    QCOMPARE(rig.window.count("dispatch"), texts.size());
    rig.pty.send("\n");
    QTRY_COMPARE(rig.window.text, QStringLiteral("9"));
}

// A flood of lines at once (a device gone wrong, noise with line ends in
// it), then a visitor's cue: the cue is carried out within the few cycles
// of the lines kept, not behind the whole flood; what was let go is counted
// and said once.
void TestReceiveCycle::withLineEndsAFloodKeepsTheNewestLines_data()
{
    QTest::addColumn<int>("lines"); // before the cue
    // As many as the pseudo-terminal holds at once.
    QTest::newRow("1,300 short lines") << 1300;
    QTest::newRow("no more than are kept") << 3;
}

void TestReceiveCycle::withLineEndsAFloodKeepsTheNewestLines()
{
    QFETCH(int, lines);
    Rig rig;
    rig.cycle->setLineEnds(true);
    StderrCapture errors;
    rig.pty.send(QByteArray("x\n").repeated(lines) + "7\r\n");
    int cycles = 0;
    do {
        rig.runCycle();
        ++cycles;
    } while (rig.window.text != QLatin1String("7") && cycles <= lines + 1);
    QCOMPARE(rig.window.text, QStringLiteral("7"));
    // Each line carried out or let go; the cue within the lines kept of the
    // one or two reads the flood came in.
    const quint64 leftOut = rig.cycle->linesLeftOut();
    QCOMPARE(quint64(cycles) + leftOut, quint64(lines) + 1);
    QVERIFY2(cycles <= int(2 * ReceiveCycle::linesKept), qPrintable(QString::number(cycles)));
    const QString said = errors.text();
    QCOMPARE(said.count(QLatin1String("oldest were left out")), leftOut > 0 ? 1 : 0);
    if (lines < int(ReceiveCycle::linesKept))
        QCOMPARE(leftOut, quint64(0));
}

void TestReceiveCycle::aMessageArrivingByteByByteIsSplitOverCycles()
{
    Rig rig;
    rig.sendLater(50, "A");
    rig.sendLater(400, "B");
    rig.runCycle();
    QCOMPARE(rig.window.log.last(), QStringLiteral("dispatch A"));
    rig.runCycle();
    QCOMPARE(rig.window.log.last(), QStringLiteral("dispatch B"));
    QCOMPARE(rig.window.count("echo"), 2);
    QCOMPARE(rig.window.count("date"), 2);
}

void TestReceiveCycle::theLoopLampAlternatesAcrossCycles()
{
    Rig rig;
    rig.sendLater(2300, "1");
    rig.runCycle();
    rig.sendLater(1800, "2");
    rig.runCycle();

    QStringList colours;
    for (const QString &entry : rig.window.log) {
        if (entry.startsWith(QLatin1String("loop ")))
            colours << entry.mid(5);
    }
    QVERIFY(colours.size() >= 4);
    QCOMPARE(quint64(colours.size()), rig.cycle->passes());
    // Cyan on odd passes since the start, white on even ones, also where a
    // new cycle begins: the phase is never reset.
    for (int i = 0; i < colours.size(); ++i)
        QCOMPARE(colours[i], i % 2 == 0 ? QStringLiteral("ffff00") : QStringLiteral("ffffff"));
    QCOMPARE(int(rig.cycle->toggle()), int(rig.cycle->passes() % 2));
    QCOMPARE(rig.window.count("date"), 2);
}

void TestReceiveCycle::aTickDuringTheWaitStartsNoCycle()
{
    Rig rig;
    QTimer::singleShot(150, [&] {
        QVERIFY(rig.cycle->running());
        rig.cycle->run(); // begins none: returns at once
        rig.pty.send("3");
    });
    rig.runCycle();
    QCOMPARE(rig.window.count("date"), 1);
    QCOMPARE(rig.window.count("dispatch"), 1);
    QVERIFY(!rig.cycle->running());
}

void TestReceiveCycle::aCommandCarriedOutDuringTheWaitIsOverwritten()
{
    Rig rig;
    QTimer::singleShot(150, [&] {
        // What a click on the manual entry does, served inside the wait.
        rig.window.DispatchCommand(
            {QStringLiteral("5"), ArrivedText::Clock::now(), {}, Source::Manual});
        rig.sendLater(150, "9");
    });
    rig.runCycle();
    QCOMPARE(rig.window.count("dispatch"), 2);
    QCOMPARE(rig.window.log.filter(QStringLiteral("dispatch")),
             (QStringList{"dispatch 5", "dispatch 9"}));
    QCOMPARE(rig.window.log.filter(QStringLiteral("echo")), QStringList{"echo 9"});
}

void TestReceiveCycle::theEndDuringTheWaitStopsTheCycle()
{
    Rig rig;
    QTimer::singleShot(150, [&] {
        // Data and the close come together: the close wins, nothing is read.
        rig.pty.send("7");
        QTest::qSleep(20);
        rig.end.end(0);
    });
    rig.runCycle();
    QCOMPARE(rig.exits, QList<int>{0});
    QCOMPARE(rig.window.count("echo"), 0);
    QCOMPARE(rig.window.count("dispatch"), 0);
    QCOMPARE(rig.link->inBufferCount(), 1);
    QVERIFY(!rig.cycle->running());
}

void TestReceiveCycle::waitingSleepsAndTakesUpDataAtOnce()
{
    Rig rig;
    QElapsedTimer clock;
    qint64 sentAt = 0;
    qint64 dispatchedAt = 0;
    rig.window.onDispatch = [&] { dispatchedAt = clock.nsecsElapsed(); };
    QTimer::singleShot(1000, [&] {
        sentAt = clock.nsecsElapsed();
        rig.pty.send("4");
    });

    const double cpuBefore = cpuSeconds();
    clock.start();
    rig.runCycle();
    const double cpuUsed = cpuSeconds() - cpuBefore;

    // One or two passes in a second of waiting (the first at once, then on
    // the beat), not thousands.
    QVERIFY2(rig.cycle->passes() >= 1 && rig.cycle->passes() <= 3,
             qPrintable(QString::number(rig.cycle->passes())));
    // A poll would take the whole second of CPU; the figures themselves are
    // the benchmark's (bench_receive).
    QVERIFY2(cpuUsed < 0.25, qPrintable(QStringLiteral("%1 s of CPU").arg(cpuUsed)));
    // Taken up as it arrives, not at the next beat a second later.
    const double latencyMs = (dispatchedAt - sentAt) / 1e6;
    QVERIFY2(latencyMs >= 0 && latencyMs < 250, qPrintable(QStringLiteral("%1 ms").arg(latencyMs)));
}

void TestReceiveCycle::passesKeepTheClocksBeatAndTheSecondsOnTime()
{
    Rig rig;
    rig.sendLater(3700, "4");
    rig.runCycle();

    // After the first pass, which comes at once, every pass comes on a beat of
    // the system clock (a late timer on a busy machine allowed for: a quarter
    // of a beat, where a pass paced from the one before would drift through
    // the whole beat).
    const qint64 beat = ReceiveCycle::passBeat.count();
    const QList<qint64> &passes = rig.window.passesAt;
    QVERIFY2(passes.size() >= 4, qPrintable(QString::number(passes.size())));
    for (qsizetype i = 1; i < passes.size() - 1; ++i)
        QVERIFY2(passes[i] % beat < beat / 4,
                 qPrintable(QStringLiteral("pass at %1").arg(passes[i])));

    // The time is written once for each second, none skipped, early in it,
    // and shows that second.
    const QString format = clockFormat(QLocale::system());
    const auto &times = rig.window.times;
    QVERIFY(times.size() >= 3);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto &[at, text] = times[i];
        QCOMPARE(text,
                 QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(at).time(), format));
        if (i == 0)
            continue;
        QCOMPARE(at / 1000, times[i - 1].first / 1000 + 1);
        QVERIFY2(at % 1000 < 250, qPrintable(QStringLiteral("%1 written at %2").arg(text).arg(at)));
    }
}

void TestReceiveCycle::aLostDeviceEndsTheWait()
{
    Rig rig;
    QTimer::singleShot(150, [&] { rig.pty.hangUp(); });
    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = cpuSeconds();
    try {
        rig.runCycle();
        QFAIL("the cycle went on without its device");
    } catch (const StepFailure &failure) {
        QCOMPARE(failure.severity(), Severity::Fatal);
        QVERIFY2(failure.message().contains(QStringLiteral("port lost")),
                 qPrintable(failure.message()));
    }
    // Ended by the count after the wake-up that brought the hang-up, not at
    // the next beat: a lost device's port raises its error on every event
    // pass, and would make the wait a spin until it is closed.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    const double cpuUsed = cpuSeconds() - cpuBefore;
    QVERIFY2(cpuUsed < 0.3, qPrintable(QStringLiteral("%1 s of CPU").arg(cpuUsed)));
    QVERIFY(!rig.link->portOpen());
    QCOMPARE(rig.window.count("dispatch"), 0);
}

void TestReceiveCycle::aFloodOfRandomBytesLosesNothing()
{
    Rig rig;
    QStringList reads;
    rig.window.onDispatch = [&] { reads << rig.window.text; };

    // A million bytes of every value, in bursts of 1 byte to 4 KiB at random
    // gaps, written from another thread while the cycles read.
    std::mt19937 random(6);
    QByteArray sent;
    sent.reserve(1 << 20);
    std::uniform_int_distribution<int> byte(0, 255);
    while (sent.size() < 1000000)
        sent += char(byte(random));
    std::atomic<bool> done = false;
    std::unique_ptr<QThread> writer(QThread::create([&] {
        std::mt19937 timing(7);
        std::uniform_int_distribution<int> burst(1, 4096);
        std::uniform_int_distribution<int> gapUs(0, 3000);
        for (qsizetype at = 0; at < sent.size();) {
            const qsizetype size = std::min<qsizetype>(burst(timing), sent.size() - at);
            rig.pty.send(sent.mid(at, size));
            at += size;
            QThread::usleep(gapUs(timing));
        }
        done = true;
    }));
    const qint64 rssBefore = residentKiB();
    writer->start();
    QString received;
    while (received.size() < sent.size()) {
        rig.runCycle();
        QVERIFY(!reads.isEmpty());
        QVERIFY(reads.last().size() >= 1 && reads.last().size() <= 1024);
        received += reads.last();
    }
    writer->wait();
    QVERIFY(done);
    // Every byte arrived once, in order, as the character of its value.
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == QString::fromLatin1(sent));
    // The echo showed exactly each text read, one by one.
    QStringList echoes;
    for (const QString &entry : rig.window.log) {
        if (entry.startsWith(QLatin1String("echo ")))
            echoes << entry.mid(5);
    }
    QVERIFY(echoes == reads);

    rig.window.log.clear();
    rig.sendLater(50, "7");
    rig.runCycle();
    QCOMPARE(rig.window.log.mid(rig.window.log.size() - 2), (QStringList{"echo 7", "dispatch 7"}));
    const qint64 grownKiB = residentKiB() - rssBefore;
    // The buffers for the test's own million bytes (sent, received, the reads)
    // are most of what grows; the link holds at most 1024 characters.
    if (memoryIsMeasurable)
        QVERIFY2(grownKiB < qint64{16} * 1024, qPrintable(QStringLiteral("%1 KiB").arg(grownKiB)));
    qInfo("%lld reads for %lld bytes; resident memory grew %lld KiB", qlonglong(reads.size()),
          qlonglong(sent.size()), grownKiB);
}

void TestReceiveCycle::textsAreTakenInTheOrderTheyArrived_data()
{
    // What arrives, in order, a few milliseconds apart, all of it before a
    // cycle runs: "s" from the serial line, "n" from the network.
    QTest::addColumn<QStringList>("arrivals");

    QTest::newRow("serial, then network") << QStringList{"s1", "n2"};
    QTest::newRow("network, then serial") << QStringList{"n1", "s2"};
    QTest::newRow("serial between two texts") << QStringList{"n1", "s2", "n3"};
    QTest::newRow("serial after a queue") << QStringList{"n1", "n2", "n3", "s4", "n5"};
    QTest::newRow("network only") << QStringList{"n1", "n2", "n3"};
}

void TestReceiveCycle::textsAreTakenInTheOrderTheyArrived()
{
    QFETCH(QStringList, arrivals);

    Rig rig;
    QStringList dispatched;
    rig.window.onDispatch = [&] { dispatched << rig.window.text; };
    QStringList texts;
    for (const QString &arrival : arrivals) {
        const QString text = arrival.mid(1);
        if (arrival.startsWith(QLatin1Char('s'))) {
            rig.pty.send(text.toLatin1());
            // Until the port has taken it in, as its event is served.
            QTRY_VERIFY(rig.link->waitingSince() != ArrivedText::Clock::time_point::max());
        } else {
            QVERIFY(rig.arrive(text));
        }
        texts << text;
        QTest::qWait(5);
    }
    for (qsizetype i = 0; i < texts.size(); ++i)
        rig.runCycle();
    QCOMPARE(dispatched, texts);
    QVERIFY(rig.inbox.empty());
    QCOMPARE(rig.link->inBufferCount(), 0);
}

void TestReceiveCycle::aTextInTheInboxEndsTheWaitAtOnce()
{
    Rig rig;
    QElapsedTimer waited;
    QTimer::singleShot(300, [&] {
        waited.start();
        QVERIFY(rig.arrive(QStringLiteral("5")));
    });
    rig.runCycle();
    QCOMPARE(rig.window.log.mid(rig.window.log.size() - 2), (QStringList{"echo 5", "dispatch 5"}));
    // Not at the next pass, a second later.
    QVERIFY2(waited.elapsed() < 250, qPrintable(QString::number(waited.elapsed())));
}

void TestReceiveCycle::aSenderIsAnsweredHowItsTextWent_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("answer");

    // The answer as "OK" or "ERR <cause>".
    QTest::newRow("carried out") << "7" << false << "OK";
    QTest::newRow("not a command") << "hello" << false << "ERR not a command: hello";
    QTest::newRow("a step fails") << "5" << true << "ERR showing picture \"5.jpg\": file not found";
}

void TestReceiveCycle::aSenderIsAnsweredHowItsTextWent()
{
    QFETCH(QString, text);
    QFETCH(bool, fails);
    QFETCH(QString, answer);

    Rig rig;
    if (fails)
        rig.window.onDispatch = [] {
            throw StepFailure(Severity::Media, QStringLiteral("showing picture \"5.jpg\""),
                              QStringLiteral("file not found"));
        };
    QStringList answers;
    qsizetype failuresBeforeTheAnswer = -1;
    QVERIFY(rig.arrive(text, [&](const CueOutcome &outcome) {
        answers << (outcome.carriedOut ? QStringLiteral("OK") : "ERR " + outcome.cause);
        failuresBeforeTheAnswer = rig.window.count(QStringLiteral("failed"));
    }));
    rig.runCycle();
    QCOMPARE(answers, QStringList{answer});
    // The failure goes on to the failure rule once the sender has its answer.
    QCOMPARE(failuresBeforeTheAnswer, 0);
    QStringList expected{"echo " + text, "dispatch " + text};
    if (fails)
        expected << "failed " + text + ": " + answer.mid(4);
    QCOMPARE(rig.window.log.mid(rig.window.log.size() - expected.size()), expected);
}

QTEST_GUILESS_MAIN(TestReceiveCycle)
#include "tst_receivecycle.moc"
