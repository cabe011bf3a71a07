#pragma once

#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <iterator>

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

// The texts waiting for the receive cycle, oldest first. Bounded: a cycle
// carries out one text a tick, so a full inbox is a few seconds of them, and
// a flood cannot put a later command further back than that.
class TextInbox
{
public:
    static constexpr std::size_t capacity = 32;

    std::size_t size() const { return m_texts.size(); }
    bool empty() const { return m_texts.empty(); }
    const ArrivedText &front() const { return m_texts.front(); }

    // In the order of arrival: a text put late (a connection's next line,
    // taken once its last was answered) goes before those that came after
    // it. False, and the text dropped, when `capacity` texts wait already.
    bool put(ArrivedText text)
    {
        if (m_texts.size() >= capacity)
            return false;
        auto before = m_texts.end();
        while (before != m_texts.begin() && text.at < std::prev(before)->at)
            --before;
        m_texts.insert(before, std::move(text));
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
