/*
 * Turns TOML text and environment entries into trees of Node values, merges them into one Config
 * and reads them back by delimited key. A Provider does its work when Config::Load calls it, and
 * mergeInto lets the tree merged last win, so the order of the Load calls sets the precedence.
 * TOML text passes deepKey, the toml++ parser and tooDeep before fromTomlTable recurses over it.
 * Environment values enter as String nodes, so the typed getters parse a node's text when its kind
 * is not the one asked for.
 */
#include "platform/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <sstream>
#include <toml++/toml.h>

extern char** environ;

namespace tavrin::config {

// ---------------------------------------------------------------- nodes

Node Node::Str(std::string s) {
  // A factory fills the one field its kind uses and leaves the others at their defaults. The
  // accessors do not check the kind, so integer() on a String node gives 0.
  Node n;
  n.kind_ = Kind::String;
  n.s_ = std::move(s);
  return n;
}
Node Node::Int(int64_t v) {
  Node n;
  n.kind_ = Kind::Integer;
  n.i_ = v;
  return n;
}
Node Node::Float(double v) {
  Node n;
  n.kind_ = Kind::Float;
  n.f_ = v;
  return n;
}
Node Node::Bool(bool v) {
  Node n;
  n.kind_ = Kind::Boolean;
  n.b_ = v;
  return n;
}
Node Node::DateTime(std::string text) {
  Node n;
  n.kind_ = Kind::DateTime;
  n.s_ = std::move(text);
  return n;
}
Node Node::Arr(Array items) {
  Node n;
  n.kind_ = Kind::Array;
  n.arr_ = std::move(items);
  return n;
}
Node Node::Tab(Table t) {
  Node n;
  n.kind_ = Kind::Table;
  n.tab_ = std::move(t);
  return n;
}

namespace {

// Shortest round-trip digits; exponent form when the exponent is below -4
// or at least 6, as the usual %v of a 64-bit float.
std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // 1234567 stays "1.234567e+06"; 12.75 gives "1.275e+01" and is written again as "12.75". The
  // narrow exponent range also keeps the fixed form short enough for buf.
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string Node::String() const {
  switch (kind_) {
    case Kind::String:
    case Kind::DateTime:
      return s_;
    case Kind::Integer:
      return std::to_string(i_);
    case Kind::Float:
      return floatText(f_);
    case Kind::Boolean:
      return b_ ? "true" : "false";
    case Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < arr_.size(); i++) {
        if (i) out += ' ';
        out += arr_[i].String();
      }
      return out + "]";
    }
    case Kind::Table:
      break;
  }
  return "";
}

// ---------------------------------------------------------------- config

namespace {

// Recurses only where both sides hold a table, so keys that src does not name survive. Otherwise
// the value from src replaces the old one whole; arrays are not joined.
void mergeInto(Table& dst, const Table& src) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it != dst.end() && v.IsTable() && it->second.IsTable()) {
      mergeInto(it->second.table(), v.table());
    } else {
      dst.insert_or_assign(k, v);
    }
  }
}

// Gives at least one part: "" gives one empty part, "a..b" gives "a", "" and "b". The parts are
// views into key and must not outlive it.
std::vector<std::string_view> splitKey(std::string_view key, std::string_view delim) {
  std::vector<std::string_view> parts;
  // An empty delimiter would be found at start each time, and the loop below would never end.
  if (delim.empty()) {
    parts.push_back(key);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    size_t at = key.find(delim, start);
    if (at == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, at - start));
    start = at + delim.size();
  }
}

}  // namespace

errors::Error Config::Load(const Provider& p) {
  auto [tree, err] = p();
  if (err) return err;
  Merge(tree);
  return {};
}

void Config::Merge(const Table& t) { mergeInto(root_, t); }

