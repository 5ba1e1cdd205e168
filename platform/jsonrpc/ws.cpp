/*
 * Runs a JSON-RPC client over one WebSocket at a time, with all connection state confined to a
 * single IO thread. Callers on other threads encode a request, post it to that thread and block on
 * a one-slot channel until the answer arrives or their context ends. ClientCore owns the thread
 * and the current connection and dials a new one when a request finds none. ConnT takes a
 * connection from dial to failure, matching answers to requests by id and notifications to
 * subscriptions by subscription id. Client and subscription objects are thin handles over these.
 */
#include "platform/jsonrpc/ws.hpp"
#include "platform/jsonrpc/endpoint.hpp"
#include "platform/jsonrpc/tls.hpp"

#include <simdjson.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <unordered_map>
#include <vector>

namespace tavrin::jsonrpc {

const errors::Error ErrNotificationsUnsupported = errors::New("notifications not supported");
const errors::Error ErrSubscriptionQueueOverflow = errors::New("subscription queue overflow");
const errors::Error ErrClientClosed = errors::New("client is closed");
const errors::Error ErrNoWebSocket = errors::New("no WebSocket connection for calls");
const errors::Error ErrPongTimeout = errors::New("websocket: no pong in time");
const errors::Error ErrDialTimeout = errors::New("websocket: dial timed out");
const errors::Error ErrSubscribeTimeout = errors::New("websocket: no answer to the subscribe request in time");
const errors::Error ErrInvalidPort = errors::New("websocket: endpoint URL has an invalid port");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace detail {

// The flag is decided under the lock and the channels are touched after it, so exactly one of
// several racing callers does the closing. The cause goes in before Close, so a reader of err sees
// it first and then the end of the channel.
bool SubCore::end(const errors::Error& cause) {
  {
    std::lock_guard l(m_);
    if (ended_) return false;
    ended_ = true;
  }
  if (cause) err->TrySend(cause);
  err->Close();
  quit->Close();
  return true;
}

bool SubCore::ended() const {
  std::lock_guard l(m_);
  return ended_;
}

namespace {

struct Answer {
  std::string result;
  errors::Error err;
};

// One request waiting for its answer. Exactly one of the read thread (answer)
// and the caller (gives up when its context ends) claims it.
struct Pending {
  // The state leaves kWaiting once and never returns; the compare-exchange in claim and abandon
  // picks the winner.
  enum : int { kWaiting, kAnswered, kAbandoned };
  std::atomic<int> state{kWaiting};
  std::shared_ptr<SubCore> sub;  // set for a subscribe request
  // Weak, so that a waiting request does not keep a lost connection alive.
  std::weak_ptr<void> onlyConn;  // set when the request belongs to one connection
  // Needed beside onlyConn, because an empty weak pointer cannot tell "any connection" from "that
  // connection is gone". When true, the request is refused rather than sent over a new connection.
  bool pinned = false;
  // One slot, so the IO thread can leave the answer and move on even if the caller is not yet
  // receiving.
  sync::ChanPtr<Answer> answer = sync::MakeChan<Answer>(1);

  bool claim() {
    int w = kWaiting;
    return state.compare_exchange_strong(w, kAnswered);
  }
  bool abandon() {
    int w = kWaiting;
    return state.compare_exchange_strong(w, kAbandoned);
  }
  // Does nothing once the caller has abandoned the request, so the failure path may reply to every
  // pending entry without checking.
  void reply(Answer a) {
    if (claim()) answer->TrySend(std::move(a));
  }
};

struct Endpoint {
  bool tls = false;
  std::string host;        // for resolving and TLS names
  std::string port;
  std::string hostHeader;  // as in the URL
  std::string target;
};

errors::Error opError(std::string_view op, const beast::error_code& ec) {
  return errors::Errorf("websocket: {}: {}", op, ec.message());
}

}  // namespace

// Hides whether the stream is plain or TLS from ClientCore. Every method is called on the IO
// thread, which is why the implementation holds no lock.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  virtual void dial(context::Clock::time_point deadline) = 0;
  virtual void enqueue(uint64_t id, std::shared_ptr<Pending> p, std::string text) = 0;
  virtual void sendOnly(std::string text) = 0;
  virtual void fail(const errors::Error& err) = 0;
  virtual void forget(uint64_t id) = 0;
  virtual void dropSub(const std::string& id) = 0;
  virtual void addDialWaiter(sync::ChanPtr<errors::Error> w) = 0;
  virtual bool dead() const = 0;
};

// Public methods marked for any thread reach the connection only through post. start must run
// before connect or call, since nothing posted is executed until the IO thread exists.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(Endpoint ep, WSOptions opts)
      : ep_(std::move(ep)), opts_(opts), work_(asio::make_work_guard(ioc_)), ssl_(ssl::context::tls_client) {
    if (ep_.tls) VerifyPeers(ssl_);
  }
  ~ClientCore() { close(); }

