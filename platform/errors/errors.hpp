#pragma once
// Error values: text, identity, wrapping, and Is/As that a type may answer itself.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace tavrin::errors {

class Error;

// What an error type implements. Identity is the object: two errors are the
// same error only when they share one ErrorValue.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Error() const = 0;
  // The wrapped cause, or none.
  virtual errors::Error Unwrap() const;
  // A type's own answer to Is; consulted before unwrapping.
  virtual bool Is(const errors::Error& target) const;
};

// A handle to an error; empty means no error. Cheap to copy.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  // The text, or "" for no error.
  std::string Text() const { return v_ ? v_->Error() : std::string(); }
  const ErrorValue* get() const { return v_.get(); }
  const std::shared_ptr<const ErrorValue>& ptr() const { return v_; }
  Error Unwrap() const { return v_ ? v_->Unwrap() : Error(); }

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// A new error with its own identity.
Error New(std::string text);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// An error whose text is `text` and whose cause is `cause`.
Error Wrap(Error cause, std::string text);

// Wrapf(cause, "read block: {}", cause.Text()) style helper: text formatted, cause kept.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// True when err, or an error it wraps, is target or answers Is(target).
bool Is(const Error& err, const Error& target);

// The first error in err's chain of type T, or null.
template <typename T>
std::shared_ptr<const T> As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto p = std::dynamic_pointer_cast<const T>(e.ptr())) return p;
  }
  return nullptr;
}

// Make an error of type T (an ErrorValue subclass).
template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A value together with an error; the value means nothing when err is set.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace tavrin::errors

template <>
struct fmt::formatter<tavrin::errors::Error> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const tavrin::errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e ? e.Text() : std::string("<nil>"), ctx);
  }
};
