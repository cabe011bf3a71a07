/*
 * Checks how WebAccess hashes passwords, counts wrong logins per sender and keeps sessions. The
 * hash functions are static and tested directly. Logins and sessions are driven by small scripts
 * against a clock the test sets itself, so minutes and hours pass without waiting. Each script
 * line moves the clock, makes one call and adds one word to a list that is compared at the end.
 */
#include "web/webaccess.h"

#include <QTest>

using namespace veltrano;
using namespace std::chrono_literals;

// The login test takes its cases from the data function; the password test needs no clock and no
// WebAccess object.
class TestWebAccess : public QObject
{
    Q_OBJECT
private slots:
    void aPasswordMatchesItsHashOnly();
    void loginsAndSessionsFollowTheClock_data();
    void loginsAndSessionsFollowTheClock();
};

// The hash is libsodium's Argon2id string; nothing of the password is in
// it; another password, a cut hash or no hash at all never match.
void TestWebAccess::aPasswordMatchesItsHashOnly()
{
    const QByteArray hash = WebAccess::hashOf("whale room 7");
    QVERIFY2(hash.startsWith("$argon2id$"), hash.constData());
    QVERIFY(!hash.contains("whale"));
    QVERIFY(WebAccess::isHash(hash));
    QVERIFY(WebAccess::passwordMatches(hash, "whale room 7"));
    QVERIFY(!WebAccess::passwordMatches(hash, "whale room 8"));
    QVERIFY(!WebAccess::passwordMatches(hash, ""));
    // Five characters short, the text still begins like a hash but must not match.
    QVERIFY(!WebAccess::passwordMatches(hash.chopped(5), "whale room 7"));
    // Stored text that is no hash matches nothing, not even the same text, so a password written
    // in plain by mistake does not let anybody in.
    QVERIFY(!WebAccess::passwordMatches("plain text", "plain text"));
    // The same password twice: two hashes (each its own salt).
    QVERIFY(WebAccess::hashOf("whale room 7") != hash);
}

// A script at given times (seconds) from two senders, A and B: "wrong A",
// "right A" (a login), "use S" (the session the last right login made,
// "old" for the first one), against what each line gave.
void TestWebAccess::loginsAndSessionsFollowTheClock_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("gave");
    QTest::newRow("a right password: a session, used")
        << QStringList{"right A @0", "use last @10"} << QStringList{"taken", "session"};
    // The fifth wrong one at 4 s starts a refusal until 64 s. At 30 s there are 34 s left, even
    // for the right password; at 65 s it is over.
    QTest::newRow("five wrong: refused for a minute, the right one too; then taken")
        << QStringList{"wrong A @0", "wrong A @1",  "wrong A @2", "wrong A @3",
                       "wrong A @4", "right A @30", "right A @65"}
        << QStringList{"wrong", "wrong", "wrong", "wrong", "refused 60 s", "refused 34 s", "taken"};
    QTest::newRow("one sender refused, the other not")
        << QStringList{"wrong A @0", "wrong A @0", "wrong A @0",
                       "wrong A @0", "wrong A @0", "right B @1"}
        << QStringList{"wrong", "wrong", "wrong", "wrong", "refused 60 s", "taken"};
    // Four wrong ones are one short of a refusal. Had the right one not cleared them, the last
    // line would be the fifth and give "refused 60 s".
    QTest::newRow("a right one clears the count")
        << QStringList{"wrong A @0", "wrong A @0", "wrong A @0",
                       "wrong A @0", "right A @1", "wrong A @2"}
        << QStringList{"wrong", "wrong", "wrong", "wrong", "taken", "wrong"};
    // Eight hours are 28800 s. Each use starts them anew: 56000 is 28000 after the last use and
    // still good, while 84801 is 28801 after it and one second too late.
    QTest::newRow("a session ends eight hours after its last use, not before")
        << QStringList{"right A @0", "use last @28000", "use last @56000", "use last @84801"}
        << QStringList{"taken", "session", "session", "none"};
    QTest::newRow("a session closed, and a forged one")
        << QStringList{"right A @0", "close last @1", "use last @2", "use forged @3"}
        << QStringList{"taken", "closed", "none", "none"};
}

void TestWebAccess::loginsAndSessionsFollowTheClock()
{
    QFETCH(QStringList, script);
    QFETCH(QStringList, gave);
    WebAccess::Clock::time_point now{};
    // The lambda reads the test's own variable, so setting it changes the time for the next call.
    // No password is hashed here; the script tells taken() whether it was right.
    WebAccess access(QByteArray("$argon2id$stand-in"), [&now] { return now; });
    QVERIFY(access.loginNeeded());
    const QHostAddress a("192.168.1.20");
    const QHostAddress b("192.168.1.21");
    WebAccess::Session last;
    QStringList said;
    for (const QString &line : script) {
        const QStringList words = line.split(' ');
        // The last word is an absolute time, not a step: "@30" becomes 30 seconds after the
        // clock's zero.
        now = WebAccess::Clock::time_point{} + std::chrono::seconds(words.last().mid(1).toInt());
        const QHostAddress &sender = words[1] == "B" ? b : a;
        if (words[0] == "wrong" || words[0] == "right") {
            // Asked before each login, as a refused sender's password is not to be looked at. The
            // wait it returns is the time left, which gives the "34 s".
            if (const auto wait = access.refusedFor(sender)) {
                said << QStringLiteral("refused %1 s").arg(wait->count());
                continue;
            }
            WebAccess::Session session;
            const WebAccess::Login login = access.taken(sender, words[0] == "right", &session);
            // The third outcome is the attempt that sets off the refusal. Its text is fixed here;
            // later attempts get the measured time from refusedFor().
            said << (login == WebAccess::Login::Taken   ? QStringLiteral("taken")
                     : login == WebAccess::Login::Wrong ? QStringLiteral("wrong")
                                                        : QStringLiteral("refused 60 s"));
            if (login == WebAccess::Login::Taken) {
                QCOMPARE(session.id.size(), 64);
                QVERIFY(session.token != session.id);
                // Kept beyond this line so that later "use" and "close" lines can name the
                // session.
                last = session;
            }
        } else if (words[0] == "close") {
            access.close(last.id);
            said << QStringLiteral("closed");
        } else {
            // The forged id is as long as a real one, so it has to fail because it is unknown and
            // not because of its length.
            const QByteArray id = words[1] == "forged" ? QByteArray(64, 'a') : last.id;
            const WebAccess::Session *session = access.session(id);
            said << (session ? QStringLiteral("session") : QStringLiteral("none"));
            if (session) {
                // The token is a second secret beside the id. It must match whole: one with its
                // last character replaced, or an empty one, is refused.
                QVERIFY(WebAccess::tokenMatches(*session, last.token));
                QVERIFY(!WebAccess::tokenMatches(*session, last.token.chopped(1) + 'x'));
                QVERIFY(!WebAccess::tokenMatches(*session, ""));
            }
        }
    }
    // Comparing the whole list also catches a line that gave no answer or one too many.
    QCOMPARE(said, gave);
}

QTEST_GUILESS_MAIN(TestWebAccess)
#include "tst_webaccess.moc"
