/*
 * Checks the logger by comparing whole output lines, byte for byte, in the text and the console
 * form. The tests of line content build a Capture, which joins a logger to a string sink and a
 * clock that stands still, and call setZone first, because the zone is process-wide state that an
 * earlier test may have changed. The Output tests write through an FdSink to real pipes instead,
 * where the order of starting readers, joining writers and closing descriptors decides whether the
 * test ends or hangs.
 */
#include "logg/logg.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>
#include <thread>

#include "logg/quote.hpp"
#include "platform/hexutil/hexutil.hpp"

namespace tavrin::logg {
namespace {

using namespace std::chrono;

// Local time is read through TZ; tests pin it.
void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  // The C library keeps the zone it last read, so a changed TZ counts from here on.
  tzset();
}

// A fixed instant: the UTC civil time given, plus ms milliseconds.
Clock fixedClock(int year, int mon, int day, int h, int m, int s, int ms) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, where mktime would shift them by the zone.
  // Times before 1970 work too: 1969-12-31 23:59:58 gives -2 s, and 500 ms more makes -1.5 s.
  auto t = system_clock::from_time_t(timegm(&tm)) + milliseconds(ms);
  return [t] { return t; };
}

// Logger and test share the sink, so text() sees what lo has written so far. The default clock is
// the source of 05:06:07.089 in the expected lines.
struct Capture {
  std::shared_ptr<StringSink> sink = std::make_shared<StringSink>();
  std::shared_ptr<Logger> lo;
  explicit Capture(LoggOpts o, Clock c = fixedClock(2026, 3, 4, 5, 6, 7, 89)) { lo = NewLogg(std::move(o), sink, c); }
  std::string text() const { return sink->Text(); }
};

struct Hash {
  std::string Hex() const { return "0x00ff"; }
};
struct Streamed {
  int v;
  friend std::ostream& operator<<(std::ostream& os, const Streamed& s) { return os << "streamed(" << s.v << ")"; }
};

TEST(Quoting, Table) {
  struct Case {
    std::string in;
    std::string want;  // as written in a line
  };
  // The NUL case passes its length, 5, because a std::string built from the bare literal would end
  // at the NUL byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"tab\there", R"("tab\there")"},
      {"line\nbreak\r", R"("line\nbreak\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bell\x07\x1b\x7f", R"("bell\a\x1b\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"overlong\xc0\xaf", R"("overlong\xc0\xaf")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\xed\xa0\x80")"},
      {"cut\xe2\x82", R"("cut\xe2\x82")"},
      {"h\xc3\xa9llo\xe2\x82\xac", "h\xc3\xa9llo\xe2\x82\xac"},  // printable UTF-8 stays bare
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"c1\xc2\x85", R"("c1\u0085")"},
      {"zw\xe2\x80\x8b", R"("zw\u200b")"},
      {"pua\xf3\xb0\x80\x80", R"("pua\U000f0000")"},
      {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"e\xcc\x81", "e\xcc\x81"},  // combining mark
      {"gap\xcd\xb8", R"("gap\u0378")"},  // unassigned
      {"beam\xf0\x9d\x85\xb3", R"("beam\U0001d173")"},  // format character
      {"kaithi\xf0\x91\x82\xbd", R"("kaithi\U000110bd")"},
      {"\xff", R"("\xff")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"-5", "-5"},
      // Past the first eight bytes, where whole words are checked at once.
      {"abcdefghij=k", R"("abcdefghij=k")"},
      {"abcdefgh\x7f", R"("abcdefgh\x7f")"},
      {"0123456789abcdef\x01", R"("0123456789abcdef\x01")"},
      {"abcdefgh ijklmnop", R"("abcdefgh ijklmnop")"},
      {"abcdefgh\"", R"("abcdefgh\"")"},
      {"abcdefgh\xc3\xa9", "abcdefgh\xc3\xa9"},
      {"abcdefghijklmnopqrstuvwxyz~!@#$%^&*()_+-", "abcdefghijklmnopqrstuvwxyz~!@#$%^&*()_+-"},
  };
  for (const auto& c : cases) {
    std::string got;
    if (NeedsQuoting(c.in)) {
      AppendQuoted(got, c.in);
    } else {
      got = c.in;
    }
    EXPECT_EQ(got, c.want) << "input: " << c.in;

    // Both forms write a value the same way; the console form never quotes the message.
    setZone("UTC0");
    Capture t({});
    t.lo->Info(c.in, "k", c.in);
    EXPECT_EQ(t.text(), "time=2026-03-04T05:06:07.089Z level=INFO msg=" + c.want + " k=" + c.want + "\n");
    Capture h({.FormatType = Human});
    h.lo->Info(c.in, "k", c.in);
    EXPECT_EQ(h.text(), "\x1b[2m5:06AM\x1b[0m \x1b[92mINF\x1b[0m " + c.in + " \x1b[2mk=\x1b[0m" + c.want + "\n");
  }
}

