/*
 * Writes JSON-RPC requests and turns response bodies into raw result text or errors. A single
 * answer is read with simdjson on demand and its members are gathered in an answer struct. A batch
 * is cut up by splitter, which finds where each value ends without parsing it; only error objects
 * and escaped keys then go to simdjson. Batch ids run on from firstID, so answers in any order
 * find their element by subtraction. Results on both paths are copied out by AssignPadded, so they
 * outlive the body and can be parsed in place later.
 */
#include "platform/jsonrpc/jsonrpc.hpp"

#include "platform/jsonparse/parsers.hpp"
#include "platform/jsonrpc/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavrin::jsonrpc {

namespace od = simdjson::ondemand;

const errors::Error ErrNoResult = errors::New("no result in JSON-RPC response");
const errors::Error ErrNotObject = errors::New("JSON-RPC response is not a JSON object");
const errors::Error ErrNotArray = errors::New("JSON-RPC batch response is not a JSON array");
const errors::Error ErrMissingAnswer = errors::New("missing answer in JSON-RPC batch response");
const errors::Error ErrBodyTooLarge = errors::New("JSON-RPC response body larger than 256 MiB");
const errors::Error ErrTimeout = errors::New("JSON-RPC request timed out");

std::string NodeError::Error() const {
  if (message_.empty()) return fmt::format("json-rpc error {}", code_);
  return message_;
}

bool IsNodeError(const errors::Error& err) { return err && dynamic_cast<const NodeError*>(err.get()) != nullptr; }

// A bodySize of 0, or one below the body's length, is raised to that length. The initialiser of
// bodySize_ reads body_ after the move, which relies on body_ being declared first in the class.
HTTPError::HTTPError(int code, std::string reason, std::string body, uint64_t bodySize)
    : code_(code), reason_(std::move(reason)), body_(std::move(body)), bodySize_(std::max<uint64_t>(bodySize, body_.size())) {
  if (body_.size() > MaxBodyPrefix) {
    // A UTF-8 character has at most three continuation bytes, so three steps back are enough. With
    // a two-byte character at 4095 and 4096, body_[4096] is a continuation byte, cut drops to 4095
    // and the whole character goes.
    size_t cut = MaxBodyPrefix;
    // Back off over continuation bytes so no character is split.
    for (size_t i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body_[cut]) & 0xC0) == 0x80; ++i) --cut;
    body_.resize(cut);
    body_.shrink_to_fit();
  }
}

std::string HTTPError::Error() const {
  if (bodySize_ == 0) return fmt::format("{} {}", code_, reason_);
  // Holds when the constructor cut the body or when the caller passed only its start with a larger
  // bodySize.
  if (body_.size() < bodySize_) return fmt::format("{} {}: {}\u2026({} bytes)", code_, reason_, body_, bodySize_);
  return fmt::format("{} {}: {}", code_, reason_, body_);
}

// Only appends to out. When an argument fails to encode, the partial request stays in out, so the
// text is usable only if no error is returned.
errors::Error AppendRequest(std::string& out, uint64_t id, std::string_view method, const Args& args) {
  fmt::format_to(std::back_inserter(out), R"({{"jsonrpc":"2.0","id":{},"method":)", id);
  AppendQuoted(out, method);
  out.append(",\"params\":[");
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(',');
    if (auto err = args[i].AppendTo(out)) return errors::Wrapf(err, "encode JSON-RPC request: {}", err.Text());
  }
  out.append("]}");
  return {};
}

// With firstID 7 and three elements the ids are 7, 8 and 9; DecodeBatchAnswer must be given the
// same firstID. No elements give "[]".
errors::Error AppendBatchRequest(std::string& out, uint64_t firstID, std::span<const BatchElem> elems) {
  out.push_back('[');
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out.push_back(',');
    if (auto err = AppendRequest(out, firstID + i, elems[i].Method, elems[i].Args)) return err;
  }
  out.push_back(']');
  return {};
}

// On return the capacity covers raw plus the padding. A buffer that is too small is replaced
// instead of grown, which saves copying old content that is about to be overwritten; a large
// enough one is reused.
void AssignPadded(std::string& out, std::string_view raw) {
  if (out.capacity() < raw.size() + simdjson::SIMDJSON_PADDING) {
    std::string fresh;
    fresh.reserve(raw.size() + simdjson::SIMDJSON_PADDING);
    fresh.assign(raw);
    out.swap(fresh);
    return;
  }
  out.assign(raw);
}

