// The tavrin executable as a process: exit statuses and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Starts the built executable in a temporary directory with a chosen command line and environment,
// then compares its exit status and standard error with exact expected text. run does the spawning
// and collects both output streams; the Command fixture writes the configuration files and adds
// checks that hold for every launch. Since times and source line numbers vary, normalize replaces
// them with fixed marks, but only where their form is valid, so a malformed time still shows up as
// a mismatch. The tests cover option parsing, configuration errors and the choice of log format.
struct Outcome {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

// Runs the executable with exactly these arguments (argv[0] = "tavrin") and
// environment, in dir; gives up and kills it after 30 seconds.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& dir) {
  std::vector<std::string> argvS = {"tavrin"};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers refer into argvS, so it must be complete before this loop: a later insertion
  // could move the strings.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = env;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outP[2], errP[2];
  // Close-on-exec keeps the original pipe ends out of the new program. The copies that dup2 makes
  // as descriptors 1 and 2 do not carry the flag and stay open.
  EXPECT_EQ(pipe2(outP, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errP, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  // The directory changes in the child only, so relative names such as good.toml resolve there
  // while the test process stays where it is.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, TAVRIN_EXE, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write ends, or the reads below would never see end of file and each
  // run would last until the deadline.
  close(outP[1]);
  close(errP[1]);
  Outcome o;
  EXPECT_EQ(rc, 0) << "spawn " << TAVRIN_EXE;
  if (rc != 0) return o;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{outP[0], POLLIN, 0}, {errP[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Recomputed on each pass, so the 30 seconds bound the whole exchange and not each wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "tavrin did not end";
      break;
    }
    // Watching both pipes together keeps the child from blocking on a full one while the other is
    // being read. An interrupted poll is simply tried again.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; i++) {
      // A hang-up also leads to a read, because data may still be buffered; the end is known only
      // when read returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (auto& f : fds) {
    // Only a run that hit the deadline still has open descriptors here.
    if (f.fd >= 0) close(f.fd);
  }
  int ws = 0;
  // Reaps the child in the killed case too, where the status then becomes -1.
  waitpid(pid, &ws, 0);
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return o;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "2026-01-02T03:04:05.678Z" or with "+05:30" / "-08:00".
bool rfc3339Millis(std::string_view t) {
  // 24 characters is the form ending in Z, and 29 the one with a six-character offset in its
  // place. The length test comes first so that the fixed positions below exist. Only the form is
  // checked: a month of 99 would pass.
  if (t.size() != 24 && t.size() != 29) return false;
  auto at = [&](size_t i, size_t n) { return digits(t.substr(i, n)); };
  if (!(at(0, 4) && t[4] == '-' && at(5, 2) && t[7] == '-' && at(8, 2) && t[10] == 'T' && at(11, 2) &&
        t[13] == ':' && at(14, 2) && t[16] == ':' && at(17, 2) && t[19] == '.' && at(20, 3)))
    return false;
  if (t.size() == 24) return t[23] == 'Z';
  return (t[23] == '+' || t[23] == '-') && at(24, 2) && t[26] == ':' && at(27, 2);
}

// "3:04PM": 1 to 12, two minute digits, AM or PM.
bool clock12(std::string_view t) {
  size_t colon = t.find(':');
  // After the colon come exactly two minute digits and two letters: in "12:59PM" the colon is at 2
  // and the length is 7.
  if (colon == std::string_view::npos || t.size() != colon + 5) return false;
  std::string_view h = t.substr(0, colon);
  // Refusing a leading zero rules out both hour 0 and a padded hour such as "03".
  if (!digits(h) || h[0] == '0' || std::stoi(std::string(h)) > 12) return false;
  std::string_view ampm = t.substr(colon + 3);
  return digits(t.substr(colon + 1, 2)) && t[colon + 1] <= '5' && (ampm == "AM" || ampm == "PM");
}

// Each line's time of day becomes "T" (after checking its form), and every
// "init.cpp:<line>" becomes "init.cpp:N".
std::string normalize(const std::string& s) {
  std::string out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    // The line keeps its newline, and a last line without one is still taken, so text with nothing
    // to replace comes out unchanged.
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start + 1);
    start = nl == std::string::npos ? s.size() : nl + 1;
    // The console form puts a faint time first. The reset string includes the space after it,
    // which the replacement "T " puts back.
    const std::string faint = "\x1b[2m", reset = "\x1b[0m ";
    if (line.rfind("time=", 0) == 0) {
      size_t sp = line.find(' ');
      if (sp != std::string::npos && rfc3339Millis(std::string_view(line).substr(5, sp - 5))) {
        line = "time=T" + line.substr(sp);
      }
    } else if (line.rfind(faint, 0) == 0) {
      size_t end = line.find(reset);
      if (end != std::string::npos && clock12(std::string_view(line).substr(faint.size(), end - faint.size()))) {
        line = "T " + line.substr(end + reset.size());
      }
    }
    for (size_t at = line.find("init.cpp:"); at != std::string::npos; at = line.find("init.cpp:", at + 1)) {
      // The number starts 9 characters on, the length of "init.cpp:", so "init.cpp:42" becomes
      // "init.cpp:N". With no digits there, nothing is replaced.
      size_t d = at + 9, e = d;
      while (e < line.size() && line[e] >= '0' && line[e] <= '9') e++;
      if (e > d) line.replace(d, e - d, "N");
    }
    out += line;
  }
  return out;
}

const std::string kUsage =
    "Usage of tavrin:\n"
    "  -config string\n"
    "    \tConfig file location (default \"config.toml\")\n";
const std::string kStarted = "time=T level=INFO msg=\"starting tavrin\" build=" TAVRIN_BUILD_LABEL "\n";
const std::string kSecret = "KEY123";

class Command : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cmd_test.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    write("good.toml", "[chain]\nrpc_endpoint = \"https://node/" + kSecret + "\"\nstart_block = 1\n");
    write("bad.toml", "[chain]\nrpc_endpoint = \"https://node/" + kSecret + "\nstart_block = 1\n");
    fs::create_directory(dir_ / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  Outcome tavrin(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // The child gets only the listed variables and this PATH, so a DEBUG or DEV set for the test
    // runner cannot change the result.
    env.push_back("PATH=/usr/bin:/bin");
    Outcome o = run(args, env, dir_);
    EXPECT_EQ(o.out, "") << "nothing goes to standard output";
    // Checked on every launch: both files carry the marker in the endpoint, and no message may
    // repeat it.
    EXPECT_EQ(o.err.find(kSecret), std::string::npos) << o.err;
    return o;
  }
  fs::path dir_;
};

TEST_F(Command, OptionsAndConfigurationLoading) {
  // SetUp writes no config.toml, so this is the result whenever the default name is used.
  const std::string noConfig =
      "time=T level=ERROR msg=\"could not parse configuration file\" error=\"open config.toml: no such file or "
      "directory\"\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;  // after stripTimes
  };
  // Status 2 is for a command line that cannot be parsed, 1 for a configuration that cannot be
  // loaded, and 0 for help or a start. The last -config wins, so a missing file named earlier does
  // no harm. Options end at the first plain word, at "-" or after "--": "run -config good.toml"
  // therefore falls back to config.toml and fails. An entry without "=" is an error only with the
  // upper-case prefix.
  const Case cases[] = {
      {{"-h"}, {}, 0, kUsage},
      {{"-help"}, {}, 0, kUsage},
      {{"--help"}, {"DEV=1"}, 0, kUsage},
      {{"-config", "good.toml", "-h"}, {}, 0, kUsage},
      {{"-x"}, {}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--verbose=1", "-h"}, {}, 2, "flag provided but not defined: -verbose\n" + kUsage},
      {{"-config"}, {}, 2, "flag needs an argument: -config\n" + kUsage},
      {{"---config", "good.toml"}, {}, 2, "bad flag syntax: ---config\n" + kUsage},
      {{"-=good.toml"}, {}, 2, "bad flag syntax: -=good.toml\n" + kUsage},
      {{}, {}, 1, noConfig},
      {{"-config", "good.toml"}, {}, 0, kStarted},
      {{"-config=good.toml"}, {}, 0, kStarted},
      {{"--config", "good.toml"}, {}, 0, kStarted},
      {{"-config", "./sub//../good.toml"}, {}, 0, kStarted},
      {{"-config", "missing.toml", "-config", "good.toml"}, {}, 0, kStarted},
      {{"-config", "good.toml", "-config", "missing.toml"},
       {},
       1,
       "time=T level=ERROR msg=\"could not parse configuration file\" error=\"open missing.toml: no such file or "
       "directory\"\n"},
      {{"run", "-config", "good.toml"}, {}, 1, noConfig},
      {{"-", "-config", "good.toml"}, {}, 1, noConfig},
      {{"--", "-config", "good.toml"}, {}, 1, noConfig},
      {{"-config", "good.toml", "--", "-x"}, {}, 0, kStarted},
      {{"-config", "good.toml", "extra", "-x"}, {}, 0, kStarted},
      {{"-config", ""},
       {},
       1,
       "time=T level=ERROR msg=\"could not parse configuration file\" error=\"read .: is a directory\"\n"},
      {{"-config", "sub/"},
       {},
       1,
       "time=T level=ERROR msg=\"could not parse configuration file\" error=\"read sub: is a directory\"\n"},
      {{"-config", "/dev/zero"},
       {},
       1,
       "time=T level=ERROR msg=\"could not parse configuration file\" error=\"read /dev/zero: file larger than "
       "16777216 bytes\"\n"},
      {{"-config", "good.toml"},
       {"TAVRIN_BROKEN"},
       1,
       "time=T level=ERROR msg=\"could not override config from env vars\" error=\"environment entry without "
       "\\\"=\\\": TAVRIN_BROKEN\"\n"},
      {{"-config", "good.toml"}, {"tavrin_broken", "TAVRIN_CHAIN__START_BLOCK=", "TAVRIN_=x"}, 0, kStarted},
  };
  for (const auto& c : cases) {
    Outcome o = tavrin(c.args, c.env);
    // Names the row in a failure message, as the loop carries on through the remaining rows.
    std::string ctx = testing::PrintToString(c.args) + " " + testing::PrintToString(c.env);
    EXPECT_EQ(o.status, c.status) << ctx;
    EXPECT_EQ(normalize(o.err), c.err) << ctx;
  }

  // A TOML error names the file and the place, not the text around it.
  Outcome o = tavrin({"-config", "bad.toml"});
  EXPECT_EQ(o.status, 1);
  // rfind from position 0 tests for a prefix; what follows the line number is left open.
  EXPECT_EQ(normalize(o.err).rfind(
                "time=T level=ERROR msg=\"could not parse configuration file\" error=\"bad.toml:2:", 0),
            0u)
      << o.err;
}

// A deeply dotted key in the file or the environment is a load failure, not a crash.
TEST_F(Command, DeeplyNestedConfiguration) {
  std::string key = "a";
  // Gives a key of 10,001 parts on a single line.
  for (int i = 0; i < 10000; i++) key += ".a";
  write("deep.toml", key + " = 1\n");
  Outcome o = tavrin({"-config", "deep.toml"});
  // A crash by signal would give -1 here, so status 1 shows that the program ended by itself.
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(normalize(o.err).rfind(
                "time=T level=ERROR msg=\"could not parse configuration file\" error=\"deep.toml:1:", 0),
            0u)
      << o.err.substr(0, 300);
  std::string name = "TAVRIN_A";
  // A double underscore separates levels, as in TAVRIN_CHAIN__START_BLOCK, so this nests as deeply
  // as the file did. The name is 30,008 characters long, below Linux's limit for one environment
  // string.
  for (int i = 0; i < 10000; i++) name += "__A";
  o = tavrin({"-config", "good.toml"}, {name + "=1"});
  EXPECT_EQ(o.status, 1) << o.err.substr(0, 300);
  // The message must begin 5 characters after the start of "msg=", that is, right behind its
  // opening quote. If both texts were missing, the sum would wrap to 4 and the check would still
  // fail.
  EXPECT_EQ(o.err.find("could not override config from env vars"), o.err.find("msg=") + 5) << o.err.substr(0, 300);
}

TEST_F(Command, LoggerFromDebugAndDev) {
  const std::string textSource =
      "time=T level=INFO source=" TAVRIN_INIT_SOURCE ":N msg=\"starting tavrin\" build=" TAVRIN_BUILD_LABEL "\n";
  const std::string console =
      "T \x1b[92mINF\x1b[0m \x1b[2mtavrin/init.cpp:N\x1b[0m starting tavrin \x1b[2mbuild=\x1b[0m" TAVRIN_BUILD_LABEL
      "\n";
  enum Want { Plain, TextSource, Console };
  // Any non-empty value switches a variable on, even "0" or "false", while an empty one counts as
  // unset. When both are set, DEV decides.
  const std::pair<std::vector<std::string>, Want> cases[] = {
      {{}, Plain},
      {{"DEBUG=", "DEV="}, Plain},
      {{"DEBUG=1"}, TextSource},
      {{"DEBUG=0"}, TextSource},
      {{"DEBUG=false", "DEV="}, TextSource},
      {{"DEV=1"}, Console},
      {{"DEBUG=", "DEV=x"}, Console},
      {{"DEBUG=1", "DEV=1"}, Console},
  };
  for (const auto& [env, want] : cases) {
    Outcome o = tavrin({"-config", "good.toml"}, env);
    std::string got = normalize(o.err);
    std::string ctx = testing::PrintToString(env) + " " + got;
    EXPECT_EQ(o.status, 0) << ctx;
    switch (want) {
      case Plain:
        EXPECT_EQ(got, kStarted) << ctx;
        break;
      case TextSource:
        EXPECT_EQ(got, textSource) << ctx;
        break;
      case Console:
        EXPECT_EQ(got, console) << ctx;
        break;
    }
  }
  // Start-up failures are records of the chosen form.
  Outcome o = tavrin({}, {"DEV=1"});
  EXPECT_EQ(o.status, 1);
  // Unlike the build label, the error text contains spaces and is therefore expected in quotes.
  EXPECT_EQ(normalize(o.err),
            "T \x1b[91mERR\x1b[0m \x1b[2mtavrin/init.cpp:N\x1b[0m could not parse configuration file "
            "\x1b[2merror=\x1b[0m\"open config.toml: no such file or directory\"\n")
      << o.err;
}

}  // namespace