TEST(TextForm, TimeAndZone) {
  struct Case {
    const char* tz;
    Clock clock;
    std::string want;
  };
  // A POSIX TZ string gives the offset west of UTC, so IST-5:30 lies east: 20:00:01 UTC becomes
  // 01:30:01 on the next day, while PST8 puts 03:04:06 at 19:04:06 on the day before. The 1969
  // case has to round down to the whole second: -1.5 s is second -2 plus 500 ms.
  const Case cases[] = {
      {"UTC0", fixedClock(2026, 12, 31, 23, 59, 59, 999), "2026-12-31T23:59:59.999Z"},
      {"UTC0", fixedClock(2026, 1, 2, 3, 4, 5, 0), "2026-01-02T03:04:05.000Z"},
      {"IST-5:30", fixedClock(2026, 1, 2, 20, 0, 1, 7), "2026-01-03T01:30:01.007+05:30"},
      {"PST8", fixedClock(2026, 1, 2, 3, 4, 6, 120), "2026-01-01T19:04:06.120-08:00"},
      {"UTC0", fixedClock(1969, 12, 31, 23, 59, 58, 500), "1969-12-31T23:59:58.500Z"},
  };
  for (const auto& c : cases) {
    setZone(c.tz);
    Capture t({}, c.clock);
    t.lo->Info("m");
    EXPECT_EQ(t.text(), "time=" + c.want + " level=INFO msg=m\n") << c.tz;
  }
  // Sub-millisecond digits are cut, not rounded.
  setZone("UTC0");
  // The trailing call runs the clock once. 123999 microseconds are 123.999 ms, which cutting
  // leaves at .123 and rounding would turn into .124.
  auto base = fixedClock(2026, 5, 5, 5, 5, 5, 0)();
  Capture t({}, [base] { return base + microseconds(123999); });
  t.lo->Info("m");
  EXPECT_EQ(t.text(), "time=2026-05-05T05:05:05.123Z level=INFO msg=m\n");
}

TEST(ConsoleForm, TwelveHourClock) {
  struct Case {
    int h, m;
    std::string want;
  };
  // Hours 0 and 12 both show as 12, and 13 shows as 1. The hour is not padded but the minute is,
  // as in 9:05AM.
  const Case cases[] = {
      {0, 7, "12:07AM"}, {9, 5, "9:05AM"}, {11, 59, "11:59AM"}, {12, 30, "12:30PM"}, {13, 0, "1:00PM"}, {23, 59, "11:59PM"},
  };
  setZone("UTC0");
  int sec = 0;
  for (const auto& c : cases) {
    Capture h({.FormatType = Human}, fixedClock(2026, 6, 1, c.h, c.m, sec++, 0));
    h.lo->Warn("m");
    EXPECT_EQ(h.text(), "\x1b[2m" + c.want + "\x1b[0m \x1b[93mWRN\x1b[0m m\n");
  }
}

