#pragma once
// The command's start-up: the option, the process logger, the configuration,
// and the getters through which main reads the configuration keys.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logg/logg.hpp"
#include "platform/config/config.hpp"

namespace tavrin::cmd {

// The build label ("dev" unless the build sets another).
extern const std::string build;

// Set by init, read by main; they live until the process ends.
extern std::string confFlag;                     // the -config path, default "config.toml"
extern std::shared_ptr<logg::Logger> lo;         // the process logger
extern std::shared_ptr<config::Config> ko;       // the loaded configuration

// Opens /dev/null onto any of the descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes one of their numbers and receives the
// records meant for standard error. Ends the process with status 1 when
// /dev/null cannot be opened.
void openStandardDescriptors();

// Opens the standard descriptors, parses the option, makes lo and ko, logs "starting tavrin". Option help ends
// the process with status 0, option errors with 2, configuration failures
// with 1.
void init(int argc, char** argv);

// The logger options from DEBUG and DEV (any non-empty value counts as set);
// getenv is the lookup, the process environment by default.
logg::LoggOpts loggOptsFromEnv(const std::function<const char*(const char*)>& getenv = {});
// NewLogg of loggOptsFromEnv().
std::shared_ptr<logg::Logger> initLogger();

// The TOML file at the cleaned confFlag, then the "TAVRIN_" environment
// variables; failures are logged through lo and end the process with status 1.
std::shared_ptr<config::Config> initConfig();

// "TAVRIN_CHAIN__RPC_ENDPOINT" -> "chain.rpc_endpoint".
std::string envKeyTransform(std::string_view name);

// The getters. The failing ones write "invalid value: <key>=<value>" at error
// level through lo and end the process with status 1.
// Required text: missing or empty fails.
std::string mustString(const config::Config& c, std::string_view key);
// Boolean: false when missing or unreadable; never fails.
bool getBool(const config::Config& c, std::string_view key);
// Required integer: missing, zero or not a number fails; negative is allowed.
int64_t mustInt64(const config::Config& c, std::string_view key);

// Ends the process at once with the status: records are never buffered, and
// nothing made so far needs releasing.
[[noreturn]] void exitProcess(int status);

}  // namespace tavrin::cmd