namespace {

errors::Error invalid(simdjson::error_code code) {
  return errors::Errorf("invalid JSON-RPC response: {}", simdjson::error_message(code));
}
errors::Error invalid(std::string_view what) { return errors::Errorf("invalid JSON-RPC response: {}", what); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw text of a value, without the whitespace that follows it.
simdjson::error_code rawValue(od::value v, std::string_view& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return e;
    if (auto e = o.raw_json().get(out)) return e;
  } else if (t == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) return e;
    if (auto e = a.raw_json().get(out)) return e;
  } else {
    // A scalar's raw token can run on through the whitespace before the next token, which the loop
    // below trims.
    out = v.raw_json_token();
  }
  while (!out.empty() && isSpace(out.back())) out.remove_suffix(1);
  if (out.empty()) return simdjson::TAPE_ERROR;
  return simdjson::SUCCESS;
}

// One answer object, its members found in any order.
struct answer {
  bool hasID = false;
  // False while hasID is true means that an id was there but is no unsigned 64-bit integer, such
  // as "7" in quotes, -1 or 1.5.
  bool idIsNumber = false;
  uint64_t id = 0;
  bool hasResult = false;
  // The views point into the parsed text or the parser's own buffer and must be copied before
  // either is reused.
  std::string_view result;
  bool hasError = false;
  int64_t code = 0;
  std::string_view message;
  std::string_view data;
};

// A missing code stays 0 and a missing message stays empty, in which case NodeError::Error builds
// its text from the code. Members with other names are skipped.
errors::Error decodeError(od::value v, answer& a) {
  od::object o;
  if (v.get_object().get(o)) return invalid("\"error\" is not an object");
  for (auto field : o) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return invalid(e);
    od::value fv;
    if (auto e = field.value().get(fv)) return invalid(e);
    if (key == "code") {
      if (fv.get_int64().get(a.code)) return invalid("error \"code\" is not an integer");
    } else if (key == "message") {
      bool null = false;
      // A null message counts as absent. Asking is_null first leaves any other value still
      // readable as a string.
      if (fv.is_null().get(null) == simdjson::SUCCESS && null) continue;
      if (fv.get_string().get(a.message)) return invalid("error \"message\" is not a string");
    } else if (key == "data") {
      if (auto e = rawValue(fv, a.data)) return invalid(e);
    }
  }
  a.hasError = true;
  return {};
}

errors::Error decodeObject(od::object o, answer& a) {
  for (auto field : o) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return invalid(e);
    od::value v;
    if (auto e = field.value().get(v)) return invalid(e);
    if (key == "result") {
      if (auto e = rawValue(v, a.result)) return invalid(e);
      a.hasResult = true;
    } else if (key == "error") {
      bool null = false;
      // An error of null counts as no error, so the answer's result is still used.
      if (v.is_null().get(null) == simdjson::SUCCESS && null) continue;
      if (auto err = decodeError(v, a)) return err;
    } else if (key == "id") {
      a.hasID = true;
      od::json_type t;
      if (auto e = v.type().get(t)) return invalid(e);
      if (t == od::json_type::number) {
        // The read fails for a negative, fractional or too large number. idIsNumber then stays
        // false and DecodeAnswer reports a mismatch.
        if (v.get_uint64().get(a.id) == simdjson::SUCCESS) a.idIsNumber = true;
      } else if (t == od::json_type::null) {
        a.hasID = false;
      }
    }
  }
  return {};
}

// Copies message and data into strings of their own, because the views do not outlast the parse.
errors::Error nodeError(const answer& a) {
  return errors::Make<NodeError>(a.code, std::string(a.message), std::string(a.data));
}

}  // namespace