TEST(Levels, MinimumLevelAndSource) {
  setZone("UTC0");
  struct Case {
    int level;
    std::vector<std::string> words;  // levels written, in order
    bool source;
  };
  // The minimum may lie between the named levels: -3 already drops DEBUG, which stands at -4. The
  // source appears at -4 but not at the lower -8, so a low minimum alone does not switch it on.
  const Case cases[] = {
      {-8, {"DEBUG", "INFO", "WARN", "ERROR"}, false},
      {-4, {"DEBUG", "INFO", "WARN", "ERROR"}, true},
      {-3, {"INFO", "WARN", "ERROR"}, false},
      {0, {"INFO", "WARN", "ERROR"}, false},
      {4, {"WARN", "ERROR"}, false},
      {8, {"ERROR"}, false},
      {9, {}, false},
  };
  for (const auto& c : cases) {
    // The four calls below stand on one source line, so a single __LINE__ fits each record's
    // source.
    Capture t({.LogLevel = static_cast<Level>(c.level)});
    // clang-format off
    const int line = __LINE__; t.lo->Debug("d"); t.lo->Info("i"); t.lo->Warn("w"); t.lo->Error("e");
    // clang-format on
    auto lines = t.sink->Lines();
    ASSERT_EQ(lines.size(), c.words.size()) << c.level;
    for (size_t i = 0; i < lines.size(); i++) {
      std::string want = "time=2026-03-04T05:06:07.089Z level=" + c.words[i];
      if (c.source) want += std::string(" source=") + __FILE__ + ":" + std::to_string(line);
      EXPECT_EQ(lines[i].substr(0, want.size()), want) << c.level;
      // Where a source is wanted, the prefix above has already checked it; this line matters for
      // the cases in which none may appear.
      EXPECT_EQ(lines[i].find("source="), c.source ? lines[i].find("source=") : std::string::npos);
    }
    EXPECT_EQ(t.lo->Enabled(LevelDebug), c.level <= -4);
  }
}

TEST(ConsoleForm, FullLineWithSourceAndAttributes) {
  setZone("UTC0");
  Capture h({.FormatType = Human, .LogLevel = LevelDebug}, fixedClock(2026, 6, 1, 15, 4, 0, 0));
  // clang-format off
  const int line = __LINE__; h.lo->Debug("tx reverted now", "hash", Hash{}, "revert_reason", "", "n", 7);
  // clang-format on
  std::string file = __FILE__;
  size_t slash = file.rfind('/');
  // Keeps the last directory and the file name: /a/logg/logg_test.cpp becomes logg/logg_test.cpp.
  // With a single slash the inner rfind returns npos, and adding 1 wraps to 0, which keeps the
  // whole path.
  std::string dirFile = file.substr(file.rfind('/', slash - 1) + 1);
  EXPECT_EQ(h.text(), "\x1b[2m3:04PM\x1b[0m DBG \x1b[2m" + dirFile + ":" + std::to_string(line) +
                          "\x1b[0m tx reverted now \x1b[2mhash=\x1b[0m0x00ff \x1b[2mrevert_reason=\x1b[0m\"\" "
                          "\x1b[2mn=\x1b[0m7\n");
  h.sink = std::make_shared<StringSink>();
  Capture e({.FormatType = Human}, fixedClock(2026, 6, 1, 15, 4, 1, 0));
  e.lo->Error("");  // an empty message still gets its separator, turned into the newline
  EXPECT_EQ(e.text(), "\x1b[2m3:04PM\x1b[0m \x1b[91mERR\x1b[0m \n");
}

TEST(Options, FormatTypeOtherThanHumanIsText) {
  setZone("UTC0");
  for (int ft : {0, 7, -1, 2}) {
    Capture t({.FormatType = static_cast<FormatType>(ft)});
    t.lo->Info("starting tavrin", "build", "dev");
    EXPECT_EQ(t.text(), "time=2026-03-04T05:06:07.089Z level=INFO msg=\"starting tavrin\" build=dev\n") << ft;
  }
}

