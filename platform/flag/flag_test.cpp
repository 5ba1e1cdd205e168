#include "platform/flag/flag.hpp"

#include <gtest/gtest.h>

namespace tavrin::flag {
namespace {

const std::string kUsage =
    "Usage of ./tavrin:\n"
    "  -config string\n"
    "    \tConfig file location (default \"config.toml\")\n";

struct Parsed {
  std::string config;
  std::string err;  // "" for none
  std::string out;
  std::vector<std::string> rest;
  bool help = false;
};

Parsed parse(std::vector<std::string> args) {
  FlagSet fs("./tavrin");
  Parsed p;
  fs.SetOutput([&](std::string_view s) { p.out.append(s); });
  fs.String(&p.config, "config", "config.toml", "Config file location");
  errors::Error err = fs.Parse(args);
  p.err = err ? err.Text() : "";
  p.help = errors::Is(err, ErrHelp);
  p.rest = fs.Args();
  return p;
}

TEST(FlagSet, Values) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "config.toml", {}},
      {{"-config", "a.toml"}, "a.toml", {}},
      {{"--config", "a.toml"}, "a.toml", {}},
      {{"-config=a.toml"}, "a.toml", {}},
      {{"--config=a=b.toml"}, "a=b.toml", {}},
      {{"-config="}, "", {}},
      {{"-config", ""}, "", {}},
      {{"-config", "-h"}, "-h", {}},  // the next argument is the value, whatever it looks like
      {{"-config", "a", "-config", "b"}, "b", {}},
      {{"run", "-config", "a"}, "config.toml", {"run", "-config", "a"}},
      {{"-", "-config", "a"}, "config.toml", {"-", "-config", "a"}},
      {{"--", "-config", "a"}, "config.toml", {"-config", "a"}},
      {{"-config", "a", "--", "-x"}, "a", {"-x"}},
      {{"-config", "a", "rest", "-bogus"}, "a", {"rest", "-bogus"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.err, "") << testing::PrintToString(c.args);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.config, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(p.rest, c.rest) << testing::PrintToString(c.args);
  }
}

TEST(FlagSet, FailuresAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the message line before the usage; "" for help
  };
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"--help"}, ""},
      {{"-help=yes"}, ""},
      {{"-config", "a", "-h"}, ""},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-Config", "a"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"---config", "a"}, "bad flag syntax: ---config"},
      {{"-=a"}, "bad flag syntax: -=a"},
      {{"--=a"}, "bad flag syntax: --=a"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    std::string ctx = testing::PrintToString(c.args);
    if (c.line.empty()) {
      EXPECT_TRUE(p.help) << ctx;
      EXPECT_EQ(p.out, kUsage) << ctx;
    } else {
      EXPECT_FALSE(p.help) << ctx;
      EXPECT_EQ(p.err, c.line) << ctx;
      EXPECT_EQ(p.out, c.line + "\n" + kUsage) << ctx;
    }
  }
}

TEST(FlagSet, UsageOrderAndQuotedDefaults) {
  FlagSet fs("prog");
  std::string a, b, c;
  fs.String(&b, "zeta", "tab\there \"q\"", "Last\nof two lines");
  fs.String(&a, "alpha", "", "No default shown");
  fs.String(&c, "mid", "x", "Middle");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -alpha string\n    \tNo default shown\n"
            "  -mid string\n    \tMiddle (default \"x\")\n"
            "  -zeta string\n    \tLast\n    \tof two lines (default \"tab\\there \\\"q\\\"\")\n");
  EXPECT_EQ(Quote("a\\b\x01\xff\xc3\xa9"), "\"a\\\\b\\x01\\xff\xc3\xa9\"");
}

}  // namespace
}  // namespace tavrin::flag
