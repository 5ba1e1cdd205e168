/*
 * Runs the WebSocket JSON-RPC client against a scripted node and checks how dials, head
 * subscriptions and calls succeed, fail and end. The usual path is to dial, subscribe with a
 * header channel, make the node send or withhold something, then look at that channel, at the
 * subscription's Err() channel and at the messages the node recorded. Heads that do not fit in the
 * caller's channel wait in a queue inside the client, and a failing subscription puts its error on
 * Err(). Delivery is asynchronous, so checks that something did not happen come after a sync()
 * round trip or after a later head has arrived.
 */
#include "platform/jsonrpc/ws.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <thread>

#include "platform/celo/header.hpp"
#include "tests/support/event_testing.hpp"
#include "tests/support/selfsigned.hpp"
#include "tests/scriptednode/scripted_node.hpp"
#include "tests/scriptednode/ws_node.hpp"

namespace tavrin::jsonrpc {
namespace {

using namespace std::chrono_literals;
using event::testing::ClosedWithin;
using event::testing::RecvWithin;
using scriptednode::Answer;
using scriptednode::ScriptedNode;
using scriptednode::WSNode;
using ::testing::HasSubstr;
using ::testing::Not;
using HeaderPtr = std::shared_ptr<celo::Header>;

// Upper limit for events that are expected to happen. It is also used as a PongTimeout where
// answered pings must not count as lost on a slow machine.
constexpr auto kWait = 20s;

// googletest builds a new fixture for each test, so message and connection counts start afresh.
// node must stay declared before ws: ws is constructed from it, and members are destroyed in
// reverse order.
struct WS : ::testing::Test {
  ScriptedNode node;
  WSNode ws{node};