TEST(Derivation, ComponentGroupAndWith) {
  setZone("UTC0");
  const std::string head = "time=2026-03-04T05:06:07.089Z level=INFO msg=m";
  {
    // The component stays outside the group, while the call's own attributes get the g. prefix.
    Capture t({.Component = "x", .Group = "g"});
    t.lo->Info("m", "key", "value", "n", 1);
    EXPECT_EQ(t.text(), head + " component=x g.key=value g.n=1\n");
  }
  {
    Capture t({.Component = "x"});
    t.lo->Info("m", "key", "v");
    EXPECT_EQ(t.text(), head + " component=x key=v\n");
  }
  {
    Capture t({.Group = "g"});
    t.lo->Info("m", "key", "v");
    t.lo->Info("m");
    EXPECT_EQ(t.text(), head + " g.key=v\n" + head + "\n");
  }
  // enrichLogger returns the base itself when there is nothing to add.
  Capture t({});
  EXPECT_EQ(enrichLogger(t.lo, "", ""), t.lo);
  auto derived = enrichLogger(t.lo, "c", "");
  EXPECT_NE(derived, t.lo);
  // With and WithGroup leave their source unchanged; later With is qualified.
  auto a = t.lo->With("a", 1);
  // The prefix is fixed when an attribute is added: a came before any group and stays bare, b
  // falls under g, and k under both, giving a=1 g.b=true g.h.k=v.
  auto ga = a->WithGroup("g")->With("b", true)->WithGroup("h");
  t.lo->Info("m");
  a->Info("m");
  ga->Info("m", "k", "v");
  derived->Info("m");
  EXPECT_EQ(t.text(), head + "\n" + head + " a=1\n" + head + " a=1 g.b=true g.h.k=v\n" + head + " component=c\n");
}

TEST(Values, EveryKind) {
  setZone("UTC0");
  Capture t({});
  enum class Small { A = 3 };
  const char* nullText = nullptr;
  // The first two integers lie at the ends of their ranges, where a detour through a double would
  // change digits. int8_t is a character type to streams, yet must print as -1, while a plain char
  // prints as q.
  t.lo->Info("m", "i", INT64_MIN, "u", UINT64_MAX, "i8", int8_t{-1}, "b", false, "f", 1.5, "c", 'q', "e",
             errors::New("dial tcp: refused"), "nil", errors::Error{}, "hash", Hash{}, "big",
             hexutil::BigInt("-123456789012345678901234567890"), "enum", Small::A, "s", Streamed{4}, "sv",
             std::string_view("view"), "null", nullText);
  EXPECT_EQ(t.text(),
            "time=2026-03-04T05:06:07.089Z level=INFO msg=m i=-9223372036854775808 u=18446744073709551615 i8=-1 "
            "b=false f=1.5 c=q e=\"dial tcp: refused\" nil=<nil> hash=0x00ff big=-123456789012345678901234567890 "
            "enum=3 s=streamed(4) sv=view null=<nil>\n");

  // Panic values of whatever kind.
  Capture p({});
  // Throwing and catching v yields an exception_ptr, which keeps the exception object alive after
  // the handler has ended.
  auto thrown = [](auto v) {
    try {
      throw v;
    } catch (...) {
      return std::current_exception();
    }
  };
  // A std::exception gives its what() and a string its own text; an int has neither and gets fixed
  // words.
  p.lo->Error("m", "a", thrown(std::runtime_error("boom")), "b", thrown(std::string("str")), "c", thrown(42), "d",
              std::exception_ptr{}, "e", std::logic_error("logic"));
  EXPECT_EQ(p.text(),
            "time=2026-03-04T05:06:07.089Z level=ERROR msg=m a=boom b=str c=\"unknown exception\" d=<nil> e=logic\n");
}

// A value whose text form logs through the same logger gets a line of its own.
struct Chatty {
  std::shared_ptr<Logger> lo;
  friend std::ostream& operator<<(std::ostream& os, const Chatty& c) {
    c.lo->Info("inner", "x", 1);
    return os << "outer";
  }
};

TEST(Values, NestedRecordKeepsBothLines) {
  setZone("UTC0");
  Capture t({});
  // The inner record is logged while the outer one is half formatted, so it comes out first and
  // whole. The text of a=before has to survive that, and a plain mutex held through the formatting
  // would block the nested call for good.
  t.lo->Info("m", "a", "before", "c", Chatty{t.lo}, "z", "after");
  EXPECT_EQ(t.text(),
            "time=2026-03-04T05:06:07.089Z level=INFO msg=inner x=1\n"
            "time=2026-03-04T05:06:07.089Z level=INFO msg=m a=before c=outer z=after\n");
}

