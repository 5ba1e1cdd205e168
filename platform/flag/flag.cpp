#include "platform/flag/flag.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tavrin::flag {

const errors::Error ErrHelp = errors::New("flag: help requested");

namespace {

void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(writeStderr) {}

void FlagSet::String(std::string* p, std::string name, std::string value, std::string usage) {
  *p = value;
  formal_[name] = Option{name, std::move(usage), std::move(value), p};
}

std::string FlagSet::Defaults() const {
  std::string b;
  for (const auto& [name, o] : formal_) {
    b += "  -" + name + " string";
    b += "\n    \t";
    for (char c : o.usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    if (!o.defValue.empty()) b += " (default " + Quote(o.defValue) + ")";
    b += "\n";
  }
  return b;
}

std::string FlagSet::Usage() const {
  std::string head = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return head + Defaults();
}

errors::Error FlagSet::fail(std::string msg) {
  out_(msg + "\n" + Usage());
  return errors::New(std::move(msg));
}

errors::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
      if (name == "help" || name == "h") {
        out_(Usage());
        return ErrHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    *it->second.p = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void ParseOrExit(FlagSet& fs, const std::vector<std::string>& args) {
  errors::Error err = fs.Parse(args);
  if (!err) return;
  // Nothing is buffered: the texts went out with write(2).
  std::_Exit(errors::Is(err, ErrHelp) ? 0 : 2);
}

}  // namespace tavrin::flag