// The node returned lies inside root_, so a later Merge may change or destroy it.
const Node* Config::Get(std::string_view key) const {
  const Table* t = &root_;
  const Node* n = nullptr;
  for (std::string_view part : splitKey(key, delim_)) {
    if (!t) return nullptr;
    auto it = t->find(part);
    if (it == t->end()) return nullptr;
    n = &it->second;
    t = n->IsTable() ? &n->table() : nullptr;
  }
  return n;
}

// ---------------------------------------------------------------- TOML file

namespace {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Node fromToml(const toml::node& n);

Table fromTomlTable(const toml::table& t) {
  Table out;
  for (const auto& [k, v] : t) out.insert_or_assign(std::string(k.str()), fromToml(v));
  return out;
}

// Recurses together with fromTomlTable, one level per level of nesting, so the depth must be
// bounded before it is called.
Node fromToml(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return Node::Str(std::string(n.as_string()->get()));
    case toml::node_type::integer:
      return Node::Int(n.as_integer()->get());
    case toml::node_type::floating_point:
      return Node::Float(n.as_floating_point()->get());
    case toml::node_type::boolean:
      return Node::Bool(n.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream os;
      if (auto d = n.as_date()) os << d->get();
      if (auto tm = n.as_time()) os << tm->get();
      if (auto dt = n.as_date_time()) os << dt->get();
      return Node::DateTime(os.str());
    }
    case toml::node_type::array: {
      Array items;
      for (const auto& e : *n.as_array()) items.push_back(fromToml(e));
      return Node::Arr(std::move(items));
    }
    case toml::node_type::table:
      return Node::Tab(fromTomlTable(*n.as_table()));
    case toml::node_type::none:
      break;
  }
  return Node::Tab({});
}

errors::Result<std::string> readFile(const std::string& path) {
  // Non-blocking so that a FIFO without a writer cannot stall start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {{}, errors::Errorf("open {}: {}", path, errnoText(errno))};
  std::string data;
  errors::Error err;
  struct stat st {};
  // open accepts a directory for reading, so it is told apart here. If fstat fails, the read below
  // decides.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    err = errors::Errorf("read {}: {}", path, errnoText(EISDIR));
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errors::Errorf("read {}: {}", path, errnoText(errno));
        break;
      }
      if (n == 0) break;
      // Counts the bytes as they arrive instead of relying on st_size, so the limit holds for
      // pipes and growing files too. A file of exactly kMaxFileSize bytes passes.
      if (data.size() + static_cast<size_t>(n) > kMaxFileSize) {
        err = errors::Errorf("read {}: file larger than {} bytes", path, kMaxFileSize);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (err) return {{}, err};
  return {std::move(data), {}};
}

// toml++ walks its tree recursively while parsing and has no limit on dotted
// keys, so a key of too many parts must be found before it parses. The parts
// of a key or table header stand on one line between these separators,
// outside strings and comments; a value there holds one point at most (1.5,
// a time's fraction). Gives the place of the first point past the limit.
bool deepKey(std::string_view s, size_t& line, size_t& col) {
  // Follows just enough syntax to tell keys from strings and comments; malformed text is left to
  // the parser to report.
  enum { Plain, Basic, Literal, MultiBasic, MultiLiteral, Comment } st = Plain;
  size_t dots = 0, lineStart = 0;
  line = 1;
  auto at = [&](size_t i, std::string_view w) { return s.substr(i, w.size()) == w; };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '\n') {
      line++;
      lineStart = i + 1;
      dots = 0;
      // These states end with their line, so an unclosed quote cannot hide the keys on later
      // lines.
      if (st == Basic || st == Literal || st == Comment) st = Plain;
      continue;
    }
    switch (st) {
      case Plain:
        if (c == '#') {
          st = Comment;
        } else if (c == '"' || c == '\'') {
          bool multi = at(i, c == '"' ? "\"\"\"" : "'''");
          st = c == '"' ? (multi ? MultiBasic : Basic) : (multi ? MultiLiteral : Literal);
          if (multi) i += 2;
        } else if (c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') {
          // A separator begins a new key or value, so [1.5, 2.5] never counts past 1.
          dots = 0;
        } else if (c == '.' && ++dots > kMaxDepth) {
          // A key of 130 parts has 129 points and stops here; one of 129 parts has 128 and is left
          // to tooDeep.
          col = i - lineStart + 1;
          return true;
        }
        break;
      case Basic:
      case MultiBasic:
        if (c == '\\') {
          // The escaped character is skipped, but a line it ends still counts.
          if (i + 1 < s.size() && s[i + 1] != '\n') i++;
        } else if (c == '"') {
          if (st == Basic) {
            st = Plain;
          } else if (at(i, "\"\"\"")) {
            // Steps onto the last of the three closing quotes; with five in a row, the loop below
            // takes the other two.
            i += 2;
            // Up to two more quotes belong to the string.
            for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] == '"'; k++) i++;
            st = Plain;
          }
        }
        break;
      case Literal:
      case MultiLiteral:
        if (c == '\'') {
          if (st == Literal) {
            st = Plain;
          } else if (at(i, "'''")) {
            i += 2;
            for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] == '\''; k++) i++;
            st = Plain;
          }
        }
        break;
      case Comment:
        break;
    }
  }
  return false;
}

