// Batched calls against the scripted node on loopback: the exchange and the
// decode of a 1,000-call batch (~1.5 MB of answers) beside simdjson parsing
// the same bytes, a single call beside a bare libcurl POST, and 64 threads on
// one client. The Cpu_ benchmarks talk to a node in a child process, so that
// the process CPU they report (user + system, per call) is the client's alone:
// a single call beside a raw keep-alive socket exchange and other transports.
// On a shared machine the Cpu_ figures are steadiest with the process and its
// node pinned to one CPU (taskset -c N): cross-CPU wake-ups vary with the load.
#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mutex>
#include <string>
#include <vector>

#include "platform/jsonrpc/http.hpp"
#include "tests/scriptednode/scripted_node.hpp"
#include "vexil/client.hpp"
#include "vexil/internal/module/factory.hpp"
#if TAVRIN_BENCH_CHAIN_RECEIPTS
#include "vexil/module/eth/tx.hpp"
#endif

namespace tavrin::benchjsonrpc {

namespace od = simdjson::ondemand;
using scriptednode::Answer;
using scriptednode::ScriptedNode;

// The text of a JSON string without unescaping: enough for hex, which has no escapes.
simdjson::error_code hexText(od::value v, std::string_view& out) {
  // The raw token runs up to the next token, so it can carry the white space that follows the
  // string; the loop below strips it.
  std::string_view t = v.raw_json_token();
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t')) t.remove_suffix(1);
  // The size test comes first because a lone quote would pass as both the front and the back.
  // Numbers, booleans and null are refused here.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return simdjson::INCORRECT_TYPE;
  t = t.substr(1, t.size() - 2);
  if (t.find('\\') != std::string_view::npos) return simdjson::INCORRECT_TYPE;
  // The result is a view into the input, not a copy, so it lasts only as long as the buffer being
  // parsed.
  out = t;
  return simdjson::SUCCESS;
}

// A receipt-shaped result, decoded member by member.
struct Receipt {
  std::string blockHash, transactionHash, from, to, logsBloom;
  uint64_t blockNumber = 0, gasUsed = 0, status = 0;
  // The "data" text of every log, in the order of the answer.
  std::vector<std::string> logData;
};

// Makes one forward pass over the object, as the on-demand parser requires, copying the wanted
// members into r. The raw text needs simdjson's padding behind it. Members absent from the answer,
// or null in it, leave the old value in r.
errors::Error UnmarshalJSON(simdjson::padded_string_view raw, Receipt& r) {
  // Kept between calls to reuse its buffers. A parser serves one document at a time, hence one for
  // each thread.
  thread_local od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(raw).get(doc)) return errors::New(simdjson::error_message(e));
  od::object o;
  if (auto e = doc.get_object().get(o)) return errors::New(simdjson::error_message(e));
  // The logs are appended below, and the decode benchmark fills the same receipts again and again;
  // without this the list would grow with every pass.
  r.logData.clear();
  for (auto field : o) {
    std::string_view s;
    od::raw_json_string key;
    if (auto e = field.key().get(key)) return errors::New(simdjson::error_message(e));
    od::value v = field.value();
    if (key == "logs") {
      od::array logs;
      if (auto e = v.get_array().get(logs)) return errors::New(simdjson::error_message(e));
      for (auto log : logs) {
        od::object lo;
        if (auto e = log.get_object().get(lo)) return errors::New(simdjson::error_message(e));
        for (auto lf : lo) {
          od::raw_json_string lk;
          if (lf.key().get(lk)) return errors::New("bad log");
          if (lk == "data") {
            if (hexText(lf.value(), s)) return errors::New("bad log data");
            r.logData.emplace_back(s);
          }
        }
      }
      // The array has already been consumed, so the value must not reach the null and string
      // checks below.
      continue;
    }
    bool null = false;
    // contractAddress in receiptJSON() takes this path.
    if (v.is_null().get(null) == simdjson::SUCCESS && null) continue;
    // Runs before the key is compared, so unknown members too must be plain strings: a number or
    // boolean outside "logs" fails the whole receipt. Of the known ones, "0x5208" as gasUsed is
    // stored as 21000.
    if (auto e = hexText(v, s)) return errors::New(simdjson::error_message(e));
    if (key == "blockHash") r.blockHash = s;
    else if (key == "transactionHash") r.transactionHash = s;
    else if (key == "from") r.from = s;
    else if (key == "to") r.to = s;
    else if (key == "logsBloom") r.logsBloom = s;
    else if (key == "blockNumber") r.blockNumber = hexutil::DecodeUint64(s).value;
    else if (key == "gasUsed") r.gasUsed = hexutil::DecodeUint64(s).value;
    else if (key == "status") r.status = hexutil::DecodeUint64(s).value;
  }
  // The loop ends at the object's closing brace, so anything after it would otherwise go
  // unnoticed.
  if (!jsonrpc::AtEnd(doc)) return errors::New("trailing content");
  return {};
}

