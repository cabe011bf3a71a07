#pragma once

#include "common/ways.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>

namespace veltrano
{

// How a text that came with a wish for an answer went: carried out, or not,
// and why not (a failure's own message, or that it is no command).
struct CueOutcome {
    bool carriedOut = false;
    QString cause;
};

// A text that came by another way than the serial line (the network, and
// whatever way in comes next), to be carried out by the receive cycle like
// a chunk read from the line.
struct ArrivedText {
    using Clock = std::chrono::steady_clock;

    QString text;
    // When it arrived, to take it in turn with the serial line's characters.
    Clock::time_point at;
    // Called once the text has been carried out, or has failed. Empty where
    // the sender expects no answer.
    std::function<void(const CueOutcome &outcome)> answer;
    // The way it came.
    Source source = Source::Serial;
};

// Where every way in puts its texts; the receive cycle takes them out in the
// order they arrived. Kept here, below the rooms that fill it and the one
// that empties it, so that a way in needs to know nothing of the cycle.
class Inbox
{
public:
    virtual ~Inbox() = default;

    // False, and the text dropped, unless `keepFree` places stay free once
    // it is in: a way in that can flood keeps room for the others.
    virtual bool put(ArrivedText text, std::size_t keepFree = 0) = 0;
    // How many texts wait.
    virtual std::size_t size() const = 0;
};

} // namespace veltrano
