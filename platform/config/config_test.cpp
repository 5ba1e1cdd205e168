/*
 * Checks the config module from the path and number helpers up to whole layered loads. The load
 * helper merges TOML text first and an environment list on top, and the table-driven tests then
 * compare what the getters return. Depth limits and failures are tested through ParseTOML, Env and
 * TOMLFile directly, where the error text matters as much as the refusal. Files are made in a
 * TempDir, which removes them when the test ends.
 */
#include "platform/config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavrin::config {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    auto p = path / name;
    // The unnamed stream is closed at the end of this statement, so the text is written out before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

// The key rule of the tests: drop "APP_", lower-case, "__" becomes ".".
std::string lowerDots(std::string_view name) {
  // Needs a name of at least four characters; Env calls it only for names that begin with "APP_".
  // "APP_A__K" gives "a.k", and "APP_" alone gives "", which Env skips.
  std::string s(name.substr(4));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s.compare(i, 2, "__") == 0) {
      out += '.';
      i++;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The file tree is merged first, so the environment overrides it. env is taken by value to append
// the null that ends the list; Env keeps the pointer, but the provider runs before env goes away.
// A failure is recorded and the test goes on.
Config load(const std::string& toml, std::vector<const char*> env = {}) {
  Config c(".");
  auto [t, err] = ParseTOML(toml, "test.toml");
  EXPECT_FALSE(err) << err.Text();
  c.Merge(t);
  env.push_back(nullptr);
  EXPECT_FALSE(c.Load(Env("APP_", ".", lowerDots, env.data())));
  return c;
}

TEST(CleanPath, Table) {
  // Pairs of input and cleaned path. "a/../.." keeps one "..", since only the first has an element
  // to remove, while "/../x" loses it at the root.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"config.toml", "config.toml"},
      {"./config.toml", "config.toml"},
      {"a//b///c/", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"a/../../b", "../b"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"//", "/"},
      {"/", "/"},
      {"..", ".."},
      {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Readings, BoolAndFloat) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts with the opposite value, so the check fails unless ParseBool writes it.
    bool b = false;
    EXPECT_TRUE(ParseBool(t, b) && b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(ParseBool(f, b) && !b) << f;
  }
  for (const char* bad : {"", "yes", "on", "tRUE", " true", "2"}) {
    bool b;
    EXPECT_FALSE(ParseBool(bad, b)) << bad;
  }
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and rounds to 2^53. "1e-400"
  // underflows to 0 and still counts as read.
  const std::pair<const char*, double> good[] = {
      {"12.9", 12.9}, {"1e3", 1000}, {"-5", -5}, {"+7", 7}, {".5", 0.5}, {"5.", 5}, {"1E-2", 0.01},
      {"9007199254740993", 9007199254740992.0}, {"1e-400", 0}, {"-0", 0},
  };
  for (const auto& [s, want] : good) {
    double v = -1;
    EXPECT_TRUE(ParseFloat(s, v)) << s;
    EXPECT_EQ(v, want) << s;
  }
  // "0x10", "inf" and "NaN" would pass strtod but fail the digit checks; "1e400" passes those and
  // fails as an overflow.
  for (const char* bad : {"", "abc", "1e", "e5", ".", "+", "1.2.3", " 1", "1 ", "0x10", "inf", "NaN", "1_000", "1e400"}) {
    double v;
    EXPECT_FALSE(ParseFloat(bad, v)) << bad;
  }
}

TEST(Getters, FileAndEnvironment) {
  struct Case {
    std::string toml;
    std::vector<const char*> env;
    std::string str;  // GetString("a.k")
    bool b;           // GetBool("a.k")
    int64_t i;        // GetInt64("a.k")
  };
  // An environment value is text, so GetInt64 reads it through a double, while an integer from the
  // file is returned as it is: 9223372036854775807 gives 0 from the environment and INT64_MAX from
  // the file.
  const Case cases[] = {
      {"", {}, "", false, 0},
      {"[a]\nk = \"text\"", {}, "text", false, 0},
      {"a.k = 100", {}, "100", false, 100},
      {"[a]\nk = 100", {"APP_A__K=250"}, "250", false, 250},
      {"[a]\nk = 100", {"APP_A__K="}, "", false, 0},  // empty text still overrides
      {"", {"APP_A__K=12.9"}, "12.9", false, 12},
      {"", {"APP_A__K=-12.9"}, "-12.9", false, -12},
      {"", {"APP_A__K=1e3"}, "1e3", false, 1000},
      {"", {"APP_A__K=abc"}, "abc", false, 0},
      {"", {"APP_A__K=-5"}, "-5", false, -5},
      {"", {"APP_A__K=9007199254740993"}, "9007199254740993", false, 9007199254740992},
      {"", {"APP_A__K=9223372036854775807"}, "9223372036854775807", false, 0},  // rounds up to 2^63
      {"", {"APP_A__K=-9223372036854775808"}, "-9223372036854775808", false, INT64_MIN},
      {"", {"APP_A__K=1"}, "1", true, 1},
      {"", {"APP_A__K=TRUE"}, "TRUE", true, 0},
      {"", {"APP_A__K=yes"}, "yes", false, 0},
      {"", {"APP_A__K=on"}, "on", false, 0},
      {"a.k = true", {}, "true", true, 0},
      {"a.k = false", {"APP_A__K=t"}, "t", true, 0},
      {"a.k = 9223372036854775807", {}, "9223372036854775807", false, INT64_MAX},
      {"a.k = 12.75", {}, "12.75", false, 12},
      {"a.k = 1.0", {}, "1", true, 1},
      {"a.k = 1234567.0", {}, "1.234567e+06", false, 1234567},
      {"a.k = 0.00001", {}, "1e-05", false, 0},
      {"a.k = [1, \"x\", true]", {}, "[1 x true]", false, 0},
      {"a.k = 1979-05-27T07:32:00Z", {}, "1979-05-27T07:32:00Z", false, 0},
      {"[a.k]\nx = 1", {}, "", false, 0},  // a table has no text form
      {"[a.k]\nx = 1", {"APP_A__K=5"}, "5", false, 5},   // text replaces a table
      {"[a]\nk = 1", {"app_a__k=5"}, "1", true, 1},      // the prefix is case-sensitive
      {"[a]\nk = 1", {"APP_A__K=2", "APP_A__K=3"}, "3", false, 3},  // later entries win
  };
  for (const auto& c : cases) {
    Config cfg = load(c.toml, c.env);
    std::string ctx = c.toml + " | " + (c.env.empty() ? "" : c.env.back());
    EXPECT_EQ(GetString(cfg, "a.k"), c.str) << ctx;
    EXPECT_EQ(GetBool(cfg, "a.k"), c.b) << ctx;
    EXPECT_EQ(GetInt64(cfg, "a.k"), c.i) << ctx;
  }
}

TEST(Layers, MergeRules) {
  // A file table keeps the keys the environment does not name.
  Config c = load("[chain]\nrpc_endpoint = 5\ntestnet = true\n[other]\nx = [1]\n",
                  {"APP_CHAIN__WS_ENDPOINT=ws://h", "APP_OTHER=flat", "APP_=skipped", "APP_NEW__DEEP__KEY=v"});
  EXPECT_EQ(GetString(c, "chain.rpc_endpoint"), "5");
  EXPECT_TRUE(GetBool(c, "chain.testnet"));
  EXPECT_EQ(GetString(c, "chain.ws_endpoint"), "ws://h");
  EXPECT_EQ(GetString(c, "other"), "flat");  // a leaf replaces a table
  EXPECT_EQ(c.Get("other.x"), nullptr);
  EXPECT_EQ(GetString(c, "new.deep.key"), "v");
  // An empty key looks up an entry named "", which "APP_=skipped" would have made had Env not
  // passed over it.
  EXPECT_EQ(c.Get(""), nullptr);
  EXPECT_EQ(c.Get("chain.rpc_endpoint.more"), nullptr);

  // A table replaces a leaf; where environment keys collide the deeper one lands in a table.
  Config d = load("a = 1\n", {"APP_A__B=2", "APP_X__Y=3", "APP_X=4"});
  EXPECT_EQ(GetString(d, "a.b"), "2");
  // APP_X=4 stands last in the list, but x sorts before x.y, so the table made for x.y replaces
  // the 4.
  EXPECT_EQ(GetString(d, "x.y"), "3");
  EXPECT_EQ(GetString(d, "x"), "");

  // Values beyond the first "=" belong to the value.
  Config e = load("", {"APP_K=a=b=c"});
  EXPECT_EQ(GetString(e, "k"), "a=b=c");
}

TEST(Layers, EnvironmentEntryWithoutEquals) {
  Config c(".");
  // "OTHER" has no "=" either, but the prefix test passes over it, so the error names the second
  // entry.
  const char* env[] = {"OTHER", "APP_BROKEN", nullptr};
  errors::Error err = c.Load(Env("APP_", ".", lowerDots, env));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "environment entry without \"=\": APP_BROKEN");
  const char* fine[] = {"OTHER", "APP_K=v", nullptr};  // entries of other names are not looked at
  EXPECT_FALSE(c.Load(Env("APP_", ".", lowerDots, fine)));
}

