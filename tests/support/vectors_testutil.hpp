#pragma once
// The signed transaction vectors in tests/testdata, for tests and
// benchmarks: the node object of each, its hash and its sender.
#include <simdjson.h>

#include <map>
#include <stdexcept>
#include <string>

namespace tavrin::orvane::testutil {

struct Vector {
  std::string name;
  long long chainId = 0;
  std::string hash;
  std::string from;
  std::string json;  // the node's transaction object
};

// Loads <dataDir>/vectors/transactions.json once; throws when it is missing.
inline const std::map<std::string, Vector>& Vectors(const std::string& dataDir) {
  static const std::map<std::string, Vector> all = [&] {
    std::map<std::string, Vector> out;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.load(dataDir + "/vectors/transactions.json").get(root)) {
      throw std::runtime_error("cannot read " + dataDir + "/vectors/transactions.json");
    }
    for (simdjson::dom::element v : root["vectors"].get_array()) {
      Vector x;
      x.name = std::string(v["name"].get_string().value());
      x.chainId = v["chainId"].get_int64().value();
      x.hash = std::string(v["hash"].get_string().value());
      x.from = std::string(v["from"].get_string().value());
      x.json = simdjson::minify(v["json"]);
      out.emplace(x.name, std::move(x));
    }
    return out;
  }();
  return all;
}

inline const Vector& Vec(const std::string& dataDir, const std::string& name) {
  return Vectors(dataDir).at(name);
}

}  // namespace tavrin::orvane::testutil
