#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace veltrano
{

// Who may use the technician's page: the password's hash (none: the page
// asks for no login, as on this computer alone), the sessions of those who
// logged in (a random id in a cookie, a random token for every action, each
// session ending after a time without use), and the wrong passwords counted
// by sender: after several, that sender's logins are refused for a while.
// Nothing of a password is kept or said; only its hash is known.
class WebAccess
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr int wrongBeforeRefusal = 5;
    static constexpr std::chrono::seconds refusalTime{60};
    static constexpr std::chrono::hours sessionTime{8};
    static constexpr std::size_t mostSessions = 64;

    explicit WebAccess(std::optional<QByteArray> passwordHash, Now now = &Clock::now);

    bool loginNeeded() const { return m_hash.has_value(); }
    QByteArray passwordHash() const { return m_hash.value_or(QByteArray()); }

    struct Session {
        QByteArray id;
        QByteArray token;
    };
    // A session of its own for whoever asks, where no login is needed.
    Session open();

    // How a login went.
    enum class Login { Taken, Wrong, RefusedForAWhile };
    // Whether a sender may try now; how long until it may, where not.
    std::optional<std::chrono::seconds> refusedFor(const QHostAddress &sender) const;
    // The answer of a password's check (passwordMatches, on any thread):
    // a session where it matched, the sender's wrong ones counted where not.
    Login taken(const QHostAddress &sender, bool matched, Session *session);

    // The session of a cookie's id, where it is one and has not ended; its
    // time starts again.
    const Session *session(QByteArrayView id);
    // Whether the token is the session's own (compared in constant time).
    static bool tokenMatches(const Session &session, QByteArrayView token);
    void close(QByteArrayView id);

    // The hash to keep in the settings file (Argon2id, libsodium's
    // "$argon2id$..." string); slow and memory-hard on purpose.
    static QByteArray hashOf(QByteArrayView password);
    // Whether the password is the one of the hash; takes the hash's time
    // (about 0.1 s), so a server runs it off its window's thread.
    static bool passwordMatches(const QByteArray &hash, QByteArrayView password);
    // Whether the text is such a hash at all.
    static bool isHash(QByteArrayView text);

private:
    Session made();

    std::optional<QByteArray> m_hash;
    Now m_now;
    struct Kept {
        Session session;
        Clock::time_point lastUse;
    };
    std::map<QByteArray, Kept> m_sessions;
    struct Wrongs {
        int count = 0;
        Clock::time_point refusedUntil;
    };
    std::map<QString, Wrongs> m_wrongs;
};

} // namespace veltrano
