// Plain-text cues from the network: a UDP datagram, or a TCP stream cut into
// lines, read and answered as the listener does (see fuzzcues.h).

#include "fuzzcues.h"
#include "network/cueconnection.h"

using namespace veltrano;
using namespace veltrano::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The listener's own longest text.
    static const TextCues language(CueLimits().longestText);
    FuzzInput input(data, size);
    takeAsTheListenerDoes(language, input, true);
    return 0;
}