std::string repeat(std::string_view part, size_t n, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += sep;
    out += part;
  }
  return out;
}

// Deep trees are refused with the place of the fault, not by running out of stack.
TEST(Layers, NestingDepth) {
  const size_t max = kMaxDepth;
  struct Case {
    std::string toml;
    std::string want;  // error text prefix; empty: loads
  };
  const std::string deep = "test.toml:1:";  // the parser's limit on inline nesting, or ours
  const Case cases[] = {
      {repeat("a", max, ".") + " = 1\n", ""},
      {repeat("a", max + 1, ".") + " = 1\n", deep},
      {repeat("a", 10000, ".") + " = 1\n", deep},
      {repeat("a", 1000000, ".") + " = 1\n", deep},
      {"[" + repeat("a", 10000, ".") + "]\n", deep},
      {"[[" + repeat("a", 10000, " . ") + "]]\n", deep},
      {"x = 1\n" + repeat("\"a\"", 10000, ".") + " = 1\n", "test.toml:2:"},
      {"[" + repeat("a", max / 2, ".") + "]\n" + repeat("b", max / 2, ".") + " = 1\n", ""},
      {"[" + repeat("a", max / 2, ".") + "]\n" + repeat("b", max / 2 + 1, ".") + " = 1\n", "test.toml:2:"},
      {"a = " + repeat("{b = ", 200, "") + "1" + repeat("}", 200, "") + "\n", deep},
      {"a = " + repeat("[", 200, "") + repeat("]", 200, "") + "\n", deep},
      {"a = " + repeat("[", 100000, "") + repeat("]", 100000, "") + "\n", deep},
      {"a = " + repeat("[", max - 1, "") + repeat("]", max - 1, "") + "\n", ""},
      // Points in strings, comments and values are not parts of a key.
      {"s = \"" + repeat(".", 10000, "") + "\"\n# " + repeat(".", 10000, "") + "\nt = '" +
           repeat(".", 10000, "") + "'\n",
       ""},
      {"s = \"\"\"\n" + repeat(".", 10000, "") + "\\\"\"\"\"\"\nu = 1\n", ""},
      {"s = \"\"\"" + repeat(".", 10000, "") + "\"\"\"\"\"\nt = \'\'\'x\'\'\'\'\'\n", ""},
      {"f = [" + repeat("1.5", 10000, ", ") + "]\n", ""},
  };
  for (const auto& c : cases) {
    std::string ctx = c.toml.substr(0, 80);
    auto [t, err] = ParseTOML(c.toml, "test.toml");
    if (c.want.empty()) {
      EXPECT_FALSE(err) << ctx << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << ctx;
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want) << ctx;
    // Either the parser's own limit or the checks of ParseTOML may refuse a case, so only the
    // position and this word are compared.
    EXPECT_NE(err.Text().find("nested"), std::string::npos) << err.Text();
  }

  Config c(".");
  // 128 parts, the most that Env accepts. ok must outlive the Load, as fine holds a pointer into
  // it.
  std::string ok = "APP_" + repeat("A", max, "__") + "=v";
  const char* fine[] = {ok.c_str(), nullptr};
  ASSERT_FALSE(c.Load(Env("APP_", ".", lowerDots, fine)));
  EXPECT_EQ(GetString(c, repeat("a", max, ".")), "v");
  for (size_t n : {max + 1, size_t(10000)}) {
    std::string name = "APP_" + repeat("A", n, "__") + "=v";
    const char* env[] = {name.c_str(), nullptr};
    errors::Error err = c.Load(Env("APP_", ".", lowerDots, env));
    ASSERT_TRUE(err) << n;
    // The message shows the first 64 characters of the key, 32 times "a.", so the last point of
    // the key stands before the three of the ellipsis.
    EXPECT_EQ(err.Text(), "environment key nested more than 128 levels deep: " + repeat("a", 32, ".") + "....");
  }
}

