#include "platform/jsonrpc/http.hpp"
#include "platform/jsonrpc/endpoint.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstring>

namespace tavrin::jsonrpc {

namespace {

std::atomic<uint64_t> nextID{1};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

struct HTTPClient::Conn {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;

  // State of the transfer in progress.
  std::string* resp = nullptr;
  bool tooBig = false;
  std::string reason;
  unsigned status = 0;    // of the last status line
  uint64_t bodySize = 0;  // bytes of body seen, also those not kept

  bool failed() const { return status < 200 || status > 299; }

  ~Conn() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (url) curl_url_cleanup(url);  // after the easy handle, which refers to it
    curl_slist_free_all(headers);
  }

  static size_t onData(char* p, size_t size, size_t n, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    size_t len = size * n;
    if (c->bodySize + len > MaxBodySize) {
      c->tooBig = true;
      return 0;  // aborts the transfer
    }
    c->bodySize += len;
    if (c->failed()) {
      // Only the start of an error body is shown; the rest is counted and dropped.
      size_t keep = HTTPError::MaxBodyPrefix + 1;  // one byte more tells where a character ends
      if (c->resp->size() < keep) c->resp->append(p, std::min(len, keep - c->resp->size()));
      return len;
    }
    if (c->resp->capacity() < c->resp->size() + len + simdjson::SIMDJSON_PADDING)
      c->resp->reserve(std::max(c->resp->capacity() * 2, c->resp->size() + len + simdjson::SIMDJSON_PADDING));
    c->resp->append(p, len);
    return len;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    std::string_view line(p, size * n);
    if (line.starts_with("HTTP/")) {
      // A status line; a later one (after 100 Continue) replaces it.
      c->reason.clear();
      c->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        (void)std::from_chars(rest.data(), rest.data() + rest.size(), c->status);
        auto sp2 = rest.find(' ');
        if (sp2 != std::string_view::npos) c->reason = std::string(trim(rest.substr(sp2 + 1)));
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      if (ieq(trim(line.substr(0, colon)), "content-length")) {
        auto v = trim(line.substr(colon + 1));
        size_t len = 0;
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
        if (ec == std::errc() && len <= MaxBodySize && !c->failed()) c->resp->reserve(len + simdjson::SIMDJSON_PADDING);
      }
    }
    return size * n;
  }
};

HTTPClient::HTTPClient(std::string url, HTTPOpts opts) : url_(std::move(url)), opts_(opts) {}

HTTPClient::~HTTPClient() = default;

std::unique_ptr<HTTPClient::Conn> HTTPClient::acquire() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<Conn>();
  c->easy = curl_easy_init();
  c->multi = curl_multi_init();
  if (!c->easy || !c->multi) return nullptr;
  c->headers = curl_slist_append(c->headers, "accept: application/json");
  c->headers = curl_slist_append(c->headers, "content-type: application/json");
  c->headers = curl_slist_append(c->headers, "Expect:");  // no 100-continue round trip for big batches
  CURL* e = c->easy;
  // A URL parsed once: given as text, curl parses it again on every transfer
  // (a sixth of its instructions for a small call).
  c->url = curl_url();
  if (c->url && curl_url_set(c->url, CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK) {
    curl_easy_setopt(e, CURLOPT_CURLU, c->url);
  } else {
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);  // curl's default; a small request must not wait for an ACK
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Conn::onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, c.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Conn::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, c.get());
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(MaxBodySize));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (opts_.Timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(opts_.Timeout.count()));
  return c;
}

void HTTPClient::release(std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(c));
}

errors::Error HTTPClient::post(const context::Context& ctx, const std::string& body, std::string& resp) {
  if (auto err = ctx.Err()) return err;
  auto c = acquire();
  if (!c) return errors::New("JSON-RPC request: cannot set up an HTTP transfer");
  resp.clear();
  c->resp = &resp;
  c->tooBig = false;
  c->reason.clear();
  c->status = 0;
  c->bodySize = 0;
  curl_easy_setopt(c->easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c->easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  if (CURLMcode mc = curl_multi_add_handle(c->multi, c->easy))
    return errors::Errorf("JSON-RPC request: {}", curl_multi_strerror(mc));

  std::atomic<bool> aborted{false};
  CURLM* multi = c->multi;
  CURLcode result = CURLE_OK;
  bool finished = false;
  errors::Error multiErr;
  {
    auto wake = ctx.AfterDone([&aborted, multi] {
      aborted.store(true);
      curl_multi_wakeup(multi);
    });
    while (!aborted.load()) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running)) {
        multiErr = errors::Errorf("JSON-RPC request: {}", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == c->easy) {
          result = m->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr)) {
        multiErr = errors::Errorf("JSON-RPC request: {}", curl_multi_strerror(mc));
        break;
      }
    }
  }  // the wake-up is unregistered here, before the multi handle is touched again
  curl_multi_remove_handle(multi, c->easy);
  c->resp = nullptr;
  long status = 0;
  curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &status);
  std::string reason = std::move(c->reason);
  bool tooBig = c->tooBig;
  uint64_t bodySize = c->bodySize;
  release(std::move(c));

  if (!finished) {
    if (auto err = ctx.Err()) return err;
    return multiErr ? multiErr : errors::New("JSON-RPC request: transfer did not finish");
  }
  if (result != CURLE_OK) {
    if (auto err = ctx.Err()) return err;
    if (tooBig || result == CURLE_FILESIZE_EXCEEDED) return ErrBodyTooLarge;
    if (result == CURLE_OPERATION_TIMEDOUT)
      return errors::Wrapf(ErrTimeout, "JSON-RPC request timed out after {} ms", opts_.Timeout.count());
    // curl's own error buffer can name the host; its generic text cannot.
    return errors::Errorf("JSON-RPC request: {}", curl_easy_strerror(result));
  }
  if (status < 200 || status > 299) {
    if (reason.empty()) {
      auto r = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(unsigned(status)));
      reason.assign(r.data(), r.size());
    }
    return errors::Make<HTTPError>(int(status), std::move(reason), std::move(resp), bodySize);
  }
  return {};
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
  // curl takes a port past 65535 modulo 65536 and then fails every request;
  // refuse it here. An empty port means the scheme's default.
  if (!ReadEndpointPort(endpoint).valid)
    return {nullptr, errors::New("invalid JSON-RPC endpoint URL: the port must be a number from 1 to 65535")};
  globalInit();
  return {std::shared_ptr<HTTPClient>(new HTTPClient(std::string(endpoint), opts)), {}};
}

}  // namespace tavrin::jsonrpc