// The first node more than kMaxDepth keys or indices below the root, or null.
const toml::node* tooDeep(const toml::table& root) {
  // An explicit stack avoids recursion. The node pushed last is taken first, so among several deep
  // branches the one returned need not come first in the text.
  std::vector<std::pair<const toml::node*, size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    // The root is at depth 0, so the value under a key of 128 parts passes and one of 129 does
    // not.
    if (depth > kMaxDepth) return n;
    if (auto t = n->as_table()) {
      for (const auto& [k, v] : *t) stack.emplace_back(&v, depth + 1);
    } else if (auto a = n->as_array()) {
      for (const auto& v : *a) stack.emplace_back(&v, depth + 1);
    }
  }
  return nullptr;
}

}  // namespace

errors::Result<Table> ParseTOML(std::string_view text, std::string_view source) {
  auto deep = [&](size_t line, size_t col) {
    return errors::Errorf("{}:{}:{}: nested more than {} levels deep", source, line, col, kMaxDepth);
  };
  size_t line = 0, col = 0;
  if (deepKey(text, line, col)) return {{}, deep(line, col)};
  try {
    toml::table t = toml::parse(text, source);
    // deepKey sees one dotted key at a time. A header of 64 parts with a key of 65 below it
    // reaches 129 only in the parsed tree, and must be refused before fromTomlTable recurses.
    if (const toml::node* n = tooDeep(t)) return {{}, deep(n->source().begin.line, n->source().begin.column)};
    return {fromTomlTable(t), {}};
  } catch (const toml::parse_error& e) {
    // Caught before std::exception, from which parse_error derives; otherwise the line and column
    // would be lost.
    return {{}, errors::Errorf("{}:{}:{}: {}", source, e.source().begin.line, e.source().begin.column, e.description())};
  } catch (const std::exception& e) {
    return {{}, errors::Errorf("{}: {}", source, e.what())};
  }
}

Provider TOMLFile(std::string path) {
  return [path = std::move(path)]() -> errors::Result<Table> {
    auto [data, err] = readFile(path);
    if (err) return {{}, err};
    return ParseTOML(data, path);
  };
}

// ---------------------------------------------------------------- environment

