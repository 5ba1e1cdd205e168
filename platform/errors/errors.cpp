/*
 * Provides the two basic error types, one plain and one with a cause, and the chain walk behind
 * Is.
 */
#include "platform/errors/errors.hpp"

namespace tavrin::errors {

// Defaults for a type with no cause and no view of its own on equality, which leaves Is with
// object identity alone.
errors::Error ErrorValue::Unwrap() const { return errors::Error(); }
bool ErrorValue::Is(const errors::Error&) const { return false; }

namespace {

class textError final : public ErrorValue {
 public:
  explicit textError(std::string t) : text_(std::move(t)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

class wrapError final : public ErrorValue {
 public:
  wrapError(errors::Error cause, std::string t) : cause_(std::move(cause)), text_(std::move(t)) {}
  std::string Error() const override { return text_; }
  errors::Error Unwrap() const override { return cause_; }

 private:
  errors::Error cause_;
  std::string text_;
};

}  // namespace

Error New(std::string text) { return Make<textError>(std::move(text)); }

Error Wrap(Error cause, std::string text) { return Make<wrapError>(std::move(cause), std::move(text)); }

bool Is(const Error& err, const Error& target) {
  // No error matches only no error; the loop below would never compare an empty handle.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
    // Asked at each level, so a wrapped error's own answer counts too.
    if (e.get()->Is(target)) return true;
  }
  return false;
}

}  // namespace tavrin::errors
