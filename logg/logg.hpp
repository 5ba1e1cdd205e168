#pragma once
// The process's structured logger: levelled records with ordered key/value
// attributes, written to standard error as key=value text or as a colour
// console line, one write(2) per record.
//
//   auto lo = logg::NewLogg({});
//   lo->Info("starting tavrin", "build", "dev");
//   lo->Warn("tx reverted", "hash", tx.Hash(), "revert_reason", reason);
//   auto sub = lo->With("component", "syncer");
//
// Attributes come as alternating key, value arguments. A value may be text,
// an integer, a boolean, a floating-point number, an errors::Error, a
// hexutil::BigInt, anything with a Hex() member (hashes, addresses), a
// std::exception or std::exception_ptr (panic values), or anything that {fmt}
// or operator<< can print. The source location is taken where the message
// argument is written, so wrappers that forward a logg::Msg keep the caller's.
#include <boost/multiprecision/cpp_int.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"

namespace tavrin::logg {

// The output form. Any value other than Human selects the text form.
enum FormatType : int {
  Logfmt = 0,
  Human = 1,
};

// Levels are signed integers; a logger drops records below its minimum.
enum Level : int {
  LevelDebug = -4,
  LevelInfo = 0,
  LevelWarn = 4,
  LevelError = 8,
};

struct LoggOpts {
  std::string Component{};  // when set, every record carries "component"
  std::string Group{};      // when set, record attributes are qualified "group.key"
  logg::FormatType FormatType = Logfmt;
  Level LogLevel = LevelInfo;  // debug (-4) also turns on source locations
};

using Deadline = std::chrono::steady_clock::time_point;

// Where finished lines go. Write gets one whole line (newline included) and
// must not interleave it with another; failures are swallowed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) noexcept = 0;
  // Like Write, but gives the line up at the deadline. Sinks that cannot
  // stall just write it.
  virtual void WriteBy(std::string_view line, Deadline) noexcept { Write(line); }
};

// Writes each line to a file descriptor with one write(2), under a lock.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) noexcept override;
  // Neither the lock (another thread may be blocked in write(2) holding it)
  // nor a descriptor nobody reads can hold this one past the deadline.
  void WriteBy(std::string_view line, Deadline deadline) noexcept override;

 private:
  // The writer's turn, taken with a deadline where needed. A condition
  // variable rather than a timed mutex, whose timed lock the thread
  // sanitizer cannot see.
  bool takeTurn(const Deadline* deadline) noexcept;
  void giveTurn() noexcept;

  int fd_;
  std::mutex mu_;
  std::condition_variable turnFree_;
  bool busy_ = false;
};

// Collects lines in memory; for tests.
class StringSink final : public Sink {
 public:
  void Write(std::string_view line) noexcept override;
  std::string Text() const;
  std::vector<std::string> Lines() const;  // without their newlines

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The wall clock of records; tests inject a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A source file and line. (The builtins, unlike std::source_location, are
// there in every compiler the project builds with.)
struct SourceLoc {
  const char* file = "";
  unsigned line = 0;
  const char* file_name() const { return file; }
  unsigned line_number() const { return line; }
  static SourceLoc current(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE()) { return {f, l}; }
};

// The message of a record, with the source location of the expression that
// wrote it (captured by the implicit conversion at the call site).
struct Msg {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  Msg(const S& s, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())  // NOLINT: implicit on purpose
      : text(s), loc{file, line} {}
  Msg(std::string_view s, SourceLoc l) : text(s), loc(l) {}
  std::string_view text;
  SourceLoc loc;
};

// A type-erased attribute value, valid for the duration of one call.
class Value {
 public:
  enum class Kind : uint8_t { String, Int, Uint, Bool, Float, Other };

  Value() : kind_(Kind::String) {}
  static Value Str(std::string_view s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = s;
    return v;
  }
  static Value Int(int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.n_.i = i;
    return v;
  }
  static Value Uint(uint64_t u) {
    Value v;
    v.kind_ = Kind::Uint;
    v.n_.u = u;
    return v;
  }
  static Value Bool(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.n_.b = b;
    return v;
  }
  static Value Float(double f) {
    Value v;
    v.kind_ = Kind::Float;
    v.n_.f = f;
    return v;
  }
  // obj stays owned by the caller; append writes its text form to out.
  static Value Other(const void* obj, void (*append)(const void*, std::string&)) {
    Value v;
    v.kind_ = Kind::Other;
    v.obj_ = obj;
    v.append_ = append;
    return v;
  }

  Kind kind() const { return kind_; }
  // Appends the value's text form (unquoted).
  void AppendText(std::string& out) const;
  std::string Text() const {
    std::string s;
    AppendText(s);
    return s;
  }

 private:
  Kind kind_;
  union {
    int64_t i;
    uint64_t u;
    bool b;
    double f;
  } n_{};
  std::string_view s_;
  const void* obj_ = nullptr;
  void (*append_)(const void*, std::string&) = nullptr;
};

struct Attr {
  std::string_view key;
  Value value;
};

namespace detail {

template <typename T>
concept HasHex = requires(const T& t) {
  { t.Hex() } -> std::convertible_to<std::string>;
};
template <typename T>
concept Ostreamable = requires(std::ostream& os, const T& t) { os << t; };

// Text of an exception in flight: what() for std::exception, the text of a
// thrown string or errors::Error, else a fixed placeholder.
std::string ExceptionText(const std::exception_ptr& ep);

template <typename T>
void appendOther(const void* p, std::string& out) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, errors::Error>) {
    if (v) {
      out += v.Text();
    } else {
      out += "<nil>";
    }
  } else if constexpr (boost::multiprecision::is_number<T>::value) {
    out += v.str();
  } else if constexpr (HasHex<T>) {
    out += v.Hex();
  } else if constexpr (std::is_same_v<T, std::exception_ptr>) {
    out += ExceptionText(v);
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    out += v.what();
  } else if constexpr (fmt::is_formattable<T>::value) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (Ostreamable<T>) {
    fmt::format_to(std::back_inserter(out), "{}", fmt::streamed(v));
  } else {
    static_assert(sizeof(T) == 0, "logg: no text form for this attribute value type");
  }
}

}  // namespace detail