  WSClientPtr dial(WSOptions opts = {}) {
    auto [c, err] = DialWS(context::Background(), ws.url(), opts);
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one. The test therefore goes on after a failure here.
    EXPECT_FALSE(err) << err.Text();
    return c;
  }
  std::shared_ptr<ClientSubscription> subscribe(WSClient& c, sync::ChanPtr<HeaderPtr> ch) {
    auto [sub, err] = c.SubscribeNewHead(context::Background(), ch);
    EXPECT_FALSE(err) << err.Text();
    return sub;
  }
  // A round trip through the node: when it returns, everything the node sent
  // before its answer has been read and handled by the client.
  void sync(WSClient& c) {
    std::string r;
    auto err = c.Call(context::Background(), &r, "web3_clientVersion", {});
    // The scripted node does not know this method, so its error answer is the expected outcome. A
    // timeout or a lost connection would also be an error, but not a node error, and would not
    // prove the round trip.
    ASSERT_TRUE(IsNodeError(err)) << err.Text();
  }
  // Reads n headers and checks they are first, first+1, ... in that order.
  static void expectHeads(sync::Chan<HeaderPtr>& ch, uint64_t first, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto h = RecvWithin(ch, kWait);
      // A failed ASSERT leaves only this helper; the calling test continues.
      ASSERT_TRUE(h.has_value()) << "head " << i << " never came";
      ASSERT_EQ((*h)->NumberU64(), first + i);
    }
  }
  size_t countMessages(std::string_view needle) {
    size_t n = 0;
    // Adds one for each message that contains the text, however often it occurs in it.
    for (auto& m : ws.messages()) n += m.find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(WS, DialPicksTheTransportByScheme) {
  struct Row {
    std::string url;
    std::string wantErr;  // empty: dial succeeds and subscriptions fail
  };
  // The HTTPS row shows that the scheme is matched without regard to case. In "localhost:8546" the
  // part before the colon is read as the scheme, which is why the error names localhost.
  for (const auto& row : {Row{"http://127.0.0.1:1/key", ""}, Row{"HTTPS://127.0.0.1:1", ""},
                          Row{"ftp://127.0.0.1/x", "no known transport for URL scheme \"ftp\""},
                          Row{"localhost:8546", "no known transport for URL scheme \"localhost\""},
                          Row{"not a url", "invalid endpoint URL"}}) {
    SCOPED_TRACE(row.url);
    auto [c, err] = DialWS(context::Background(), row.url);
    if (!row.wantErr.empty()) {
      EXPECT_EQ(err.Text(), row.wantErr);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto [sub, serr] = c->SubscribeNewHead(context::Background(), sync::MakeChan<HeaderPtr>(1));
    // An HTTP client is usable for calls, so the missing feature shows up only at the subscribe,
    // as a fixed error that callers can compare against.
    EXPECT_TRUE(serr == ErrNotificationsUnsupported);
    EXPECT_EQ(serr.Text(), "notifications not supported");
  }
  EXPECT_EQ(node.requestCount(), 0u) << "an HTTP endpoint must not be contacted";
}

TEST_F(WS, DialFailuresAreErrorsThatHideTheURL) {
  // A port nobody listens on, and a node that declines the upgrade.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closedPort = a.local_endpoint().port();
  // Binding to port 0 let the system choose a free port. Closing the acceptor gives it up, so a
  // connect to it is refused.
  a.close();
  ScriptedNode plain;  // no WebSocket side: answers the upgrade with 404
  for (const auto& url : {"ws://127.0.0.1:" + std::to_string(closedPort) + "/v3/SECRETKEY",
                          "ws://127.0.0.1:" + std::to_string(plain.port()) + "/v3/SECRETKEY"}) {
    SCOPED_TRACE(url);
    auto [c, err] = DialWS(context::Background(), url);
    ASSERT_TRUE(err);
    EXPECT_EQ(c, nullptr);
    // Both the key in the path and the host must stay out of the text, whether the connect or the
    // upgrade failed.
    EXPECT_THAT(err.Text(), Not(HasSubstr("SECRETKEY")));
    EXPECT_THAT(err.Text(), Not(HasSubstr("127.0.0.1")));
  }
  auto [c, err] = DialWS(context::Background(), "ws://127.0.0.1:" + std::to_string(plain.port()));
  // Hiding the URL must not hide the cause: the status of the declined upgrade is still reported.
  EXPECT_THAT(err.Text(), HasSubstr("HTTP status 404"));
}

// A port the resolver would take modulo 65536 (or as none) is refused before
// anything is dialled, and the error names neither the port nor the rest.
TEST_F(WS, DialRefusesAPortOutOfRange) {
  struct Row {
    std::string port;
    std::string wantErr;
  };
  // Taken modulo 65536, 65536 would become 0, 99999 would become 34463 and 4294967297 (2^32 + 1)
  // would become 1, each a different port from the one written. Comparing the whole text also
  // shows that nothing from the URL was added to it.
  for (const auto& row : {Row{"0", ErrInvalidPort.Text()}, Row{"65536", ErrInvalidPort.Text()},
                          Row{"99999", ErrInvalidPort.Text()}, Row{"", ErrInvalidPort.Text()},
                          Row{"4294967297", ErrInvalidPort.Text()}, Row{"8o8o", ErrInvalidPort.Text()}}) {
    SCOPED_TRACE(row.port);
    auto [c, err] = DialWS(context::Background(), "ws://127.0.0.1:" + row.port + "/v3/SECRETKEY");
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err.Text(), row.wantErr);
  }
  // Puts a zero before the real port, so 8546 would be written 08546. Success means the digits
  // were read as decimal and reached the fixture's node.
  auto [c, err] = DialWS(context::Background(), "ws://127.0.0.1:0" + std::to_string(node.port()) + "/v3/SECRETKEY");
  EXPECT_FALSE(err) << "a leading zero is still the port: " << err.Text();
}

TEST_F(WS, DialThatNeverCompletesIsBounded) {
  // Accepts TCP but never answers the handshake.
  boost::asio::io_context io;
  // No accept is ever issued, yet the system completes the TCP connect from the listen backlog.
  // The dial therefore gets past connecting and hangs waiting for the upgrade answer.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  WSOptions opts;
  opts.DialTimeout = 100ms;
  auto [c, err] = DialWS(context::Background(), url, opts);
  EXPECT_TRUE(err == ErrDialTimeout) << err.Text();

  // Here the caller's deadline ends the dial instead of the option, and the error must be the
  // context's own so that callers can tell the two apart.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 50ms);
  auto [c2, err2] = DialWS(ctx, url);
  EXPECT_TRUE(errors::Is(err2, context::DeadlineExceeded)) << err2.Text();
}

TEST_F(WS, SecureDialRefusesAPeerItCannotVerify) {
  namespace asio = boost::asio;
  // The certificate is made for the very address that is dialled, so the refusal comes from its
  // being self-signed and not from a wrong name.
  auto cert = tlstest::MakeSelfSigned("IP:127.0.0.1");
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate(asio::buffer(cert.cert), asio::ssl::context::pem);
  tls.use_private_key(asio::buffer(cert.key), asio::ssl::context::pem);
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ssl::stream<asio::ip::tcp::socket> peer(io, tls);
  std::atomic<bool> handshook{false};
  a.async_accept(peer.next_layer(), [&](boost::system::error_code ec) {
    if (ec) return;
    peer.async_handshake(asio::ssl::stream_base::server,
                         [&](boost::system::error_code ec) { handshook = !ec; });
  });
  // DialWS blocks this thread, so the server side of the handshake needs a thread of its own.
  std::thread server([&] { io.run(); });
  const auto url = "wss://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/v3/SECRETKEY";
  auto [c, err] = DialWS(context::Background(), url);
  // stop() makes run() return even if the handshake is still pending, so join() cannot hang. Both
  // come before the ASSERT below, because leaving the test with a joinable std::thread would
  // terminate the process.
  io.stop();
  server.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(c, nullptr);
  EXPECT_THAT(err.Text(), HasSubstr("tls handshake: certificate verify failed"));
  EXPECT_THAT(err.Text(), Not(HasSubstr("SECRETKEY")));
  EXPECT_FALSE(handshook.load());
}

TEST_F(WS, HeadsArriveInOrderAndTheRequestIsOnTheWire) {
  auto c = dial();
  auto ch = sync::MakeChan<HeaderPtr>(10);
  auto sub = subscribe(*c, ch);
  ASSERT_TRUE(sub);
  auto msgs = ws.messages();
  // subscribe() returned only after the node's answer, so the request is already recorded and no
  // wait is needed.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], HasSubstr(R"("method":"eth_subscribe","params":["newHeads"])"));
  EXPECT_FALSE(sub->ID().empty());

  // Far more heads than the channel's capacity of 10, so order must also hold for those that pass
  // through the client's queue.
  ws.SendHeads(1, 5000);
  expectHeads(*ch, 1, 5000);
  // The same number twice is delivered twice.
  ws.SendHeads(7, 1);
  ws.SendHeads(7, 1);
  // Two calls, because expectHeads counts upwards: a single call for two heads would want 7 and
  // then 8.
  expectHeads(*ch, 7, 1);
  expectHeads(*ch, 7, 1);
  EXPECT_EQ(sub->Err()->Len(), 0u);
}

TEST_F(WS, QueueHoldsTwentyThousandUndeliveredThenOverflows) {
  auto c = dial();
  auto ch = sync::MakeChan<HeaderPtr>(10);
  auto sub = subscribe(*c, ch);
  // Nobody reads: 10 fit in the channel and 20000 in the queue.
  ws.SendHeads(1, 10 + 20000);
  // Makes sure the client has handled all 20010 heads; without it the check below could pass
  // merely because they had not arrived yet.
  sync(*c);
  EXPECT_EQ(sub->Err()->Len(), 0u) << "overflowed before the limit";
  // Channel and queue are both full at 20010 heads, so this single one is what tips the
  // subscription over.
  ws.SendHeads(20011, 1);
  auto err = RecvWithin(sub->Err(), kWait);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(*err == ErrSubscriptionQueueOverflow);
  EXPECT_EQ(err->Text(), "subscription queue overflow");
  // The error comes first and the close after it, so a reader of Err() gets the reason and then
  // the end.
  EXPECT_TRUE(ClosedWithin(sub->Err()));
  // What reached the channel is still there, in order; the node was told.
  expectHeads(*ch, 1, 10);
  // The three messages are the subscribe, the call made by sync() and the unsubscribe that the
  // client sends by itself on overflow.
  ASSERT_TRUE(ws.WaitForMessages(3, kWait));
  EXPECT_EQ(countMessages("eth_unsubscribe"), 1u);
  sub->Unsubscribe();  // ended already: nothing more on the wire
  sync(*c);
  EXPECT_EQ(countMessages("eth_unsubscribe"), 1u);
}

TEST_F(WS, UndecodableNotificationEndsTheSubscription) {
  // An object with header fields missing, a value that is no object, and a hash with characters
  // that are not hex digits.
  for (const char* bad : {R"({"number":"0x1"})", "42", R"({"parentHash":"0xzz"})"}) {
    SCOPED_TRACE(bad);
    auto c = dial();
    auto ch = sync::MakeChan<HeaderPtr>(10);
    auto sub = subscribe(*c, ch);
    ws.SendHeads(1, 1);
    ws.SendNotification(bad);
    // The good head sent ahead of the bad one is still delivered; the failure does not take back
    // what came before.
    expectHeads(*ch, 1, 1);
    auto err = RecvWithin(sub->Err(), kWait);
    ASSERT_TRUE(err.has_value() && *err);
    EXPECT_THAT(err->Text(), HasSubstr("invalid newHeads notification"));
    sync(*c);  // the connection itself lives on
    // Clears this row's connection and waits until the node has seen it go, so the next row starts
    // with none.
    ws.DropConnections();
    ASSERT_TRUE(ws.WaitForNoConnections(kWait));
  }
}

TEST_F(WS, DroppedConnectionEndsTheSubscriptionAndTheNextSubscribeRedials) {
  auto c = dial();
  auto ch = sync::MakeChan<HeaderPtr>(10);
  auto sub = subscribe(*c, ch);
  ws.DropConnections();
  auto err = RecvWithin(sub->Err(), kWait);
  // Checks both that something arrived on Err() and that it is a real error, not an empty one.
  ASSERT_TRUE(err.has_value() && *err);
  EXPECT_THAT(err->Text(), HasSubstr("websocket: read"));
  sub->Unsubscribe();  // ended: returns at once, sends nothing
  EXPECT_EQ(countMessages("eth_unsubscribe"), 0u);

  // Client and channel are both reused: the loss ended the subscription, not the client, and the
  // new subscription may feed the channel the old one used.
  auto again = subscribe(*c, ch);
  ASSERT_TRUE(again);
  EXPECT_EQ(ws.connectionsEver(), 2u);
  ws.SendHeads(100, 3);
  expectHeads(*ch, 100, 3);
}

TEST_F(WS, SubscriptionOutlivesItsContextAndCallsEndWithTheirs) {
  auto c = dial();
  auto ch = sync::MakeChan<HeaderPtr>(10);
  {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto [sub, err] = c->SubscribeNewHead(ctx, ch);
    ASSERT_FALSE(err);
    // The context covers only the subscribe request, which has been answered by now. Heads sent
    // after the cancel must still arrive.
    cancel();
    ws.SendHeads(1, 2);
    expectHeads(*ch, 1, 2);
  }
  // From here the request stays pending, so its own context is what ends it, and no subscription
  // is handed out.
  ws.NeverAnswerSubscribe(true);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 50ms);
  auto [sub, err] = c->SubscribeNewHead(ctx, ch);
  EXPECT_TRUE(errors::Is(err, context::DeadlineExceeded)) << err.Text();
  EXPECT_EQ(sub, nullptr);
}

// A subscribe request the node never answers fails after the client's own
// limit; the connection lives on and the next subscribe is answered.
TEST_F(WS, UnansweredSubscribeIsBounded) {
  WSOptions opts;
  opts.SubscribeTimeout = 100ms;
  auto c = dial(opts);
  auto ch = sync::MakeChan<HeaderPtr>(10);
  ws.NeverAnswerSubscribe(true);
  auto [sub, err] = c->SubscribeNewHead(context::Background(), ch);
  EXPECT_TRUE(err == ErrSubscribeTimeout) << err.Text();
  EXPECT_EQ(sub, nullptr);
  auto [cctx, cancel] = context::WithCancel(context::Background());
  // Cancelled before the call, so the result must be the context's error and not
  // ErrSubscribeTimeout, even though the client's own limit is also in force.
  cancel();
  auto [sub2, err2] = c->SubscribeNewHead(cctx, ch);
  EXPECT_TRUE(errors::Is(err2, context::Canceled)) << err2.Text();
  ws.NeverAnswerSubscribe(false);
  auto again = subscribe(*c, ch);
  ASSERT_TRUE(again);
  EXPECT_EQ(ws.connectionsEver(), 1u);
  ws.SendHeads(1, 1);
  expectHeads(*ch, 1, 1);
}

TEST_F(WS, RefusedSubscriptionIsTheNodesError) {
  ws.RefuseSubscriptions(Answer::Error(-32000, "subscriptions are disabled"));
  auto c = dial();
  auto [sub, err] = c->SubscribeNewHead(context::Background(), sync::MakeChan<HeaderPtr>(1));
  EXPECT_TRUE(IsNodeError(err));
  // The node's message comes through with nothing added, hence the exact comparison.
  EXPECT_EQ(err.Text(), "subscriptions are disabled");
  EXPECT_EQ(ws.liveSubscriptions(), 0u);
}

TEST_F(WS, UnsubscribeSendsTheIdWaitsForTheAnswerAndRunsOnce) {
  auto c = dial();
  auto ch = sync::MakeChan<HeaderPtr>(10);
  auto sub = subscribe(*c, ch);
  ASSERT_EQ(ws.liveSubscriptions(), 1u);
  sub->Unsubscribe();
  // Returning means the node answered, so it has processed the request.
  EXPECT_EQ(ws.liveSubscriptions(), 0u);
  // The id is the one the node issued, sent back as a JSON string in the parameter list.
  EXPECT_THAT(ws.messages().back(),
              HasSubstr(R"("method":"eth_unsubscribe","params":[")" + sub->ID() + R"("])"));
  EXPECT_TRUE(ClosedWithin(sub->Err()));
  // A closed and empty Err() is how a reader tells a wanted end from a failure.
  EXPECT_EQ(sub->Err()->Len(), 0u) << "an unsubscribe is not an error";
  sub->Unsubscribe();
  // A second unsubscribe would have gone out ahead of this call, so after the round trip the count
  // can be relied on.
  sync(*c);
  EXPECT_EQ(countMessages("eth_unsubscribe"), 1u);
  // Heads after the unsubscribe go nowhere.
  ws.SendUnknownNotification(WSNode::HeaderJSON(5));
  // Without this round trip the channel could be empty only because the header had not been read
  // yet.
  sync(*c);
  EXPECT_EQ(ch->Len(), 0u);
}

TEST_F(WS, UnansweredUnsubscribeWaitsUntilTheClientCloses) {
  ws.NeverAnswerUnsubscribe(true);
  auto c = dial();
  auto sub = subscribe(*c, sync::MakeChan<HeaderPtr>(10));
  std::atomic<bool> returned{false};
  // Unsubscribe blocks until it is answered, so it runs on its own thread while the test watches.
  std::thread t([&] {
    sub->Unsubscribe();
    returned = true;
  });
  // The second message is the unsubscribe: the request has reached the node, and the caller is
  // still held because no answer comes.
  ASSERT_TRUE(ws.WaitForMessages(2, kWait));
  EXPECT_FALSE(returned.load());
  // Close is what releases the blocked Unsubscribe; otherwise the join below would wait forever.
  c->Close();
  t.join();
  std::string r;
  EXPECT_TRUE(c->Call(context::Background(), &r, "x", {}) == ErrClientClosed);
}

TEST_F(WS, NoPongInTimeIsALostConnection) {
  WSOptions opts;
  opts.PingInterval = 20ms;
  opts.PongTimeout = kWait;
  {
    // Answered pings keep the connection.
    auto c = dial(opts);
    auto sub = subscribe(*c, sync::MakeChan<HeaderPtr>(10));
    // Several pings have gone by, so the connection was kept through repeated checks and not just
    // because none was due.
    ASSERT_TRUE(ws.WaitForPings(3, kWait));
    sync(*c);
    EXPECT_EQ(sub->Err()->Len(), 0u);
    EXPECT_EQ(ws.connectionsEver(), 1u);
  }
  ws.IgnorePings(true);
  // With pongs withheld, this short limit runs out well within kWait. The client must report it as
  // ErrPongTimeout and not as a plain read error.
  opts.PongTimeout = 100ms;
  auto c = dial(opts);
  auto ch = sync::MakeChan<HeaderPtr>(10);
  auto sub = subscribe(*c, ch);
  auto err = RecvWithin(sub->Err(), kWait);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(*err == ErrPongTimeout) << err->Text();
}

TEST_F(WS, StrayMessagesAreDroppedAndGarbageEndsTheConnection) {
  auto c = dial();
  auto ch = sync::MakeChan<HeaderPtr>(10);
  auto sub = subscribe(*c, ch);
  // All of these are valid JSON that matches no pending request or live subscription, so the
  // client must skip them and keep the connection.
  for (const char* stray : {
           R"({"jsonrpc":"2.0","id":987654,"result":"0x1"})",             // unknown id
           R"({"jsonrpc":"2.0","id":"1","result":"0x1"})",                // id of the wrong kind
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-1}})",          // no id
           R"([{"jsonrpc":"2.0","id":1,"result":1}])",                    // a batch we never sent
           R"({"jsonrpc":"2.0","id":5,"method":"eth_chainId"})",          // a request to us
           R"({"jsonrpc":"2.0","method":"eth_subscription","params":1})",  // malformed notification
           R"("text")",
       }) {
    ws.SendRaw(stray);
  }
  ws.SendUnknownNotification(WSNode::HeaderJSON(1));
  ws.SendHeads(2, 1);
  // Head 1 went out under an unknown subscription and head 2 under the real one. Getting 2 first
  // proves that the strays were read and dropped.
  expectHeads(*ch, 2, 1);
  EXPECT_EQ(sub->Err()->Len(), 0u);

  // The params object is never closed, so this is not JSON at all. Unlike the strays above, it
  // costs the connection.
  ws.SendRaw(R"({"jsonrpc":"2.0","method":"eth_subscription","params":{)");
  auto err = RecvWithin(sub->Err(), kWait);
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->Text(), HasSubstr("invalid JSON-RPC message"));
}