errors::Error DecodeAnswer(simdjson::padded_string_view body, uint64_t id, std::string* result) {
  return jsonparse::WithOnDemand([&](od::parser& parser) -> errors::Error {
    od::document doc;
    if (auto e = parser.iterate(body).get(doc)) return invalid(e);
    od::json_type t;
    if (auto e = doc.type().get(t)) return invalid(e);
    if (t != od::json_type::object) return ErrNotObject;
    od::object o;
    if (auto e = doc.get_object().get(o)) return invalid(e);
    answer a;
    if (auto err = decodeObject(o, a)) return err;
    // On-demand parsing checks only what has been walked, so this must follow the loop over the
    // members. It refuses a body such as {"id":1} {}.
    if (!jsonrpc::AtEnd(doc)) return invalid("trailing content");
    // A missing or null id is accepted here, unlike in a batch, since only one call can be meant.
    // The id is checked before the error, and an error wins over a result in the same answer.
    if (a.hasID && (!a.idIsNumber || a.id != id)) return invalid("answer id does not match the request");
    if (a.hasError) return nodeError(a);
    if (!a.hasResult) return ErrNoResult;
    // A null pointer means the caller wants only the outcome. *result is written last, so a failed
    // call leaves it untouched. Empty text can only mean null, as every other JSON value has at
    // least one character.
    if (result) {
      if (a.result == "null") {
        result->clear();
      } else {
        AssignPadded(*result, a.result);
      }
    }
    return {};
  });
}

namespace {

// Scanning helpers: SSE2 is part of every x86-64, elsewhere a plain loop.
const char* findQuoteOrBackslash(const char* p, const char* end) {
#if defined(__SSE2__)
  // Returns end when neither byte is found. Whole 16-byte blocks are compared at once, and the
  // lowest set bit of the mask is the first match; the plain loop finishes the rest, so nothing
  // past end is read.
  const __m128i q = _mm_set1_epi8('"'), b = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, b)));
    if (m) return p + __builtin_ctz(unsigned(m));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

inline bool structural(char c) { return c == '"' || c == '{' || c == '}' || c == '[' || c == ']'; }

using masks = detail::BlockMasks;
// The bytes a classifier reads in one call; each 64-byte block gets masks with one bit per byte.
constexpr size_t kChunk = 64 * detail::kChunkBlocks;

// Bit i set when an odd number of bits 0..i of x are set: inside a string.
inline uint64_t prefixXor(uint64_t x) {
  // Each step doubles the span of bits folded into one, so six steps cover all 64. Quotes at bits
  // 2 and 5 give bits 2, 3 and 4: the opening quote counts as inside, the closing one as outside.
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

#if defined(__x86_64__)
// Reads a full kChunk bytes from p, at any alignment, so the caller must supply that many.
void classifySSE2(const char* p, masks* out) {
  const __m128i q = _mm_set1_epi8('"'), b = _mm_set1_epi8('\\'), lower = _mm_set1_epi8(0x20),
                o = _mm_set1_epi8('{'), c = _mm_set1_epi8('}');
  for (int blk = 0; blk < detail::kChunkBlocks; ++blk, p += 64) {
    masks& m = out[blk];
    // Cleared first because the four 16-byte steps below OR their bits in.
    m = masks{};
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // '[' and ']' differ from '{' and '}' only in bit 0x20.
      __m128i l = _mm_or_si128(v, lower);
      // Widened to 64 bits before the shift, since k = 3 moves the bits up to 48..63.
      m.quote |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, q)))) << (16 * k);
      m.backslash |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, b)))) << (16 * k);
      // The OR with 0x20 makes no false matches: only 0x5B and 0x7B become 0x7B, and only 0x5D and
      // 0x7D become 0x7D.
      m.bracket |= uint64_t(unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(l, o), _mm_cmpeq_epi8(l, c)))))
                   << (16 * k);
    }
    m.quotesIn = prefixXor(m.quote);
  }
}

__attribute__((target("avx2"))) inline uint64_t mask(__m256i lo, __m256i hi) {
  // movemask returns a signed int. Without the step through uint32_t, a set bit 31 of lo would be
  // sign-extended over the upper half.
  return uint64_t(uint32_t(_mm256_movemask_epi8(lo))) | uint64_t(uint32_t(_mm256_movemask_epi8(hi))) << 32;
}

