#include "platform/jsonrpc/http.hpp"
#include "platform/jsonrpc/endpoint.hpp"
#include "platform/jsonrpc/tls.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// GCC's sanitizer builds see an empty optional in the parser as uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace tavrin::jsonrpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Clock = context::Clock;

namespace {

std::atomic<uint64_t> nextID{1};

std::string sysText(int err) { return std::error_code(err, std::system_category()).message(); }

// Why a wait gave up.
enum class Stop { None, Woken, TimedOut, Failed };

// What bounds one exchange: the connection's wake-up descriptor, which an
// ending context signals, and the deadline of the whole exchange.
struct Limits {
  int wake = -1;
  std::optional<Clock::time_point> deadline;
  Stop stop = Stop::None;
  int sysErr = 0;  // with Stop::Failed

  // Waits for ev on fd; false, with stop set, once woken, past the deadline or failed.
  bool wait(int fd, short ev) {
    for (;;) {
      int ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          stop = Stop::TimedOut;
          return false;
        }
        ms = int(std::min<int64_t>(left, INT_MAX));
      }
      pollfd p[2] = {{fd, ev, 0}, {wake, POLLIN, 0}};
      int n = ::poll(p, 2, ms);
      if (n < 0 && errno != EINTR) {
        stop = Stop::Failed;
        sysErr = errno;
        return false;
      }
      if (n > 0 && p[1].revents) {
        stop = Stop::Woken;
        return false;
      }
      if (n > 0) return true;  // an error or hang-up on fd shows in the next call on it
    }
  }
};

// A non-blocking socket that Beast and the TLS stream drive as a synchronous
// stream; every wait also watches the exchange's limits.
class PollSocket {
 public:
  using executor_type = asio::io_context::executor_type;
  using lowest_layer_type = PollSocket;

  int fd = -1;
  Limits* limits = nullptr;

  PollSocket() = default;
  PollSocket(const PollSocket&) = delete;
  PollSocket& operator=(const PollSocket&) = delete;
  ~PollSocket() { close(); }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  lowest_layer_type& lowest_layer() { return *this; }
  // The TLS stream's timers want an executor; its blocking calls never use them.
  executor_type get_executor() {
    static auto* idle = new asio::io_context(1);  // left for the process: pooled streams may outlive statics
    return idle->get_executor();
  }

  template <class Buffers>
  size_t read_some(const Buffers& bs, boost::system::error_code& ec) {
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(bs); it != asio::buffer_sequence_end(bs) && b.size() == 0; ++it)
      b = asio::mutable_buffer(*it);
    if (b.size() == 0) return 0;
    // Right after a request, or a read that took all there was, nothing is
    // there yet: a read now would only fail.
    if (std::exchange(drained_, false) && !limits->wait(fd, POLLIN)) return aborted(ec);
    for (;;) {
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) {
        drained_ = size_t(n) < b.size();
        return size_t(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(ec);
      if (!limits->wait(fd, POLLIN)) return aborted(ec);
    }
  }