  void start() {
    io_ = std::thread([this] { ioc_.run(); });
  }

  // Any thread: dials now and waits for the outcome.
  errors::Error connect(const context::Context& ctx) {
    // The slot keeps the outcome if this caller has already left because its context ended.
    auto done = sync::MakeChan<errors::Error>(1);
    auto deadline = dialDeadline(ctx);
    if (!post([self = shared_from_this(), done, deadline] {
          if (self->closedIO_) {
            done->TrySend(ErrClientClosed);
            return;
          }
          self->conn(deadline)->addDialWaiter(done);
        })) {
      return ErrClientClosed;
    }
    std::optional<errors::Error> got;
    if (sync::Select(sync::RecvCase(done, got), sync::DoneCase(ctx)) == 1) return ctx.Err();
    if (!got) return ErrClientClosed;
    // A dial limit taken from ctx's deadline is that deadline.
    if (*got == ErrDialTimeout && deadlinePassed(ctx)) return context::DeadlineExceeded;
    return *got;
  }

  // Any thread.
  errors::Error call(const context::Context& ctx, std::string* result, std::string_view method, const Args& args,
                     std::shared_ptr<SubCore> sub, std::weak_ptr<void> onlyConn, bool pinned) {
    // A context that has already ended costs neither an id nor a dial.
    if (auto e = ctx.Err()) return e;
    const uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
    std::string text;
    // Encoding happens on the caller's thread, so bad arguments fail here before anything is
    // registered or sent.
    if (auto e = AppendRequest(text, id, method, args)) return e;
    auto p = std::make_shared<Pending>();
    p->sub = std::move(sub);
    p->onlyConn = std::move(onlyConn);
    p->pinned = pinned;
    auto deadline = dialDeadline(ctx);
    if (!post([self = shared_from_this(), id, p, text = std::move(text), deadline]() mutable {
          self->sendIO(id, p, std::move(text), deadline);
        })) {
      return ErrClientClosed;
    }
    std::optional<Answer> a;
    if (sync::Select(sync::RecvCase(p->answer, a), sync::DoneCase(ctx)) == 1) {
      // Losing this race means the IO thread has claimed the request and its answer is in the
      // channel or about to be, so the Recv below is short.
      if (p->abandon()) {
        // An abandoned subscribe request stays registered on purpose: if the node accepts it
        // later, handle finds the entry, fails to claim it and unsubscribes. An ordinary call
        // needs no such follow-up and is removed.
        if (!p->sub) {
          post([self = shared_from_this(), id] {
            if (self->conn_) self->conn_->forget(id);
          });
        }
        return ctx.Err();
      }
      a = p->answer->Recv();  // answered at the same moment: take it
    }
    if (!a) return ErrClientClosed;
    if (a->err == ErrDialTimeout && deadlinePassed(ctx)) return context::DeadlineExceeded;
    if (a->err) return a->err;
    if (result) *result = std::move(a->result);
    return {};
  }

