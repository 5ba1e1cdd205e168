#pragma once
// A small JSON value and writer for request parameters. A value is written in
// its own JSON form; RawJSON carries text that is already encoded, and a
// Marshaler lets a type of another package encode itself.
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/errors.hpp"

namespace tavrin::jsonrpc {

// JSON text written out as it is; the writer trusts it.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// A type that encodes itself. It appends its JSON text to out, or fails.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual errors::Error MarshalJSON(std::string& out) const = 0;
};

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // members in the order written

  // Constructors are defined below, once Member is complete.
  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : Value(int64_t(i), 0) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U u) : Value(uint64_t(u), 0) {}
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(RawJSON r);
  Value(Array a);
  Value(Object o);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  template <std::derived_from<Marshaler> M>
  Value(std::shared_ptr<M> m) : Value(std::shared_ptr<Marshaler>(std::move(m)), 0) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const RawJSON* AsRaw() const { return std::get_if<RawJSON>(&v_); }
  // The self-encoding value as T, or null when it holds something else.
  template <typename T>
  std::shared_ptr<T> As() const {
    auto p = std::get_if<std::shared_ptr<Marshaler>>(&v_);
    return p ? std::dynamic_pointer_cast<T>(*p) : nullptr;
  }

  // Appends the JSON text; fails for a non-finite number or a failing Marshaler.
  errors::Error AppendTo(std::string& out) const;

 private:
  Value(int64_t i, int);
  Value(uint64_t u, int);
  Value(std::shared_ptr<Marshaler> m, int);
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, RawJSON, Array, Object,
               std::shared_ptr<Marshaler>>
      v_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(int64_t i, int) : v_(i) {}
inline Value::Value(uint64_t u, int) : v_(u) {}
inline Value::Value(std::shared_ptr<Marshaler> m, int) : v_(std::move(m)) {}
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(RawJSON r) : v_(std::move(r)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Appends s as a JSON string, quoted and escaped.
void AppendQuoted(std::string& out, std::string_view s);

// The JSON text of v.
errors::Result<std::string> Marshal(const Value& v);

}  // namespace tavrin::jsonrpc