// Built for AVX2 and PCLMUL whatever the flags of the rest, so it may run only on a CPU that
// haveAVX2 has confirmed; Classifiers lists it on that condition.
__attribute__((target("avx2,pclmul"))) void classifyAVX2(const char* p, masks* out) {
  const __m256i q = _mm256_set1_epi8('"'), b = _mm256_set1_epi8('\\'), lower = _mm256_set1_epi8(0x20),
                o = _mm256_set1_epi8('{'), c = _mm256_set1_epi8('}');
  const __m128i ones = _mm_set1_epi8(char(0xFF));
  for (int blk = 0; blk < detail::kChunkBlocks; ++blk, p += 64) {
    masks& m = out[blk];
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i llo = _mm256_or_si256(lo, lower), lhi = _mm256_or_si256(hi, lower);
    m.quote = mask(_mm256_cmpeq_epi8(lo, q), _mm256_cmpeq_epi8(hi, q));
    m.backslash = mask(_mm256_cmpeq_epi8(lo, b), _mm256_cmpeq_epi8(hi, b));
    m.bracket = mask(_mm256_or_si256(_mm256_cmpeq_epi8(llo, o), _mm256_cmpeq_epi8(llo, c)),
                     _mm256_or_si256(_mm256_cmpeq_epi8(lhi, o), _mm256_cmpeq_epi8(lhi, c)));
    // A carry-less multiply by all ones is the prefix xor in one instruction.
    m.quotesIn = uint64_t(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_set_epi64x(0, int64_t(m.quote)), ones, 0)));
  }
}

bool haveAVX2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul"); }
#else
void classifyBytes(const char* p, masks* out) {
  for (int blk = 0; blk < detail::kChunkBlocks; ++blk, p += 64) {
    masks& m = out[blk];
    m = masks{};
    for (int i = 0; i < 64; ++i) {
      char ch = p[i];
      uint64_t bit = uint64_t(1) << i;
      if (ch == '"') m.quote |= bit;
      else if (ch == '\\') m.backslash |= bit;
      else if (ch == '{' || ch == '}' || ch == '[' || ch == ']') m.bracket |= bit;
    }
    m.quotesIn = prefixXor(m.quote);
  }
}

#endif

}  // namespace

// The widest classifier comes first, and container takes the front one. All entries must produce
// the same masks for the same bytes.
std::vector<detail::ClassifyFn> detail::Classifiers() {
#if defined(__x86_64__)
  if (haveAVX2()) return {classifyAVX2, classifySSE2};
  return {classifySSE2};
#else
  return {classifyBytes};
#endif
}

namespace {

// Splits a batch answer without building a document of it: strings are
// skipped to their closing quote, containers by matching brackets. The results' own
// content is checked later, by the decoder of each result.
class splitter {
 public:
  // Bounds the closers array on the stack. 1024 nested brackets pass; the next opening one makes
  // the value malformed.
  static constexpr int kMaxDepth = 1024;

  splitter(const char* p, const char* end) : p_(p), end_(end) {}