  // Any thread: a request whose answer nobody waits for.
  void sendAndForget(std::string_view method, const Args& args, std::weak_ptr<void> onlyConn) {
    std::string text;
    if (AppendRequest(text, nextId_.fetch_add(1, std::memory_order_relaxed), method, args)) return;
    post([self = shared_from_this(), text = std::move(text), onlyConn] {
      auto c = onlyConn.lock();
      if (c && c.get() == self->conn_.get() && !self->conn_->dead()) self->conn_->sendOnly(text);
    });
  }

  // Any thread: detach a subscription from its connection (if still the same).
  void dropSub(std::shared_ptr<SubCore> sub) {
    post([self = shared_from_this(), sub] {
      auto c = sub->conn.lock();
      // A redialled connection has its own table, where the same id text could belong to another
      // subscription; comparing the connections keeps that entry untouched.
      if (c && self->conn_ && c.get() == self->conn_.get()) self->conn_->dropSub(sub->id);
    });
  }

  void close() {
    {
      // Setting closed_ and posting the shutdown under one lock makes it the last handler that
      // goes through the queue from callers: anything post accepted earlier runs first, and
      // anything later is refused.
      std::lock_guard l(postM_);
      if (!closed_) {
        closed_ = true;
        asio::post(ioc_, [this] {
          closedIO_ = true;
          if (conn_) conn_->fail(ErrClientClosed);
          conn_.reset();
          // With the guard gone, run() returns once the cancelled operations have completed, and
          // the join below can finish.
          work_.reset();
        });
      }
    }
    // When several threads close at once, the later ones wait here until the first has joined,
    // then find the thread no longer joinable.
    std::lock_guard j(joinM_);
    if (io_.joinable()) {
      if (io_.get_id() == std::this_thread::get_id()) io_.detach();
      else io_.join();
    }
  }

  // IO thread: the connection is gone.
  void lost(Conn* c) {
    // Compares first, so that only the current connection can clear the slot. With the slot empty,
    // the next request dials again.
    if (conn_.get() == c) conn_.reset();
  }

  const Endpoint& endpoint() const { return ep_; }
  const WSOptions& options() const { return opts_; }
  asio::io_context& ioc() { return ioc_; }
  ssl::context& sslContext() { return ssl_; }

 private:
  static bool deadlinePassed(const context::Context& ctx) {
    auto d = ctx.Deadline();
    return d && context::Clock::now() >= *d;
  }
  // The context's own deadline wins even when it is later than DialTimeout, which applies only to
  // contexts without one.
  context::Clock::time_point dialDeadline(const context::Context& ctx) const {
    if (auto d = ctx.Deadline()) return *d;
    return context::Clock::now() + std::chrono::duration_cast<context::Clock::duration>(opts_.DialTimeout);
  }

  template <typename F>
  bool post(F&& f) {
    std::lock_guard l(postM_);
    if (closed_) return false;
    asio::post(ioc_, std::forward<F>(f));
    return true;
  }

  // IO thread.
  std::shared_ptr<Conn> conn(context::Clock::time_point deadline);
  // An unpinned request may start a dial; its text then waits in the connection's queue until the
  // handshake is done. A pinned one must not, since a subscription id means nothing on another
  // connection.
  void sendIO(uint64_t id, std::shared_ptr<Pending> p, std::string text, context::Clock::time_point deadline) {
    if (closedIO_) {
      p->reply({{}, ErrClientClosed});
      return;
    }
    if (p->pinned) {
      auto c = p->onlyConn.lock();
      if (!c || c.get() != conn_.get() || conn_->dead()) {
        p->reply({{}, errors::New("websocket: connection of the subscription is gone")});
        return;
      }
    }
    conn(deadline)->enqueue(id, std::move(p), std::move(text));
  }