TEST_F(WS, MessagesOverTheLimitEndTheConnection) {
  auto c = dial();
  auto ch = sync::MakeChan<HeaderPtr>(10);
  auto sub = subscribe(*c, ch);
  // One byte over 64 MiB: 64 << 20 is 67108864, so 67108865 bytes are sent. The error below comes
  // from the read, which shows that the size is refused before the content is parsed.
  ws.SendRaw(std::string((size_t(64) << 20) + 1, ' '));
  auto err = RecvWithin(sub->Err(), kWait);
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->Text(), HasSubstr("websocket: read"));
  // The next request redials.
  sync(*c);
  // The first connection was given up and sync() caused the second, so an oversized message does
  // not make the client unusable.
  EXPECT_EQ(ws.connectionsEver(), 2u);
}

TEST_F(WS, CloseFailsWhatWaitsAndEverythingAfter) {
  ws.NeverAnswerSubscribe(true);
  auto c = dial();
  errors::Error got;
  std::thread t([&] {
    auto [sub, err] = c->SubscribeNewHead(context::Background(), sync::MakeChan<HeaderPtr>(1));
    got = err;
  });
  // Waits until the subscribe is on the wire, so that Close meets a request that is really
  // pending.
  ASSERT_TRUE(ws.WaitForMessages(1, kWait));
  c->Close();
  t.join();
  // got is written by the other thread and read only after join(), which orders the two.
  EXPECT_TRUE(got == ErrClientClosed) << got.Text();
  c->Close();
  // Unlike after a lost connection, a request after Close does not dial again but fails with the
  // same error as the pending one.
  auto [sub, err] = c->SubscribeNewHead(context::Background(), sync::MakeChan<HeaderPtr>(1));
  EXPECT_TRUE(err == ErrClientClosed);
}

TEST_F(WS, NodeErrorsAndNullResultsOfCalls) {
  auto c = dial();
  // Filled beforehand so that the last check can show the result replaced it.
  std::string r = "stale";
  auto err = c->Call(context::Background(), &r, "web3_clientVersion", {});
  ASSERT_TRUE(IsNodeError(err));
  EXPECT_THAT(err.Text(), HasSubstr("does not exist"));
  // eth_unsubscribe of an unknown id: the node answers false.
  err = c->Call(context::Background(), &r, "eth_unsubscribe", {Value("0x99")});
  ASSERT_FALSE(err) << err.Text();
  // The result is handed over as its JSON text, so the boolean false arrives as the string
  // "false".
  EXPECT_EQ(r, "false");
}

}  // namespace
}  // namespace tavrin::jsonrpc
