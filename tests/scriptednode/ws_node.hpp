#pragma once
// The WebSocket side of a ScriptedNode, on the node's own port: eth_subscribe
// and eth_unsubscribe, heads sent on demand (singly or in bursts), and the
// faults a client must survive: dropped connections, refused subscriptions,
// unanswered unsubscribes, pings that get no pong, raw and oversized messages.
//
// Each WebSocket connection runs its own event loop on the node's connection
// thread, so every write to it is made from that one thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/scriptednode/scripted_node.hpp"

namespace tavrin::scriptednode {

class WSNode {
 public:
  using Clock = std::chrono::steady_clock;

  // Installs itself as node's upgrade handler. Declare it after the node, so
  // that it ends its connections before the node stops.
  explicit WSNode(ScriptedNode& node);
  ~WSNode();
  WSNode(const WSNode&) = delete;
  WSNode& operator=(const WSNode&) = delete;

  std::string url() const;  // ws://127.0.0.1:<port>

  // eth_subscribe is answered with this error (none: accepted).
  void RefuseSubscriptions(std::optional<Answer> error);
  // eth_subscribe gets no answer at all.
  void NeverAnswerSubscribe(bool on);
  // Once eth_subscribe is answered, the connection is closed.
  void CloseAfterSubscribe(bool on);
  // Once eth_subscribe is answered, one notification with this raw "result"
  // follows on it (empty: none).
  void NotifyAfterSubscribe(std::string resultJSON);
  // eth_unsubscribe is recorded but never answered.
  void NeverAnswerUnsubscribe(bool on);
  // After answering a subscription the connection stops reading, so the
  // client's pings get no pong (heads can still be sent).
  void IgnorePings(bool on);

  // Heads with the numbers first, first+1, ... to every live subscription, in
  // order; returns the number of subscriptions they went to.
  size_t SendHeads(uint64_t first, size_t count);
  // One notification with this raw "result" text to every live subscription.
  size_t SendNotification(const std::string& resultJSON);
  // A notification for a subscription id that was never handed out.
  void SendUnknownNotification(const std::string& resultJSON);
  // A raw text message on every connection.
  void SendRaw(std::string text);
  // Closes every connection at once, without a close handshake.
  void DropConnections();

  // Waits until n subscriptions in all have been accepted; false on timeout.
  bool WaitForSubscriptions(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until n text messages in all have arrived; false on timeout.
  bool WaitForMessages(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until n pings in all have arrived; false on timeout.
  bool WaitForPings(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until no connection is open; false on timeout.
  bool WaitForNoConnections(std::chrono::milliseconds timeout) const;

  std::vector<std::string> messages() const;  // every text message received, in order
  size_t liveSubscriptions() const;
  size_t subscriptionsEver() const;  // accepted so far
  size_t connections() const;      // open now
  size_t connectionsEver() const;  // accepted so far
  // When each head of the last SendHeads started on the wire, by index.
  std::vector<Clock::time_point> sendTimes() const;

  // A header of every required member, with this number, as a node sends it.
  static std::string HeaderJSON(uint64_t number);

  struct State;
  struct Session;

 private:
  std::vector<std::shared_ptr<Session>> sessions() const;
  ScriptedNode& node_;
  std::shared_ptr<State> st_;
};

}  // namespace tavrin::scriptednode
