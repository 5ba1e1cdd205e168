/*
 * Takes over sockets upgraded by the scripted node, answers subscription calls on them and pushes
 * notifications to them. State::serve blocks the node's connection thread in Session::run, whose
 * own io_context does that connection's reads and writes until it ends. Other threads don't touch
 * a session's queue or subscriptions directly; they post tasks to its loop. The fault switches,
 * counters and recorded messages are shared through State under mu, with cv waking the Wait calls.
 */
#include "tests/scriptednode/ws_node.hpp"

#include <simdjson.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace tavrin::scriptednode {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Shared by the WSNode and each Session, so it can outlive the WSNode while a connection thread is
// still finishing.
struct WSNode::State : std::enable_shared_from_this<WSNode::State> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::optional<Answer> refuse;
  bool neverSubscribe = false;
  bool neverUnsubscribe = false;
  bool closeAfterSubscribe = false;
  std::string notifyAfterSubscribe;
  bool ignorePings = false;
  std::vector<std::string> messages;
  std::set<std::shared_ptr<Session>> sessions;
  size_t connectionsEver = 0;
  size_t subscriptionsEver = 0;
  size_t liveSubs = 0;
  uint64_t nextSub = 1;
  std::vector<Clock::time_point> sendTimes;
  size_t active = 0;  // connection handlers still running
  size_t pings = 0;

  void serve(tcp::socket& socket, http::request<http::string_body> req);
};

namespace {

// id, result and data are spliced in as raw JSON: id 7 with result true gives
// {"jsonrpc":"2.0","id":7,"result":true}. A Raw answer discards this start and keeps whatever id
// it was written with.
std::string answerText(const std::string& id, const Answer& a) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + id;
  switch (a.kind) {
    case Answer::Kind::Result:
      out += ",\"result\":" + a.result;
      break;
    case Answer::Kind::Error: {
      out += ",\"error\":{\"code\":" + std::to_string(a.code) + ",\"message\":\"";
      for (char c : a.message) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += "\"";
      if (!a.data.empty()) out += ",\"data\":" + a.data;
      out += "}";
      break;
    }
    case Answer::Kind::NoResult:
      break;
    case Answer::Kind::Raw:
      return a.raw;
  }
  out += "}";
  return out;
}

std::string notificationText(const std::string& sub, std::string_view result) {
  std::string out;
  out.reserve(result.size() + 96);
  out += R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":")";
  out += sub;
  out += R"(","result":)";
  out += result;
  out += "}}";
  return out;
}

}  // namespace

// Once run has started, the queue, subs and flags are used only on the loop's thread, which is why
// they have no lock; what lies in st needs mu.
struct WSNode::Session : std::enable_shared_from_this<Session> {
  struct Out {
    std::string text;
    int64_t stamp = -1;  // index into sendTimes, or none
  };

  Session(std::shared_ptr<State> st, int fd) : st(std::move(st)), ws(ioc), work(asio::make_work_guard(ioc)) {
    beast::error_code ec;
    ws.next_layer().assign(tcp::v4(), fd, ec);
  }

