/*
 * Drives the HTTP JSON-RPC client against servers inside the test process, checking what goes out
 * and how answers become results or errors. Most tests follow one path: a ScriptedNode gets its
 * answers through On and the shape of one coming reply through Next, dial makes a client for its
 * URL, and a Call or BatchCall follows. The error, the result strings and the node's record of
 * requests and connections are then compared. A reply has to be scripted before the call that
 * should meet it. TLSNode takes the node's place for HTTPS, and the last test checks
 * ScriptedNode's own lookup order.
 */
#include "platform/jsonrpc/http.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/scriptednode/scripted_node.hpp"
#include "tests/support/selfsigned.hpp"

namespace tavrin::jsonrpc {
namespace {

using scriptednode::Answer;
using scriptednode::Reply;
using scriptednode::ScriptedNode;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = asio::ssl;

// A creation error is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The test then goes on with whatever pointer came back.
std::shared_ptr<HTTPClient> dial(const std::string& url, HTTPOpts opts = {}) {
  auto [c, err] = NewHTTPClient(url, opts);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

// Builds one batch element per method name, with no arguments and no error yet. Each gets a result
// string of its own, so elems({"m", "m"}) can show two separate answers.
std::vector<BatchElem> elems(std::initializer_list<std::string> methods) {
  std::vector<BatchElem> out;
  for (auto& m : methods) out.push_back(BatchElem{m, {}, std::make_shared<std::string>(), {}});
  return out;
}

TEST(HTTPClient, SendsOneRequestObjectWithJSONHeaders) {
  ScriptedNode node;
  node.On("eth_getBlockByNumber", Answer::Result("{}"));
  auto c = dial(node.url());
  std::string res;
  ASSERT_FALSE(c->Call({}, &res, "eth_getBlockByNumber", {"0x1b4", true}));
  auto reqs = node.httpRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].accept, "application/json");
  // The id is the one part left open: the text before and after it is compared exactly, which also
  // fixes the member order and the absence of spaces.
  EXPECT_TRUE(reqs[0].body.starts_with(R"({"jsonrpc":"2.0","id":)")) << reqs[0].body;
  EXPECT_TRUE(reqs[0].body.ends_with(R"(,"method":"eth_getBlockByNumber","params":["0x1b4",true]})"))
      << reqs[0].body;
}

TEST(HTTPClient, EndpointPathAndQueryAreTheRequestTarget) {
  ScriptedNode node;
  node.On("m", Answer::Result("1"));
  struct Case {
    std::string suffix;  // after http://127.0.0.1:<port>
    std::string target;
  };
  // An empty suffix must still give "/", because an HTTP request line cannot carry an empty
  // target. The other rows go out unchanged, query and trailing slash included.
  for (const Case& tc : std::vector<Case>{{"", "/"},
                                          {"/", "/"},
                                          {"/v3/0123abcd", "/v3/0123abcd"},
                                          {"/rpc?apikey=k1&net=alfajores", "/rpc?apikey=k1&net=alfajores"},
                                          {"/a/b/", "/a/b/"}}) {
    auto c = dial(node.url() + tc.suffix);
    // Twice: the second call runs on the kept connection and handle.
    ASSERT_FALSE(c->Call({}, nullptr, "m", {})) << tc.suffix;
    ASSERT_FALSE(c->Call({}, nullptr, "m", {})) << tc.suffix;
    auto reqs = node.httpRequests();
    // The node is shared by all rows and its list grows by two requests per row, so only the last
    // two entries belong to the current one.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].target, tc.target) << tc.suffix;
    EXPECT_EQ(reqs.back().target, tc.target) << tc.suffix;
  }
}

TEST(HTTPClient, SingleCallOutcomes) {
  struct Case {
    const char* name;
    Reply reply;
    // Set for rows where the node answers "m" in the normal way; rows that replace the whole body
    // or the status leave it empty.
    std::optional<Answer> answer;
    std::string wantResult;  // when wantErr is empty
    std::string wantErr;
  };
  auto body = [](std::string b) {
    Reply r;
    r.body = std::move(b);
    return r;
  };
  auto status = [](unsigned s, std::string b, std::string reason = {}) {
    Reply r;
    r.status = s;
    r.body = std::move(b);
    r.reason = std::move(reason);
    return r;
  };
  Case cases[] = {
      {"raw result kept unchanged", {}, Answer::Result(R"({ "a" : [1, 2.50] })"), R"({ "a" : [1, 2.50] })", ""},
      {"string result", {}, Answer::Result(R"("0x1")"), R"("0x1")", ""},
      {"null leaves it empty", {}, Answer::Null(), "", ""},
      {"error message", {}, Answer::Error(3, "execution reverted: no", R"("0x08")"), "", "execution reverted: no"},
      {"error without message", {}, Answer::Error(-32000, ""), "", "json-rpc error -32000"},
      {"no result", {}, Answer::NoResult(), "", "no result in JSON-RPC response"},
      {"array answer", body("[]"), {}, "", "JSON-RPC response is not a JSON object"},
      {"number answer", body("12"), {}, "", "JSON-RPC response is not a JSON object"},
      {"malformed", body(R"({"id":1,"result":)"), {}, "", "invalid JSON-RPC response"},
      {"empty body", body(""), {}, "", "invalid JSON-RPC response"},
      {"wrong id", body(R"({"jsonrpc":"2.0","id":987654321,"result":1})"), {}, "", "answer id does not match"},
      {"error not an object", body(R"({"error":"x"})"), {}, "", "\"error\" is not an object"},
      {"status with body", status(500, "oops"), {}, "", "500 Internal Server Error: oops"},
      {"status without body", status(503, ""), {}, "", "503 Service Unavailable"},
      {"own reason phrase", status(429, "slow down", "Too Many"), {}, "", "429 Too Many: slow down"},
  };
  for (auto& tc : cases) {
    ScriptedNode node;
    if (tc.answer) node.On("m", *tc.answer);
    node.Next(tc.reply);
    auto c = dial(node.url());
    // Old content shows that a call does not leave the previous result in place: the null row
    // expects an empty string, not "stale".
    std::string res = "stale";
    auto err = c->Call({}, &res, "m", {});
    if (tc.wantErr.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.Text();
      EXPECT_EQ(res, tc.wantResult) << tc.name;
    } else {
      // Only a part of the message is compared, so text around it may change without breaking the
      // row.
      EXPECT_NE(err.Text().find(tc.wantErr), std::string::npos) << tc.name << ": " << err.Text();
    }
  }
}

TEST(HTTPClient, ErrorKinds) {
  ScriptedNode node;
  auto c = dial(node.url());
  node.On("m", Answer::Error(-32000, "boom", R"({"k":1})"));
  auto err = c->Call({}, nullptr, "m", {});
  ASSERT_TRUE(IsNodeError(err));
  auto ne = errors::As<NodeError>(err);
  EXPECT_EQ(ne->Code(), -32000);
  EXPECT_EQ(ne->Data(), R"({"k":1})");
  // IsNodeError judges the outermost error only, so wrapping a node's error hides it from this
  // check.
  EXPECT_FALSE(IsNodeError(errors::Wrap(err, "wrapped")));

  // A second On for the same method replaces the first answer; the call below no longer sees
  // "boom".
  node.On("m", Answer::NoResult());
  err = c->Call({}, nullptr, "m", {});
  EXPECT_EQ(err, ErrNoResult);
  EXPECT_FALSE(IsNodeError(err));

  Reply r;
  r.status = 502;
  r.body = "bad gateway";
  node.Next(r);
  err = c->Call({}, nullptr, "m", {});
  auto he = errors::As<HTTPError>(err);
  // Has to stop the test on failure, because the next line dereferences he.
  ASSERT_TRUE(he) << err.Text();
  EXPECT_EQ(he->StatusCode(), 502);
  EXPECT_FALSE(IsNodeError(err));
}

TEST(HTTPClient, BatchMatchesAnswersByIDInAnyOrder) {
  ScriptedNode node;
  node.On("a", Answer::Result(R"("A")"));
  node.On("b", Answer::Null());
  node.On("c", Answer::Error(5, "bad c"));
  node.On("d", Answer::NoResult());
  node.On("e", Answer::Result(R"([ 1 , {"x":null} ])"));
  Reply r;
  // The answers come back last to first. Matching by position would hand the answer of "e" to
  // es[0]; matching by id still gives it "A".
  r.reverse = true;
  node.Next(r);
  auto c = dial(node.url());
  auto es = elems({"a", "b", "c", "d", "e"});
  es[0].Args = {1, "two"};
  ASSERT_FALSE(c->BatchCall({}, es));
  EXPECT_EQ(*es[0].Result, R"("A")");
  EXPECT_FALSE(es[0].Error);
  // A batch keeps a null result as the text "null", whereas a single Call leaves its result string
  // empty.
  EXPECT_EQ(*es[1].Result, "null");
  EXPECT_FALSE(es[1].Error);
  EXPECT_TRUE(IsNodeError(es[2].Error));
  EXPECT_EQ(es[2].Error.Text(), "bad c");
  EXPECT_EQ(es[3].Error, ErrNoResult);
  EXPECT_EQ(*es[4].Result, R"([ 1 , {"x":null} ])");

  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_TRUE(reqs[0].starts_with("[{")) << reqs[0];
  // In the order of the list, each with an id of its own.
  size_t pa = reqs[0].find(R"("method":"a","params":[1,"two"])"), pe = reqs[0].find(R"("method":"e")");
  // A missing "a" makes pa npos and fails here, but a missing "e" would make pe npos, the largest
  // value, and pass. The next check covers that case.
  EXPECT_LT(pa, pe);
  EXPECT_NE(pe, std::string::npos);
}

TEST(HTTPClient, MalformedBatchAnswersEndTheExchange) {
  struct Case {
    const char* name;
    Reply reply;
    std::string wantErr;          // exchange error; empty: per-call
    // Read only when wantErr is empty, and then indexed once per element, so such a row needs
    // three entries.
    std::vector<bool> missing{};  // per element: ErrMissingAnswer expected
  };
  // Applies f to a default Reply and returns it, so that a row can state just the field it
  // changes.
  auto with = [](auto f) {
    Reply r;
    f(r);
    return r;
  };
  // The rows separate two outcomes. Answers that are merely absent fail their own elements:
  // dropping index 1 of three gives {false, true, false}. An answer that cannot be tied to exactly
  // one request, or a body that cannot be decoded, fails the whole BatchCall.
  Case cases[] = {
      {"one error object", with([](Reply& r) { r.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"no batches"}})"; }),
       "JSON-RPC batch response is not a JSON array"},
      {"fewer answers", with([](Reply& r) { r.drop = {1}; }), "", {false, true, false}},
      {"no answers", with([](Reply& r) { r.body = "[]"; }), "", {true, true, true}},
      {"duplicate id", with([](Reply& r) { r.duplicate = {0}; }), "duplicate batch answer id"},
      {"id of no request", with([](Reply& r) { r.ids[2] = "424242424242"; }), "matches no request"},
      {"string id", with([](Reply& r) { r.ids[0] = R"("1")"; }), "matches no request"},
      {"missing id", with([](Reply& r) { r.ids[0] = ""; }), "without an id"},
      {"extra answer", with([](Reply& r) { r.extra = {R"({"jsonrpc":"2.0","id":7,"result":1})"}; }), "matches no request"},
      {"element not an object", with([](Reply& r) { r.extra = {"1"}; }), "not an object"},
      {"truncated body", with([](Reply& r) { r.truncate = 30; }), "invalid JSON-RPC response"},
      {"trailing garbage", with([](Reply& r) { r.body = "[] x"; }), "invalid JSON-RPC response"},
      {"connection cut", with([](Reply& r) { r.cutAfter = 10; }), "JSON-RPC request:"},
  };
  for (auto& tc : cases) {
    ScriptedNode node;
    node.On("m", Answer::Result("1"));
    node.Next(tc.reply);
    auto c = dial(node.url());
    auto es = elems({"m", "m", "m"});
    auto err = c->BatchCall({}, es);
    if (!tc.wantErr.empty()) {
      EXPECT_NE(err.Text().find(tc.wantErr), std::string::npos) << tc.name << ": " << err.Text();
      // When the exchange itself fails, the row says nothing about the single elements, so they
      // are not looked at.
      continue;
    }
    ASSERT_FALSE(err) << tc.name << ": " << err.Text();
    for (size_t i = 0; i < es.size(); ++i) {
      if (tc.missing[i]) {
        EXPECT_EQ(es[i].Error, ErrMissingAnswer) << tc.name << " " << i;
      } else {
        EXPECT_FALSE(es[i].Error) << tc.name << " " << i;
        EXPECT_EQ(*es[i].Result, "1") << tc.name << " " << i;
      }
    }
  }
}

