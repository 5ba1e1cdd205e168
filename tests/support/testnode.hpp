#pragma once
// Test helper: a chain served by the scripted node. Blocks are made of the
// signed transaction vectors (or variants of them); the node answers
// eth_getBlockByNumber, eth_getTransactionByHash, eth_getTransactionReceipt
// and eth_call from what the test put in.
#include <simdjson.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/celo/block.hpp"
#include "platform/celo/json.hpp"
#include "tests/scriptednode/scripted_node.hpp"
#include "tests/scriptednode/ws_node.hpp"

namespace tavrin::testnode {

using scriptednode::Answer;

struct Tx {
  std::string hash;   // as the chain-data layer computes it
  std::string json;   // the node's object
  std::string input;  // hex of the input data, no prefix
  bool failed = false;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The transaction objects of the shared vectors, by name.
inline const std::map<std::string, std::string>& vectorJSON(const std::string& dataDir) {
  static std::mutex m;
  static std::map<std::string, std::map<std::string, std::string>> byDir;
  std::lock_guard l(m);
  auto& out = byDir[dataDir];
  if (out.empty()) {
    simdjson::dom::parser p;
    auto text = readFile(dataDir + "/vectors/transactions.json");
    simdjson::dom::element doc = p.parse(text);
    for (auto v : doc["vectors"].get_array()) {
      out[std::string(v["name"].get_string().value())] = simdjson::minify(v["json"]);
    }
  }
  return out;
}

// A vector's object with "input" replaced (inputHex with its 0x); the
// signature no longer matches, so a replay of it cannot be made.
inline std::string withInput(const std::string& json, const std::string& inputHex) {
  auto pos = json.find("\"input\":\"");
  if (pos == std::string::npos) throw std::runtime_error("no input member");
  auto start = pos + 9;
  auto end = json.find('"', start);
  return json.substr(0, start) + inputHex + json.substr(end);
}

inline Tx makeTx(const std::string& json, bool failed = false) {
  auto [tx, err] = celo::DecodeTransaction(json);
  if (err) throw std::runtime_error("bad tx: " + err.Text());
  Tx t;
  t.hash = tx.Hash().Hex();
  t.json = json;
  static constexpr char digits[] = "0123456789abcdef";
  for (auto b : tx.Data()) {
    t.input += digits[b >> 4];
    t.input += digits[b & 15];
  }
  t.failed = failed;
  return t;
}

inline std::string hexNum(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
  return buf;
}

inline std::string blockJSON(uint64_t number, const std::vector<Tx>& txs) {
  std::string h = scriptednode::WSNode::HeaderJSON(number);
  h.pop_back();  // the closing brace
  h += ",\"transactions\":[";
  for (size_t i = 0; i < txs.size(); ++i) {
    if (i) h += ',';
    h += txs[i].json;
  }
  h += "]}";
  return h;
}

inline std::string receiptJSON(const Tx& t, uint64_t block) {
  return R"({"status":")" + std::string(t.failed ? "0x0" : "0x1") + R"(","transactionHash":")" + t.hash +
         R"(","blockNumber":")" + hexNum(block) +
         R"(","cumulativeGasUsed":"0x5208","gasUsed":"0x5208","logsBloom":"0x)" + std::string(512, '0') +
         R"(","logs":[]})";
}

// Installs a handler on node that answers from the blocks put in. The
// handler owns the state, so a connection thread that still answers while the
// test ends finds it alive.
class Chain {
 public:
  explicit Chain(scriptednode::ScriptedNode& node) {
    node.SetHandler(
        [st = st_](std::string_view method, std::string_view params) { return st->answer(method, params); });
  }

  void AddBlock(uint64_t number, std::vector<Tx> txs) {
    std::lock_guard l(st_->m);
    for (const auto& t : txs) {
      st_->txs[t.hash] = t;
      st_->txBlock[t.hash] = number;
    }
    st_->blocks[number] = blockJSON(number, txs);
  }
  // The eth_call answer (a revert with a reason, by default).
  void SetCallAnswer(Answer a) {
    std::lock_guard l(st_->m);
    st_->call = std::move(a);
  }
  // Receipt fetches are answered with this error instead.
  void FailReceipts(std::optional<Answer> a) {
    std::lock_guard l(st_->m);
    st_->receiptErr = std::move(a);
  }
  // A block fetch of this number is answered with this error.
  void FailBlock(uint64_t number, Answer a) {
    std::lock_guard l(st_->m);
    st_->blockErr[number] = std::move(a);
  }
  // eth_call answers wait until ReleaseCalls, so a test can act while a
  // worker holds a block.
  void HoldCalls() {
    std::lock_guard l(st_->m);
    st_->holdCalls = true;
  }
  bool WaitCallHeld(std::chrono::milliseconds d) {
    std::unique_lock l(st_->m);
    return st_->cv.wait_for(l, d, [&] { return st_->heldCalls > 0; });
  }
  void ReleaseCalls() {
    std::lock_guard l(st_->m);
    st_->holdCalls = false;
    st_->cv.notify_all();
  }
  ~Chain() { ReleaseCalls(); }