  template <class Buffers>
  size_t write_some(const Buffers& bs, boost::system::error_code& ec) {
    ec = {};
    std::array<iovec, 16> iov;
    size_t k = 0;
    for (auto it = asio::buffer_sequence_begin(bs); it != asio::buffer_sequence_end(bs) && k < iov.size(); ++it) {
      asio::const_buffer b(*it);
      if (b.size()) iov[k++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (k == 0) return 0;
    for (;;) {
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = k;
      ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (n >= 0) {
        drained_ = true;
        return size_t(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(ec);
      if (!limits->wait(fd, POLLOUT)) return aborted(ec);
    }
  }

  // The stream concepts also ask for throwing forms.
  template <class Buffers>
  size_t read_some(const Buffers& bs) {
    boost::system::error_code ec;
    return orThrow(read_some(bs, ec), ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& bs) {
    boost::system::error_code ec;
    return orThrow(write_some(bs, ec), ec);
  }

 private:
  static size_t orThrow(size_t n, const boost::system::error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  static size_t aborted(boost::system::error_code& ec) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  static size_t failed(boost::system::error_code& ec) {
    ec.assign(errno, boost::system::system_category());
    return 0;
  }

  bool drained_ = false;
};

// Reads one answer into the caller's string, with room for simdjson's
// padding; of an error answer only the start is kept and the rest counted.
class AnswerParser final : public http::basic_parser<false> {
 public:
  explicit AnswerParser(std::string& out) : out_(out) {
    header_limit(64 << 10);
    body_limit(MaxBodySize);
    eager(true);
  }

  unsigned status = 0;
  std::string reason;
  uint64_t bodySize = 0;  // bytes of body seen, also those not kept

  bool failed() const { return status < 200 || status > 299; }

 private:
  static constexpr size_t kKeep = HTTPError::MaxBodyPrefix + 1;  // one byte more tells where a character ends

  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view r, int, beast::error_code&) override {
    status = unsigned(code);
    reason.assign(r.data(), r.size());
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& length, beast::error_code&) override {
    if (!length || *length > MaxBodySize) return;
    out_.reserve(failed() ? std::min(size_t(*length), kKeep) : size_t(*length) + simdjson::SIMDJSON_PADDING);
  }
  size_t on_body_impl(beast::string_view b, beast::error_code&) override { return take(b); }
  void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view b, beast::error_code&) override { return take(b); }
  void on_finish_impl(beast::error_code&) override {}

  size_t take(beast::string_view b) {
    bodySize += b.size();
    if (failed()) {
      if (out_.size() < kKeep) out_.append(b.data(), std::min(b.size(), kKeep - out_.size()));
      return b.size();
    }
    if (out_.capacity() < out_.size() + b.size() + simdjson::SIMDJSON_PADDING)
      out_.reserve(std::max(out_.capacity() * 2, out_.size() + b.size() + simdjson::SIMDJSON_PADDING));
    out_.append(b.data(), b.size());
    return b.size();
  }

  std::string& out_;
};

// Beast's own read loop reads no more than the buffer's spare room, a few
// KiB: a big answer wants big reads.
template <class Stream>
void readAnswer(Stream& s, beast::flat_buffer& buf, AnswerParser& p, beast::error_code& ec) {
  constexpr size_t kReadSize = 256 << 10;
  for (;;) {
    if (buf.size()) {
      size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec || p.is_done()) return;
      if (used && buf.size()) continue;
    }
    size_t n = s.read_some(buf.prepare(kReadSize), ec);
    buf.commit(n);
    if (ec == asio::error::eof) {
      ec = {};
      if (p.got_some()) p.put_eof(ec);  // an answer that ends with the connection
      else ec = http::error::end_of_stream;
      return;
    }
    if (ec) return;
  }
}

// Sends the request and reads its answer, past any interim (1xx) answer.
// got: some byte of an answer arrived.
template <class Stream, class Buffers>
void exchange(Stream& s, beast::flat_buffer& buf, const Buffers& req, std::optional<AnswerParser>& p,
              std::string& resp, bool& got, beast::error_code& ec) {
  asio::write(s, req, ec);
  while (!ec) {
    resp.clear();
    p.emplace(resp);
    readAnswer(s, buf, *p, ec);
    got = got || p->got_some();
    if (ec || p->status / 100 != 1 || p->status == 101) return;
  }
}

errors::Error transferError(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return ErrBodyTooLarge;
  if (ec == http::error::end_of_stream) return errors::New("JSON-RPC request: the server closed the connection");
  if (ec == http::error::partial_message || ec == ssl::error::stream_truncated)
    return errors::New("JSON-RPC request: the answer was cut short");
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return errors::Errorf("JSON-RPC request: malformed HTTP answer: {}", ec.message());
  return errors::Errorf("JSON-RPC request: {}", ec.message());
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock ends it with a NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

struct Resolved {
  addrinfo* list = nullptr;
  ~Resolved() {
    if (list) ::freeaddrinfo(list);
  }
};

int lookup(const std::string& host, const std::string& port, int flags, addrinfo** list) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return ::getaddrinfo(host.c_str(), port.c_str(), &hints, list);
}

// An address literal is read at once; a name is looked up on a thread of its
// own, so that the exchange's limits still hold while the resolver waits.
errors::Error resolve(Limits& limits, const std::string& host, const std::string& port, Resolved& out) {
  if (lookup(host, port, AI_NUMERICHOST, &out.list) == 0) return {};
  const auto failed = errors::New("JSON-RPC request: cannot resolve the host");
  struct Lookup {
    std::mutex mu;
    int rc = EAI_FAIL;
    Resolved res;
    int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Lookup() {
      if (done >= 0) ::close(done);
    }
  };
  auto l = std::make_shared<Lookup>();
  if (l->done < 0) return failed;
  try {
    std::thread([l, host, port] {
      addrinfo* list = nullptr;
      int rc = lookup(host, port, 0, &list);
      std::lock_guard lk(l->mu);
      l->rc = rc;
      l->res.list = list;
      uint64_t one = 1;
      (void)!::write(l->done, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    return failed;
  }
  if (!limits.wait(l->done, POLLIN)) return failed;
  std::lock_guard lk(l->mu);
  if (l->rc != 0) return errors::Errorf("JSON-RPC request: cannot resolve the host: {}", ::gai_strerror(l->rc));
  out.list = std::exchange(l->res.list, nullptr);
  return {};
}

}  // namespace

struct HTTPClient::Conn {
  Limits limits;
  PollSocket sock;
  std::unique_ptr<ssl::stream<PollSocket&>> tls;  // declared after sock: goes first
  beast::flat_buffer buf;
  std::string whole;  // an https request in one piece, kept for the next
  std::atomic<bool> woken{false};  // a context ended during an exchange: the state is unknown

  Conn() {
    limits.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sock.limits = &limits;
  }
  ~Conn() {
    if (limits.wake >= 0) ::close(limits.wake);
  }
};

struct HTTPClient::Outcome {
  errors::Error err;
  bool keep = false;   // the connection may carry another exchange
  bool retry = false;  // a kept connection that the server had closed: nothing was answered
  unsigned status = 0;
  std::string reason;
  uint64_t bodySize = 0;
};

HTTPClient::HTTPClient(HTTPOpts opts) : opts_(opts) {}

HTTPClient::~HTTPClient() = default;

std::unique_ptr<HTTPClient::Conn> HTTPClient::acquire() {
  std::lock_guard lk(mu_);
  if (idle_.empty()) return nullptr;
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void HTTPClient::release(std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(c));
}

// Connects, and for https shakes hands; the texts name no part of the endpoint.
errors::Error HTTPClient::dial(Conn& c) {
  Resolved addrs;
  if (auto err = resolve(c.limits, host_, port_, addrs)) return err;
  int lastErr = ECONNREFUSED;
  for (addrinfo* a = addrs.list; a && c.sock.fd < 0; a = a->ai_next) {
    c.sock.fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.sock.fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(c.sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a small request must not wait for an ACK
    ::setsockopt(c.sock.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int err = 0;
    if (::connect(c.sock.fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS || err == EINTR) {
        if (!c.limits.wait(c.sock.fd, POLLOUT)) return errors::New("JSON-RPC request: cannot connect");
        socklen_t len = sizeof err;
        if (::getsockopt(c.sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err) {
      lastErr = err;
      c.sock.close();
    }
  }
  if (c.sock.fd < 0) return errors::Errorf("JSON-RPC request: cannot connect: {}", sysText(lastErr));
  if (!tls_) return {};
  try {
    c.tls = std::make_unique<ssl::stream<PollSocket&>>(c.sock, *tls_);
  } catch (const std::exception&) {
    return errors::New("JSON-RPC request: cannot set up TLS");
  }
  if (!ExpectServerName(*c.tls, host_)) return errors::New("JSON-RPC request: cannot set the TLS server name");
  beast::error_code ec;
  c.tls->handshake(ssl::stream_base::client, ec);
  if (ec) return errors::Errorf("JSON-RPC request: TLS handshake failed: {}", ec.message());
  return {};
}

HTTPClient::Outcome HTTPClient::attempt(const context::Context& ctx, Conn& c, const std::string& body,
                                        std::string& resp) {
  Outcome o;
  const bool reused = c.sock.fd >= 0;
  c.limits.stop = Stop::None;
  errors::Error dialErr;
  std::optional<AnswerParser> p;
  bool got = false;
  beast::error_code ec;
  {
    auto wake = ctx.AfterDone([&c] {
      c.woken.store(true);
      uint64_t one = 1;
      (void)!::write(c.limits.wake, &one, sizeof one);
    });
    if (!reused) dialErr = dial(c);
    if (!dialErr) {
      char len[32];
      char* end = std::to_chars(len, len + 24, body.size()).ptr;
      std::memcpy(end, "\r\n\r\n", 4);
      std::array<asio::const_buffer, 3> req{asio::buffer(head_), asio::buffer(len, size_t(end + 4 - len)),
                                            asio::buffer(body)};
      if (c.tls) {
        // One piece: the TLS stream makes a record of every buffer.
        c.whole.clear();
        for (auto& b : req) c.whole.append(static_cast<const char*>(b.data()), b.size());
        exchange(*c.tls, c.buf, asio::buffer(c.whole), p, resp, got, ec);
      } else {
        exchange(c.sock, c.buf, req, p, resp, got, ec);
      }
    }
  }  // the wake-up is unregistered here
  if (!dialErr && !ec) {
    o.keep = !c.woken.load() && p->keep_alive() && c.buf.size() == 0;
    o.status = p->status;
    o.reason = std::move(p->reason);
    o.bodySize = p->bodySize;
    return o;
  }
  if ((o.err = ctx.Err())) return o;
  switch (c.limits.stop) {
    case Stop::TimedOut:
      o.err = errors::Wrapf(ErrTimeout, "JSON-RPC request timed out after {} ms", opts_.Timeout.count());
      return o;
    case Stop::Woken:
      o.err = errors::New("JSON-RPC request: aborted");
      return o;
    case Stop::Failed:
      o.err = errors::Errorf("JSON-RPC request: {}", sysText(c.limits.sysErr));
      return o;
    case Stop::None:
      break;
  }
  if (dialErr) {
    o.err = dialErr;
    return o;
  }
  o.retry = reused && !got;
  o.err = transferError(ec);
  return o;
}

errors::Error HTTPClient::post(const context::Context& ctx, const std::string& body, std::string& resp) {
  if (auto err = ctx.Err()) return err;
  std::optional<Clock::time_point> deadline;
  if (opts_.Timeout.count() > 0) deadline = Clock::now() + opts_.Timeout;
  auto c = acquire();
  for (;;) {
    if (!c) c = std::make_unique<Conn>();
    if (c->limits.wake < 0) return errors::New("JSON-RPC request: cannot set up a connection");
    c->limits.deadline = deadline;
    Outcome o = attempt(ctx, *c, body, resp);
    if (o.retry) {  // once: the next connection is a fresh one
      c.reset();
      continue;
    }
    if (o.keep) release(std::move(c));
    if (o.err) return o.err;
    if (o.status < 200 || o.status > 299) {
      if (o.reason.empty()) {
        auto r = http::obsolete_reason(http::int_to_status(o.status));
        o.reason.assign(r.data(), r.size());
      }
      return errors::Make<HTTPError>(int(o.status), std::move(o.reason), std::move(resp), o.bodySize);
    }
    return {};
  }
}

namespace {

simdjson::padded_string_view padded(std::string& s) {
  if (s.capacity() < s.size() + simdjson::SIMDJSON_PADDING) s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(s.data(), s.size(), s.capacity());
}

}  // namespace

errors::Error HTTPClient::Call(const context::Context& ctx, std::string* result, std::string_view method,
                               const Args& args) {
  uint64_t id = nextID.fetch_add(1);
  std::string body;
  if (auto err = AppendRequest(body, id, method, args)) return err;
  std::string resp;
  if (auto err = post(ctx, body, resp)) return err;
  return DecodeAnswer(padded(resp), id, result);
}

errors::Error HTTPClient::BatchCall(const context::Context& ctx, std::span<BatchElem> elems) {
  uint64_t first = nextID.fetch_add(elems.size());
  std::string body;
  body.reserve(elems.size() * 96);
  if (auto err = AppendBatchRequest(body, first, elems)) return err;
  std::string resp;
  if (auto err = post(ctx, body, resp)) return err;
  return DecodeBatchAnswer(padded(resp), first, elems);
}

errors::Result<std::shared_ptr<HTTPClient>> NewHTTPClient(std::string_view endpoint, HTTPOpts opts) {
  auto u = boost::urls::parse_absolute_uri(endpoint);
  if (!u) return {nullptr, errors::Errorf("invalid JSON-RPC endpoint URL: {}", u.error().message())};
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https")
    return {nullptr, errors::New("invalid JSON-RPC endpoint URL: the scheme must be http or https")};
  if (!u->has_authority() || u->host().empty())
    return {nullptr, errors::New("invalid JSON-RPC endpoint URL: no host")};
  // The URL parser takes "host:80a" as port 80; refuse it, and numbers past
  // 65535. An empty port means the scheme's default.
  auto port = ReadEndpointPort(endpoint);
  if (!port.valid)
    return {nullptr, errors::New("invalid JSON-RPC endpoint URL: the port must be a number from 1 to 65535")};
  std::shared_ptr<HTTPClient> c(new HTTPClient(opts));
  c->host_ = EndpointHost(*u);
  c->port_ = EndpointPortText(port, scheme == "https");
  c->head_ = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n", EndpointTarget(*u),
                         std::string_view(u->encoded_host_and_port()));
  c->head_ += "accept: application/json\r\ncontent-type: application/json\r\n";
  if (u->has_userinfo())
    c->head_ += "authorization: Basic " + base64(std::string(u->user()) + ":" + std::string(u->password())) + "\r\n";
  c->head_ += "content-length: ";
  if (scheme == "https") {
    try {
      c->tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    } catch (const std::exception&) {
      return {nullptr, errors::New("JSON-RPC endpoint: cannot set up TLS")};
    }
    VerifyPeers(*c->tls_);
  }
  return {c, {}};
}

}  // namespace tavrin::jsonrpc
