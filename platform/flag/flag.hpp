#pragma once
// Command-line options: "-name value", "-name=value", one or two dashes, the
// last value winning, parsing stopping at the first non-option or after "--";
// messages, usage text and exit statuses of the usual option parser.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace tavrin::flag {

// Returned by Parse for -h, -help, --h and --help when no such option is defined.
extern const errors::Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // name appears in the usage line "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Defines a text option stored in *p, which is set to value now.
  void String(std::string* p, std::string name, std::string value, std::string usage);

  // Parses the arguments that follow the program name. On a failure the
  // message line and the usage text are written to the output and the error
  // (with the message as its text) is returned; for help only the usage.
  errors::Error Parse(const std::vector<std::string>& args);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;
  // Every option, in the order of their names.
  std::string Defaults() const;

  // Where messages and usage go; standard error (one write) by default.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string defValue;
    std::string* p;
  };
  errors::Error fail(std::string msg);

  std::string name_;
  std::map<std::string, Option> formal_;
  std::vector<std::string> rest_;
  std::function<void(std::string_view)> out_;
};

// Parse, ending the process as the option parser does: status 0 after the
// help text, 2 after any other failure.
void ParseOrExit(FlagSet& fs, const std::vector<std::string>& args);

// Go-style double-quoted text with backslash escapes, as in " (default %q)".
std::string Quote(std::string_view s);

}  // namespace tavrin::flag
