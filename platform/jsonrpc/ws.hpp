#pragma once
// JSON-RPC 2.0 over WebSocket: calls and subscriptions, with keep-alive pings
// and a redial on the next request after a lost connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <simdjson.h>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/event/subscription.hpp"
#include "platform/jsonrpc/jsonrpc.hpp"
#include "platform/sync/chan.hpp"

namespace tavrin::celo {
struct Header;
}

namespace tavrin::jsonrpc {

struct WSOptions {
  // A ping goes out after this long without a write ...
  std::chrono::nanoseconds PingInterval = std::chrono::seconds(60);
  // ... and a connection whose pong does not come back within this is lost.
  std::chrono::nanoseconds PongTimeout = std::chrono::seconds(30);
  // Limit of a dial when the request's context has no deadline.
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(10);
  // Limit of the wait for the node's answer to a subscribe request: a node
  // that drops one must not hold the subscriber for good.
  std::chrono::nanoseconds SubscribeTimeout = std::chrono::seconds(10);
  // Larger frames and messages end the connection.
  size_t MaxMessageSize = size_t(64) << 20;
  // Notifications a subscription holds that its channel cannot yet take.
  size_t SubscriptionBuffer = 20000;
};

extern const errors::Error ErrNotificationsUnsupported;   // "notifications not supported"
extern const errors::Error ErrSubscriptionQueueOverflow;  // "subscription queue overflow"
extern const errors::Error ErrClientClosed;               // "client is closed"
extern const errors::Error ErrNoWebSocket;                // "no WebSocket connection for calls"
extern const errors::Error ErrPongTimeout;                // "websocket: no pong in time"
extern const errors::Error ErrDialTimeout;                // "websocket: dial timed out"
extern const errors::Error ErrSubscribeTimeout;           // "websocket: no answer to the subscribe request in time"
extern const errors::Error ErrInvalidPort;                // "websocket: endpoint URL has an invalid port"

namespace detail {

class ClientCore;

// The client side of one subscription. The read thread hands it each
// notification; a forwarder thread moves what is queued into the caller's
// channel in order.
class SubCore {
 public:
  virtual ~SubCore() = default;
  // On the read thread: decode and queue one notification's "result". An
  // error ends the subscription.
  virtual errors::Error deliver(simdjson::dom::element result) = 0;
  // Runs on the forwarder thread until quit.
  virtual void forward() = 0;

  // Once: records the cause (none for an unsubscribe), closes the error channel
  // and stops the forwarder. False when it had ended already.
  bool end(const errors::Error& cause);
  bool ended() const;

  std::string id;  // set on the read thread before any notification is handed over
  std::string ns;  // method namespace: "eth" for eth_subscribe
  sync::ChanPtr<errors::Error> err = sync::MakeChan<errors::Error>(1);
  sync::SignalPtr quit = sync::MakeSignal();
  std::weak_ptr<void> conn;  // the connection that carries it

 private:
  mutable std::mutex m_;
  bool ended_ = false;
};

template <typename T>
class TypedSub final : public SubCore {
 public:
  using Decoder = std::function<errors::Result<T>(simdjson::dom::element result)>;
  TypedSub(sync::ChanPtr<T> out, Decoder decode, size_t limit)
      : out_(std::move(out)), decode_(std::move(decode)), limit_(limit) {}

  errors::Error deliver(simdjson::dom::element result) override {
    auto [v, derr] = decode_(result);
    if (derr) return derr;
    {
      std::lock_guard l(qm_);
      // Straight into the channel only when nothing waits ahead of it.
      if (q_.empty() && out_->TrySend(v)) return {};
      if (q_.size() >= limit_) return ErrSubscriptionQueueOverflow;
      q_.push_back(std::move(v));
    }
    wake_->TrySend(sync::Empty{});
    return {};
  }

