#pragma once

// Network texts taken as the listener takes them, for the targets of each
// language: a datagram is size-checked, trimmed as the language trims it and
// read; a stream arrives in pieces of the lengths a peer's writes and the
// network cut it into, is framed into units, and each unit is read; every
// request is answered as the listener answers it.

#include "fuzzinput.h"
#include "network/cuelanguage.h"

namespace veltrano::fuzz
{

// The input's choices: bit 0 a stream (TCP) rather than a datagram (UDP);
// the other bits the seed of the stream's piece lengths. With `framesBack`,
// every answer framed for the peer is framed back into the same unit by a
// framer that starts afresh (the peer's own reading of it).
void takeAsTheListenerDoes(const CueLanguage &language, FuzzInput &input, bool framesBack);

} // namespace veltrano::fuzz
