#pragma once

// A value or the text of what went wrong. The text is what a page sees, so
// errors stay plain strings; nothing is thrown across a command boundary.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace webshell {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) {
  return Error{std::move(message)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_data(std::in_place_index<1>, std::move(error.message)) {}

  bool ok() const { return m_data.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(m_data); }
  const T& value() const& { return std::get<0>(m_data); }
  T&& value() && { return std::get<0>(std::move(m_data)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(m_data); }
  Error take_error() { return Error{std::get<1>(std::move(m_data))}; }

 private:
  std::variant<T, std::string> m_data;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error.message)) {}

  bool ok() const { return !m_error.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  const std::string& error() const { return *m_error; }
  Error take_error() { return Error{std::move(*m_error)}; }

 private:
  std::optional<std::string> m_error;
};

}  // namespace webshell

// Returns early with the error of a failed Result; yields the value otherwise.
#define TRY(expr)                                           \
  ({                                                        \
    auto _try_result = (expr);                              \
    if (!_try_result.ok()) return _try_result.take_error(); \
    std::move(_try_result).value();                         \
  })

// Marks a Result that cannot fail; a failure is a bug and ends the process.
#define MUST(expr)                        \
  ({                                      \
    auto _must_result = (expr);           \
    if (!_must_result.ok()) std::abort(); \
    std::move(_must_result).value();      \
  })