  void ws() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  bool eof() const { return p_ >= end_; }
  // Reads without a bounds check, so eof() must have returned false first.
  char peek() const { return *p_; }
  // Whitespace stays skipped even when c is not there, so callers can try ',' and then a closing
  // bracket in turn.
  bool take(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // At a quote: moves past the closing quote and gives the text between.
  bool str(std::string_view* inner) {
    const char* start = ++p_;
    for (;;) {
      const char* q = findQuoteOrBackslash(p_, end_);
      if (q == end_) return false;
      if (*q == '\\') {
        if (end_ - q < 2) return false;
        p_ = q + 2;
        continue;
      }
      p_ = q + 1;
      if (inner) *inner = std::string_view(start, size_t(q - start));
      return true;
    }
  }

  // Skips one value and gives its exact text.
  bool value(std::string_view& out) {
    ws();
    if (eof()) return false;
    const char* start = p_;
    char c = *p_;
    if (c == '"') {
      if (!str(nullptr)) return false;
    } else if (c == '{' || c == '[') {
      if (!container()) return false;
    } else {
      while (p_ < end_ && !isSpace(*p_) && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ':') ++p_;
      // A separator stands where a value was due, as in {"id":,.
      if (p_ == start) return false;
    }
    out = std::string_view(start, size_t(p_ - start));
    return true;
  }

 private:
  // Brackets are matched 64 bytes at a time: the quotes of a block give, by
  // a prefix xor, which bytes lie inside strings, and only brackets outside
  // them are visited. A block holding a backslash is walked byte by byte.
  bool container() {
    char closers[kMaxDepth];
    int depth = 0;
    bool inStr = false, skip = false;  // carried from one block to the next
    char tail[kChunk];
    masks ms[detail::kChunkBlocks];
    // Static, so the CPU is probed once and not for each container.
    static const detail::ClassifyFn classify = detail::Classifiers().front();
    const auto bracket = [&](char c) -> int {  // 1: the container ended, -1: malformed
      if (c == '{' || c == '[') {
        if (depth == kMaxDepth) return -1;
        closers[depth++] = c == '{' ? '}' : ']';
        return 0;
      }
      // The newest expected closer must match. In {[} the '}' meets the ']' expected for '[',
      // which gives -1.
      if (depth == 0 || closers[--depth] != c) return -1;
      return depth == 0 ? 1 : 0;
    };
    for (const char* chunk = p_; chunk < end_; chunk += kChunk) {
      const char* src = chunk;
      // A classifier reads a whole chunk, so a shorter rest is copied and filled up with spaces,
      // which set no bit in any mask.
      if (size_t(end_ - chunk) < kChunk) {
        size_t n = size_t(end_ - chunk);
        std::memcpy(tail, chunk, n);
        std::memset(tail + n, ' ', kChunk - n);
        src = tail;
      }
      classify(src, ms);
      for (int k = 0; k < detail::kChunkBlocks; ++k) {
        const char* blk = src + 64 * k;
        // src may be the tail copy, so p_ is set from base, which refers to the body itself.
        const char* base = chunk + 64 * k;
        const masks& m = ms[k];
        // An escaped quote would make quotesIn wrong, hence the slow walk. skip is still set here
        // when the previous block ended in a backslash, whose escaped byte comes first in this
        // one.
        if (m.backslash || skip) {
          for (int i = 0; i < 64; ++i) {
            char c = blk[i];
            if (skip) {
              skip = false;
            } else if (inStr) {
              if (c == '\\') skip = true;
              else if (c == '"') inStr = false;
            } else if (c == '"') {
              inStr = true;
            } else if (structural(c)) {
              int r = bracket(c);
              if (r < 0) return false;
              if (r > 0) {
                p_ = base + i + 1;
                return true;
              }
            }
          }
        } else {
          // quotesIn assumes the block starts outside a string; if it starts inside, every bit is
          // flipped. With a lone quote at bit 3 that leaves bits 0 to 2 inside. Bit 63 is the
          // state handed to the next block.
          uint64_t in = m.quotesIn ^ (inStr ? ~uint64_t(0) : 0);
          inStr = (in >> 63) != 0;
          // Clearing the lowest set bit each time visits the brackets in text order, which the
          // closers stack needs.
          for (uint64_t br = m.bracket & ~in; br; br &= br - 1) {
            int i = __builtin_ctzll(br);
            int r = bracket(blk[i]);
            if (r < 0) return false;
            if (r > 0) {
              p_ = base + i + 1;
              return true;
            }
          }
        }
      }
    }
    p_ = end_;
    return false;
  }

  const char* p_;
  const char* end_;
};

// The id token: a plain unsigned integer, null, or something else. A leading
// zero is no JSON number, as the single-call decoder finds.
void parseID(std::string_view v, answer& a) {
  // Leaves hasID as the caller set it, so an id of null counts as missing.
  if (v == "null") return;
  a.hasID = true;
  // UINT64_MAX has 20 digits, so longer text cannot fit.
  if (v.empty() || v.size() > 20 || (v.size() > 1 && v[0] == '0')) return;
  uint64_t id = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return;
    uint64_t d = uint64_t(c - '0');
    // Tests for overflow before it happens. After 1844674407370955161 a last digit of 5 gives
    // exactly UINT64_MAX and passes, while 6 is refused.
    if (id > (UINT64_MAX - d) / 10) return;
    id = id * 10 + d;
  }
  a.id = id;
  a.idIsNumber = true;
}

// A key written with escapes, unescaped by the parser that reads single
// answers, so that both read the same members.
errors::Error unescapeKey(std::string_view inner, std::string& out) {
  std::string quoted;
  quoted.reserve(inner.size() + 2 + simdjson::SIMDJSON_PADDING);
  quoted.push_back('"');
  quoted.append(inner);
  quoted.push_back('"');
  return jsonparse::WithOnDemand([&](od::parser& parser) -> errors::Error {
    od::document doc;
    if (auto e = parser.iterate(simdjson::padded_string_view(quoted.data(), quoted.size(), quoted.capacity())).get(doc))
      return invalid(e);
    std::string_view key;
    if (auto e = doc.get_string().get(key)) return invalid(e);
    out.assign(key);
    return {};
  });
}

// Decodes an error object's text into a node error.
errors::Error parseNodeError(std::string_view text, errors::Error& out) {
  // text is a slice from the middle of the body, so it is copied to stand alone with padding
  // behind it. nodeError makes its own copies before this one goes.
  simdjson::padded_string copy(text);
  return jsonparse::WithOnDemand([&](od::parser& parser) -> errors::Error {
    od::document doc;
    if (auto e = parser.iterate(copy).get(doc)) return invalid(e);
    od::value v;
    if (auto e = doc.get_value().get(v)) return invalid(e);
    answer a;
    if (auto err = decodeError(v, a)) return err;
    out = nodeError(a);
    return {};
  });
}

// Tells a body that is no array apart from one that is no JSON at all.
errors::Error notArray(simdjson::padded_string_view body) {
  // Every path returns an error: the parser's own for an empty or broken body, ErrNotArray for one
  // such as a lone error object.
  return jsonparse::WithOnDemand([&](od::parser& parser) -> errors::Error {
    od::document doc;
    if (auto e = parser.iterate(body).get(doc)) return invalid(e);
    od::json_type t;
    if (auto e = doc.type().get(t)) return invalid(e);
    return ErrNotArray;
  });
}

}  // namespace

