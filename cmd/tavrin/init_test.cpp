/*
 * Checks the start-up helpers at two levels: the key transform and logger options as plain
 * functions, then the getters on configurations that initConfig really loads from a temporary file
 * and the process environment. The Getters fixture supplies the globals that init would otherwise
 * set, lo and confFlag. Accepted values are compared directly, while rejected ones run in a child
 * process, since the getters end the process they run in.
 */
#include "cmd/tavrin/init.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace tavrin::cmd {
namespace {

namespace fs = std::filesystem;

// The underscore runs pin the pairing from the left: three give a dot and an underscore, four give
// two dots, and a pair at the end still gives a dot.
TEST(EnvKeyTransform, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"TAVRIN_CHAIN__RPC_ENDPOINT", "chain.rpc_endpoint"},
      {"TAVRIN_CHAIN__START_BLOCK", "chain.start_block"},
      {"TAVRIN_CHAIN__TESTNET", "chain.testnet"},
      {"TAVRIN_A___B", "a._b"},
      {"TAVRIN_A____B", "a..b"},
      {"TAVRIN_A__", "a."},
      {"TAVRIN_", ""},
      {"TAVRIN_TAVRIN_X", "tavrin_x"},  // the prefix goes once
      {"tavrin_x", "tavrin_x"},         // only the exact prefix is removed
      {"OTHER_Mixed", "other_mixed"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(envKeyTransform(in), want) << in;
}

TEST(InitLogger, DebugAndDev) {
  struct Case {
    const char* debug;  // null: unset
    const char* dev;
    logg::FormatType form;
    logg::Level level;
  };
  // An empty string must behave like an unset variable, while "0", "false" and "no" count as set,
  // because only emptiness is tested and the text is never interpreted.
  const Case cases[] = {
      {nullptr, nullptr, logg::Logfmt, logg::LevelInfo}, {"", "", logg::Logfmt, logg::LevelInfo},
      {"1", nullptr, logg::Logfmt, logg::LevelDebug},    {"0", "", logg::Logfmt, logg::LevelDebug},
      {"false", nullptr, logg::Logfmt, logg::LevelDebug}, {nullptr, "1", logg::Human, logg::LevelDebug},
      {"", "no", logg::Human, logg::LevelDebug},          {"1", "1", logg::Human, logg::LevelDebug},
  };
  for (const auto& c : cases) {
    // The fake lookup keeps the result independent of any DEBUG or DEV set where the tests run.
    auto o = loggOptsFromEnv([&](const char* name) -> const char* {
      return std::string_view(name) == "DEBUG" ? c.debug : std::string_view(name) == "DEV" ? c.dev : nullptr;
    });
    std::string ctx = std::string(c.debug ? c.debug : "<unset>") + "/" + (c.dev ? c.dev : "<unset>");
    EXPECT_EQ(o.FormatType, c.form) << ctx;
    EXPECT_EQ(o.LogLevel, c.level) << ctx;
    EXPECT_EQ(o.Component, "");
    EXPECT_EQ(o.Group, "");
  }
}

// Loads a configuration file and environment through initConfig, as init does.
class Getters : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so it needs a mutable string that
    // outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "init_test.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // initConfig and the failing getters use lo without a null check, so it must exist before any
    // load.
    lo = logg::NewLogg({});
  }
  void TearDown() override {
    for (const auto& [k, v] : set_) unsetenv(k.c_str());
    fs::remove_all(dir_);
  }
  // May be called repeatedly in one test: each call drops the variables of the previous one, so a
  // case sees only its own overrides, and rewrites the same file.
  std::shared_ptr<config::Config> load(const std::string& toml, const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : set_) unsetenv(k.c_str());
    set_ = env;
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    confFlag = (dir_ / "config.toml").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // initConfig opens the file.
    std::ofstream(confFlag) << toml;
    return initConfig();
  }

  fs::path dir_;
  // The variables set by the latest load, kept so that the next load or TearDown can unset them.
  std::map<std::string, std::string> set_;
};