TEST(HTTPClient, RefusesBodiesOver256MiB) {
  // A chunked body announces no total length, so there the limit can only be enforced by counting
  // bytes as they arrive.
  for (bool chunked : {false, true}) {
    ScriptedNode node;
    Reply r;
    // The shift adds 8 MiB, that is 8388608 bytes, so the body is clearly past the limit and not
    // just on its edge.
    r.huge = MaxBodySize + (size_t(8) << 20);
    r.chunked = chunked;
    node.Next(r);
    // The long limit leaves time to move hundreds of MiB; a short one could end the call with
    // ErrTimeout before the size check is reached.
    auto c = dial(node.url(), {.Timeout = 60s});
    auto err = c->Call({}, nullptr, "m", {});
    EXPECT_EQ(err, ErrBodyTooLarge) << chunked << ": " << err.Text();
  }
}

TEST(HTTPClient, TimeLimitBoundsTheExchange) {
  ScriptedNode node;
  Reply r;
  r.never = true;
  node.Next(r);
  auto c = dial(node.url(), {.Timeout = 100ms});
  auto err = c->Call({}, nullptr, "m", {});
  // Is also accepts an error that wraps ErrTimeout, so the message may carry more context.
  EXPECT_TRUE(errors::Is(err, ErrTimeout)) << err.Text();
}