// Two digits a byte after the prefix: hexOf(20, 'a') is 42 characters long.
std::string hexOf(size_t bytes, char d) { return "0x" + std::string(bytes * 2, d); }

// Builds one receipt with a single log. The bloom alone takes 514 characters, so long hex strings
// make up much of what the decoders copy.
std::string receiptJSON() {
  std::string log = R"({"address":")" + hexOf(20, 'a') + R"(","topics":[")" + hexOf(32, '1') + R"(",")" +
                    hexOf(32, '2') + R"("],"data":")" + hexOf(64, '3') + R"(","blockNumber":"0x1b4","transactionHash":")" +
                    hexOf(32, 'c') + R"(","transactionIndex":"0x0","blockHash":")" + hexOf(32, 'b') +
                    R"(","logIndex":"0x0","removed":false})";
  std::string bloom = hexOf(256, '0');
  return R"({"blockHash":")" + hexOf(32, 'b') + R"(","blockNumber":"0x1b4","contractAddress":null,)" +
         R"("cumulativeGasUsed":"0x5208","effectiveGasPrice":"0x3b9aca00","from":")" + hexOf(20, 'f') +
         R"(","gasUsed":"0x5208","logs":[)" + log + R"(],"logsBloom":")" + bloom +
         R"(","status":"0x1","to":")" + hexOf(20, 'e') + R"(","transactionHash":")" + hexOf(32, 'c') +
         R"(","transactionIndex":"0x0","type":"0x2"})";
}

constexpr int kBatch = 1000;

struct Fixture {
  ScriptedNode node;
  std::shared_ptr<jsonrpc::HTTPClient> http;
  std::shared_ptr<vexil::Client> client;
  std::string batchBody;   // the request of a 1,000-call batch
  std::string answerBody;  // the node's answer to it
  std::string singleBody;  // one eth_chainId request

  Fixture() {
    // Registered without parameters, so one receipt serves whatever hash a request names.
    node.On("eth_getTransactionReceipt", Answer::Result(receiptJSON()));
    // The raw string holds JSON text, so the inner quotes are part of the result.
    node.On("eth_chainId", Answer::Result(R"("0xa4ec")"));
    http = jsonrpc::NewHTTPClient(node.url()).value;
    client = vexil::NewClient(http);
    std::vector<jsonrpc::BatchElem> elems(kBatch);
    // The hashes cycle through sixteen digits: call 17 asks for 0x followed by 64 ones.
    for (int i = 0; i < kBatch; ++i) elems[i] = {"eth_getTransactionReceipt", {hexOf(32, "0123456789abcdef"[i % 16])}, {}, {}};
    (void)jsonrpc::AppendBatchRequest(batchBody, 1, elems);
    (void)jsonrpc::AppendRequest(singleBody, 1, "eth_chainId", {});
    // Recorded once and then used as input by the decoding benchmarks. Its ids start at 1 as in
    // batchBody, which is why DecodeBatchAnswer is given 1 there.
    answerBody = barePost(batchBody);
  }

