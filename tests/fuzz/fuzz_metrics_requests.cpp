// The metrics endpoint's HTTP requests: a TCP stream cut into request heads,
// each read and answered as the listener does (see fuzzcues.h).

#include "fuzzcues.h"

using namespace veltrano;
using namespace veltrano::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const HttpMetrics language;
    FuzzInput input(data, size);
    // Served over TCP only.
    input.choices |= 1;
    takeAsTheListenerDoes(language, input, false);
    return 0;
}