  void run(http::request<http::string_body> req) {
    websocket::stream_base::timeout t{};
    // With no timeouts and no pings of its own, the node leaves a silent connection open for as
    // long as a test needs.
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.read_message_max(size_t(1) << 30);
    ws.auto_fragment(false);
    // Beast answers pings itself while a read is pending; this hook only counts them for
    // WaitForPings.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      {
        std::lock_guard l(st->mu);
        ++st->pings;
      }
      st->cv.notify_all();
    });
    ws.async_accept(req, [this](beast::error_code ec) {
      if (ec) return shutdown();
      read();
    });
    // The work guard keeps this from returning until shutdown resets it, unless the destructor
    // stops the loop.
    ioc.run();
    shutdown();
  }

  void read() {
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      if (ec) return shutdown();
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (onMessage(text)) read();
    });
  }

  // False when reading is to stop.
  bool onMessage(const std::string& text) {
    {
      std::lock_guard l(st->mu);
      st->messages.push_back(text);
    }
    st->cv.notify_all();
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) || !doc.is_object()) return true;
    // A missing id is answered as null. minify keeps the JSON form, so 7 stays 7 and "a" keeps its
    // quotes.
    std::string id = "null";
    simdjson::dom::element idv;
    if (!doc["id"].get(idv)) id = simdjson::minify(idv);
    std::string_view method;
    if (doc["method"].get_string().get(method)) return true;

    if (method == "eth_subscribe") {
      // mu stays held over the sends below, so a waiter sees the subscription counted only once
      // its answer is queued. That requires sends without a stamp: for a stamped one write would
      // lock mu again.
      std::unique_lock l(st->mu);
      if (st->neverSubscribe) return true;
      if (st->refuse) {
        auto a = *st->refuse;
        l.unlock();
        send(answerText(id, a));
        return true;
      }
      char hex[32];
      // The counter is shared by all connections, so the ids 0x1, 0x2 and so on don't repeat
      // between sessions.
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(st->nextSub++));
      subs.push_back(hex);
      send(answerText(id, Answer::Result("\"" + std::string(hex) + "\"")));
      if (!st->notifyAfterSubscribe.empty()) send(notificationText(hex, st->notifyAfterSubscribe));
      ++st->liveSubs;
      ++st->subscriptionsEver;
      bool stall = st->ignorePings;
      // The answer's completion can't run before this handler returns, so closeWhenSent is set in
      // time. A stall ends the read loop, and with it the pongs, while the work guard keeps the
      // session running.
      if (st->closeAfterSubscribe) closeWhenSent = stall = true;
      l.unlock();
      st->cv.notify_all();
      return !stall;
    }
    if (method == "eth_unsubscribe") {
      std::string_view which;
      simdjson::dom::array params;
      if (!doc["params"].get_array().get(params) && params.size() > 0) {
        if (params.at(0).get_string().get(which)) which = {};
      }
      bool found = false;
      std::unique_lock l(st->mu);
      // Only this connection's ids are searched, so another connection's id, or an empty one, is
      // answered false. The removal counts even when the answer is withheld.
      for (auto it = subs.begin(); it != subs.end(); ++it) {
        if (*it == which) {
          subs.erase(it);
          --st->liveSubs;
          found = true;
          break;
        }
      }
      bool never = st->neverUnsubscribe;
      l.unlock();
      st->cv.notify_all();
      if (!never) send(answerText(id, Answer::Result(found ? "true" : "false")));
      return true;
    }
    send(answerText(id, Answer::Error(-32601, "the method " + std::string(method) + " does not exist/is not available")));
    return true;
  }

  void send(std::string text, int64_t stamp = -1) {
    out.push_back(Out{std::move(text), stamp});
    write();
  }

  // Beast allows one outstanding write per stream, so writing holds later messages back until the
  // completion calls write again.
  void write() {
    if (writing || closed || out.empty()) return;
    writing = true;
    if (out.front().stamp >= 0) {
      std::lock_guard l(st->mu);
      // A later SendHeads may have shrunk sendTimes while older heads were queued: index 5 against
      // a size of 3 is skipped.
      if (size_t(out.front().stamp) < st->sendTimes.size()) st->sendTimes[out.front().stamp] = Clock::now();
    }
    // The buffer points into the front entry, so that is popped only on completion; push_back on a
    // deque doesn't move it.
    ws.async_write(asio::buffer(out.front().text), [this](beast::error_code ec, size_t) {
      writing = false;
      if (ec || closed) return shutdown();
      out.pop_front();
      if (out.empty() && closeWhenSent) return shutdown();
      write();
    });
  }

  // Reached from a failed read or write, from a posted task and again at the end of run. closed
  // turns repeats into no-ops, so liveSubs is reduced only once.
  void shutdown() {
    if (closed) return;
    closed = true;
    work.reset();
    beast::error_code ec;
    // The queue stays: a write in flight, or one whose completion is queued,
    // still points into its front.
    ws.next_layer().close(ec);
    {
      std::lock_guard l(st->mu);
      st->liveSubs -= subs.size();
    }
    subs.clear();
    st->cv.notify_all();
  }

  std::shared_ptr<State> st;
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  simdjson::dom::parser parser;
  std::deque<Out> out;
  std::vector<std::string> subs;  // live subscription ids
  // Keeps the loop running while the session neither reads nor writes.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  bool writing = false;
  bool closed = false;
  bool closeWhenSent = false;  // ends the connection once the queue is written
};

