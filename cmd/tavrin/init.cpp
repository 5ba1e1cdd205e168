/*
 * Builds the process-wide lo and ko from the environment, the command line and a TOML file, and
 * gives main getters that return a usable value or end the process. The order in init matters:
 * initConfig takes its path from confFlag and reports failures through lo, so flag parsing and the
 * logger come first. The getters log through lo as well, so they too need init to have run.
 */
#include "cmd/tavrin/init.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/flag/flag.hpp"

#ifndef TAVRIN_BUILD_LABEL
#define TAVRIN_BUILD_LABEL "dev"
#endif

namespace tavrin::cmd {

const std::string build = TAVRIN_BUILD_LABEL;

std::string confFlag;
std::shared_ptr<logg::Logger> lo;
std::shared_ptr<config::Config> ko;

namespace {
constexpr std::string_view kEnvPrefix = "TAVRIN_";
}

// _Exit runs no atexit handlers or static destructors, so threads still running never see the
// globals destroyed under them.
void exitProcess(int status) { std::_Exit(status); }

logg::LoggOpts loggOptsFromEnv(const std::function<const char*(const char*)>& getenv) {
  auto set = [&](const char* name) {
    // An empty std::function tests false, which is how the default argument selects the process
    // environment.
    const char* v = getenv ? getenv(name) : std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  logg::LoggOpts o;
  if (set("DEBUG")) o.LogLevel = logg::LevelDebug;
  // DEV also implies debug level, whatever DEBUG holds; DEBUG alone leaves the format as it was.
  if (set("DEV")) {
    o.LogLevel = logg::LevelDebug;
    o.FormatType = logg::Human;
  }
  return o;
}

std::shared_ptr<logg::Logger> initLogger() { return logg::NewLogg(loggOptsFromEnv()); }

std::string envKeyTransform(std::string_view name) {
  if (name.substr(0, kEnvPrefix.size()) == kEnvPrefix) name.remove_prefix(kEnvPrefix.size());
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); i++) {
    // Pairs are taken from the left, so after the prefix "A___B" gives "a._b": two underscores
    // become the dot and the third stays. A lone trailing underscore is kept.
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      out += '.';
      i++;
      continue;
    }
    char c = name[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::shared_ptr<config::Config> initConfig() {
  auto k = std::make_shared<config::Config>(".");
  if (auto err = k->Load(config::TOMLFile(config::CleanPath(confFlag)))) {
    lo->Error("could not parse configuration file", "error", err);
    exitProcess(1);
  }
  // Loaded after the file, so that a variable replaces the file's value for the same key.
  if (auto err = k->Load(config::Env(std::string(kEnvPrefix), ".", envKeyTransform))) {
    lo->Error("could not override config from env vars", "error", err);
    exitProcess(1);
  }
  return k;
}

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, the ones below being open.
    int got = ::open("/dev/null", O_RDWR);
    // This also catches a failed open, which returns -1.
    if (got != fd) exitProcess(1);
  }
}

void init(int argc, char** argv) {
  openStandardDescriptors();
  flag::FlagSet fs(argc > 0 && argv[0] ? argv[0] : "tavrin");
  fs.String(&confFlag, "config", "config.toml", "Config file location");
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  flag::ParseOrExit(fs, args);

  lo = initLogger();
  ko = initConfig();
  lo->Info("starting tavrin", "build", build);
}

// The failure records show the value the getter arrived at: for the text
// getter that is always the empty text, so endpoint URLs (which may carry
// API keys) never reach the log.
std::string mustString(const config::Config& c, std::string_view key) {
  std::string v = config::GetString(c, key);
  if (v.empty()) {
    lo->Error(fmt::format("invalid value: {}={}", key, v));
    exitProcess(1);
  }
  return v;
}

bool getBool(const config::Config& c, std::string_view key) { return config::GetBool(c, key); }

int64_t mustInt64(const config::Config& c, std::string_view key) {
  int64_t v = config::GetInt64(c, key);
  if (v == 0) {
    lo->Error(fmt::format("invalid value: {}={}", key, v));
    exitProcess(1);
  }
  return v;
}

}  // namespace tavrin::cmd
