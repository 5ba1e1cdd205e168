/*
 * Serves JSON-RPC over HTTP on a loopback port, with answers and broken transport behaviour
 * scripted by the caller. One thread accepts connections and gives each its own thread, which runs
 * serve: read a request, log it, take the next queued reply or the default, and send it. When the
 * reply carries no payload of its own, answerBody parses the request and asks lookup for an answer
 * to each call in it. One mutex guards scripts, logs and open descriptors, and the caller's
 * handlers run without it. The destructor sets the stop flag and shuts the sockets down, then
 * joins the threads.
 */
#include "tests/scriptednode/scripted_node.hpp"

#include <simdjson.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace tavrin::scriptednode {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

Answer Answer::Result(std::string json) {
  Answer a;
  a.result = std::move(json);
  return a;
}
Answer Answer::Null() { return Result("null"); }
// The message gets quoted and escaped later, whereas data is inserted as raw JSON, so a string
// there must bring its own quotes. Empty data leaves the member out.
Answer Answer::Error(int64_t code, std::string message, std::string data) {
  Answer a;
  a.kind = Kind::Error;
  a.code = code;
  a.message = std::move(message);
  a.data = std::move(data);
  return a;
}
Answer Answer::NoResult() {
  Answer a;
  a.kind = Kind::NoResult;
  return a;
}
Answer Answer::Raw(std::string text) {
  Answer a;
  a.kind = Kind::Raw;
  a.raw = std::move(text);
  return a;
}

namespace {

void quote(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the
    // control-character branch; the cast lets UTF-8 pass unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.append(buf);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Gives script keys and incoming params the same spacing, so [1, 2] and [1,2] match. Member order
// is kept, and text that does not parse comes back as it was.
std::string minify(std::string_view text) {
  simdjson::dom::parser p;
  simdjson::dom::element el;
  if (p.parse(text.data(), text.size()).get(el)) return std::string(text);
  return simdjson::minify(el);
}

// Here id is JSON text that goes in verbatim, and a null pointer omits the member. Raw answers
// ignore it.
void appendAnswer(std::string& out, const Answer& a, const std::string* id) {
  if (a.kind == Answer::Kind::Raw) {
    out.append(a.raw);
    return;
  }
  out.append(R"({"jsonrpc":"2.0")");
  if (id) {
    out.append(",\"id\":");
    out.append(*id);
  }
  switch (a.kind) {
    case Answer::Kind::Result:
      out.append(",\"result\":");
      out.append(a.result);
      break;
    case Answer::Kind::Error:
      out.append(",\"error\":{\"code\":");
      out.append(std::to_string(a.code));
      out.append(",\"message\":");
      quote(out, a.message);
      if (!a.data.empty()) {
        out.append(",\"data\":");
        out.append(a.data);
      }
      out.push_back('}');
      break;
    default:
      break;
  }
  out.push_back('}');
}

const Answer& methodNotFound() {
  static const Answer a = Answer::Error(-32601, "method not found");
  return a;
}

}  // namespace

ScriptedNode::ScriptedNode() : acceptor_(io_) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  // Listening begins before the thread starts, which lets clients connect as soon as the
  // constructor returns.
  acceptor_.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { acceptLoop(); });
}

ScriptedNode::~ScriptedNode() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // serve registers its descriptor under this same lock, so a connection is either in open_ or
    // will see stopping_. Shutdown, unlike close, wakes a blocked read and leaves the descriptor
    // to its owner.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // acceptLoop appends to threads_, so it has to be finished before that list is walked.
  acceptor_thread_.join();
  for (auto& t : threads_) t.join();
}

std::string ScriptedNode::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedNode::On(std::string method, Answer a) {
  std::lock_guard lk(mu_);
  byMethod_[std::move(method)] = std::make_shared<const Answer>(std::move(a));
}

void ScriptedNode::On(std::string method, std::string params, Answer a) {
  std::string key = std::move(method);
  // The zero byte separates the two parts of the key, which lookup rebuilds the same way. Requests
  // without params are looked up as "[]", so a script for "[]" covers them too.
  key.push_back('\0');
  key += minify(params);
  std::lock_guard lk(mu_);
  byParams_[std::move(key)] = std::make_shared<const Answer>(std::move(a));
}

void ScriptedNode::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = h ? std::make_shared<const Handler>(std::move(h)) : nullptr;
}