TEST(HTTPClient, EndedContextAbortsTheTransfer) {
  ScriptedNode node;
  Reply r;
  r.never = true;
  // Set as the default and not through Next, because both the Call and the BatchCall below must be
  // left hanging.
  node.SetDefaultReply(r);
  auto c = dial(node.url(), {.Timeout = 0ms});  // only the context can end it

  auto [ctx, cancel] = context::WithCancel({});
  // Waits until the node has seen the request before cancelling, so the cancellation meets a
  // transfer under way and not a call that has yet to start.
  std::thread canceller([&node, cancel = cancel] {
    node.WaitForRequests(1, 10s);
    cancel();
  });
  auto err = c->Call(ctx, nullptr, "m", {});
  // Joined ahead of the checks: destroying a thread that is still joinable would terminate the
  // program.
  canceller.join();
  EXPECT_EQ(err, context::Canceled) << err.Text();

  // The client has no time limit of its own here, so the 50 ms deadline of the context is what
  // ends the batch, and its error must come back as it is.
  auto [dctx, dcancel] = context::WithTimeout({}, 50ms);
  auto es = elems({"m", "m"});
  err = c->BatchCall(dctx, es);
  EXPECT_EQ(err, context::DeadlineExceeded) << err.Text();
  dcancel();

  // A context that has already ended sends nothing.
  size_t before = node.requestCount();
  EXPECT_EQ(c->Call(ctx, nullptr, "m", {}), context::Canceled);
  EXPECT_EQ(node.requestCount(), before);
}

