#pragma once

#include "common/inbox.h"

#include <deque>
#include <functional>
#include <iterator>
#include <utility>

namespace veltrano
{

// The texts waiting for the receive cycle, oldest first. Bounded: a cycle
// carries out one text a tick, so a full inbox is a few seconds of them, and
// a flood cannot put a later command further back than that.
class TextInbox : public Inbox
{
public:
    static constexpr std::size_t capacity = 32;

    std::size_t size() const override { return m_texts.size(); }
    bool empty() const { return m_texts.empty(); }
    const ArrivedText &front() const { return m_texts.front(); }

    // In the order of arrival: a text put late (a connection's next line,
    // taken once its last was answered) goes before those that came after
    // it.
    bool put(ArrivedText text, std::size_t keepFree = 0) override
    {
        if (m_texts.size() + keepFree >= capacity)
            return false;
        auto before = m_texts.end();
        while (before != m_texts.begin() && text.at < std::prev(before)->at)
            --before;
        m_texts.insert(before, std::move(text));
        if (m_whenPut)
            m_whenPut();
        return true;
    }

    // Called after each text put: the cycle, which takes them, is told.
    void whenPut(std::function<void()> call) { m_whenPut = std::move(call); }

    ArrivedText take()
    {
        ArrivedText text = std::move(m_texts.front());
        m_texts.pop_front();
        return text;
    }

private:
    std::deque<ArrivedText> m_texts;
    std::function<void()> m_whenPut;
};

} // namespace veltrano
