/*
 * Keeps the sessions and the count of wrong passwords in memory, and wraps libsodium for hashes,
 * random ids and comparisons. A login takes two steps: the static passwordMatches, which touches
 * no member and may run on a worker, then taken, which turns its result into a session or a
 * counted failure. The maps have no lock, so the other methods belong on one thread.
 */
#include "webaccess.h"
#include "common/logparts.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace veltrano
{

namespace
{

bool sodiumReady()
{
    // A static local is initialised once, even when several threads come here together.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// 32 random bytes as hex: a session's id or token.
QByteArray randomHex()
{
    sodiumReady();
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // 32 bytes give 64 hex digits, and one more char holds the closing NUL.
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return {hex};
}

} // namespace

WebAccess::WebAccess(std::optional<QByteArray> passwordHash, Now now)
    : m_hash(std::move(passwordHash)), m_now(std::move(now))
{
    sodiumReady();
}

WebAccess::Session WebAccess::made()
{
    // The oldest session goes where too many are kept.
    if (m_sessions.size() >= mostSessions) {
        // A session past its time stays in the map until it is asked for or becomes the oldest
        // here.
        const auto oldest = std::min_element(
            m_sessions.begin(), m_sessions.end(),
            [](const auto &a, const auto &b) { return a.second.lastUse < b.second.lastUse; });
        m_sessions.erase(oldest);
    }
    Session session{randomHex(), randomHex()};
    m_sessions[session.id] = {session, m_now()};
    return session;
}

WebAccess::Session WebAccess::open()
{
    return made();
}

std::optional<std::chrono::seconds> WebAccess::refusedFor(const QHostAddress &sender) const
{
    const auto found = m_wrongs.find(sender.toString());
    // A sender with wrong tries but no refusal yet has the clock's zero here, which is past.
    if (found == m_wrongs.end() || found->second.refusedUntil <= m_now())
        return std::nullopt;
    // Rounded up, so that 200 ms left is told as 1 s and not as 0.
    return std::chrono::ceil<std::chrono::seconds>(found->second.refusedUntil - m_now());
}

WebAccess::Login WebAccess::taken(const QHostAddress &sender, bool matched, Session *session)
{
    // Asked again although the caller may have asked before the check: a refusal may have begun
    // meanwhile, and then even a right password is not taken.
    if (const auto refused = refusedFor(sender)) {
        qCDebug(lcWeb).noquote() << "login from" << sender.toString() << "refused for another"
                                 << refused->count() << "s";
        return Login::RefusedForAWhile;
    }
    Wrongs &wrongs = m_wrongs[sender.toString()];
    if (matched) {
        // This ends the life of the wrongs reference, so it must not be used afterwards.
        m_wrongs.erase(sender.toString());
        *session = made();
        qCDebug(lcWeb).noquote() << "login from" << sender.toString() << "taken";
        return Login::Taken;
    }
    if (++wrongs.count >= wrongBeforeRefusal) {
        // The count starts again at 0: tries one to four are Wrong, the fifth starts the refusal,
        // and after it there are five new tries.
        wrongs = {0, m_now() + refusalTime};
        qCDebug(lcWeb).noquote() << "login from" << sender.toString() << "wrong"
                                 << wrongBeforeRefusal << "times: refused for"
                                 << refusalTime.count() << "s";
        return Login::RefusedForAWhile;
    }
    qCDebug(lcWeb).noquote() << "login from" << sender.toString() << "wrong, time" << wrongs.count;
    return Login::Wrong;
}

const WebAccess::Session *WebAccess::session(QByteArrayView id)
{
    const auto found = m_sessions.find(id.toByteArray());
    if (found == m_sessions.end())
        return nullptr;
    if (m_now() - found->second.lastUse > sessionTime) {
        m_sessions.erase(found);
        return nullptr;
    }
    found->second.lastUse = m_now();
    // The pointer is into the map: it holds until this session is closed, expires or gives way to
    // a newer one.
    return &found->second.session;
}

bool WebAccess::tokenMatches(const Session &session, QByteArrayView token)
{
    // sodium_memcmp takes one length for both sides, so the sizes must be equal first.
    return token.size() == session.token.size() &&
           sodium_memcmp(token.data(), session.token.data(), size_t(token.size())) == 0;
}

void WebAccess::close(QByteArrayView id)
{
    m_sessions.erase(id.toByteArray());
}

QByteArray WebAccess::hashOf(QByteArrayView password)
{
    sodiumReady();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), static_cast<unsigned long long>(password.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {}; // out of memory
    return {hash};
}

bool WebAccess::passwordMatches(const QByteArray &hash, QByteArrayView password)
{
    sodiumReady();
    // The hash is read up to its NUL, so its form is checked before libsodium gets it.
    return isHash(hash) &&
           crypto_pwhash_str_verify(hash.constData(), password.data(),
                                    static_cast<unsigned long long>(password.size())) == 0;
}

bool WebAccess::isHash(QByteArrayView text)
{
    return text.startsWith("$argon2id$") && text.size() < crypto_pwhash_STRBYTES &&
           !text.contains('\0');
}

} // namespace veltrano
