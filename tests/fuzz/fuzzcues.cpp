#include "fuzzcues.h"

#include <algorithm>

namespace veltrano::fuzz
{

namespace
{

// As much of a stream as a connection holds unread.
constexpr qsizetype connectionBuffer = qsizetype{16} * 1024;

const QByteArray statusJson = QByteArrayLiteral("{\"open\":true,\"last_command\":null}");

class Taker
{
public:
    Taker(const CueLanguage &language, bool framesBack)
        : m_language(language), m_framesBack(framesBack)
    {
    }

    void datagram(const QByteArray &data) const
    {
        // Longer ones are refused unread; an empty one asks for nothing.
        if (data.size() > m_language.longestDatagram())
            return;
        const QByteArray unit = m_language.datagramUnit(data);
        if (unit.isEmpty())
            return;
        QString fault;
        for (const CueRequest &request : m_language.read(unit, &fault))
            answer(request, nullptr);
    }

    void stream(const QByteArray &data, std::uint32_t seed) const
    {
        const std::unique_ptr<StreamFramer> framer = m_language.framer();
        PieceLengths pieces(seed, connectionBuffer);
        qsizetype at = 0;
        while (at < data.size() && !framer->overlong()) {
            const qsizetype room = connectionBuffer - framer->held();
            if (room <= 0)
                finding("a stream held more than a connection reads",
                        QString::number(framer->held()));
            const qsizetype piece = std::min({pieces.next(), room, data.size() - at});
            framer->append(QByteArrayView(data).sliced(at, piece));
            at += piece;
            takeUnits(*framer);
        }
        if (!framer->overlong()) {
            framer->endInput();
            takeUnits(*framer);
        }
        if (framer->overlong() && framer->next())
            finding("a unit came out after one was too long");
    }

private:
    void takeUnits(StreamFramer &framer) const
    {
        while (const std::optional<QByteArray> unit = framer.next()) {
            if (unit->size() > framer.longest())
                finding("a unit longer than the longest", QString::number(unit->size()));
            QString fault;
            for (const CueRequest &request : m_language.read(*unit, &fault))
                answer(request, &framer);
        }
    }

    // As the listener answers: a refusal at once, the status, a cue once
    // carried out (or not).
    void answer(const CueRequest &request, const StreamFramer *framer) const
    {
        switch (request.kind) {
        case CueRequest::Kind::Refused:
            if (request.answer.isEmpty() && (framer || m_language.answersDatagrams()))
                finding("a refusal without an answer", request.text);
            send(request.answer, framer);
            return;
        case CueRequest::Kind::Status:
            send(m_language.status(statusJson), framer);
            return;
        case CueRequest::Kind::Cue:
            break;
        }
        if (request.text.isEmpty())
            finding("an empty cue to carry out");
        send(m_language.answer(request.text, {true, {}}), framer);
        send(m_language.answer(request.text, {false, QStringLiteral("file not found")}), framer);
    }

    void send(const QByteArray &answer, const StreamFramer *framer) const
    {
        if (!framer || !m_framesBack || answer.isEmpty())
            return;
        const QByteArray framed = framer->frame(answer);
        // The peer reads its answers as the program reads its units, but
        // without the program's limit: an answer may be longer than a cue.
        const std::unique_ptr<StreamFramer> peer = m_language.framer();
        if (answer.size() > peer->longest())
            return;
        peer->append(framed);
        const std::optional<QByteArray> back = peer->next();
        if (!back || *back != answer)
            finding("an answer the peer cannot frame back", QString::fromLatin1(framed.toHex()));
    }

    const CueLanguage &m_language;
    const bool m_framesBack;
};

} // namespace

void takeAsTheListenerDoes(const CueLanguage &language, FuzzInput &input, bool framesBack)
{
    const Taker taker(language, framesBack);
    if (input.choices & 1)
        taker.stream(input.rest, input.choices >> 1);
    else
        taker.datagram(input.rest);
}

} // namespace veltrano::fuzz