 private:
  struct State {
    std::optional<Answer> answer(std::string_view method, std::string_view params) {
      simdjson::dom::parser p;
      simdjson::dom::element el;
      if (p.parse(params.data(), params.size()).get(el)) return Answer::Error(-32602, "bad params");
      std::unique_lock l(m);
      if (method == "eth_getBlockByNumber") {
        std::string_view num;
        if (el.at(0).get_string().get(num) || num.size() < 3) return Answer::Error(-32602, "bad block number");
        uint64_t n = std::stoull(std::string(num.substr(2)), nullptr, 16);
        if (auto it = blockErr.find(n); it != blockErr.end()) return it->second;
        auto it = blocks.find(n);
        return it == blocks.end() ? Answer::Null() : Answer::Result(it->second);
      }
      if (method == "eth_getTransactionByHash" || method == "eth_getTransactionReceipt") {
        std::string_view hv;
        if (el.at(0).get_string().get(hv)) return Answer::Error(-32602, "bad hash");
        auto it = txs.find(std::string(hv));
        if (it == txs.end()) return Answer::Null();
        if (method == "eth_getTransactionByHash") return Answer::Result(it->second.json);
        if (receiptErr) return *receiptErr;
        return Answer::Result(receiptJSON(it->second, txBlock[it->first]));
      }
      if (method == "eth_call") {
        if (holdCalls) {
          ++heldCalls;
          cv.notify_all();
          cv.wait(l, [&] { return !holdCalls; });
        }
        return call;
      }
      return std::nullopt;
    }

    std::mutex m;
    std::condition_variable cv;
    bool holdCalls = false;
    int heldCalls = 0;
    std::map<uint64_t, std::string> blocks;
    std::map<std::string, Tx> txs;
    std::map<std::string, uint64_t> txBlock;
    std::map<uint64_t, Answer> blockErr;
    std::optional<Answer> receiptErr;
    Answer call = Answer::Error(3, "execution reverted: boom");
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace tavrin::testnode

#include <lmdb.h>

namespace tavrin::testnode {

// The block numbers recorded in the progress file at path, in key order.
inline std::vector<uint64_t> recordedBlocks(const std::string& path) {
  std::vector<uint64_t> out;
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return out;
  mdb_env_set_maxdbs(env, 4);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600) != 0) {
    mdb_env_close(env);
    return out;
  }
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
    if (mdb_dbi_open(txn, "blocks", 0, &dbi) == 0) {
      MDB_cursor* cur = nullptr;
      if (mdb_cursor_open(txn, dbi, &cur) == 0) {
        MDB_val k, v;
        for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
          uint64_t n = 0;
          if (k.mv_size == 8 && v.mv_size == 0) {
            for (size_t i = 0; i < 8; ++i) n = (n << 8) | static_cast<const uint8_t*>(k.mv_data)[i];
            out.push_back(n);
          } else {
            out.push_back(UINT64_MAX);  // a malformed record
          }
        }
        mdb_cursor_close(cur);
      }
    }
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
  return out;
}

}  // namespace tavrin::testnode

#include <chrono>
#include <condition_variable>
#include <functional>

#include "logg/logg.hpp"

namespace tavrin::testnode {

// Keeps the lines written and lets a test wait for what it expects.
class Sink final : public logg::Sink {
 public:
  void Write(std::string_view line) noexcept override {
    {
      std::lock_guard l(m_);
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard l(m_);
    return lines_;
  }
  // cond is called without the sink's lock; it may read Lines().
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock l(m_);
    for (;;) {
      size_t seen = lines_.size();
      l.unlock();
      if (cond()) return true;
      l.lock();
      if (!cv_.wait_until(l, deadline, [&] { return lines_.size() != seen; })) return false;
    }
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tavrin::testnode

namespace tavrin::testnode {

// True when a text-form line carries this message.
inline bool msgIs(const std::string& line, std::string_view msg) {
  std::string m(msg);
  std::string want = " msg=" + (m.find(' ') == std::string::npos ? m : "\"" + m + "\"");
  auto pos = line.find(want);
  if (pos == std::string::npos) return false;
  auto end = pos + want.size();
  return end == line.size() || line[end] == ' ';
}

// The lines with this message.
inline std::vector<std::string> withMsg(const std::vector<std::string>& lines, std::string_view msg) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (msgIs(l, msg)) out.push_back(l);
  }
  return out;
}

// The index of the first line with this message at or after from; lines.size() when none.
inline size_t indexOf(const std::vector<std::string>& lines, std::string_view msg, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (msgIs(lines[i], msg)) return i;
  }
  return lines.size();
}

}  // namespace tavrin::testnode
