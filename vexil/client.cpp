/*
 * Runs prepared calls as one exchange: each call builds its element, the optional rate limiter is
 * charged, a single request or one batch goes out, and each call then reads its own element back.
 * Errors that stop the exchange return unchanged, while failures of single calls are collected by
 * index in a CallErrors. CallCtx keeps its working state in locals, and the client's fields are
 * set by NewClient and its options. Hex decoding for constants in code and some big integers stand
 * beside it.
 */
#include "vexil/client.hpp"

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"

namespace tavrin::vexil {

const hexutil::BigInt Big0 = 0;
const hexutil::BigInt Big1 = 1;
const hexutil::BigInt Big2 = 2;
const hexutil::BigInt BigGwei = hexutil::BigInt(1000000000);
const hexutil::BigInt BigEther = hexutil::BigInt(1000000000000000000ULL);
const hexutil::BigInt BigMaxUint256 = (hexutil::BigInt(1) << 256) - 1;

Option WithRateLimiter(std::shared_ptr<jsonrpc::RateLimiter> rl) {
  return [rl = std::move(rl)](Client& c) { c.rl = rl; };
}

Option WithRateLimiterCostFunc(CostFunc fn) {
  return [fn = std::move(fn)](Client& c) { c.rlCostFunc = fn; };
}

std::shared_ptr<Client> NewClient(std::shared_ptr<jsonrpc::Caller> client, std::vector<Option> opts) {
  std::shared_ptr<Client> c(new Client());
  c->client = std::move(client);
  // Options run in order, so a later one overrides an earlier one; calling an empty std::function
  // would throw.
  for (auto& o : opts)
    if (o) o(*c);
  return c;
}

errors::Error Client::rateLimit(const context::Context& ctx, std::span<const vexiltypes::BatchElem> batchElems) const {
  if (!rl) return {};
  // Without a cost function a whole batch costs one token; with a cost of 2 per method, three
  // elements cost 6.
  int64_t n = 1;
  if (rlCostFunc) {
    n = 0;
    for (auto& e : batchElems) n += rlCostFunc(e.Method);
  }
  return rl->Wait(ctx, n);
}

errors::Error Client::CallCtx(const context::Context& ctx, std::span<const vexiltypes::RPCCallerPtr> calls) const {
  if (calls.empty()) return {};
  std::vector<vexiltypes::BatchElem> batchElems(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    auto [elem, err] = calls[i]->CreateRequest();
    if (err) return err;
    batchElems[i] = std::move(elem);
  }
  if (auto err = rateLimit(ctx, batchElems)) return err;
  if (batchElems.size() > 1) {
    if (auto err = client->BatchCall(ctx, batchElems)) return err;
  } else {
    auto& e = batchElems[0];
    // Call writes its answer through this raw pointer, so an element made without a buffer gets
    // one first.
    if (!e.Result) e.Result = std::make_shared<std::string>();
    if (auto err = client->Call(ctx, e.Result.get(), e.Method, e.Args)) {
      // A node error belongs to the call and travels in its element to HandleResponse; another
      // error ends the exchange before a response is handled.
      if (!jsonrpc::IsNodeError(err)) return err;
      e.Error = err;
    }
  }
  std::vector<errors::Error> callErrs;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (auto err = calls[i]->HandleResponse(batchElems[i])) {
      // Sized on the first failure, so an empty vector means that no call failed and entry i stays
      // call i.
      if (callErrs.empty()) callErrs.resize(calls.size());
      callErrs[i] = err;
    }
  }
  if (!callErrs.empty()) return errors::Make<CallErrors>(std::move(callErrs));
  return {};
}

std::string CallErrors::Error() const {
  // The short form depends on the number of calls, not of failures: one failure among three calls
  // is still listed with its index.
  if (errs_.size() == 1 && errs_[0]) return "vexil: call failed: " + errs_[0].Text();
  std::string lines;
  size_t k = 0;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (!errs_[i]) continue;
    if (k++) lines.push_back('\n');
    fmt::format_to(std::back_inserter(lines), "call[{}]: {}", i, errs_[i].Text());
  }
  return fmt::format("vexil: {} call{} failed:\n{}", k, k > 1 ? "s" : "", lines);
}

bool CallErrors::Is(const errors::Error& target) const {
  return target && dynamic_cast<const CallErrors*>(target.get()) != nullptr;
}

namespace {

// Double-quoted: printable runes as they are; quotes, backslashes and
// controls as C escapes; other non-printable runes as \uXXXX or \UXXXXXXXX;
// bytes that are not valid UTF-8 as \xNN each.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Each continue here moves the for loop on, past the rune decoding below.
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    char32_t r;
    size_t n = unicode::DecodeRune(s, i, r);
    // No valid rune starts here, so one byte is escaped and decoding resumes at the next: e2 82
    // becomes \xe2\x82.
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      ++i;
      continue;
    }
    if (unicode::IsPrint(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", uint32_t(r));
    } else if (r < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", uint32_t(r));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", uint32_t(r));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace

hexutil::Bytes B(std::span<const std::string_view> hexBytes) {
  hexutil::Bytes out;
  for (std::string_view s : hexBytes) {
    // Dropped before decoding, so the error for 0x123 quotes 123.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    // Appends to out, which joins the strings in order.
    if (auto err = hexutil::DecodeDigits(s, out))
      throw FatalError(fmt::format("invalid bytes {}: {}", quoted(s), err.Text()));
  }
  return out;
}

}  // namespace tavrin::vexil
