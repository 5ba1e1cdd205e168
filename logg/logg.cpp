/*
 * Turns one log call into one finished line and hands it to a sink. NewLogg builds the Shared
 * settings, and a derived logger points to the same settings while holding its own copy of
 * attributes and group prefix. Logger::Write filters by level, takes the time from a per-thread
 * cache, builds the line in a per-thread buffer in console or key=value form, and passes it to the
 * sink, with a deadline if one was given. FdSink lets one thread at a time write its line, while
 * StringSink appends to memory. Failures along this path cost the record and do not reach the
 * caller.
 */
#include "logg/logg.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "logg/quote.hpp"

namespace tavrin::logg {

// The settings that a logger and those derived from it have in common. Loggers hold it as pointer
// to const, so threads read it without a lock; it is filled in NewLogg before the first logger
// exists.
struct Logger::Shared {
  bool human = false;
  bool addSource = false;
  int minLevel = LevelInfo;
  std::shared_ptr<Sink> sink;
  // May be empty; Logger::Write then reads the system clock.
  Clock clock;
};

// ---------------------------------------------------------------- sinks

bool FdSink::takeTurn(const Deadline* deadline) noexcept {
  // mu_ guards just the busy_ flag and is not held during the write itself. That lets a waiter
  // with a deadline give up while another thread is stuck in write(2).
  std::unique_lock lk(mu_);
  auto free = [&] { return !busy_; };
  if (deadline) {
    // The predicate is checked once more at the deadline, so a turn freed at the last moment is
    // still taken. On false the caller owns no turn and must not give one back.
    if (!turnFree_.wait_until(lk, *deadline, free)) return false;
  } else {
    turnFree_.wait(lk, free);
  }
  busy_ = true;
  return true;
}

void FdSink::giveTurn() noexcept {
  {
    std::lock_guard lk(mu_);
    busy_ = false;
  }
  // One waiter is enough, because one turn was freed. Notifying after the lock is released keeps
  // the woken thread from blocking on mu_ straight away.
  turnFree_.notify_one();
}

void FdSink::Write(std::string_view line) noexcept {
  // Without a deadline this returns only once the turn is taken, so the result needs no check.
  takeTurn(nullptr);
  // Gives the turn back on every way out, including the early return on a write error; a turn left
  // taken would block all later writers.
  struct Give {
    FdSink* s;
    ~Give() { s->giveTurn(); }
  } give{this};
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the line. The loop sends the rest within the same turn, so no
  // other record of this sink lands in between.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // closed, broken or full: the record is lost, the writer goes on
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void FdSink::WriteBy(std::string_view line, Deadline deadline) noexcept {
  if (!takeTurn(&deadline)) return;
  // Declared only after the turn was won, so that a timed-out wait does not release a turn held by
  // another thread.
  struct Give {
    FdSink* s;
    ~Give() { s->giveTurn(); }
  } give{this};
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    // Rounded up: with 0.4 ms left poll gets 1, not 0. A zero timeout would return at once and
    // drop the line with time still left.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{fd_, POLLOUT, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<decltype(wait)>(wait, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    // Zero from poll means the time ran out. An error or hang-up also ends the attempt, even if
    // the descriptor is reported writable as well.
    if (r <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    // Once a pipe is writable it takes PIPE_BUF bytes without blocking.
    ssize_t n = ::write(fd_, p, std::min<size_t>(left, PIPE_BUF));
    if (n < 0) {
      // EAGAIN comes from a non-blocking descriptor; going round again polls anew and checks the
      // deadline first, so the retries are bounded.
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void StringSink::Write(std::string_view line) noexcept {
  // Appending may run out of memory, and an exception leaving a noexcept function would end the
  // process.
  try {
    std::lock_guard lk(mu_);
    text_.append(line);
  } catch (...) {
  }
}

std::string StringSink::Text() const {
  std::lock_guard lk(mu_);
  return text_;
}

std::vector<std::string> StringSink::Lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text_.size()) {
    size_t nl = text_.find('\n', start);
    // A last piece without a newline still counts as a line: "a\nb" gives "a" and "b". A final
    // newline adds no empty entry, so "a\n" gives just "a".
    if (nl == std::string::npos) nl = text_.size();
    out.emplace_back(text_, start, nl - start);
    start = nl + 1;
  }
  return out;
}

// ---------------------------------------------------------------- values

void Value::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::String:
      out.append(s_);
      return;
    case Kind::Int: {
      fmt::format_int f(n_.i);
      out.append(f.data(), f.size());
      return;
    }
    case Kind::Uint: {
      fmt::format_int f(n_.u);
      out.append(f.data(), f.size());
      return;
    }
    case Kind::Bool:
      out.append(n_.b ? "true" : "false");
      return;
    case Kind::Float:
      fmt::format_to(std::back_inserter(out), "{}", n_.f);
      return;
    case Kind::Other:
      // Calls the function stored beside the type-erased pointer, which knows the real type. The
      // object is borrowed and must still be alive here.
      append_(obj_, out);
      return;
  }
}

namespace detail {

// Rethrows the exception to learn its type, as an exception_ptr cannot be inspected directly. The
// last handler catches what remains, so nothing escapes for an unlisted type.
std::string ExceptionText(const std::exception_ptr& ep) {
  if (!ep) return "<nil>";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const errors::Error& e) {
    return e ? e.Text() : "<nil>";
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

// ---------------------------------------------------------------- time

namespace {

// Local time pieces, recomputed once a second per thread: localtime_r takes
// a process-wide lock and is by far the dearest part of a record.
struct TimeCache {
  // A start value that no real clock reading matches, so the first call on a thread fills the
  // cache.
  int64_t sec = INT64_MIN;
  char stamp[32];  // "2006-01-02T15:04:05"
  size_t stampLen = 0;
  char zone[8];  // "Z" or "+05:30"
  size_t zoneLen = 0;
  char clock12[8];  // "3:04PM"
  size_t clock12Len = 0;
};

// The reference points into this thread's cache and changes with the next call for another second.
// Logger::Write therefore copies the pieces into the line before it runs any value's text form,
// which may log and refresh the cache.
const TimeCache& localTime(int64_t sec) {
  thread_local TimeCache c;
  if (c.sec == sec) return c;
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // If local time is not available the record carries UTC, and the zero offset makes the zone
  // print as "Z".
  if (localtime_r(&t, &tm) == nullptr) {
    gmtime_r(&t, &tm);
    tm.tm_gmtoff = 0;
  }
  auto r = fmt::format_to_n(c.stamp, sizeof c.stamp, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // format_to_n reports the length the full text would have had, so it is capped at what the array
  // holds.
  c.stampLen = std::min(r.size, sizeof c.stamp);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    c.zone[0] = 'Z';
    c.zoneLen = 1;
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that hours and minutes both come out positive: -12600 seconds
    // becomes '-', 3 and 30, printed "-03:30".
    if (off < 0) off = -off;
    auto z = fmt::format_to_n(c.zone, sizeof c.zone, "{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
    c.zoneLen = std::min(z.size, sizeof c.zone);
  }
  // Maps 0 and 12 to 12, and 13 to 1, for the twelve-hour clock.
  int h = tm.tm_hour % 12;
  if (h == 0) h = 12;
  auto k = fmt::format_to_n(c.clock12, sizeof c.clock12, "{}:{:02d}{}", h, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  c.clock12Len = std::min(k.size, sizeof c.clock12);
  c.sec = sec;
  return c;
}

// ---------------------------------------------------------------- forms

constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kReset = "\x1b[0m";

// Levels between the named ones take the next higher name: 2 is above LevelInfo and not above
// LevelWarn, so it reads "WARN". The console form repeats the same limits for its short words.
std::string_view levelWord(int level) {
  if (level <= LevelDebug) return "DEBUG";
  if (level <= LevelInfo) return "INFO";
  if (level <= LevelWarn) return "WARN";
  return "ERROR";
}

void appendInt(std::string& out, int64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

void appendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// "dir/file" of a path: the last directory's name and the file name.
std::string_view shortSource(std::string_view file, std::string& scratch) {
  // "/src/logg/logg.cpp" becomes "logg/logg.cpp", and a bare "main.cpp" is returned as it is.
  // Otherwise the result is a view into scratch, so it must be used before scratch changes.
  size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return file;
  std::string_view dir = file.substr(0, slash);
  std::string_view name = file.substr(slash + 1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) {  // a file in the root directory
    scratch = "/";
    scratch.append(name);
    return scratch;
  }
  size_t prev = dir.rfind('/');
  if (prev != std::string_view::npos) dir = dir.substr(prev + 1);
  scratch.assign(dir);
  scratch.push_back('/');
  scratch.append(name);
  return scratch;
}

}  // namespace

// ---------------------------------------------------------------- logger

Logger::Logger(std::shared_ptr<const Shared> shared, std::vector<std::pair<std::string, std::string>> own,
               std::string groupPrefix)
    : minLevel_(shared->minLevel), shared_(std::move(shared)), own_(std::move(own)), groupPrefix_(std::move(groupPrefix)) {}

// Groups nest by extending the prefix: "g1" then "g2" gives "g1.g2.". Attributes already in own_
// keep the keys they have. An empty name returns this same logger, which must be owned by a
// shared_ptr.
std::shared_ptr<Logger> Logger::WithGroup(std::string_view name) const {
  if (name.empty()) return std::const_pointer_cast<Logger>(shared_from_this());
  std::string prefix = groupPrefix_;
  prefix.append(name);
  prefix.push_back('.');
  return std::make_shared<Logger>(shared_, own_, std::move(prefix));
}

// Keys are qualified and values turned to text now, because an Attr only refers to the caller's
// data. In group "g", key "a" is stored as "g.a" and stays so when a further group is opened.
std::shared_ptr<Logger> Logger::with(const Attr* attrs, size_t n) const {
  auto own = own_;
  for (size_t i = 0; i < n; i++) {
    std::string key = groupPrefix_;
    key.append(attrs[i].key);
    own.emplace_back(std::move(key), attrs[i].value.Text());
  }
  return std::make_shared<Logger>(shared_, std::move(own), groupPrefix_);
}

void Logger::Write(Level level, const Msg& m, const Attr* attrs, size_t n, const Deadline* deadline) const {
  if (level < minLevel_) return;
  // A value's text form may itself log; the nested record gets its own buffer.
  thread_local std::string tlBuf, tlScratch;
  // Both references below are chosen before the guard raises the depth. Only the outermost record
  // uses the thread's buffers; without this a nested record would clear the line being built.
  thread_local int depth = 0;
  std::string nested, nestedScratch;
  std::string& out = depth == 0 ? tlBuf : nested;
  std::string& scratch = depth == 0 ? tlScratch : nestedScratch;
  struct Depth {
    Depth() { depth++; }
    ~Depth() { depth--; }
  } guard;
  try {
    out.clear();
    const Shared& sh = *shared_;
    auto now = sh.clock ? sh.clock() : std::chrono::system_clock::now();
    int64_t ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Rounds down for times before 1970 too, so the milliseconds stay within 0 to 999: -1 ms gives
    // second -1 and 999 ms.
    int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    int millis = static_cast<int>(ms - sec * 1000);
    const TimeCache& tc = localTime(sec);

    if (sh.human) {
      out.append(kFaint).append(tc.clock12, tc.clock12Len).append(kReset).push_back(' ');
      if (level <= LevelDebug) {
        out.append("DBG");
      } else if (level <= LevelInfo) {
        out.append(kGreen).append("INF").append(kReset);
      } else if (level <= LevelWarn) {
        out.append(kYellow).append("WRN").append(kReset);
      } else {
        out.append(kRed).append("ERR").append(kReset);
      }
      out.push_back(' ');
      if (sh.addSource) {
        out.append(kFaint).append(shortSource(m.loc.file_name(), scratch)).push_back(':');
        appendInt(out, m.loc.line_number());
        out.append(kReset).push_back(' ');
      }
      // The console form writes the message as it is, while the text form quotes it where needed.
      out.append(m.text).push_back(' ');
      for (const auto& [k, v] : own_) {
        out.append(kFaint);
        appendMaybeQuoted(out, k);
        out.push_back('=');
        out.append(kReset);
        appendMaybeQuoted(out, v);
        out.push_back(' ');
      }
      for (size_t i = 0; i < n; i++) {
        out.append(kFaint);
        if (groupPrefix_.empty()) {
          appendMaybeQuoted(out, attrs[i].key);
        } else {
          // scratch serves the key first and the value next, so the key must be in the line before
          // the value is built.
          scratch.assign(groupPrefix_).append(attrs[i].key);
          appendMaybeQuoted(out, scratch);
        }
        out.push_back('=');
        out.append(kReset);
        // Only text can need quoting, so numbers and booleans skip the detour through scratch.
        if (attrs[i].value.kind() == Value::Kind::String || attrs[i].value.kind() == Value::Kind::Other) {
          scratch.clear();
          attrs[i].value.AppendText(scratch);
          appendMaybeQuoted(out, scratch);
        } else {
          attrs[i].value.AppendText(out);
        }
        out.push_back(' ');
      }
      // Each part ends with a space, so the last one is overwritten by the newline. The space
      // after the message ensures there is one even without attributes.
      out.back() = '\n';
    } else {
      out.append("time=").append(tc.stamp, tc.stampLen).push_back('.');
      // Always three digits, with leading zeros: 7 ms gives "007".
      char frac[3] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                      static_cast<char>('0' + millis % 10)};
      out.append(frac, 3).append(tc.zone, tc.zoneLen);
      out.append(" level=").append(levelWord(level));
      if (sh.addSource) {
        out.append(" source=");
        scratch.assign(m.loc.file_name()).push_back(':');
        appendInt(scratch, m.loc.line_number());
        appendMaybeQuoted(out, scratch);
      }
      out.append(" msg=");
      appendMaybeQuoted(out, m.text);
      for (const auto& [k, v] : own_) {
        out.push_back(' ');
        appendMaybeQuoted(out, k);
        out.push_back('=');
        appendMaybeQuoted(out, v);
      }
      for (size_t i = 0; i < n; i++) {
        out.push_back(' ');
        if (groupPrefix_.empty()) {
          appendMaybeQuoted(out, attrs[i].key);
        } else {
          scratch.assign(groupPrefix_).append(attrs[i].key);
          appendMaybeQuoted(out, scratch);
        }
        out.push_back('=');
        if (attrs[i].value.kind() == Value::Kind::String || attrs[i].value.kind() == Value::Kind::Other) {
          scratch.clear();
          attrs[i].value.AppendText(scratch);
          appendMaybeQuoted(out, scratch);
        } else {
          attrs[i].value.AppendText(out);
        }
      }
      out.push_back('\n');
    }
    if (deadline) {
      sh.sink->WriteBy(out, *deadline);
    } else {
      sh.sink->Write(out);
    }
  } catch (...) {
    // Writing never reports a failure: a record that cannot be made is lost.
  }
  // One huge record must not pin its buffer for the thread's life.
  for (std::string* b : {&out, &scratch}) {
    if (b->capacity() > 64 * 1024) {
      // Cleared first because shrink_to_fit can release only what lies beyond the current size.
      // This follows the catch, so it also runs for a record that failed.
      b->clear();
      b->shrink_to_fit();
    }
  }
}

// ---------------------------------------------------------------- construction

namespace {

std::shared_ptr<Sink> stderrSink() {
  // One sink, so that every logger of the process shares its lock.
  static const std::shared_ptr<Sink> s = [] {
    // A closed reading end must cost a record, not the process.
    struct sigaction sa {};
    // Only the default action is replaced, so a handler the program installed earlier stays. With
    // the signal ignored, write fails with an error instead, which FdSink treats as a lost record.
    if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
      sa.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &sa, nullptr);
    }
    return std::make_shared<FdSink>(STDERR_FILENO);
  }();
  return s;
}

}  // namespace

std::shared_ptr<Logger> NewLogg(LoggOpts o) { return NewLogg(std::move(o), stderrSink()); }

std::shared_ptr<Logger> NewLogg(LoggOpts o, std::shared_ptr<Sink> sink, Clock clock) {
  auto sh = std::make_shared<Logger::Shared>();
  sh->human = o.FormatType == Human;
  // An exact match: a minimum below LevelDebug lets more records through but does not add source
  // locations.
  sh->addSource = o.LogLevel == LevelDebug;
  sh->minLevel = o.LogLevel;
  // A null sink falls back to standard error, so Logger::Write can use the pointer unchecked.
  sh->sink = sink ? std::move(sink) : stderrSink();
  sh->clock = std::move(clock);
  auto base = std::make_shared<Logger>(std::move(sh), std::vector<std::pair<std::string, std::string>>{}, "");
  return enrichLogger(std::move(base), o.Component, o.Group);
}

std::shared_ptr<Logger> enrichLogger(std::shared_ptr<Logger> baseLogger, const std::string& component,
                                     const std::string& group) {
  auto lo = std::move(baseLogger);
  // The component is added before the group is opened, so its key stays "component" and does not
  // become "group.component".
  if (!component.empty()) lo = lo->With("component", component);
  if (!group.empty()) lo = lo->WithGroup(group);
  return lo;
}

}  // namespace tavrin::logg