void WSNode::State::serve(tcp::socket& socket, http::request<http::string_body> req) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu);
    // Checked under the same lock that adds the session, so the destructor either finds it in
    // sessions or it is never started.
    if (stopping) return;
    boost::system::error_code ec;
    int fd = socket.release(ec);
    if (ec) return;
    s = std::make_shared<Session>(shared_from_this(), fd);
    ++active;
    ++connectionsEver;
    sessions.insert(s);
  }
  cv.notify_all();
  s->run(std::move(req));
  {
    std::lock_guard l(mu);
    sessions.erase(s);
    --active;
  }
  cv.notify_all();
}

// The handler's weak pointer doesn't keep State alive between calls. During a call the locked
// pointer does, which serve needs: its last notify may come after the destructor has returned.
WSNode::WSNode(ScriptedNode& node) : node_(node), st_(std::make_shared<State>()) {
  std::weak_ptr<State> w = st_;
  node_.SetUpgradeHandler([w](tcp::socket& socket, http::request<http::string_body> req, beast::flat_buffer&) {
    if (auto st = w.lock()) st->serve(socket, std::move(req));
  });
}

// A task posted before a session's loop has started waits for it. Posting under mu can't deadlock,
// since post doesn't run the task inline, and the wait releases mu for shutdown and serve to take.
WSNode::~WSNode() {
  node_.SetUpgradeHandler(nullptr);
  std::unique_lock l(st_->mu);
  st_->stopping = true;
  for (auto& s : st_->sessions) {
    Session* raw = s.get();
    asio::post(s->ioc, [raw] {
      raw->shutdown();
      raw->ioc.stop();
    });
  }
  st_->cv.wait(l, [&] { return st_->active == 0; });
}

std::string WSNode::url() const { return "ws://127.0.0.1:" + std::to_string(node_.port()); }

void WSNode::RefuseSubscriptions(std::optional<Answer> error) {
  std::lock_guard l(st_->mu);
  st_->refuse = std::move(error);
}
void WSNode::NeverAnswerSubscribe(bool on) {
  std::lock_guard l(st_->mu);
  st_->neverSubscribe = on;
}
void WSNode::CloseAfterSubscribe(bool on) {
  std::lock_guard l(st_->mu);
  st_->closeAfterSubscribe = on;
}
void WSNode::NotifyAfterSubscribe(std::string resultJSON) {
  std::lock_guard l(st_->mu);
  st_->notifyAfterSubscribe = std::move(resultJSON);
}
void WSNode::NeverAnswerUnsubscribe(bool on) {
  std::lock_guard l(st_->mu);
  st_->neverUnsubscribe = on;
}
void WSNode::IgnorePings(bool on) {
  std::lock_guard l(st_->mu);
  st_->ignorePings = on;
}

std::vector<std::shared_ptr<WSNode::Session>> WSNode::sessions() const {
  std::lock_guard l(st_->mu);
  return {st_->sessions.begin(), st_->sessions.end()};
}

// Queues the heads and returns without waiting for the writes. Each subscription gets its whole
// run in order: first 16 and count 3 give 0x10, 0x11, 0x12.
size_t WSNode::SendHeads(uint64_t first, size_t count) {
  {
    std::lock_guard l(st_->mu);
    st_->sendTimes.assign(count, Clock::time_point{});
  }
  auto heads = std::make_shared<std::vector<std::string>>();
  heads->reserve(count);
  for (size_t i = 0; i < count; ++i) heads->push_back(HeaderJSON(first + i));
  size_t reached = 0;
  bool stamped = false;
  for (auto& s : sessions()) {
    Session* raw = s.get();
    // A raw pointer is enough, because the task runs only inside Session::run, while serve holds
    // the session. A shared pointer would form a cycle: the session owns the loop that owns the
    // task.
    asio::post(s->ioc, [raw, heads, stamp = !stamped] {
      for (const auto& sub : raw->subs) {
        for (size_t i = 0; i < heads->size(); ++i) {
          // Only the first subscription of the first session is timed, giving sendTimes one entry
          // per head. An entry stays at the zero time point until its write starts.
          raw->send(notificationText(sub, (*heads)[i]), stamp && &sub == &raw->subs.front() ? int64_t(i) : -1);
        }
      }
    });
    stamped = true;
    reached += 1;
  }
  return reached;
}

