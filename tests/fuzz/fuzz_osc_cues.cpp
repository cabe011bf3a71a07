// OSC from show controllers: a UDP packet, or a TCP stream in SLIP or with
// size prefixes, its messages and bundles read and answered as the listener
// does (see fuzzcues.h). Every answer to a cue, read back as the controller
// reads it, names that cue.

#include "fuzzcues.h"
#include "network/cueconnection.h"
#include "network/oscpacket.h"

using namespace veltrano;
using namespace veltrano::fuzz;

namespace
{

void checkAnswerReadBack(const OscCues &language, const QString &text)
{
    const OscPacket back = readOscPacket(language.answer(text, {true, {}}));
    if (back.messages.size() != 1 || back.messages.front().address != "/veltrano/ok" ||
        back.messages.front().arguments.size() != 1 ||
        back.messages.front().arguments.front().text != text)
        finding("an answer that does not name its cue", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const OscCues language(CueLimits().longestText);
    FuzzInput input(data, size);
    takeAsTheListenerDoes(language, input, true);
    if (!(input.choices & 1) && input.rest.size() <= language.longestDatagram()) {
        QString fault;
        for (const CueRequest &request : language.read(input.rest, &fault))
            if (request.kind == CueRequest::Kind::Cue)
                checkAnswerReadBack(language, request.text);
    }
    return 0;
}
