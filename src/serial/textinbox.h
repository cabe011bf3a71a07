#pragma once

#include <QString>

#include <chrono>
#include <deque>
#include <functional>

namespace veltrano
{

// A text that came from elsewhere than the serial line, to be carried out by
// the receive cycle like a chunk read from the line.
struct ArrivedText {
    using Clock = std::chrono::steady_clock;

    QString text;
    // When it arrived, to take it in turn with the serial line's characters.
    Clock::time_point at;
    // Called with one line once the text has been carried out: "OK <text>",
    // or "ERR <cause>". Empty where the sender expects no answer.
    std::function<void(const QString &answer)> answer;
};

// The texts waiting for the receive cycle, oldest first. Bounded: a sender
// cannot make the program hold more than `capacity` texts.
class TextInbox
{
public:
    static constexpr std::size_t capacity = 64;

    std::size_t size() const { return m_texts.size(); }
    bool empty() const { return m_texts.empty(); }
    const ArrivedText &front() const { return m_texts.front(); }

    // False, and the text dropped, when `capacity` texts wait already.
    bool put(ArrivedText text)
    {
        if (m_texts.size() >= capacity)
            return false;
        m_texts.push_back(std::move(text));
        return true;
    }

    ArrivedText take()
    {
        ArrivedText text = std::move(m_texts.front());
        m_texts.pop_front();
        return text;
    }

private:
    std::deque<ArrivedText> m_texts;
};

} // namespace veltrano
