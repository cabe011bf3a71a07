#pragma once

#include "common/inbox.h"
#include "streamframer.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace veltrano
{

// One thing a peer asked for in a text or a packet.
struct CueRequest {
    enum class Kind {
        Cue,    // carry out `text` as if it had come on the serial line
        Status, // answer with the program's status
        Refused // answered at once with `answer`; nothing is carried out
    };
    Kind kind = Kind::Cue;
    QString text;
    QByteArray answer;
    // The connection is closed once this is answered.
    bool closeAfter = false;
};

// What a peer speaks: how its texts or packets are read into requests, and
// how it is answered. The sockets, the limits and the order of carrying out
// are the listener's and the same for every language.
class CueLanguage
{
public:
    virtual ~CueLanguage() = default;

    // Cuts a TCP stream into the units read() takes.
    virtual std::unique_ptr<StreamFramer> framer() const = 0;
    // The requests of one datagram or unit, in order. `fault`: why some or
    // all of it could not be read, for the sender's refusal line.
    virtual std::vector<CueRequest> read(QByteArrayView unit, QString *fault) const = 0;
    // The answer to a cue once carried out, or once it could not be.
    virtual QByteArray answer(const QString &text, const CueOutcome &outcome) const = 0;
    virtual QByteArray status(const QByteArray &json) const = 0;
    // Whether a datagram's cues are answered (TCP's always are).
    virtual bool answersDatagrams() const = 0;
    // The way a cue came, over a stream or in a datagram.
    virtual Source source(bool stream) const = 0;
    // The longest text of a cue, in bytes.
    qsizetype longestText() const { return m_longestText; }

    // A datagram: the longest one taken, in bytes, and what it is called in
    // a refusal; longer ones are refused unread.
    virtual qsizetype longestDatagram() const { return m_longestText; }
    virtual QString datagramName() const { return QStringLiteral("text"); }
    // What of a datagram read() takes.
    virtual QByteArray datagramUnit(QByteArray data) const { return data; }

protected:
    explicit CueLanguage(qsizetype longestText) : m_longestText(longestText) {}

private:
    qsizetype m_longestText;
};

// Plain text: a UDP datagram or a TCP line is one text, "STATUS" on TCP asks
// for the status; "OK <text>" or "ERR <cause>" is answered on TCP only.
class TextCues : public CueLanguage
{
public:
    explicit TextCues(qsizetype longestText) : CueLanguage(longestText) {}

    std::unique_ptr<StreamFramer> framer() const override;
    std::vector<CueRequest> read(QByteArrayView unit, QString *fault) const override;
    QByteArray answer(const QString &text, const CueOutcome &outcome) const override;
    QByteArray status(const QByteArray &json) const override;
    bool answersDatagrams() const override { return false; }
    Source source(bool stream) const override { return stream ? Source::Tcp : Source::Udp; }
    // A show controller's datagram may end in a line end; the text is what
    // stands before it.
    QByteArray datagramUnit(QByteArray data) const override;
};

// Open Sound Control: /veltrano/cue with one argument (a string, or a
// number as its decimal text), /veltrano/cue/TEXT with none,
// /veltrano/status; answered /veltrano/ok TEXT, /veltrano/error TEXT CAUSE,
// /veltrano/status JSON, and /veltrano/error ADDRESS "unknown address" for
// any other address. A bundle's messages are carried out in order, at once.
class OscCues : public CueLanguage
{
public:
    // The longest packet, in bytes, a datagram or a TCP stream's.
    static constexpr qsizetype longestPacket = 4096;

    explicit OscCues(qsizetype longestText) : CueLanguage(longestText) {}

    std::unique_ptr<StreamFramer> framer() const override;
    std::vector<CueRequest> read(QByteArrayView unit, QString *fault) const override;
    QByteArray answer(const QString &text, const CueOutcome &outcome) const override;
    QByteArray status(const QByteArray &json) const override;
    bool answersDatagrams() const override { return true; }
    Source source(bool stream) const override { return stream ? Source::OscTcp : Source::OscUdp; }
    qsizetype longestDatagram() const override { return longestPacket; }
    QString datagramName() const override { return QStringLiteral("packet"); }
};

// HTTP/1.x for a monitoring system: "GET /metrics" is answered with the
// status (the metrics' text); any other path is 404, any other method 405, a
// head that is no request 400, each answer closing the connection. An
// HTTP/1.1 client that has not asked for the close keeps its connection
// for the next request, as Prometheus does between scrapes. Nothing is
// carried out.
class HttpMetrics : public CueLanguage
{
public:
    static constexpr qsizetype longestHead = 8192;

    HttpMetrics() : CueLanguage(0) {}

    std::unique_ptr<StreamFramer> framer() const override;
    std::vector<CueRequest> read(QByteArrayView unit, QString *fault) const override;
    QByteArray answer(const QString &text, const CueOutcome &outcome) const override;
    QByteArray status(const QByteArray &text) const override;
    bool answersDatagrams() const override { return false; }
    Source source(bool) const override { return Source::Http; }
};

} // namespace veltrano
