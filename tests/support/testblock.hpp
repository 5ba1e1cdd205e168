#pragma once
// Block answers for the tests, benchmarks and fuzz seeds of this package,
// made from the signed transaction vectors (their node JSON and hashes).
#include <simdjson.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::eth::testblock {

struct VectorTx {
  std::string name;
  std::string json;  // the node's transaction object, minified
  std::string hash;
};

// Every vector of <testdata>/vectors/transactions.json.
inline std::vector<VectorTx> LoadVectors(const std::string& dataDir) {
  std::ifstream in(dataDir + "/vectors/transactions.json");
  if (!in) throw std::runtime_error("cannot open the transaction vectors under " + dataDir);
  std::stringstream ss;
  ss << in.rdbuf();
  simdjson::dom::parser p;
  simdjson::dom::element doc = p.parse(simdjson::padded_string(ss.str()));
  std::vector<VectorTx> out;
  for (simdjson::dom::element v : doc["vectors"].get_array()) {
    out.push_back({std::string(v["name"].get_string().value()), simdjson::minify(v["json"]),
                   std::string(v["hash"].get_string().value())});
  }
  return out;
}

inline std::string Hash32(unsigned n) {
  std::string digits = std::to_string(n);
  return "0x" + std::string(64 - digits.size(), '0') + digits;
}

// The header members every Celo block has, with number n, without braces.
inline std::string HeaderMembers(unsigned n) {
  char num[32];
  std::snprintf(num, sizeof num, "0x%x", n);
  return std::string(R"("parentHash":")") + Hash32(n + 1000) + R"(","miner":"0x00000000000000000000000000000000000000aa",)" +
         R"("stateRoot":")" + Hash32(1) + R"(","transactionsRoot":")" + Hash32(2) + R"(","receiptsRoot":")" + Hash32(3) +
         R"(","logsBloom":"0x)" + std::string(512, '0') + R"(","number":")" + num +
         R"(","gasUsed":"0x5208","timestamp":"0x65000000","extraData":"0xd983010000")";
}

// A block answer with number n and the given transaction objects, as a Celo
// L1 node sends it (hash, size, randomness and epoch SNARK data included).
inline std::string BlockAnswer(unsigned n, const std::vector<std::string>& txs) {
  std::string s = "{" + HeaderMembers(n) + R"(,"hash":")" + Hash32(n) + R"(","size":"0x400",)" +
                  R"("randomness":{"revealed":")" + Hash32(7) + R"(","committed":")" + Hash32(8) + R"("},)" +
                  R"("epochSnarkData":{"bitmap":"0x01","signature":"0x02"},"uncles":[],"transactions":[)";
  for (size_t i = 0; i < txs.size(); i++) {
    if (i) s += ',';
    s += txs[i];
  }
  s += "]}";
  return s;
}

}  // namespace tavrin::eth::testblock