  const Endpoint ep_;
  const WSOptions opts_;
  asio::io_context ioc_;
  // Keeps run() from returning while no operation is pending, such as before the first dial or
  // after a lost connection.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ssl::context ssl_;
  // Starts at 1, which leaves 0 free for unsubscribeRaw.
  std::atomic<uint64_t> nextId_{1};

  // Guards closed_ and the order of posts; closedIO_ is the IO thread's own copy, read there
  // without a lock.
  std::mutex postM_;
  bool closed_ = false;
  std::mutex joinM_;
  std::thread io_;

  // IO thread only.
  bool closedIO_ = false;
  std::shared_ptr<Conn> conn_;
};

namespace {

// Bare sockets: the connection keeps its own timers, so the timed stream's
// bookkeeping on every read would be spent for nothing.
using PlainWS = websocket::stream<tcp::socket>;
using TLSWS = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Moves from kDialing to kOpen to kDead, or straight to kDead, and never back: a redial builds a
// new object. Each asynchronous handler holds a shared pointer to the connection and checks the
// state first, because a completion can still arrive after fail has run.
template <typename WS>
class ConnT final : public Conn {
 public:
  template <typename... A>
  explicit ConnT(ClientCore& core, A&&... a)
      : core_(core),
        ws_(std::forward<A>(a)...),
        resolver_(core.ioc()),
        dialTimer_(core.ioc()),
        pingTimer_(core.ioc()),
        pongTimer_(core.ioc()) {}

  void dial(context::Clock::time_point deadline) override {
    auto self = shared();
    // One timer spans name lookup, TCP connect, TLS and the WebSocket upgrade, so the deadline
    // bounds the whole dial and not each stage.
    dialTimer_.expires_at(deadline);
    dialTimer_.async_wait([self](beast::error_code ec) {
      // Cancelling cannot recall a timer handler that is already queued with success, so the state
      // is checked as well as the error.
      if (!ec && self->state_ == kDialing) self->fail(ErrDialTimeout);
    });
    const auto& ep = core_.endpoint();
    resolver_.async_resolve(ep.host, ep.port, [self](beast::error_code ec, tcp::resolver::results_type rs) {
      if (self->state_ != kDialing) return;
      if (ec) return self->fail(opError("dial", ec));
      asio::async_connect(beast::get_lowest_layer(self->ws_), rs,
                          [self](beast::error_code ec, const tcp::endpoint&) { self->onConnect(ec); });
    });
  }

  // Registered before it is queued, so the answer always finds its entry. While dialling, the text
  // only waits in the queue, and a failed dial answers it through the pending table.
  void enqueue(uint64_t id, std::shared_ptr<Pending> p, std::string text) override {
    pending_.emplace(id, std::move(p));
    sendOnly(std::move(text));
  }

  void sendOnly(std::string text) override {
    out_.push_back(Out{std::move(text), false});
    write();
  }

  void forget(uint64_t id) override { pending_.erase(id); }
  void dropSub(const std::string& id) override { subs_.erase(id); }
  bool dead() const override { return state_ == kDead; }

  void addDialWaiter(sync::ChanPtr<errors::Error> w) override {
    if (state_ == kOpen) w->TrySend(errors::Error());
    else dialWaiters_.push_back(std::move(w));
  }

  // The single exit for every failure and for closing. The state changes first, so a nested or
  // repeated call returns at once; then everyone waiting is told the same cause, the timers and
  // socket are stopped, and the core is told last so that it can dial afresh.
  void fail(const errors::Error& err) override {
    if (state_ == kDead) return;
    state_ = kDead;
    auto self = shared();  // the calls below may drop the last other reference
    for (auto& w : dialWaiters_) w->TrySend(err);
    dialWaiters_.clear();
    for (auto& [id, p] : pending_) p->reply({{}, err});
    pending_.clear();
    for (auto& [id, s] : subs_) s->end(err);
    subs_.clear();
    out_.clear();
    beast::error_code ec;
    resolver_.cancel();
    dialTimer_.cancel();
    pingTimer_.cancel();
    pongTimer_.cancel();
    beast::get_lowest_layer(ws_).close(ec);
    core_.lost(this);
  }