// Turns one attribute argument into a Value that refers to it.
template <typename T>
Value MakeValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char>) {
    if constexpr (std::is_signed_v<U>) {
      return Value::Int(static_cast<int64_t>(v));
    } else {
      return Value::Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_enum_v<U> && !fmt::is_formattable<U>::value) {
    return Value::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value::Float(static_cast<double>(v));
  } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<const U&, std::string_view>) {
    return v ? Value::Str(std::string_view(v)) : Value::Str("<nil>");
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Value::Str(std::string_view(v));
  } else if constexpr (std::is_same_v<U, char>) {
    return Value::Str(std::string_view(&v, 1));
  } else {
    return Value::Other(&v, &detail::appendOther<U>);
  }
}

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

// A logger. Immutable and safe to use from every thread; derivations leave
// the logger they came from unchanged.
class Logger : public std::enable_shared_from_this<Logger> {
 public:
  struct Shared;  // the handler: form, minimum level, sink, clock

  Logger(std::shared_ptr<const Shared> shared, std::vector<std::pair<std::string, std::string>> own,
         std::string groupPrefix);

  template <typename... A>
  void Debug(Msg m, const A&... attrs) const {
    log(LevelDebug, m, attrs...);
  }
  template <typename... A>
  void Info(Msg m, const A&... attrs) const {
    log(LevelInfo, m, attrs...);
  }
  template <typename... A>
  void Warn(Msg m, const A&... attrs) const {
    log(LevelWarn, m, attrs...);
  }
  template <typename... A>
  void Error(Msg m, const A&... attrs) const {
    log(LevelError, m, attrs...);
  }
  // A record at any level; the four above are what the service uses.
  template <typename... A>
  void Log(Level level, Msg m, const A&... attrs) const {
    log(level, m, attrs...);
  }
  // A record that is dropped if it cannot be written by the deadline: for the
  // last words of a process that must end even when standard error stalls.
  template <typename... A>
  void LogBy(Deadline deadline, Level level, Msg m, const A&... attrs) const {
    logTo(level, m, &deadline, attrs...);
  }

  bool Enabled(Level level) const { return level >= minLevel_; }
  Level MinLevel() const { return static_cast<Level>(minLevel_); }

  // A logger that adds these key/value attributes to every record, after the
  // ones it already adds (qualified by any group opened so far).
  template <typename... A>
  std::shared_ptr<Logger> With(const A&... attrs) const {
    static_assert(sizeof...(A) % 2 == 0, "logg: attributes come as key, value pairs");
    if constexpr (sizeof...(A) == 0) {
      return std::const_pointer_cast<Logger>(shared_from_this());
    } else {
      Attr arr[sizeof...(A) / 2];
      fill(arr, attrs...);
      return with(arr, sizeof...(A) / 2);
    }
  }
  // A logger whose record attributes are written as "name.key".
  std::shared_ptr<Logger> WithGroup(std::string_view name) const;

  // The non-template entry behind the methods above; the level is checked.
  // With a deadline the line goes to the sink's WriteBy.
  void Write(Level level, const Msg& m, const Attr* attrs, size_t n, const Deadline* deadline = nullptr) const;

 private:
  template <typename... A>
  void log(int level, const Msg& m, const A&... attrs) const {
    logTo(level, m, nullptr, attrs...);
  }
  template <typename... A>
  void logTo(int level, const Msg& m, const Deadline* deadline, const A&... attrs) const {
    if (level < minLevel_) return;  // the one comparison a dropped record costs
    static_assert(sizeof...(A) % 2 == 0, "logg: attributes come as key, value pairs");
    if constexpr (sizeof...(A) == 0) {
      Write(static_cast<Level>(level), m, nullptr, 0, deadline);
    } else {
      Attr arr[sizeof...(A) / 2];
      fill(arr, attrs...);
      Write(static_cast<Level>(level), m, arr, sizeof...(A) / 2, deadline);
    }
  }

  static void fill(Attr*) {}
  template <typename K, typename V, typename... Rest>
  static void fill(Attr* out, const K& key, const V& value, const Rest&... rest) {
    static_assert(std::is_convertible_v<const K&, std::string_view>, "logg: attribute keys are text");
    out->key = std::string_view(key);
    out->value = MakeValue(value);
    fill(out + 1, rest...);
  }

  std::shared_ptr<Logger> with(const Attr* attrs, size_t n) const;

  int minLevel_;
  std::shared_ptr<const Shared> shared_;
  // The logger's own attributes, keys already qualified, values as text.
  std::vector<std::pair<std::string, std::string>> own_;
  std::string groupPrefix_;  // "g." or "g1.g2." or empty
};

// The logger of LoggOpts, writing to standard error.
std::shared_ptr<Logger> NewLogg(LoggOpts o);
// The same with another sink and clock (an empty clock is the system clock).
std::shared_ptr<Logger> NewLogg(LoggOpts o, std::shared_ptr<Sink> sink, Clock clock = {});

// baseLogger itself when both texts are empty; else a logger that adds
// "component" (when set) and then opens the group (when set).
std::shared_ptr<Logger> enrichLogger(std::shared_ptr<Logger> baseLogger, const std::string& component,
                                           const std::string& group);

}  // namespace tavrin::logg