TEST(HTTPClient, ReusesConnectionsAcrossCallsAndThreads) {
  ScriptedNode node;
  node.On("m", Answer::Result("1"));
  auto c = dial(node.url());
  // Calls made one after another must share a single connection, which the next line counts.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(c->Call({}, nullptr, "m", {}));
  EXPECT_EQ(node.connections(), 1u);

  // The threads count failures here and the test thread checks the total once they are joined.
  std::atomic<int> fails{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string res;
        auto es = elems({"m", "m"});
        // The order matters: each part runs only if those before it succeeded, so es[1].Result is
        // read only after a BatchCall without error. A round adds at most one failure, whatever
        // went wrong in it.
        if (c->Call({}, &res, "m", {}) || res != "1" || c->BatchCall({}, es) || *es[1].Result != "1") ++fails;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(fails.load(), 0);
  // Eight threads have at most eight exchanges open at once, and one connection already exists,
  // which makes nine the ceiling. The threads make 8 * 25 * 2 = 400 exchanges, so a client that
  // did not reuse connections would go far beyond it.
  EXPECT_LE(node.connections(), 9u);
}

TEST(HTTPClient, EndpointNeverAppearsInErrors) {
  const std::string secret = "s3cr3tKEY";
  // Each URL is refused for another reason: an unsupported scheme, a missing colon, an unclosed
  // bracket, no scheme or host, and an empty host. The secret sits where a parser might quote it
  // in its message.
  for (const std::string& bad : {"ftp://" + secret + "@127.0.0.1/" + secret, "http//" + secret, "http://[" + secret,
                                 "/" + secret, "http:///" + secret}) {
    auto [c, err] = NewHTTPClient(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
  }
  // Nothing is contacted at creation; the refused call names no part of the URL.
  ScriptedNode probe;
  // The secret stands both in the password and in the path, and neither place may show in the
  // error text.
  std::string url = "http://user:" + secret + "@127.0.0.1:" + std::to_string(probe.port()) + "/" + secret;
  auto c = dial(url);
  EXPECT_EQ(probe.connections(), 0u);
  Reply r;
  r.status = 500;
  r.body = "nope";
  probe.Next(r);
  auto err = c->Call({}, nullptr, "m", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
  // The node did receive the secret as the path, so its absence from the error is not due to it
  // never being used.
  EXPECT_EQ(probe.httpRequests().at(0).target, "/" + secret);

  // Borrowed from a node that is destroyed at the end of the block, so that nothing listens there
  // when the client connects.
  uint16_t closedPort;
  {
    ScriptedNode gone;
    closedPort = gone.port();
  }
  auto refused = dial("http://127.0.0.1:" + std::to_string(closedPort) + "/" + secret);
  err = refused->Call({}, nullptr, "m", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
  // A failed connection must not name the address either, though system messages often do.
  EXPECT_EQ(err.Text().find("127.0.0.1"), std::string::npos) << err.Text();
}

TEST(HTTPClient, RefusesPortsOutOfRange) {
  // 0 and 65536 lie just outside the valid range 1 to 65535. The long row of nines does not fit 64
  // bits, and the last three are not plain decimal digits.
  for (std::string port : {"0", "65536", "70000", "99999999999999999999999", "80a", "-1", "0x50"}) {
    auto [c, err] = NewHTTPClient("http://127.0.0.1:" + port + "/k3y");
    ASSERT_TRUE(err) << port;
    // For port "0" this is stricter than it looks: the message may not contain the digit 0
    // anywhere.
    EXPECT_EQ(err.Text().find(port), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("k3y"), std::string::npos) << err.Text();
  }
  // Both ends of the range are valid, leading zeros are accepted, and so is a colon with no port
  // after it.
  for (std::string port : {"1", "65535", "00080", ""}) {
    auto [c, err] = NewHTTPClient("http://127.0.0.1:" + port + "/");
    EXPECT_FALSE(err) << port << ": " << err.Text();
  }
}

// A node's error body is shown by its start only; the rest is counted, not
// kept, and the connection stays usable.
TEST(HTTPClient, ErrorBodiesAreCutToAPrefix) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    uint64_t size;
    std::string fill;
    bool chunked;
    std::string wantBody;  // the kept prefix
  };
  std::string ea;  // "éa" repeated: byte 4096 continues a character, so the cut backs off to 4095
  while (ea.size() < 4095) ea += "\xC3\xA9" "a";
  // Each "éa" takes three bytes, so 1365 of them fill offsets 0 to 4094. The next "é" occupies
  // offsets 4095 and 4096, and a cut at 4096 would split it, hence a prefix of 4095. The rows of
  // 4096 and 4097 bytes sit on both sides of the limit: the first is shown whole, the second loses
  // one byte.
  Case cases[] = {
      {"100 MiB", uint64_t(100) << 20, "x", false, std::string(4096, 'x')},
      {"100 MiB chunked", uint64_t(100) << 20, "x", true, std::string(4096, 'x')},
      {"cut on a character boundary", 1 << 20, "\xC3\xA9" "a", false, ea.substr(0, 4095)},
      {"exactly the prefix", 4096, "y", false, std::string(4096, 'y')},
      {"one byte more", 4097, "y", false, std::string(4096, 'y')},
  };
  for (auto& tc : cases) {
    ScriptedNode node;
    node.On("m", Answer::Result("1"));
    Reply r;
    r.status = 500;
    r.huge = tc.size;
    r.fill = tc.fill;
    r.chunked = tc.chunked;
    node.Next(r);
    auto c = dial(node.url(), {.Timeout = 60s});
    auto err = c->Call({}, nullptr, "m", {});
    auto he = errors::As<HTTPError>(err);
    // The failure message is shortened because an error text here can run to thousands of
    // characters.
    ASSERT_TRUE(he) << tc.name << ": " << err.Text().substr(0, 200);
    EXPECT_EQ(he->Body(), tc.wantBody) << tc.name;
    EXPECT_EQ(he->BodySize(), tc.size) << tc.name;
    std::string want = "500 Internal Server Error: " + tc.wantBody;
    // The note with the full size appears only if something was cut: a body of 4097 bytes ends in
    // "(4097 bytes)", one of 4096 has no note.
    if (tc.size > tc.wantBody.size()) want += ellipsis + "(" + std::to_string(tc.size) + " bytes)";
    EXPECT_EQ(err.Text(), want) << tc.name;
    std::string res;
    EXPECT_FALSE(c->Call({}, &res, "m", {})) << tc.name;
    // One connection for both calls means the client read the large error body to its end; unread
    // bytes would otherwise be taken for the start of the next answer.
    EXPECT_EQ(node.connections(), 1u) << tc.name;
  }
  // Made elsewhere with a whole body, the error keeps the same bound.
  HTTPError whole(502, "Bad Gateway", std::string(10000, 'z'));
  EXPECT_EQ(whole.Error(), "502 Bad Gateway: " + std::string(4096, 'z') + ellipsis + "(10000 bytes)");
}

// An argument whose encoding fails without appending anything, used to make a request that cannot
// be written.
struct failing : Marshaler {
  errors::Error MarshalJSON(std::string&) const override { return errors::New("cannot encode"); }
};

TEST(HTTPClient, UnencodableRequestSendsNothing) {
  ScriptedNode node;
  auto c = dial(node.url());
  auto err = c->Call({}, nullptr, "m", {std::make_shared<failing>()});
  EXPECT_NE(err.Text().find("cannot encode"), std::string::npos) << err.Text();
  auto es = elems({"m", "m"});
  // Only the second element is bad, yet the batch must fail as a whole and not send the first one
  // alone.
  es[1].Args = {std::make_shared<failing>()};
  EXPECT_TRUE(c->BatchCall({}, es));
  EXPECT_EQ(node.requestCount(), 0u);
}

TEST(HTTPClient, SendsHostAndUserinfoAsBasicAuthorization) {
  ScriptedNode node;
  node.On("m", Answer::Result("1"));
  std::string hostPort = "127.0.0.1:" + std::to_string(node.port());
  struct Case {
    std::string userinfo;  // before the host, with its '@'
    std::string want;      // the authorization header
  };
  // User and password are percent-decoded before the Base64 step: %C3%A9 becomes the two bytes of
  // "é", so four bytes in all are encoded for the last row. Without userinfo no authorization is
  // sent.
  for (const Case& tc : std::vector<Case>{{"", ""},
                                          {"user:pa%3Ass@", "Basic dXNlcjpwYTpzcw=="},  // decoded: "user:pa:ss"
                                          {"alice@", "Basic YWxpY2U6"},                 // no password: "alice:"
                                          {"ab:cd@", "Basic YWI6Y2Q="},
                                          {"%C3%A9:p@", "Basic w6k6cA=="}}) {
    auto c = dial("http://" + tc.userinfo + hostPort + "/x");
    ASSERT_FALSE(c->Call({}, nullptr, "m", {})) << tc.userinfo;
    auto req = node.httpRequests().back();
    EXPECT_EQ(req.authorization, tc.want) << tc.userinfo;
    // The Host header keeps the port but must not carry the userinfo.
    EXPECT_EQ(req.host, hostPort) << tc.userinfo;
  }
}

// Every shaped answer lands on a kept connection (a first call opened it); a
// third call shows whether the connection was kept, dropped or retried.
TEST(HTTPClient, KeptConnectionsAndWhatEndsThem) {
  struct Case {
    const char* name;
    Reply reply;
    std::string wantErr;  // of the second call; empty: it succeeds
    size_t wantConns;     // after the third call
  };
  auto with = [](auto f) {
    Reply r;
    f(r);
    return r;
  };
  // What counts is whether the HTTP message ended cleanly, not whether its content was useful. A
  // body shortened to 5 bytes is bad JSON in a complete message, so one connection serves all
  // three calls; a broken or unfinished message costs a second one.
  Case cases[] = {
      {"plain answer keeps it", {}, "", 1},
      {"undecodable answer keeps it", with([](Reply& r) { r.truncate = 5; }), "invalid JSON-RPC response", 1},
      {"after an interim answer", with([](Reply& r) { r.interim = true; }), "", 1},
      {"connection: close", with([](Reply& r) { r.sayClose = true; }), "", 2},
      {"HTTP/1.0", with([](Reply& r) { r.http10 = true; }), "", 2},
      // The third call finds the connection closed; it goes again on a new one.
      {"closed without notice", with([](Reply& r) { r.hangUp = true; }), "", 2},
      // Part of the answer came: not sent again.
      {"cut short", with([](Reply& r) { r.cutAfter = 10; }), "cut short", 2},
      {"timed out", with([](Reply& r) { r.never = true; }), "timed out", 2},
      {"not HTTP", with([](Reply& r) { r.raw = "hello\r\n\r\n"; }), "malformed HTTP answer", 2},
      {"bad chunk", with([](Reply& r) { r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"; }),
       "malformed HTTP answer", 2},
      {"endless head", with([](Reply& r) { r.raw = "HTTP/1.1 200 OK\r\nX: " + std::string(100 << 10, 'x'); }),
       "malformed HTTP answer", 2},
      {"closed before the end", with([](Reply& r) { r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{"; }),
       "cut short", 2},
  };
  for (auto& tc : cases) {
    ScriptedNode node;
    node.On("m", Answer::Result("1"));
    // Kept short because the row that never answers has to wait it out in full.
    auto c = dial(node.url(), {.Timeout = 300ms});
    ASSERT_FALSE(c->Call({}, nullptr, "m", {})) << tc.name;
    // Queued after the first call, which would otherwise consume the shaped reply while opening
    // the connection.
    node.Next(tc.reply);
    std::string res;
    auto err = c->Call({}, &res, "m", {});
    if (tc.wantErr.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.Text();
    } else {
      EXPECT_NE(err.Text().find(tc.wantErr), std::string::npos) << tc.name << ": " << err.Text();
    }
    err = c->Call({}, &res, "m", {});
    EXPECT_FALSE(err) << tc.name << ": " << err.Text();
    EXPECT_EQ(res, "1") << tc.name;
    // One request per call. If the client repeated a request whose answer had partly arrived, the
    // node would have counted four.
    EXPECT_EQ(node.requestCount(), 3u) << tc.name;
    EXPECT_EQ(node.connections(), tc.wantConns) << tc.name;
  }
}

// A JSON-RPC node over TLS on 127.0.0.1, one connection at a time, answering
// every call with "0x1".
class TLSNode {
 public:
  // Port 0 lets the system choose a free port, which port() reads back from the acceptor.
  explicit TLSNode(const tlstest::SelfSigned& c) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain(asio::buffer(c.cert));
    ctx_.use_private_key(asio::buffer(c.key), ssl::context::pem);
    // Started last, since serve uses the certificate and key loaded above.
    thread_ = std::thread([this] { serve(); });
  }
  ~TLSNode() {
    // Set before the sockets are shut down, so that serve finds it true when its blocked accept or
    // read returns.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Ends a read that waits on an idle client; without it the join could wait as long as the
    // client keeps its connection.
    if (int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int handshakes() const { return handshakes_.load(); }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      // Taken before the socket is moved into the TLS stream; the descriptor number stays the same
      // after the move.
      current_ = s.native_handle();
      ssl::stream<asio::ip::tcp::socket> st(std::move(s), ctx_);
      st.handshake(ssl::stream_base::server, ec);
      if (!ec) ++handshakes_;
      boost::beast::flat_buffer buf;
      // Serves request after request on one connection until a read or write fails, usually
      // because the client closed it. A failed handshake skips the loop.
      while (!ec) {
        http::request<http::string_body> req;
        http::read(st, buf, req, ec);
        if (ec) break;
        // Cuts the id out of the text between "id": (five characters) and the next comma. In
        // {"jsonrpc":"2.0","id":7,"method" the match is at 17, so the id starts at 22, the comma
        // is at 23 and one character is taken. This relies on the client writing no spaces and a
        // member after the id.
        auto at = req.body().find("\"id\":");
        std::string id = req.body().substr(at + 5, req.body().find(',', at) - at - 5);
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"0x1"})";
        // Sets Content-Length, which tells the client where the body ends and lets it keep the
        // connection.
        res.prepare_payload();
        http::write(st, res, ec);
      }
      // Cleared while the socket is still open, so that the number does not outlive its
      // descriptor.
      current_ = -1;
    }
  }

  // Must be declared before acceptor_, which is constructed from it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  ssl::context ctx_{ssl::context::tls_server};
  std::atomic<bool> stopping_{false};
  // Descriptor of the connection being served, or -1 between connections; written by the serving
  // thread and read by the destructor.
  std::atomic<int> current_{-1};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// Trust comes from the system's roots; the test points OpenSSL's own
// SSL_CERT_FILE at a certificate of its own making.
TEST(HTTPClient, HTTPSVerifiesTheServer) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X characters in place, so the path has to live in a writable string.
  std::string tmpl = (fs::temp_directory_path() / "http_tls.XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  fs::path dir = tmpl;
  const std::string secret = "s3cr3tPATH";
  // stranger bears the same name as forLocalhost but is a separate certificate, so in the "not
  // trusted" row trust is the only thing that differs.
  auto forLocalhost = tlstest::MakeSelfSigned("DNS:localhost"), forIP = tlstest::MakeSelfSigned("IP:127.0.0.1"),
       forOther = tlstest::MakeSelfSigned("DNS:other.example"), stranger = tlstest::MakeSelfSigned("DNS:localhost");
  struct Case {
    const char* name;
    const tlstest::SelfSigned& served;
    const tlstest::SelfSigned& trusted;
    std::string host;
    bool wantOK;
  };
  // Trust and name are checked separately: a trusted certificate still fails for another host, and
  // one for the name localhost does not cover the address 127.0.0.1.
  Case cases[] = {
      {"trusted, name matches", forLocalhost, forLocalhost, "localhost", true},
      {"trusted, address matches", forIP, forIP, "127.0.0.1", true},
      {"trusted, for another name", forOther, forOther, "localhost", false},
      {"trusted name on an address", forLocalhost, forLocalhost, "127.0.0.1", false},
      {"not trusted", forLocalhost, stranger, "localhost", false},
  };
  for (auto& tc : cases) {
    fs::path trust = dir / "trusted.pem";
    {
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the client reads it.
      std::ofstream(trust) << tc.trusted.cert;
    }
    TLSNode node(tc.served);
    ::setenv("SSL_CERT_FILE", trust.c_str(), 1);
    // The variable is set only while the client is created, so the roots have to be loaded by
    // then; it is already gone when Call runs.
    auto c = dial("https://user:pw@" + tc.host + ":" + std::to_string(node.port()) + "/" + secret);
    ::unsetenv("SSL_CERT_FILE");
    std::string res;
    auto err = c->Call({}, &res, "m", {});
    if (tc.wantOK) {
      ASSERT_FALSE(err) << tc.name << ": " << err.Text();
      EXPECT_EQ(res, R"("0x1")") << tc.name;
      ASSERT_FALSE(c->Call({}, &res, "m", {})) << tc.name;
      // The second call must go over the TLS connection of the first and not shake hands again.
      EXPECT_EQ(node.handshakes(), 1) << tc.name;
      continue;
    }
    ASSERT_TRUE(err) << tc.name;
    EXPECT_NE(err.Text().find("certificate verify failed"), std::string::npos) << tc.name << ": " << err.Text();
    for (const std::string& part : {secret, tc.host, std::to_string(node.port()), std::string("pw")})
      EXPECT_EQ(err.Text().find(part), std::string::npos) << tc.name << ": " << err.Text();
    // The client breaks off on the bad certificate, so the handshake does not complete on the
    // server side either.
    EXPECT_EQ(node.handshakes(), 0) << tc.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::jsonrpc

namespace tavrin::jsonrpc {
namespace {

// The node's own lookup order, which other packages' tests rely on.
TEST(ScriptedNode, AnswersByParamsThenMethodThenHandler) {
  scriptednode::ScriptedNode node;
  // The spaces show that params are not matched by exact text, since the client sends
  // ["0x1",true].
  node.On("m", R"([ "0x1", true ])", scriptednode::Answer::Result(R"("by params")"));
  node.On("m", scriptednode::Answer::Result(R"("by method")"));
  node.SetHandler([](std::string_view method, std::string_view params) -> std::optional<scriptednode::Answer> {
    // An empty params list is the two characters "[]", so anything longer holds arguments.
    if (method == "h") return scriptednode::Answer::Result("\"" + std::string(params.size() > 2 ? "args" : "none") + "\"");
    return std::nullopt;
  });
  auto [c, err] = NewHTTPClient(node.url());
  ASSERT_FALSE(err);
  std::string res;
  ASSERT_FALSE(c->Call({}, &res, "m", {"0x1", true}));
  EXPECT_EQ(res, R"("by params")");
  ASSERT_FALSE(c->Call({}, &res, "m", {"0x2"}));
  EXPECT_EQ(res, R"("by method")");
  ASSERT_FALSE(c->Call({}, &res, "h", {}));
  EXPECT_EQ(res, R"("none")");
  auto e = c->Call({}, &res, "unknown", {});
  EXPECT_TRUE(IsNodeError(e));
  // With no answer from On and nullopt from the handler, the node replies with JSON-RPC's code for
  // an unknown method.
  EXPECT_EQ(errors::As<NodeError>(e)->Code(), -32601);
  EXPECT_EQ(node.requestCount(), 4u);
}

}  // namespace
}  // namespace tavrin::jsonrpc