 private:
  enum State { kDialing, kOpen, kDead };
  static constexpr size_t kKeptBuffer = size_t(1) << 20;
  struct Out {
    std::string text;
    bool ping;
  };

  std::shared_ptr<ConnT> shared() { return std::static_pointer_cast<ConnT>(shared_from_this()); }

  void onConnect(beast::error_code ec) {
    if (state_ != kDialing) return;
    if (ec) return fail(opError("dial", ec));
    beast::error_code nd;
    // The result is ignored: without this option small requests may be delayed, but the connection
    // still works.
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), nd);
    if constexpr (std::is_same_v<WS, TLSWS>) {
      if (!ExpectServerName(ws_.next_layer(), core_.endpoint().host)) {
        return fail(errors::New("websocket: dial: cannot set TLS server name"));
      }
      // The server name and the host check must be in place before this starts, because the
      // certificate is verified during the handshake.
      ws_.next_layer().async_handshake(ssl::stream_base::client, [self = shared()](beast::error_code ec) {
        if (self->state_ != kDialing) return;
        if (ec) return self->fail(opError("tls handshake", ec));
        self->handshake();
      });
    } else {
      handshake();
    }
  }

  void handshake() {
    websocket::stream_base::timeout t{};
    // The stream's own timers are switched off, since dialTimer_ already limits the handshake and
    // the ping and pong timers watch the open connection.
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(core_.options().MaxMessageSize);
    ws_.auto_fragment(false);
    ws_.text(true);
    // Beast runs this callback only while a read is in progress, so pongs are noticed because
    // onRead keeps starting the next read. Capturing this is enough, as the stream that stores the
    // callback is a member.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        awaitingPong_ = false;
        pongTimer_.cancel();
      }
    });
    const auto& ep = core_.endpoint();
    ws_.async_handshake(res_, ep.hostHeader, ep.target, [self = shared()](beast::error_code ec) {
      if (self->state_ != kDialing) return;
      if (ec == websocket::error::upgrade_declined) {
        return self->fail(
            errors::Errorf("websocket: bad handshake (HTTP status {})", static_cast<unsigned>(self->res_.result())));
      }
      if (ec) return self->fail(opError("handshake", ec));
      self->onOpen();
    });
  }

  // The state must be kOpen before write, which otherwise returns without sending the requests
  // queued during the dial.
  void onOpen() {
    state_ = kOpen;
    dialTimer_.cancel();
    for (auto& w : dialWaiters_) w->TrySend(errors::Error());
    dialWaiters_.clear();
    armPing();
    read();
    write();
  }

  void read() {
    ws_.async_read(buf_, [self = shared()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (state_ == kDead) return;
    if (ec) return fail(opError("read", ec));
    const size_t n = buf_.size();
    buf_.prepare(simdjson::SIMDJSON_PADDING);  // parse in place: padding must be readable
    // The pointer is taken after prepare, which may move the buffer, while n was taken before it
    // so that the padding is not counted as text.
    handle(std::string_view(static_cast<const char*>(buf_.data().data()), n));
    buf_.consume(n);
    // One huge message must not pin its buffer for the life of the connection.
    if (buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();
    if (state_ != kDead) read();
  }

  // The simdjson getters return an error code, so a true condition means failure. Malformed JSON
  // ends the connection, whereas well-formed messages that match nothing are ignored.
  void handle(std::string_view text) {
    simdjson::dom::element doc;
    if (auto e = parser_.parse(text.data(), text.size(), false).get(doc)) {
      return fail(errors::Errorf("websocket: invalid JSON-RPC message: {}", simdjson::error_message(e)));
    }
    simdjson::dom::object obj;
    if (doc.get_object().get(obj)) return;  // not a message of ours: dropped

    std::string_view method;
    if (!obj["method"].get_string().get(method)) {
      // The suffix has 13 characters and the name must be longer, so "eth_subscription" matches
      // and a bare "_subscription" does not.
      if (method.size() > 13 && method.substr(method.size() - 13) == "_subscription") notification(obj);
      return;  // requests from the node are not served
    }

    uint64_t id = 0;
    if (obj["id"].get_uint64().get(id)) return;
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // a late answer, or an id we never sent
    // Taken out of the table before it is answered, so a second answer with the same id finds
    // nothing.
    auto p = std::move(it->second);
    pending_.erase(it);

    Answer a;
    simdjson::dom::element v;
    if (!obj["error"].get(v)) {
      a.err = nodeError(v);
    } else if (!obj["result"].get(v)) {
      if (!v.is_null()) a.result = simdjson::minify(v);
    } else {
      a.err = ErrNoResult;
    }
    // Calls and refused subscribe requests end here; what follows handles only an accepted
    // subscription, whose result must be a non-empty string.
    if (!p->sub || a.err) return p->reply(std::move(a));

    std::string_view subID;
    if (v.get_string().get(subID) || subID.empty()) {
      return p->reply({{}, errors::New("websocket: invalid subscription ID in answer")});
    }
    // Claimed before registration, so a subscription whose caller has left never enters the table.
    if (!p->claim()) {
      // The caller gave up: end the node's side too.
      unsubscribeRaw(p->sub->ns, subID);
      return;
    }
    // The id, connection and table entry are set before the answer is sent: the caller reads id
    // and conn as soon as it wakes, and the next message read may already be a notification for
    // this id.
    p->sub->id = std::string(subID);
    p->sub->conn = weak_from_this();
    subs_[p->sub->id] = p->sub;
    p->answer->TrySend(std::move(a));
  }

  void notification(simdjson::dom::object obj) {
    simdjson::dom::object params;
    std::string_view subID;
    simdjson::dom::element result;
    if (obj["params"].get_object().get(params) || params["subscription"].get_string().get(subID) ||
        params["result"].get(result)) {
      return;
    }
    auto it = subs_.find(std::string(subID));
    if (it == subs_.end()) return;  // unsubscribed meanwhile, or never ours
    // A notification that cannot be decoded or queued ends only its own subscription; the
    // connection and the others carry on. The entry leaves the table first, so notifications still
    // on the way are dropped.
    if (auto e = it->second->deliver(result)) {
      auto sub = std::move(it->second);
      subs_.erase(it);
      sub->end(e);
      unsubscribeRaw(sub->ns, subID);
    }
  }

  // Tolerates a malformed error member: a missing or mistyped code becomes 0 and a message becomes
  // empty, so the caller still gets a NodeError.
  static errors::Error nodeError(simdjson::dom::element v) {
    int64_t code = 0;
    std::string_view msg;
    std::string data;
    simdjson::dom::element d;
    if (v.is_object()) {
      if (v["code"].get_int64().get(code)) code = 0;
      if (v["message"].get_string().get(msg)) msg = {};
      if (!v["data"].get(d)) data = simdjson::minify(d);
    }
    return errors::Make<NodeError>(code, std::string(msg), std::move(data));
  }

  // Sent with id 0, which no pending request uses, so the node's answer is discarded in handle.
  void unsubscribeRaw(const std::string& ns, std::string_view subID) {
    std::string text;
    Args args{Value(std::string(subID))};
    if (AppendRequest(text, 0, ns + "_unsubscribe", args)) return;
    sendOnly(std::move(text));
  }

  // At most one write or ping is in flight, as the stream requires. onWrite calls this again, so
  // the queue drains in order; appending to a deque leaves the front element where it is while it
  // is being sent.
  void write() {
    if (state_ != kOpen || writing_ || out_.empty()) return;
    writing_ = true;
    auto self = shared();
    auto done = [self](beast::error_code ec, size_t = 0) { self->onWrite(ec); };
    if (out_.front().ping) ws_.async_ping({}, done);
    else ws_.async_write(asio::buffer(out_.front().text), done);
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    // fail has emptied the queue by then, so front() must not be touched.
    if (state_ == kDead) return;
    if (ec) return fail(opError("write", ec));
    const bool wasPing = out_.front().ping;
    out_.pop_front();
    // A further ping does not extend a wait already running. With a ping interval of 10 s and a
    // pong limit of 30 s, pings written at 0, 10 and 20 s leave the limit at 30 s.
    if (wasPing && !awaitingPong_) {
      awaitingPong_ = true;
      pongTimer_.expires_after(core_.options().PongTimeout);
      pongTimer_.async_wait([self = shared()](beast::error_code ec) {
        if (!ec && self->awaitingPong_ && self->state_ == kOpen) self->fail(ErrPongTimeout);
      });
    }
    armPing();
    write();
  }

  void armPing() {
    // Setting a new expiry cancels the previous wait, whose handler then sees an error and
    // returns. With a 60 s interval and writes completed at 0 and 45 s, the ping goes out at 105
    // s.
    pingTimer_.expires_after(core_.options().PingInterval);
    pingTimer_.async_wait([self = shared()](beast::error_code ec) {
      if (ec || self->state_ != kOpen) return;
      self->out_.push_back(Out{{}, true});
      self->write();
    });
  }

  ClientCore& core_;
  WS ws_;
  tcp::resolver resolver_;
  asio::steady_timer dialTimer_, pingTimer_, pongTimer_;
  websocket::response_type res_;
  beast::flat_buffer buf_;
  simdjson::dom::parser parser_;
  State state_ = kDialing;
  bool writing_ = false;
  bool awaitingPong_ = false;
  std::deque<Out> out_;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::unordered_map<std::string, std::shared_ptr<SubCore>> subs_;
  std::vector<sync::ChanPtr<errors::Error>> dialWaiters_;
};

}  // namespace

// The deadline counts only when a dial starts here; requests that arrive during the dial join it
// and its limit. The slot is filled before dialling, so they find this connection instead of
// opening a second one.
std::shared_ptr<Conn> ClientCore::conn(context::Clock::time_point deadline) {
  if (conn_) return conn_;
  std::shared_ptr<Conn> c;
  if (ep_.tls) c = std::make_shared<ConnT<TLSWS>>(*this, ioc_, ssl_);
  else c = std::make_shared<ConnT<PlainWS>>(*this, ioc_);
  conn_ = c;
  c->dial(deadline);
  return c;
}

}  // namespace detail