void ScriptedNode::SetUpgradeHandler(UpgradeHandler h) {
  std::lock_guard lk(mu_);
  upgrade_ = h ? std::make_shared<const UpgradeHandler>(std::move(h)) : nullptr;
}

void ScriptedNode::Next(Reply r) {
  std::lock_guard lk(mu_);
  next_.push_back(std::move(r));
}

void ScriptedNode::SetDefaultReply(Reply r) {
  std::lock_guard lk(mu_);
  default_ = std::move(r);
}

// The upgrade handler, the request log and the connection count survive this call.
void ScriptedNode::ClearScripts() {
  std::lock_guard lk(mu_);
  byMethod_.clear();
  byParams_.clear();
  handler_.reset();
  next_.clear();
  default_ = Reply{};
}

std::vector<std::string> ScriptedNode::requests() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(requests_.size());
  for (auto& r : requests_) out.push_back(r.body);
  return out;
}

std::vector<Request> ScriptedNode::httpRequests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t ScriptedNode::requestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

size_t ScriptedNode::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

// Counts HTTP requests since construction, a batch being one; upgrade requests are not logged.
// Logging comes before the reply, so the answer may still be pending.
bool ScriptedNode::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

bool ScriptedNode::waitStop(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return stopping_; });
}

void ScriptedNode::acceptLoop() {
  for (;;) {
    tcp::socket sock(io_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    std::lock_guard lk(mu_);
    if (stopping_) return;
    if (ec) continue;
    ++connections_;
    threads_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
  }
}

// Exact params win over a method-wide answer, which wins over the handler; if that gives nothing,
// the call gets error -32601. The handler runs unlocked, so it can call On or requests() without
// deadlock.
Answer ScriptedNode::lookup(std::string_view method, std::string_view params) {
  std::shared_ptr<const Handler> h;
  {
    std::lock_guard lk(mu_);
    std::string key(method);
    key.push_back('\0');
    key.append(params);
    if (auto it = byParams_.find(key); it != byParams_.end()) return *it->second;
    if (auto it = byMethod_.find(method); it != byMethod_.end()) return *it->second;
    h = handler_;
  }
  if (h) {
    if (auto a = (*h)(method, params)) return *a;
  }
  return methodNotFound();
}

std::string ScriptedNode::answerBody(const std::string& body, const Reply& r) {
  // doc points into the parser's memory and is valid until its next parse, so each thread has its
  // own.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string out;
  if (parser.parse(body.data(), body.size()).get(doc)) {
    appendAnswer(out, Answer::Error(-32700, "parse error"), nullptr);
    return out;
  }
  auto one = [&](simdjson::dom::element req, size_t i) {
    std::string id = "null";
    simdjson::dom::element v;
    if (!req["id"].get(v)) id = simdjson::minify(v);
    std::string_view method;
    if (req["method"].get(method)) method = {};
    std::string params = "[]";
    if (!req["params"].get(v)) params = simdjson::minify(v);
    Answer a = lookup(method, params);
    std::string text;
    auto it = r.ids.find(i);
    if (it != r.ids.end()) id = it->second;
    // An override replaces the id by position in the batch, and an empty one drops the member.
    appendAnswer(text, a, (it != r.ids.end() && it->second.empty()) ? nullptr : &id);
    return text;
  };
  simdjson::dom::array arr;
  if (doc.get(arr)) {
    // A single call is position 0 for ids; drop, duplicate, reverse and extra apply to batches
    // alone.
    if (doc.is_object()) return one(doc, 0);
    appendAnswer(out, Answer::Error(-32600, "invalid request"), nullptr);
    return out;
  }
  std::vector<std::string> answers;
  size_t i = 0;
  for (auto req : arr) answers.push_back(one(req, i++));
  std::vector<std::string> shaped;
  for (size_t k = 0; k < answers.size(); ++k) {
    if (std::find(r.drop.begin(), r.drop.end(), k) != r.drop.end()) continue;
    shaped.push_back(answers[k]);
  }
  // Positions refer to the original batch, not the list after drops. Three calls with drop {1} and
  // duplicate {2} give 0,2,2, reversed 2,2,0, and extra entries then follow at the end.
  for (size_t k : r.duplicate)
    if (k < answers.size()) shaped.push_back(answers[k]);
  if (r.reverse) std::reverse(shaped.begin(), shaped.end());
  for (auto& e : r.extra) shaped.push_back(e);
  size_t total = 2;
  for (auto& s : shaped) total += s.size() + 1;
  out.reserve(total);
  out.push_back('[');
  for (size_t k = 0; k < shaped.size(); ++k) {
    if (k) out.push_back(',');
    out.append(shaped[k]);
  }
  out.push_back(']');
  return out;
}

void ScriptedNode::serve(tcp::socket sock) {
  int fd = sock.native_handle();
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    open_.insert(fd);
  }
  // Kept across requests because a read may take in bytes of the next one.
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(sock, buf, p, ec);
    if (ec) break;
    auto req = p.release();
    if (boost::beast::websocket::is_upgrade(req)) {
      std::shared_ptr<const UpgradeHandler> h;
      {
        std::lock_guard lk(mu_);
        h = upgrade_;
      }
      if (h) {
        (*h)(sock, std::move(req), buf);
      } else {
        static const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        asio::write(sock, asio::buffer(notFound), ec);
      }
      break;
    }
    Reply r;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(Request{std::string(req.target()), std::string(req[http::field::host]),
                                  std::string(req[http::field::authorization]),
                                  std::string(req[http::field::content_type]), std::string(req[http::field::accept]),
                                  req.body()});
      if (!next_.empty()) {
        r = std::move(next_.front());
        next_.pop_front();
      } else {
        r = default_;
      }
    }
    cv_.notify_all();
    if (r.never) {
      sock.wait(tcp::socket::wait_read, ec);  // until the client goes or the node stops
      break;
    }
    if (r.delay.count() > 0 && waitStop(r.delay)) break;
    if (r.raw) {
      asio::write(sock, asio::buffer(*r.raw), ec);
      break;
    }
    std::string reason = r.reason;
    if (reason.empty()) {
      auto s = http::obsolete_reason(http::int_to_status(r.status));
      reason.assign(s.data(), s.size());
    }
    bool close = r.close || !req.keep_alive();
    std::string head = r.interim ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
    head += (r.http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(r.status) + " " + reason +
            "\r\nContent-Type: " + r.contentType + "\r\n";
    // sayClose announces a close without causing one, while hangUp further down closes without
    // announcing it.
    if (close || r.sayClose) head += "Connection: close\r\n";
    if (r.huge) {
      head += r.chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                        : "Content-Length: " + std::to_string(r.huge) + "\r\n\r\n";
      asio::write(sock, asio::buffer(head), ec);
      static const std::string spaces(1 << 20, ' ');
      // Holds whole copies of fill, so consecutive blocks continue the pattern without a break. A
      // 3-byte fill gives 1048578 bytes, just over 1 MiB.
      std::string patterned;
      if (!r.fill.empty())
        for (patterned.reserve(spaces.size()); patterned.size() < spaces.size();) patterned += r.fill;
      const std::string& filler = r.fill.empty() ? spaces : patterned;
      char size[32];
      for (uint64_t sent = 0; !ec && sent < r.huge; sent += filler.size()) {
        // The last block is cut to fit: with spaces as filler, huge = 1500000 sends 1048576 bytes,
        // then 451424.
        size_t n = size_t(std::min<uint64_t>(filler.size(), r.huge - sent));
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        if (r.chunked) asio::write(sock, asio::buffer(size, std::strlen(size)), ec);
        if (!ec) asio::write(sock, asio::buffer(filler.data(), n), ec);
        if (r.chunked && !ec) asio::write(sock, asio::buffer("\r\n", 2), ec);
      }
      if (r.chunked && !ec) asio::write(sock, asio::buffer("0\r\n\r\n", 5), ec);
      if (ec || close || r.hangUp) break;
      continue;
    }
    std::string body = r.body ? *r.body : answerBody(req.body(), r);
    // truncate acts before Content-Length is computed, cutAfter after it. For a 100-byte body,
    // truncate 40 sends a complete 40-byte reply; cutAfter 40 promises 100 bytes, sends 40 and
    // closes.
    if (r.truncate && *r.truncate < body.size()) body.resize(*r.truncate);
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    size_t send = body.size();
    if (r.cutAfter && *r.cutAfter < send) send = *r.cutAfter;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), send)};
    asio::write(sock, bufs, ec);
    if (ec || close || r.cutAfter || r.hangUp) break;
  }
  {
    // The number leaves open_ before the close, since the system may give it to another descriptor
    // that the destructor would then shut down.
    std::lock_guard lk(mu_);
    open_.erase(fd);
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace tavrin::scriptednode