  void forward() override {
    for (;;) {
      std::optional<T> next;
      {
        // Everything the channel takes now goes in one pass; the rest waits.
        std::lock_guard l(qm_);
        while (!q_.empty() && out_->TrySend(q_.front())) q_.pop_front();
        if (!q_.empty()) next = q_.front();
      }
      std::optional<sync::Empty> sig;
      if (!next) {
        if (sync::Select(sync::RecvCase(wake_, sig), sync::RecvCase(quit, sig)) == 1) return;
        continue;
      }
      // The value stays queued (and counted) until the channel has taken it.
      bool sent = false;
      if (sync::Select(sync::SendCase(*out_, *next, sent), sync::RecvCase(quit, sig)) == 1 || !sent) return;
      std::lock_guard l(qm_);
      q_.pop_front();
    }
  }

 private:
  sync::ChanPtr<T> out_;
  Decoder decode_;
  const size_t limit_;
  std::mutex qm_;
  std::deque<T> q_;
  sync::SignalPtr wake_ = sync::MakeSignal();
};

}  // namespace detail

// A live subscription of a WSClient. Err() yields the error that ended it
// (connection lost, undecodable notification, overflow) and is then closed;
// Unsubscribe closes it without an error.
class ClientSubscription final : public event::Subscription {
 public:
  // Starts the forwarder; core must be registered on its connection.
  ClientSubscription(std::shared_ptr<detail::SubCore> core, std::weak_ptr<detail::ClientCore> client);
  ~ClientSubscription() override;
  const sync::ChanPtr<errors::Error>& Err() const override { return core_->err; }
  // Live: sends <ns>_unsubscribe with the id and waits for the node's answer
  // (no time limit of its own). Ended: returns at once. Later calls: nothing.
  void Unsubscribe() override;
  const std::string& ID() const { return core_->id; }

 private:
  std::shared_ptr<detail::SubCore> core_;
  std::weak_ptr<detail::ClientCore> client_;
  std::mutex joinM_;
  std::thread forwarder_;
};

class WSClient;
using WSClientPtr = std::shared_ptr<WSClient>;

// Connects by URL scheme: "ws" and "wss" dial at once (bounded by ctx's
// deadline, else by DialTimeout); "http" and "https" give a client that
// contacts nothing and carries no subscription. Error texts never show the URL.
errors::Result<WSClientPtr> DialWS(const context::Context& ctx, std::string_view url, WSOptions opts = {});

class WSClient {
 public:
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // One call; *result gets the raw JSON text of "result" (empty for null).
  // Waits for the answer or the end of ctx. Redials a lost connection.
  errors::Error Call(const context::Context& ctx, std::string* result, std::string_view method, const Args& args);

  // <ns>_subscribe with args; every notification is decoded and sent to ch in
  // arrival order. The subscription outlives ctx. Without an answer within
  // SubscribeTimeout (or ctx's end, if sooner) it fails.
  template <typename T>
  errors::Result<std::shared_ptr<ClientSubscription>> Subscribe(
      const context::Context& ctx, std::string_view ns, sync::ChanPtr<T> ch,
      typename detail::TypedSub<T>::Decoder decode, const Args& args) {
    if (!core_) return {nullptr, ErrNotificationsUnsupported};
    auto sub = std::make_shared<detail::TypedSub<T>>(std::move(ch), std::move(decode), opts_.SubscriptionBuffer);
    return subscribe(ctx, ns, sub, args);
  }

  // "newHeads" on eth_subscribe: every announced header, decoded by the chain-data layer.
  errors::Result<std::shared_ptr<ClientSubscription>> SubscribeNewHead(
      const context::Context& ctx, sync::ChanPtr<std::shared_ptr<celo::Header>> ch);

  // Ends the connection: every call and subscription on it fails with
  // ErrClientClosed; later calls fail at once. Idempotent.
  void Close();

 private:
  friend errors::Result<WSClientPtr> DialWS(const context::Context&, std::string_view, WSOptions);
  explicit WSClient(WSOptions opts) : opts_(opts) {}
  errors::Result<std::shared_ptr<ClientSubscription>> subscribe(const context::Context& ctx, std::string_view ns,
                                                                std::shared_ptr<detail::SubCore> sub,
                                                                const Args& args);
  WSOptions opts_;
  std::shared_ptr<detail::ClientCore> core_;  // none for an HTTP endpoint
};

}  // namespace tavrin::jsonrpc
