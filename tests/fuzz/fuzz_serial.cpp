// The serial line from bytes to the command looked up: bytes written into a
// pseudo-terminal's far end, read by the serial link as the program opens
// it ("9600,N,8,1"), taken by the receive cycle (echoed, handed over) and
// looked up in the command table, as the window's DispatchCommand does.
//
// Every byte arrives as it was sent, one character each, in order, and
// every text handed over is echoed first; a command is one character of
// the table.

#include "commands/commandtable.h"
#include "common/programend.h"
#include "cycle/receivecycle.h"
#include "fuzzinput.h"
#include "serial/seriallink.h"
#include "support/pty.h"

#include <QCoreApplication>

#include <memory>

using namespace veltrano;
using namespace veltrano::fuzz;

namespace
{

class LookingUpWindow : public CycleWindow
{
public:
    QString received; // all the texts handed over, in order
    QString echo;

    void setDateText(const QString &) override {}
    void setTimeText(const QString &) override {}
    void setExecuteLamp(BgrColour) override {}
    void setLoopLamp(BgrColour) override {}
    void setEchoText(const QString &text) override { echo = text; }
    void clearCommandText() override {}
    CommandOutcome DispatchCommand(const ArrivedText &arrived) override
    {
        const QString &text = arrived.text;
        if (text != echo)
            finding("a text handed over that was not echoed", text);
        received += text;
        const std::optional<CommandRow> row = lookupCommand(text);
        if (row && (text.size() != 1 || text.front().toUpper().toLatin1() != row->key))
            finding("a command that is not its row's character", text);
        return {row ? CommandKind::Picture : CommandKind::None, {}};
    }
    void failed(const ArrivedText &arrived, const CommandOutcome &) override
    {
        finding("a failure where no step can fail", arrived.text);
    }
};

struct Line {
    test::Pty pty;
    LookingUpWindow window;
    ProgramEnd end{[](int status) { finding("the program ended", QString::number(status)); }};
    std::unique_ptr<SerialLink> link;
    std::unique_ptr<ReceiveCycle> cycle;

    Line()
    {
        if (!pty.isValid())
            finding("no pseudo-terminal");
        link = std::make_unique<SerialLink>(SerialLink::fixedDevice(pty.slavePath()));
        link->setSettings(QStringLiteral("9600,N,8,1"));
        link->setInputLen(0);
        link->setPortOpen(true);
        cycle = std::make_unique<ReceiveCycle>(window, *link, end);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // What can wait to be read at once; the rest would wait in the driver.
    if (size == 0 || qint64(size) > SerialLink::receiveBufferSize)
        return 0;
    static Line line;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    line.window.received.clear();
    line.pty.send(bytes);
    // Each cycle takes what waits when it wakes; the rest, the next.
    while (line.window.received.size() < bytes.size()) {
        line.cycle->run();
        while (line.cycle->running())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    if (line.window.received != QString::fromLatin1(bytes))
        finding("bytes lost, changed or added on the way",
                QString::fromLatin1(line.window.received.toLatin1().toHex()));
    return 0;
}