// Elements are filled in as answers are read, so when an error is returned some may already be
// set. An element's Error is written only on failure and must be empty on entry.
errors::Error DecodeBatchAnswer(simdjson::padded_string_view body, uint64_t firstID, std::span<BatchElem> elems) {
  splitter s(body.data(), body.data() + body.size());
  s.ws();
  if (s.eof() || s.peek() != '[') return notArray(body);
  s.take('[');
  std::vector<bool> seen(elems.size());
  const auto truncated = [] { return invalid("truncated or malformed batch answer"); };
  // An empty array is accepted; the last loop then marks every element as missing.
  if (!s.take(']')) {
    for (;;) {
      s.ws();
      if (s.eof()) return truncated();
      if (!s.take('{')) return invalid("batch answer element is not an object");
      answer a;
      errors::Error nodeErr;
      std::string unescaped;
      if (!s.take('}')) {
        for (;;) {
          s.ws();
          std::string_view key, v;
          if (s.eof() || s.peek() != '"' || !s.str(&key)) return truncated();
          if (key.find('\\') != std::string_view::npos) {
            if (auto err = unescapeKey(key, unescaped)) return err;
            // The view into unescaped lasts until the next escaped key overwrites it, by when this
            // member has been handled.
            key = unescaped;
          }
          if (!s.take(':') || !s.value(v)) return truncated();
          if (key == "result") {
            a.hasResult = true;
            a.result = v;
          } else if (key == "error") {
            if (v != "null") {
              if (auto err = parseNodeError(v, nodeErr)) return err;
              a.hasError = true;
            }
          } else if (key == "id") {
            // parseID only ever sets these flags, so they are cleared for a repeated id to replace
            // the earlier one.
            a.hasID = a.idIsNumber = false;
            parseID(v, a);
          }
          if (s.take(',')) continue;
          if (s.take('}')) break;
          return truncated();
        }
      }
      if (!a.hasID) return invalid("batch answer without an id");
      // The first comparison keeps the subtraction from wrapping. With firstID 7 and three
      // elements, 7 to 9 pass and 10 is refused, as 10 - 7 is not below 3.
      if (!a.idIsNumber || a.id < firstID || a.id - firstID >= elems.size())
        return invalid("batch answer id matches no request");
      size_t i = a.id - firstID;
      if (seen[i]) return invalid(fmt::format("duplicate batch answer id {}", a.id));
      seen[i] = true;
      BatchElem& el = elems[i];
      if (a.hasError) {
        el.Error = nodeErr;
      } else if (!a.hasResult) {
        el.Error = ErrNoResult;
      } else {
        // A string the caller supplied is overwritten in place, so its other holders see the
        // result. A null result is kept as the text null, where DecodeAnswer gives an empty
        // string.
        if (!el.Result) el.Result = std::make_shared<std::string>();
        AssignPadded(*el.Result, a.result);
      }
      if (s.take(',')) continue;
      if (s.take(']')) break;
      return truncated();
    }
  }
  s.ws();
  if (!s.eof()) return invalid("trailing content");
  for (size_t i = 0; i < elems.size(); ++i)
    if (!seen[i]) elems[i].Error = ErrMissingAnswer;
  return {};
}

}  // namespace tavrin::jsonrpc
