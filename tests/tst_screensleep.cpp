#include "display/screensleep.h"

#include <QTest>

using namespace veltrano;

namespace
{

// An X server as the sleeper sees it, which writes down what it is asked.
class RecordingServer : public XScreenPower
{
public:
    RecordingServer(bool dpms, bool enabled) : m_dpms(dpms), m_enabled(enabled) {}

    bool dpmsCapable() override { return m_dpms; }
    bool dpmsEnabled() override { return m_enabled; }
    void setDpmsEnabled(bool enabled) override
    {
        m_enabled = enabled;
        asked << (enabled ? QStringLiteral("dpms enable") : QStringLiteral("dpms disable"));
    }
    void forceDpms(bool on) override
    {
        // The real server refuses a level while DPMS is disabled.
        asked << (!m_enabled ? QStringLiteral("refused")
                  : on       ? QStringLiteral("dpms on")
                             : QStringLiteral("dpms off"));
    }
    bool hasScreenSaver() override { return true; }
    void forceScreenSaver(bool active) override
    {
        asked << (active ? QStringLiteral("saver active") : QStringLiteral("saver reset"));
    }

    QStringList asked;

private:
    bool m_dpms;
    bool m_enabled;
};

} // namespace

class TestScreenSleep : public QObject
{
    Q_OBJECT
private slots:
    void whatTheServerIsAsked_data();
    void whatTheServerIsAsked();
};

void TestScreenSleep::whatTheServerIsAsked_data()
{
    QTest::addColumn<bool>("dpms");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("way");
    QTest::addColumn<QStringList>("atSleep");
    QTest::addColumn<QStringList>("atWake");

    QTest::newRow("DPMS enabled: the monitor switched off and on")
        << true << true << int(X11ScreenSleep::Way::Dpms) << QStringList{"dpms off"}
        << QStringList{"dpms on"};
    QTest::newRow("DPMS disabled by the user: enabled for the night, disabled again")
        << true << false << int(X11ScreenSleep::Way::Dpms) << QStringList{"dpms enable", "dpms off"}
        << QStringList{"dpms on", "dpms disable"};
    QTest::newRow("no DPMS (Xvfb): the screen saver forced on and reset")
        << false << false << int(X11ScreenSleep::Way::ScreenSaver) << QStringList{"saver active"}
        << QStringList{"saver reset"};
}

void TestScreenSleep::whatTheServerIsAsked()
{
    QFETCH(bool, dpms);
    QFETCH(bool, enabled);
    QFETCH(int, way);
    QFETCH(QStringList, atSleep);
    QFETCH(QStringList, atWake);

    RecordingServer server(dpms, enabled);
    X11ScreenSleep sleeper(server);
    QCOMPARE(int(sleeper.way()), way);
    QVERIFY(server.asked.isEmpty());

    // Two nights: the second asks the same as the first, and the user's
    // setting is back each morning.
    for (int night = 0; night < 2; ++night) {
        sleeper.sleep();
        QCOMPARE(server.asked, atSleep);
        server.asked.clear();
        sleeper.wake();
        QCOMPARE(server.asked, atWake);
        server.asked.clear();
        QCOMPARE(server.dpmsEnabled(), enabled);
    }
}

QTEST_GUILESS_MAIN(TestScreenSleep)
#include "tst_screensleep.moc"