TEST(Layers, FileFailures) {
  TempDir dir;
  std::string bad = dir.write("bad.toml", "[chain]\nrpc_endpoint = \"http://x\n");
  std::string big = (dir.path / "big.toml").string();
  {
    // ftruncate gives the file its size without writing 16 MiB of data. One byte over the limit is
    // enough, and the size is refused before any parsing.
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, kMaxFileSize + 1), 0);
    close(fd);
  }
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string missing = (dir.path / "missing.toml").string();
  const Case cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {dir.path.string(), "read " + dir.path.string() + ": is a directory"},
      {bad, bad + ":2:"},
      {big, "read " + big + ": file larger than"},
  };
  for (const auto& c : cases) {
    Config cfg(".");
    errors::Error err = cfg.Load(TOMLFile(c.path));
    ASSERT_TRUE(err) << c.path;
    // Only the start is compared, as the parser's wording and the byte limit follow it.
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
    EXPECT_TRUE(cfg.Root().empty());
  }
  // The secret part of a broken value is not echoed back.
  Config cfg(".");
  errors::Error err = cfg.Load(TOMLFile(bad));
  EXPECT_EQ(err.Text().find("http://x"), std::string::npos) << err.Text();

  std::string good = dir.write("good.toml", "[chain]\nstart_block = 7\n");
  EXPECT_FALSE(cfg.Load(TOMLFile(good)));
  EXPECT_EQ(GetInt64(cfg, "chain.start_block"), 7);
  // An empty file is valid TOML and gives an empty table, not an error.
  EXPECT_FALSE(cfg.Load(TOMLFile(dir.write("empty.toml", ""))));
}

}  // namespace
}  // namespace tavrin::config