size_t WSNode::SendNotification(const std::string& resultJSON) {
  size_t n = 0;
  for (auto& s : sessions()) {
    Session* raw = s.get();
    asio::post(s->ioc, [raw, resultJSON] {
      for (const auto& sub : raw->subs) raw->send(notificationText(sub, resultJSON));
    });
    ++n;
  }
  return n;
}

void WSNode::SendUnknownNotification(const std::string& resultJSON) {
  // Ids count up from 0x1, so this one would take over 3.7 billion subscriptions to reach.
  SendRaw(notificationText("0xdeadbeef", resultJSON));
}

void WSNode::SendRaw(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  for (auto& s : sessions()) {
    Session* raw = s.get();
    asio::post(s->ioc, [raw, shared] { raw->send(*shared); });
  }
}

// Returns before the connections are gone; WaitForNoConnections waits for that. Messages still
// waiting in a queue are not sent.
void WSNode::DropConnections() {
  for (auto& s : sessions()) {
    Session* raw = s.get();
    asio::post(s->ioc, [raw] { raw->shutdown(); });
  }
}

bool WSNode::WaitForSubscriptions(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(st_->mu);
  return st_->cv.wait_for(l, timeout, [&] { return st_->subscriptionsEver >= n; });
}

bool WSNode::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(st_->mu);
  return st_->cv.wait_for(l, timeout, [&] { return st_->messages.size() >= n; });
}

bool WSNode::WaitForPings(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(st_->mu);
  return st_->cv.wait_for(l, timeout, [&] { return st_->pings >= n; });
}

// active falls only after run has returned, later than the socket's closing.
bool WSNode::WaitForNoConnections(std::chrono::milliseconds timeout) const {
  std::unique_lock l(st_->mu);
  return st_->cv.wait_for(l, timeout, [&] { return st_->active == 0; });
}

std::vector<std::string> WSNode::messages() const {
  std::lock_guard l(st_->mu);
  return st_->messages;
}
size_t WSNode::liveSubscriptions() const {
  std::lock_guard l(st_->mu);
  return st_->liveSubs;
}
size_t WSNode::subscriptionsEver() const {
  std::lock_guard l(st_->mu);
  return st_->subscriptionsEver;
}
size_t WSNode::connections() const {
  std::lock_guard l(st_->mu);
  return st_->active;
}
size_t WSNode::connectionsEver() const {
  std::lock_guard l(st_->mu);
  return st_->connectionsEver;
}
std::vector<WSNode::Clock::time_point> WSNode::sendTimes() const {
  std::lock_guard l(st_->mu);
  return st_->sendTimes;
}

// Only the number varies: 255 gives "0xff". hash and parentHash are the same in every header.
std::string WSNode::HeaderJSON(uint64_t number) {
  char num[32];
  std::snprintf(num, sizeof num, "0x%llx", static_cast<unsigned long long>(number));
  const std::string h32 = "0x" + std::string(64, '1');
  std::string out;
  out.reserve(1100);
  out += R"({"parentHash":")" + h32;
  out += R"(","miner":"0x)" + std::string(40, '2');
  out += R"(","stateRoot":")" + h32;
  out += R"(","transactionsRoot":")" + h32;
  out += R"(","receiptsRoot":")" + h32;
  out += R"(","logsBloom":"0x)" + std::string(512, '0');
  out += R"(","number":")";
  out += num;
  out += R"(","gasUsed":"0x5208","timestamp":"0x65f1a2b3","extraData":"0x","hash":")" + h32 + "\"}";
  return out;
}

}  // namespace tavrin::scriptednode
