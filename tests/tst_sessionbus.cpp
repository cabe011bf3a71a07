#include "display/sessionbus.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace veltrano;
using namespace std::chrono_literals;

namespace
{

// A socket that takes connections and never says a word, as a session bus
// that hangs does: its connections wait in its backlog.
class SilentBus
{
public:
    explicit SilentBus(const QByteArray &path) : m_fd(::socket(AF_UNIX, SOCK_STREAM, 0))
    {
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::memcpy(where.sun_path, path.constData(), std::size_t(path.size()));
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(path.size()));
        m_listening = ::bind(m_fd, reinterpret_cast<const sockaddr *>(&where), length) == 0 &&
                      ::listen(m_fd, 8) == 0;
    }
    ~SilentBus() { ::close(m_fd); }
    SilentBus(const SilentBus &) = delete;
    SilentBus &operator=(const SilentBus &) = delete;
    bool listening() const { return m_listening; }

private:
    int m_fd;
    bool m_listening = false;
};

} // namespace

class TestSessionBus : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void aBusThatDoesNotAnswerIsSeenWithinThePatience_data();
    void aBusThatDoesNotAnswerIsSeenWithinThePatience();
    void aBusThatAnswersIsNotSilent();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSessionBus::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir->path()));
}

void TestSessionBus::aBusThatDoesNotAnswerIsSeenWithinThePatience_data()
{
    // %1 is the test's folder; a silent bus listens at `silentAt` (a path
    // in it, or an abstract name after "@"), if any.
    QTest::addColumn<QString>("address"); // unset where empty
    QTest::addColumn<QString>("silentAt");
    QTest::addColumn<bool>("silent");

    QTest::newRow("a path that never answers") << "unix:path=%1/hang"
                                               << "hang" << true;
    QTest::newRow("one of two, with a guid")
        << "unix:path=%1/hang,guid=0123;tcp:host=localhost,port=1"
        << "hang" << true;
    QTest::newRow("an abstract name that never answers") << "unix:abstract=veltrano-test-hang"
                                                         << "@veltrano-test-hang" << true;
    QTest::newRow("the runtime folder's bus that never answers") << ""
                                                                 << "bus" << true;
    QTest::newRow("nothing at the path: refused at once") << "unix:path=%1/nothing"
                                                          << "" << false;
    QTest::newRow("a TCP bus is not looked at") << "tcp:host=127.0.0.1,port=9"
                                                << "" << false;
    QTest::newRow("no address, no bus in the runtime folder") << ""
                                                              << "" << false;
    QTest::newRow("not a D-Bus address") << "rubbish"
                                         << "" << false;
}

void TestSessionBus::aBusThatDoesNotAnswerIsSeenWithinThePatience()
{
    QFETCH(QString, address);
    QFETCH(QString, silentAt);
    QFETCH(bool, silent);

    std::unique_ptr<SilentBus> bus;
    if (!silentAt.isEmpty()) {
        const QByteArray where = silentAt.startsWith(QLatin1Char('@'))
                                     ? QByteArray(1, '\0') + silentAt.mid(1).toLatin1()
                                     : QFile::encodeName(m_dir->filePath(silentAt));
        bus = std::make_unique<SilentBus>(where);
        QVERIFY(bus->listening());
    }
    if (!address.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS",
                QString(address).replace(QLatin1String("%1"), m_dir->path()).toLocal8Bit());

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(sessionBusIsSilent(300ms), silent);
    // Looked at no longer than the patience, however busy the machine; an
    // answer that cannot come is not waited for at all.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    if (silent)
        QVERIFY(clock.elapsed() >= 290);
}

// A real bus answers the handshake at once.
void TestSessionBus::aBusThatAnswersIsNotSilent()
{
    // qemu-user refuses the vfork-style clone that QProcess starts programs
    // with (EINVAL), so no bus can be started from there.
    if (qEnvironmentVariableIsSet("VELTRANO_TEST_EMULATED"))
        QSKIP("starts dbus-daemon, which a program under qemu-user cannot start");
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    QVERIFY(daemon.waitForStarted(5000));
    QVERIFY(daemon.waitForReadyRead(10'000));
    const QByteArray address = daemon.readLine().trimmed();
    QVERIFY2(address.startsWith("unix:"), address.constData());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    QVERIFY(!sessionBusIsSilent(5s));
    daemon.kill();
    daemon.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(TestSessionBus)
#include "tst_sessionbus.moc"