ClientSubscription::ClientSubscription(std::shared_ptr<detail::SubCore> core, std::weak_ptr<detail::ClientCore> client)
    : core_(std::move(core)), client_(std::move(client)) {
  // Captures the shared core and not this, so the thread does not depend on the handle's address.
  forwarder_ = std::thread([c = core_] { c->forward(); });
}

// Unlike Unsubscribe, does not wait for the node: the request is queued and forgotten. The join
// cannot hang on a full caller channel, because end has closed quit, which also wakes a forwarder
// blocked on sending.
ClientSubscription::~ClientSubscription() {
  if (core_->end({})) {
    if (auto c = client_.lock()) {
      c->dropSub(core_);
      c->sendAndForget(core_->ns + "_unsubscribe", Args{Value(core_->id)}, core_->conn);
    }
  }
  std::lock_guard j(joinM_);
  if (forwarder_.joinable()) forwarder_.join();
}

void ClientSubscription::Unsubscribe() {
  if (!core_->end({})) return;
  if (auto c = client_.lock()) {
    // Posted ahead of the unsubscribe request, so notifications that arrive before the node's
    // answer no longer find an entry.
    c->dropSub(core_);
    std::string ignored;
    (void)c->call(context::Background(), &ignored, core_->ns + "_unsubscribe", Args{Value(core_->id)}, nullptr,
                  core_->conn, true);
  }
  std::lock_guard j(joinM_);
  if (forwarder_.joinable()) forwarder_.join();
}

