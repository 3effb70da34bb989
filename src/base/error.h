// Error values with a chain of messages, and Result<T>, the return type of
// every fallible operation.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tervald {

// An error: a chain of messages, outermost context first, innermost cause last.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The system's text for errno value `errnum`, as "<text> (os error N)".
  static Error os(int errnum);

  // Puts `outer` in front of this error: it becomes the outermost message.
  [[nodiscard]] Error context(std::string outer) &&;
  [[nodiscard]] Error context(std::string outer) const&;

  // The outermost message.
  const std::string& message() const { return chain_.back(); }
  // Every message, outermost first.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  std::size_t depth() const { return chain_.size(); }
  // The whole chain on one line, "outer: inner: cause": what a log line shows.
  std::string chain_text() const;

  // The process's error report: "Error: ...", then "Caused by:" and the causes.
  std::string report() const;

 private:
  std::vector<std::string> chain_;  // innermost first, so context() appends
};

// "<strerror text> (os error N)".
std::string os_error_text(int errnum);

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}        // NOLINT: implicit by design

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { assert(!has_value()); return std::get<1>(v_); }
  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit by design

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }

  Error& error() & { assert(!ok_); return error_; }
  const Error& error() const& { assert(!ok_); return error_; }
  Error&& error() && { assert(!ok_); return std::move(error_); }

 private:
  Error error_{""};
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace tervald
