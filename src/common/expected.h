#pragma once

#include <QString>

#include <utility>
#include <variant>

namespace veltrano
{

// Why a step could not give what it was asked for, in the words the report
// says it in ("no such port number", "\"Fry\" is no day").
template <typename E = QString> struct Unexpected {
    E error;
};

inline Unexpected<QString> unexpected(QString cause)
{
    return {std::move(cause)};
}

// What a step that can fail gives: its value, or why it could not, as C++23's
// std::expected does (not every compiler the project builds with has it
// yet). Every step below the failure rule fails this way; the failure rule
// alone decides what a failure means for the show (common/failure.h).
template <typename T, typename E = QString> class [[nodiscard]] Expected
{
public:
    // Not explicit, as std::expected: a step returns its value, or unexpected(cause).
    Expected(T value) : m_held(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected<E> failure) : m_held(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const { return m_held.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T &value() { return std::get<0>(m_held); }
    const T &value() const { return std::get<0>(m_held); }
    T &operator*() { return value(); }
    const T &operator*() const { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    const E &error() const { return std::get<1>(m_held); }

private:
    std::variant<T, E> m_held;
};

// A step that gives nothing but can fail.
template <typename E> class [[nodiscard]] Expected<void, E>
{
public:
    Expected() = default;
    Expected(Unexpected<E> failure) : m_error(std::move(failure.error)), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    const E &error() const { return m_error; }

private:
    E m_error{};
    bool m_failed = false;
};

} // namespace veltrano