TEST_F(Getters, Accepted) {
  struct Case {
    std::string toml;
    std::map<std::string, std::string> env;
    std::string rpc;   // mustString("chain.rpc_endpoint")
    bool testnet;      // getBool("chain.testnet")
    int64_t start;     // mustInt64("chain.start_block")
  };
  // The [chain] table is still open at the end, so a line appended by a case, such as "testnet =
  // true", becomes chain.testnet.
  const std::string base = "[chain]\nrpc_endpoint = \"http://h\"\nstart_block = 100\n";
  // The integer cases show that text is read as a floating-point number and cut toward zero:
  // "12.9" gives 12, "1e3" gives 1000, and 9007199254740993, which is 2^53 + 1, comes back as
  // 9007199254740992 because a double cannot hold it. "yes" and "on" are not true, and variables
  // with a lower-case prefix are not picked up.
  const Case cases[] = {
      {base, {}, "http://h", false, 100},
      {base, {{"TAVRIN_CHAIN__START_BLOCK", "250"}}, "http://h", false, 250},
      {base, {{"TAVRIN_CHAIN__START_BLOCK", "12.9"}}, "http://h", false, 12},
      {base, {{"TAVRIN_CHAIN__START_BLOCK", "1e3"}}, "http://h", false, 1000},
      {base, {{"TAVRIN_CHAIN__START_BLOCK", "-5"}}, "http://h", false, -5},
      {base, {{"TAVRIN_CHAIN__START_BLOCK", "9007199254740993"}}, "http://h", false, 9007199254740992},
      {base, {{"TAVRIN_CHAIN__TESTNET", "1"}}, "http://h", true, 100},
      {base, {{"TAVRIN_CHAIN__TESTNET", "TRUE"}}, "http://h", true, 100},
      {base, {{"TAVRIN_CHAIN__TESTNET", "yes"}}, "http://h", false, 100},
      {base, {{"TAVRIN_CHAIN__TESTNET", "on"}}, "http://h", false, 100},
      {base + "testnet = true\n", {}, "http://h", true, 100},
      {base + "testnet = true\n", {{"TAVRIN_CHAIN__TESTNET", "false"}}, "http://h", false, 100},
      {base + "testnet = \"T\"\n", {}, "http://h", true, 100},
      {base, {{"tavrin_chain__testnet", "1"}, {"tavrin_chain__start_block", "7"}}, "http://h", false, 100},
      {"[chain]\nrpc_endpoint = 5\nstart_block = 3\n", {}, "5", false, 3},
      {"[chain]\nstart_block = 3\n", {{"TAVRIN_CHAIN__RPC_ENDPOINT", "ws://env"}}, "ws://env", false, 3},
      {"chain.rpc_endpoint = \"x\"\nchain.start_block = 2.5\n", {}, "x", false, 2},
  };
  for (const auto& c : cases) {
    auto k = load(c.toml, c.env);
    std::string ctx = c.toml + (c.env.empty() ? "" : " | " + c.env.begin()->first + "=" + c.env.begin()->second);
    EXPECT_EQ(mustString(*k, "chain.rpc_endpoint"), c.rpc) << ctx;
    EXPECT_EQ(getBool(*k, "chain.testnet"), c.testnet) << ctx;
    EXPECT_EQ(mustInt64(*k, "chain.start_block"), c.start) << ctx;
  }
}

TEST_F(Getters, RejectedEndTheProcess) {
  struct Case {
    std::string toml;
    std::map<std::string, std::string> env;
    bool integer;  // the key read: chain.start_block, else chain.rpc_endpoint
    // A regular expression, hence the escaped dots in the keys.
    std::string record;
  };
  // An empty variable still overrides the file, so it hides a valid endpoint or start block and
  // the getter fails. "0.9" is cut to 0 and so fails like a missing key, as do a boolean and
  // "1e400", which is beyond the range of a double.
  const Case cases[] = {
      {"", {}, false, "invalid value: chain\\.rpc_endpoint="},
      {"[chain]\nrpc_endpoint = \"\"\n", {}, false, "invalid value: chain\\.rpc_endpoint="},
      {"[chain]\nrpc_endpoint = \"http://KEY\"\n", {{"TAVRIN_CHAIN__RPC_ENDPOINT", ""}}, false,
       "invalid value: chain\\.rpc_endpoint="},
      {"[chain.rpc_endpoint]\nurl = \"http://KEY\"\n", {}, false, "invalid value: chain\\.rpc_endpoint="},
      {"", {}, true, "invalid value: chain\\.start_block=0"},
      {"[chain]\nstart_block = 0\n", {}, true, "invalid value: chain\\.start_block=0"},
      {"[chain]\nstart_block = 100\n", {{"TAVRIN_CHAIN__START_BLOCK", ""}}, true,
       "invalid value: chain\\.start_block=0"},
      {"", {{"TAVRIN_CHAIN__START_BLOCK", "abc"}}, true, "invalid value: chain\\.start_block=0"},
      {"", {{"TAVRIN_CHAIN__START_BLOCK", "0.9"}}, true, "invalid value: chain\\.start_block=0"},
      {"[chain]\nstart_block = true\n", {}, true, "invalid value: chain\\.start_block=0"},
      {"[chain]\nstart_block = \"1e400\"\n", {}, true, "invalid value: chain\\.start_block=0"},
  };
  for (const auto& c : cases) {
    auto k = load(c.toml, c.env);
    const std::string want = "level=ERROR msg=\"" + c.record + "\"\n";
    if (c.integer) {
      // The statement runs in a child process, whose exit status and standard error are checked.
      // The load above stays in the parent, so only the getter can cause the expected exit.
      EXPECT_EXIT(mustInt64(*k, "chain.start_block"), testing::ExitedWithCode(1), want) << c.toml;
    } else {
      EXPECT_EXIT(mustString(*k, "chain.rpc_endpoint"), testing::ExitedWithCode(1), want) << c.toml;
    }
  }
  // The boolean getter never fails, whatever stands at its key.
  auto k = load("[chain.testnet]\nx = 1\n", {});
  // A table stands at this key, which reads as false just like the absent key below.
  EXPECT_FALSE(getBool(*k, "chain.testnet"));
  EXPECT_FALSE(getBool(*k, "chain.missing"));
}

}  // namespace
}  // namespace tavrin::cmd