namespace {

errors::Result<detail::Endpoint> parseEndpoint(boost::urls::url_view u, bool tls) {
  detail::Endpoint ep;
  ep.tls = tls;
  ep.host = EndpointHost(u);
  if (ep.host.empty()) return {{}, errors::New("websocket: endpoint URL has no host")};
  // The number itself is left out of the error like the rest of the URL.
  auto port = ReadEndpointPort(u.buffer());
  if (!port.valid || (u.has_port() && !port.port)) return {{}, ErrInvalidPort};
  ep.port = EndpointPortText(port, tls);
  // Keeps the host and port as written in the URL for the Host header, while ep.port always names
  // the port to connect to.
  ep.hostHeader = std::string(u.encoded_host_and_port());
  ep.target = EndpointTarget(u);
  return {std::move(ep), {}};
}

}  // namespace

errors::Result<WSClientPtr> DialWS(const context::Context& ctx, std::string_view url, WSOptions opts) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {nullptr, errors::New("invalid endpoint URL")};
  std::string scheme(parsed->scheme());
  // URL schemes are case-insensitive, so "WSS" must select TLS just as "wss" does.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  WSClientPtr client(new WSClient(opts));
  // The client is returned without a core, and the missing core is what later makes Call and
  // Subscribe fail with their own errors.
  if (scheme == "http" || scheme == "https") return {client, {}};
  if (scheme != "ws" && scheme != "wss") {
    return {nullptr, errors::Errorf("no known transport for URL scheme \"{}\"", scheme)};
  }
  auto [ep, perr] = parseEndpoint(*parsed, scheme == "wss");
  if (perr) return {nullptr, perr};
  client->core_ = std::make_shared<detail::ClientCore>(std::move(ep), opts);
  client->core_->start();
  if (auto e = client->core_->connect(ctx)) {
    // Stops and joins the IO thread before the error is returned, so a failed dial leaves no
    // thread behind.
    client->Close();
    return {nullptr, e};
  }
  return {client, {}};
}