  // libcurl takes a return value other than the byte count it offered as a failed write and aborts
  // the transfer.
  static size_t sink(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  }

  // One bare libcurl POST on a kept handle.
  CURL* bare = nullptr;
  // libcurl keeps a pointer to the list without copying it, so it must live as long as the handle.
  curl_slist* headers = nullptr;
  // The handle is made on first use and kept, so later posts can reuse its connection. It must not
  // be used from two threads at once. A failed transfer gives an empty string, even if part of the
  // answer had arrived.
  std::string barePost(const std::string& body) {
    if (!bare) {
      bare = curl_easy_init();
      headers = curl_slist_append(headers, "accept: application/json");
      headers = curl_slist_append(headers, "content-type: application/json");
      // An empty value removes the header. libcurl may otherwise add Expect: 100-continue to a
      // large POST and wait for the server's go-ahead before sending the body.
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(bare, CURLOPT_URL, node.url().c_str());
      curl_easy_setopt(bare, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, &sink);
      // Keeps libcurl from using signals for its timeouts, which do not go well with a process of
      // several threads such as this one.
      curl_easy_setopt(bare, CURLOPT_NOSIGNAL, 1L);
    }
    std::string out;
    // The target is a local of this call, so it has to be set again for every post.
    curl_easy_setopt(bare, CURLOPT_WRITEDATA, &out);
    // The body is not copied, so it must stay unchanged until the transfer ends. Setting it also
    // makes the request a POST.
    curl_easy_setopt(bare, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(bare, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    if (curl_easy_perform(bare) != CURLE_OK) out.clear();
    return out;
  }
};

Fixture& fx() {
  static Fixture* f = new Fixture();  // lives for the process; the node's threads outlive main's return otherwise
  return *f;
}

std::vector<vexiltypes::RPCCallerPtr> receiptCalls(std::vector<Receipt>& out) {
  // Sized before the calls are made, because each call is bound to its own element. Resizing the
  // vector while the calls are in use would leave them pointing at freed memory.
  out.assign(kBatch, Receipt{});
  std::vector<vexiltypes::RPCCallerPtr> calls;
  calls.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i)
    calls.push_back(module::NewFactory<Receipt>("eth_getTransactionReceipt", module::Args{hexOf(32, 'c')})->Returns(out[i]));
  return calls;
}

// The whole CallCtx of a 1,000-call batch: exchange plus decode.
void BM_Batch1000_CallCtx(benchmark::State& state) {
  auto& f = fx();
  std::vector<Receipt> out;
  for (auto _ : state) {
    // Calls and receipts are made afresh inside the timed part, so their cost counts here, unlike
    // in the decode benchmarks below.
    auto calls = receiptCalls(out);
    if (auto err = f.client->CallCtx({}, calls)) state.SkipWithError(err.Text().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.answerBody.size()));
  state.counters["answer_bytes"] = double(f.answerBody.size());
}
BENCHMARK(BM_Batch1000_CallCtx)->Unit(benchmark::kMillisecond)->UseRealTime();

// The exchange alone: the same request and answer over a bare libcurl handle.
void BM_Batch1000_ExchangeBareCurl(benchmark::State& state) {
  auto& f = fx();
  for (auto _ : state) benchmark::DoNotOptimize(f.barePost(f.batchBody));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.answerBody.size()));
}
BENCHMARK(BM_Batch1000_ExchangeBareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decode alone: split the answer, match ids, decode every result into its location.
void BM_Batch1000_Decode(benchmark::State& state) {
  auto& f = fx();
  std::string body = f.answerBody;
  // simdjson may read a little past the end of its input. The reserve provides that room, and the
  // view is told of it through capacity().
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  std::vector<Receipt> out;
  // Made once for all iterations, so every pass decodes into the same 1,000 receipts.
  auto calls = receiptCalls(out);
  std::vector<jsonrpc::BatchElem> elems(kBatch);
  for (auto _ : state) {
    state.PauseTiming();  // the elements are made (and the last ones freed) outside the decode
    for (int i = 0; i < kBatch; ++i) elems[i] = calls[i]->CreateRequest().value;
    state.ResumeTiming();
    if (auto err = jsonrpc::DecodeBatchAnswer(simdjson::padded_string_view(body.data(), body.size(), body.capacity()), 1, elems))
      state.SkipWithError(err.Text().c_str());
    // The second half of a decode: the step above has put a raw result into each element, and the
    // call that made the element now turns it into its receipt.
    for (int i = 0; i < kBatch; ++i)
      if (auto err = calls[i]->HandleResponse(elems[i])) state.SkipWithError(err.Text().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_Batch1000_Decode)->Unit(benchmark::kMicrosecond);

#if TAVRIN_BENCH_CHAIN_RECEIPTS
// The same decode into the chain-data library's receipts, through eth_getTransactionReceipt's own factory.
void BM_Batch1000_DecodeChainReceipts(benchmark::State& state) {
  auto& f = fx();
  std::string body = f.answerBody;
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  // Given its full size at once, since the calls below are bound to its elements.
  std::vector<celo::Receipt> out(kBatch);
  std::vector<vexiltypes::RPCCallerPtr> calls;
  // The zero hash merely completes the request, which is not sent: the answer being decoded was
  // recorded earlier.
  for (int i = 0; i < kBatch; ++i) calls.push_back(eth::TxReceipt(celo::Hash{})->Returns(out[i]));
  std::vector<jsonrpc::BatchElem> elems(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) elems[i] = calls[i]->CreateRequest().value;
    state.ResumeTiming();
    if (auto err = jsonrpc::DecodeBatchAnswer(simdjson::padded_string_view(body.data(), body.size(), body.capacity()), 1, elems))
      state.SkipWithError(err.Text().c_str());
    for (int i = 0; i < kBatch; ++i)
      if (auto err = calls[i]->HandleResponse(elems[i])) {
        state.SkipWithError(err.Text().c_str());
        break;
      }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_Batch1000_DecodeChainReceipts)->Unit(benchmark::kMicrosecond);
#endif

// The split alone: ids matched and raw results stored, nothing decoded.
void BM_Batch1000_Split(benchmark::State& state) {
  auto& f = fx();
  std::string body = f.answerBody;
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  std::vector<Receipt> out;
  // Needed just to make the elements. HandleResponse is not called here, so the receipts stay
  // empty, and the difference from BM_Batch1000_Decode is the cost of decoding the results.
  auto calls = receiptCalls(out);
  std::vector<jsonrpc::BatchElem> elems(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) elems[i] = calls[i]->CreateRequest().value;
    state.ResumeTiming();
    if (auto err = jsonrpc::DecodeBatchAnswer(simdjson::padded_string_view(body.data(), body.size(), body.capacity()), 1, elems))
      state.SkipWithError(err.Text().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_Batch1000_Split)->Unit(benchmark::kMicrosecond);

// simdjson parsing the same bytes into its DOM.
void BM_Batch1000_SimdjsonDOMParse(benchmark::State& state) {
  auto& f = fx();
  simdjson::padded_string body(f.answerBody);
  // Outside the loop, so that its buffers are reused from one parse to the next.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element el;
    if (parser.parse(body).get(el)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(el);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_Batch1000_SimdjsonDOMParse)->Unit(benchmark::kMicrosecond);

// simdjson's on-demand API (the one result decoders use) walking every value of the same bytes.
simdjson::error_code walk(od::value v) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      for (auto f : o) {
        od::value fv;
        if (auto e = f.value().get(fv)) return e;
        if (auto e = walk(fv)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      for (auto el : a) {
        od::value ev;
        if (auto e = el.get(ev)) return e;
        if (auto e = walk(ev)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      // get_string also unescapes the text, so a string costs more here than a look at its raw
      // token.
      return v.get_string().get(s);
    }
    default:
      // Numbers, booleans and null are touched as raw tokens, without conversion.
      benchmark::DoNotOptimize(v.raw_json_token());
      return simdjson::SUCCESS;
  }
}

void BM_Batch1000_SimdjsonOndemandWalk(benchmark::State& state) {
  auto& f = fx();
  simdjson::padded_string body(f.answerBody);
  od::parser parser;
  for (auto _ : state) {
    od::document doc;
    od::value v;
    // Error codes are zero on success, so the chain stops at the first step that fails. get_value
    // works here because the answer is an array; a document that is a bare scalar would be an
    // error.
    if (parser.iterate(body).get(doc) || doc.get_value().get(v) || walk(v)) state.SkipWithError("walk");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_Batch1000_SimdjsonOndemandWalk)->Unit(benchmark::kMicrosecond);

// A single call round trip through CallCtx.
void BM_Single_CallCtx(benchmark::State& state) {
  auto& f = fx();
  for (auto _ : state) {
    // Declared before the call and alive until CallCtx returns, because the result is written into
    // it.
    std::string id;
    auto call = module::NewFactory<std::string>("eth_chainId", module::Args{})->Returns(id);
    if (auto err = f.client->CallCtx({}, {call})) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_Single_CallCtx)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same body POSTed with a bare, kept libcurl handle.
void BM_Single_BareCurl(benchmark::State& state) {
  auto& f = fx();
  for (auto _ : state) benchmark::DoNotOptimize(f.barePost(f.singleBody));
}
BENCHMARK(BM_Single_BareCurl)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 64 threads calling CallCtx at once on one client.
void BM_Threads64_CallCtx(benchmark::State& state) {
  auto& f = fx();
  // A local of each thread. The counter below averages over the threads, so 64 failures in all
  // show as 1.
  int64_t errs = 0;
  for (auto _ : state) {
    uint64_t a = 0;
    std::string id;
    auto c1 = module::NewFactory<std::string>("eth_chainId", module::Args{})->Returns(id);
    auto c2 = module::NewFactory<std::string>("eth_chainId", module::Args{})->Returns(id);
    (void)a;
    if (f.client->CallCtx({}, {c1, c2})) ++errs;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["errors"] = benchmark::Counter(double(errs), benchmark::Counter::kAvgThreads);
  if (errs) state.SkipWithError("calls failed");
}
BENCHMARK(BM_Threads64_CallCtx)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Process CPU per call, the node in a child process ----

// The child: a scripted node that answers eth_chainId, until its stdin closes.
const char* selfPath = "/proc/self/exe";  // argv[0] when it names a path: under valgrind /proc/self/exe is the tool

// Tells the parent its port on stdout, then blocks on stdin. When the parent ends, however that
// happens, the system closes its end of the pipe, the read returns 0 and the child exits too.
int responderMain() {
  ScriptedNode node;
  node.On("eth_chainId", Answer::Result(R"("0xa4ec")"));
  std::printf("%u\n", unsigned(node.port()));
  // stdout is a pipe here and so fully buffered. Without the flush the parent would wait for a
  // line still sitting in this process.
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  // Leaves at once, without running destructors or joining the node's threads.
  std::_Exit(0);
}

struct Remote {
  pid_t pid = -1;
  // The write end of the child's stdin. It is held open on purpose: closing it ends the child.
  int toChild = -1;
  uint16_t port = 0;
  std::string url;
  std::string body;  // one eth_chainId request
  std::shared_ptr<jsonrpc::HTTPClient> http;
  std::shared_ptr<vexil::Client> client;

  Remote() {
    int in[2], out[2];
    // The first pipe carries the parent's end to the child's stdin, the second the child's stdout
    // to the parent.
    if (::pipe(in) || ::pipe(out)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // If the child kept its own copy of the write end, its stdin would not reach end of file when
    // the parent goes away, and it would linger.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = selfPath;
    char arg[] = "--responder";
    char* argv[] = {exe.data(), arg, nullptr};
    // posix_spawn returns the error number itself, and zero on success.
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ)) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild = in[1];
    ::fcntl(toChild, F_SETFD, FD_CLOEXEC);
    // Zeroed, and filled with at most 15 characters, so atoi finds a terminator. "41234" and a
    // newline give port 41234.
    char line[16] = {};
    size_t n = 0;
    while (n < sizeof line - 1 && ::read(out[0], line + n, 1) == 1 && line[n] != '\n') ++n;
    ::close(out[0]);
    port = uint16_t(std::atoi(line));
    url = "http://127.0.0.1:" + std::to_string(port);
    (void)jsonrpc::AppendRequest(body, 1, "eth_chainId", {});
    http = jsonrpc::NewHTTPClient(url).value;
    client = vexil::NewClient(http);
  }
};

Remote& remote() {
  // Starts the child on first use. The object is not destroyed, so the pipe stays open until the
  // process ends.
  static Remote* r = new Remote();
  return *r;
}

// Adds user and system time over all threads of this process. RUSAGE_SELF leaves children out,
// which is what keeps the node's work out of the figure.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Runs one exchange per iteration and reports the process CPU per call.
template <class F>
void cpuPerCall(benchmark::State& state, F&& call) {
  // Callers set up connections and requests before this point, so that work stays out of the
  // count, except what a client puts off until its first call.
  double start = cpuSeconds();
  for (auto _ : state)
    if (!call()) {
      state.SkipWithError("exchange failed");
      break;
    }
  // 0.5 seconds of CPU over 10000 iterations is 50 microseconds a call. The maximum avoids a
  // division by zero when no iteration was counted.
  state.counters["cpu_us"] = (cpuSeconds() - start) * 1e6 / double(std::max<int64_t>(state.iterations(), 1));
}

int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) std::abort();
  // Turns on TCP_NODELAY, so that small requests go out at once instead of waiting for earlier
  // data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The anchor: a raw HTTP/1.1 keep-alive POST on a blocking socket; write the
// request, read the head and as many body bytes as it declares.
void BM_Cpu_RawSocket(benchmark::State& state) {
  auto& r = remote();
  // The library may call this function several times while it settles the iteration count. The
  // static keeps one connection for all of them.
  static int fd = dialLoopback(r.port);
  std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) +
                    "\r\naccept: application/json\r\ncontent-type: application/json\r\nContent-Length: " +
                    std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
  // Head and body must fit in these 64 KiB. With the buffer full, read is asked for 0 bytes,
  // returns 0, and the exchange counts as failed.
  std::string in(65536, '\0');
  cpuPerCall(state, [&] {
    if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) return false;
    // have counts the bytes read so far. need is the full length of the answer, and stays 0 until
    // the head is complete.
    size_t have = 0, need = 0;
    for (;;) {
      ssize_t n = ::read(fd, in.data() + have, in.size() - have);
      if (n <= 0) return false;
      have += size_t(n);
      if (!need) {
        std::string_view v(in.data(), have);
        size_t end = v.find("\r\n\r\n");
        // The head can arrive in pieces; read on until the blank line is there.
        if (end == std::string_view::npos) continue;
        size_t cl = v.find("Content-Length: ");
        // A match beyond the head would belong to the body. The search is case-sensitive, so it
        // relies on the node spelling the header this way.
        if (cl == std::string_view::npos || cl > end) return false;
        // 16 is the length of "Content-Length: " and 4 that of the blank line's characters. With
        // end at 100 and a declared 41 bytes, need is 145.
        need = end + 4 + size_t(std::atol(in.data() + cl + 16));
      }
      if (have >= need) return true;
    }
  });
}
BENCHMARK(BM_Cpu_RawSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The transport in use: a single call through CallCtx.
void BM_Cpu_CallCtx(benchmark::State& state) {
  auto& r = remote();
  cpuPerCall(state, [&] {
    std::string id;
    auto call = module::NewFactory<std::string>("eth_chainId", module::Args{})->Returns(id);
    return !r.client->CallCtx({}, {call});
  });
}
BENCHMARK(BM_Cpu_CallCtx)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The transport's own single call, without the client above it.
void BM_Cpu_HTTPCall(benchmark::State& state) {
  auto& r = remote();
  cpuPerCall(state, [&] {
    std::string id;
    // Call returns an error, so the negation gives true on success, as cpuPerCall expects.
    return !r.http->Call({}, &id, "eth_chainId", {});
  });
}
BENCHMARK(BM_Cpu_HTTPCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

size_t curlSink(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// libcurl copies the URL but not the header list, so the caller must keep the list alive. The one
// from jsonHeaders() is static for that reason.
CURL* curlHandle(const std::string& url, curl_slist* headers) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &curlSink);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  return e;
}

curl_slist* jsonHeaders() {
  static curl_slist* h = [] {
    curl_slist* l = curl_slist_append(nullptr, "accept: application/json");
    l = curl_slist_append(l, "content-type: application/json");
    return curl_slist_append(l, "Expect:");
  }();
  return h;
}

bool curlPost(CURL* e, const std::string& body) {
  std::string out;
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  // An empty answer counts as a failure too. The HTTP status is not looked at.
  return curl_easy_perform(e) == CURLE_OK && !out.empty();
}

// A bare libcurl easy handle, kept.
void BM_Cpu_CurlEasy(benchmark::State& state) {
  auto& r = remote();
  static CURL* e = curlHandle(r.url, jsonHeaders());
  cpuPerCall(state, [&] { return curlPost(e, r.body); });
}
BENCHMARK(BM_Cpu_CurlEasy)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Candidate: easy handles kept per thread, connections in a share handle.
struct CurlShare {
  CURLSH* sh = curl_share_init();
  // One mutex for each kind of shared data, picked by the value libcurl passes to the callbacks.
  std::mutex mu[CURL_LOCK_DATA_LAST];
  CurlShare() {
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    // The callbacks get this pointer back, so the object must stay at its address while the share
    // is in use.
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    // The plus turns the lambda into a plain function pointer, which a variadic function such as
    // curl_share_setopt needs. The access kind is ignored: shared access locks exclusively as
    // well.
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
      static_cast<CurlShare*>(u)->mu[d].lock();
    });
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
      static_cast<CurlShare*>(u)->mu[d].unlock();
    });
  }
};

void BM_Cpu_CurlShared(benchmark::State& state) {
  auto& r = remote();
  static CurlShare share;
  // An easy handle may be used by one thread at a time, so each thread makes its own and attaches
  // it to the common share.
  thread_local CURL* e = [&] {
    CURL* h = curlHandle(r.url, jsonHeaders());
    curl_easy_setopt(h, CURLOPT_SHARE, share.sh);
    return h;
  }();
  cpuPerCall(state, [&] { return curlPost(e, r.body); });
}
BENCHMARK(BM_Cpu_CurlShared)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Candidate: an HTTP/1.1 exchange on Beast over a non-blocking socket that
// waits in poll() beside a wake-up descriptor, as an abortable client would.
struct PollStream {
  using executor_type = boost::asio::any_io_executor;
  int fd;
  int wake;  // an eventfd or pipe end that a context's end would signal
  // True when the socket is ready before 5 seconds pass. A timeout, a poll error or a signal on
  // wake gives false. A broken socket counts as ready, and the next recv or sendmsg then reports
  // the error.
  bool wait(short ev) const {
    pollfd p[2] = {{fd, ev, 0}, {wake, POLLIN, 0}};
    return ::poll(p, 2, 5000) > 0 && !(p[1].revents & POLLIN);
  }
  template <class Buffers>
  size_t read_some(const Buffers& bs, boost::system::error_code& ec) {
    // Just the first buffer is filled. read_some may return less than was asked for, and the
    // caller comes back for the rest.
    auto b = *boost::asio::buffer_sequence_begin(bs);
    for (;;) {
      // Tries the socket before polling, so data that is already there costs one system call.
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) return size_t(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      // EAGAIN means nothing has arrived yet. It is tested before wait runs, since poll may change
      // errno.
      if (errno != EAGAIN || !wait(POLLIN)) {
        ec = boost::asio::error::operation_aborted;
        return 0;
      }
    }
  }
  // Beast's stream requirements ask for a form without an error code as well. The benchmark below
  // passes one, so it uses the form above.
  template <class Buffers>
  size_t read_some(const Buffers& bs) {
    boost::system::error_code ec;
    return read_some(bs, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& bs, boost::system::error_code& ec) {
    iovec iov[64];  // a request head is a dozen or more pieces; one sendmsg carries the whole request
    int k = 0;
    // Pieces beyond the 64th are left for a later call: the returned byte count tells the caller
    // how far the writing got.
    for (auto it = boost::asio::buffer_sequence_begin(bs); it != boost::asio::buffer_sequence_end(bs) && k < 64; ++it)
      iov[k++] = {const_cast<void*>(boost::asio::const_buffer(*it).data()), boost::asio::const_buffer(*it).size()};
    for (;;) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = size_t(k);
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the process.
      ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (n >= 0) return size_t(n);
      if (errno != EAGAIN || !wait(POLLOUT)) {
        ec = boost::asio::error::operation_aborted;
        return 0;
      }
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& bs) {
    boost::system::error_code ec;
    return write_some(bs, ec);
  }
};

void BM_Cpu_BeastPoll(benchmark::State& state) {
  namespace http = boost::beast::http;
  auto& r = remote();
  // Made non-blocking after connecting, so the connect itself still waits. A blocking recv would
  // not notice the wake-up descriptor.
  static int fd = [&] {
    int s = dialLoopback(r.port);
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
  }();
  // Nothing is written to this pipe here. It is present so that poll watches two descriptors, as
  // it would in a client that can be aborted.
  static int wake[2] = {-1, -1};
  if (wake[0] < 0 && ::pipe(wake)) std::abort();
  PollStream st{fd, wake[0]};
  // Lives across the calls, because a read may take in bytes beyond the current message, and they
  // belong to the next one on the connection.
  boost::beast::flat_buffer buf;
  std::string host = "127.0.0.1:" + std::to_string(r.port);
  cpuPerCall(state, [&] {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, host);
    req.set(http::field::accept, "application/json");
    req.set(http::field::content_type, "application/json");
    req.body() = r.body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(st, req, ec);
    if (ec) return false;
    // A parser takes in a single message, so every exchange needs a new one.
    http::response_parser<http::string_body> p;
    p.body_limit(jsonrpc::MaxBodySize);
    http::read(st, buf, p, ec);
    return !ec && p.get().result_int() == 200;
  });
}
BENCHMARK(BM_Cpu_BeastPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace tavrin::benchjsonrpc

int main(int argc, char** argv) {
  // A name without a slash was found through PATH and is no path that posix_spawn could open, so
  // /proc/self/exe stays in use then. This must be set before remote() first runs.
  if (std::strchr(argv[0], '/')) tavrin::benchjsonrpc::selfPath = argv[0];
  // Comes before the benchmark library sees the arguments, since it would reject --responder as
  // unrecognized.
  if (argc > 1 && std::strcmp(argv[1], "--responder") == 0) return tavrin::benchjsonrpc::responderMain();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