Provider Env(std::string prefix, std::string delim, std::function<std::string(std::string_view)> transform,
             const char* const* envp) {
  return [prefix = std::move(prefix), delim = std::move(delim), transform = std::move(transform),
          envp]() -> errors::Result<Table> {
    // The environment is read when the provider runs; envp is kept as a bare pointer, so a
    // caller's list must live until then.
    const char* const* env = envp ? envp : environ;
    // Sorted by key, so that where one key names a table and another a leaf
    // below it, the table is built first and the leaf lands inside it.
    std::map<std::string, std::string> flat;
    for (; env && *env; env++) {
      std::string_view entry(*env);
      // Tested before the "=" so that malformed entries under other names are passed over.
      if (entry.substr(0, prefix.size()) != prefix) continue;
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        std::string_view name = entry.substr(0, 64);
        return {{}, errors::Errorf("environment entry without \"=\": {}{}", name, entry.size() > 64 ? "..." : "")};
      }
      // transform gets the whole name, prefix included. Two names that it maps to one key collide,
      // and the later entry wins.
      std::string key = transform(entry.substr(0, eq));
      if (key.empty()) continue;
      flat.insert_or_assign(std::move(key), std::string(entry.substr(eq + 1)));
    }
    Table root;
    // A key sorts before the longer keys that begin with it: x=4 is stored as text first, then
    // x.y=3 turns x into a table and the 4 is gone.
    for (const auto& [key, value] : flat) {
      auto parts = splitKey(key, delim);
      if (parts.size() > kMaxDepth) {
        return {{}, errors::Errorf("environment key nested more than {} levels deep: {}{}", kMaxDepth,
                                   key.substr(0, 64), key.size() > 64 ? "..." : "")};
      }
      Table* t = &root;
      for (size_t i = 0; i + 1 < parts.size(); i++) {
        Node& n = (*t)[std::string(parts[i])];
        // A node that [] has just made is already an empty table, so only a leaf is replaced here.
        if (!n.IsTable()) n = Node::Tab({});
        t = &n.table();
      }
      t->insert_or_assign(std::string(parts.back()), Node::Str(value));
    }
    return {std::move(root), {}};
  };
}

// ---------------------------------------------------------------- helpers

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t dotdot = 0;  // leading ".." elements that cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // For "a/../../b" the first ".." removes a; the second finds nothing to remove and is kept,
      // giving "../b". In a rooted path it is dropped.
      if (out.size() > dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        dotdot++;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string res = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) res += '/';
    res.append(out[k]);
  }
  return res.empty() ? "." : res;
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Checks the whole text by hand before strtod_l, which alone would also take hex, "inf", "nan" and
// leading spaces. The sign is set aside and put back at the end; out is written only on success.
bool ParseFloat(std::string_view s, double& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view body = s.substr(i);
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  size_t intDigits = 0, fracDigits = 0;
  while (digit(i)) i++, intDigits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (digit(i)) i++, fracDigits++;
  }
  if (intDigits + fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t expDigits = 0;
    while (digit(i)) i++, expDigits++;
    if (expDigits == 0) return false;
  }
  if (i != s.size()) return false;
  // strtod in the C locale: a decimal point is always '.'.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string text(body);
  char* end = nullptr;
  errno = 0;
  double v = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;  // overflow; underflow reads as (nearly) zero
  out = neg ? -v : v;
  return true;
}

std::string GetString(const Config& c, std::string_view key) {
  const Node* n = c.Get(key);
  if (!n) return "";
  return n->String();
}

bool GetBool(const Config& c, std::string_view key) {
  const Node* n = c.Get(key);
  if (!n) return false;
  if (n->kind() == Node::Kind::Boolean) return n->boolean();
  // An integer 1 and a float 1.0 both have the text "1" and read as true; 100 reads as false.
  bool b = false;
  if (!ParseBool(n->String(), b)) return false;
  return b;
}

int64_t GetInt64(const Config& c, std::string_view key) {
  const Node* n = c.Get(key);
  if (!n) return 0;
  if (n->kind() == Node::Kind::Integer) return n->integer();
  double f = 0;
  // Going through a double can round whole numbers beyond 2^53: "9007199254740993" gives
  // 9007199254740992, and "9223372036854775807" becomes 2^63, which the range check turns into 0.
  if (!ParseFloat(n->String(), f)) return 0;
  f = std::trunc(f);
  // 2^63 is the first value that does not fit.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(f);
}

}  // namespace tavrin::config
