#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace corvala::mux {

// The error of a failed Result, before it knows the value type: return fail(message).
template <typename E = QString>
struct Failed
{
    E error;
};

template <typename E>
Failed<E> fail(E error)
{
    return Failed<E>{std::move(error)};
}


// What a reader of bytes gives back: a value, or the error (a message) telling why there is none.
template <typename T, typename E = QString>
class Result
{
public:
    Result(T value) : m_value(std::move(value)) {}
    Result(Failed<E> failed) : m_error(std::move(failed.error)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }

    const T &value() const & { return *m_value; }
    T &value() & { return *m_value; }
    T &&value() && { return std::move(*m_value); }
    const T &operator*() const & { return *m_value; }
    T &operator*() & { return *m_value; }
    const T *operator->() const { return &*m_value; }
    T *operator->() { return &*m_value; }

    // Empty (default) when ok.
    const E &error() const { return m_error; }

private:
    std::optional<T> m_value;
    E m_error{};
};

// A Result with nothing to give back but success.
struct Done
{
};

} // namespace corvala::mux
