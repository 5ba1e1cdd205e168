#pragma once
// Layered configuration: a tree of values built from layers (a TOML file, the
// environment) merged one after the other, read by delimited keys.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace tavrin::config {

class Node;
using Table = std::map<std::string, Node, std::less<>>;
using Array = std::vector<Node>;

// One value of the tree: a leaf of one of the TOML kinds, or a table.
class Node {
 public:
  enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

  Node() : kind_(Kind::Table) {}
  static Node Str(std::string s);
  static Node Int(int64_t v);
  static Node Float(double v);
  static Node Bool(bool v);
  static Node DateTime(std::string text);  // its TOML text
  static Node Arr(Array items);
  static Node Tab(Table t);

  Kind kind() const { return kind_; }
  bool IsTable() const { return kind_ == Kind::Table; }
  const std::string& str() const { return s_; }  // String and DateTime
  int64_t integer() const { return i_; }
  double floating() const { return f_; }
  bool boolean() const { return b_; }
  const Array& items() const { return arr_; }
  const Table& table() const { return tab_; }
  Table& table() { return tab_; }

  // The default text form: text as it is, integers in decimal, true/false,
  // floats in shortest form (exponent form below 1e-4 and from 1e6 up), date-times as TOML
  // writes them, arrays as "[a b]"; a table has none and gives "".
  std::string String() const;

 private:
  Kind kind_;
  std::string s_;
  int64_t i_ = 0;
  double f_ = 0;
  bool b_ = false;
  Array arr_;
  Table tab_;
};

// A layer: the tree it contributes, or the error that stopped it.
using Provider = std::function<errors::Result<Table>()>;

class Config {
 public:
  explicit Config(std::string delim = ".") : delim_(std::move(delim)) {}

  // Runs the provider and merges its tree; its error is returned unchanged
  // and nothing is merged then.
  errors::Error Load(const Provider& p);

  // Adds the tree key by key: a new key is added, a value that is not a table
  // replaces whatever stood there, a table meeting a table is merged into it.
  void Merge(const Table& t);

  // The node at a delimited key, or null when it is missing.
  const Node* Get(std::string_view key) const;

  const Table& Root() const { return root_; }
  const std::string& Delim() const { return delim_; }

 private:
  std::string delim_;
  Table root_;
};

// Files larger than this are refused rather than read into memory.
inline constexpr size_t kMaxFileSize = 16 << 20;

// Tables and arrays nested deeper than this, in the file or through an
// environment key, are refused: the tree is walked recursively.
inline constexpr size_t kMaxDepth = 128;

// Reads the whole file and parses it as TOML. Errors name the path, and for
// bad TOML, or nesting deeper than kMaxDepth, the line and column.
Provider TOMLFile(std::string path);
errors::Result<Table> ParseTOML(std::string_view text, std::string_view source);

// Environment entries whose names begin with prefix (case-sensitive), split at
// their first "="; the key is transform(name), entries whose key is empty are
// skipped, later entries win, and keys are split at delim into a tree. An
// entry without "=", or whose key has more than kMaxDepth parts, is an
// error. envp is a null-terminated list; null means the process environment.
Provider Env(std::string prefix, std::string delim, std::function<std::string(std::string_view)> transform,
             const char* const* envp = nullptr);

// Lexical path cleaning: repeated and trailing slashes reduced, "." elements
// dropped, "x/.." pairs removed, ".." at the root dropped; "" becomes ".".
std::string CleanPath(std::string_view path);

// Readings of a node's default text form.
// "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false", "False".
bool ParseBool(std::string_view s, bool& out);
// Decimal floating-point text: optional sign, digits with an optional
// fraction, optional exponent. Other forms and out-of-range values fail.
bool ParseFloat(std::string_view s, double& out);

// The lookups behind the command's getters.
// Missing: ""; text unchanged; other kinds: their default text form.
std::string GetString(const Config& c, std::string_view key);
// Missing: false; a boolean unchanged; other kinds: ParseBool of the text form, false if unreadable.
bool GetBool(const Config& c, std::string_view key);
// Missing: 0; an integer unchanged; other kinds: the text form read by
// ParseFloat and truncated toward zero; 0 when unreadable or beyond int64.
int64_t GetInt64(const Config& c, std::string_view key);

}  // namespace tavrin::config