TEST(Output, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // Has to run beside the writers: 160 lines of over 70000 bytes make some 11 MB, far more than a
  // pipe holds by default, and with nobody reading the writers would block.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    auto lo = NewLogg({}, std::make_shared<FdSink>(fds[1]));
    // Lines longer than the pipe's atomic write size, so only the lock keeps them whole.
    const std::string big(70000, 'x');
    std::vector<std::thread> ws;
    for (int w = 0; w < 8; w++) {
      // w is copied because the loop changes it while the threads run; the rest may go by
      // reference, since the threads are joined before it leaves scope.
      ws.emplace_back([&, w] {
        for (int i = 0; i < 20; i++) lo->Info("m", "w", w, "i", i, "pad", big);
      });
    }
    for (auto& t : ws) t.join();
  }
  // The writers are joined by now, so closing the write end gives the reader its end of file.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::set<std::string> seen;
  size_t start = 0, count = 0;
  while (start < got.size()) {
    size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = got.substr(start, nl - start);
    size_t w = line.find(" w=");
    ASSERT_NE(w, std::string::npos);
    // The 5 is the length of " pad=". A line cut short, or with another record mixed into its
    // padding, gives a different count.
    ASSERT_EQ(line.size() - line.find(" pad=") - 5, 70000u);
    seen.insert(line.substr(w, line.find(" pad=") - w));
    start = nl + 1;
    count++;
  }
  EXPECT_EQ(count, 160u);
  // 8 threads with 20 records each make 160. The count alone would miss one record lost and
  // another doubled; the distinct keys, such as " w=3 i=7", do not.
  EXPECT_EQ(seen.size(), 160u);
}

// True once thread tid of this process sits in write(2); false after 10 s.
bool inWrite(pid_t tid) {
  auto deadline = steady_clock::now() + 10s;
  while (steady_clock::now() < deadline) {
    // Opened afresh on each pass to see the current state. For a blocked thread the file begins
    // with the system call number; for a running one it holds a word, so the extraction fails and
    // the loop tries again.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (f >> nr && nr == SYS_write) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A record with a deadline is written when the descriptor takes it, and
// given up at the deadline when it does not: a full pipe nobody reads, or
// another thread blocked in write(2) holding the sink's lock.
TEST(Output, WriteByGivesUpAtTheDeadline) {
  for (bool lockHeld : {false, true}) {
    SCOPED_TRACE(lockHeld ? "lock held by a blocked writer" : "pipe full");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    auto sink = std::make_shared<FdSink>(fds[1]);
    auto lo = NewLogg({}, sink);
    lo->LogBy(steady_clock::now() + 10s, LevelError, "taken");
    // Filled through a description of its own, so the sink's stays blocking.
    int filler = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    // Single bytes fill the pipe to the last one; the loop ends when a write fails for want of
    // room.
    for (char b = 'f'; write(filler, &b, 1) == 1;) {
    }
    std::atomic<pid_t> tid{0};
    std::thread blocked;
    if (lockHeld) {
      blocked = std::thread([&] {
        tid = gettid();
        sink->Write("blocked\n");
      });
      while (tid == 0) std::this_thread::yield();
      // Waits until the thread is inside write(2), so that it holds the lock by the time LogBy
      // asks for it.
      EXPECT_TRUE(inWrite(tid));
    }
    lo->LogBy(steady_clock::now() + 50ms, LevelError, "given up");  // a hang here is the fault
    // The filler is a write end too; left open, it would keep the reader from seeing end of file.
    close(filler);
    std::string got;
    // Starts after LogBy has returned, so the pipe stayed full up to the deadline. Draining it now
    // lets the blocked writer finish, and that thread is joined before its descriptor is closed.
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    if (blocked.joinable()) blocked.join();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_NE(got.find("msg=taken"), std::string::npos);
    EXPECT_EQ(got.find("given up"), std::string::npos);
    EXPECT_EQ(got.find("blocked") != std::string::npos, lockHeld);
  }
}

TEST(Output, FailedWritesAreDropped) {
  auto lo = NewLogg({});  // the standard error logger turns a broken pipe into a lost record
  (void)lo;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end gone, a write fails with EPIPE and raises SIGPIPE, whose default action ends
  // the process.
  close(fds[0]);
  auto broken = NewLogg({}, std::make_shared<FdSink>(fds[1]));
  broken->Error("into a broken pipe", "k", "v");
  close(fds[1]);
  auto closed = NewLogg({}, std::make_shared<FdSink>(fds[1]));
  closed->Error("into a closed descriptor");
  SUCCEED();  // still running
}

}  // namespace
}  // namespace tavrin::logg