WSClient::~WSClient() { Close(); }

void WSClient::Close() {
  if (core_) core_->close();
}

errors::Error WSClient::Call(const context::Context& ctx, std::string* result, std::string_view method,
                             const Args& args) {
  if (!core_) return ErrNoWebSocket;
  return core_->call(ctx, result, method, args, nullptr, {}, false);
}

errors::Result<std::shared_ptr<ClientSubscription>> WSClient::subscribe(const context::Context& ctx,
                                                                        std::string_view ns,
                                                                        std::shared_ptr<detail::SubCore> sub,
                                                                        const Args& args) {
  sub->ns = std::string(ns);
  // The limit also covers a redial that the request may trigger, since call takes its dial
  // deadline from this bounded context.
  auto [bounded, cancel] = context::WithTimeout(ctx, opts_.SubscribeTimeout);
  if (auto e = core_->call(bounded, nullptr, sub->ns + "_subscribe", args, sub, {}, false)) {
    // The caller's context still being live shows that the limit set here ran out and not the
    // caller's own deadline.
    if (errors::Is(e, context::DeadlineExceeded) && !ctx.Err()) return {nullptr, ErrSubscribeTimeout};
    return {nullptr, e};
  }
  // The entry is registered before this handle exists; notifications arriving in between go into
  // the channel or the queue, and the forwarder started here picks up what was queued.
  return {std::make_shared<ClientSubscription>(std::move(sub), core_), {}};
}

}  // namespace tavrin::jsonrpc
