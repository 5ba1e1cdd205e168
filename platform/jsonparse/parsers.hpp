#pragma once
// The simdjson parsers that the decoders share, one set per thread.
//
// A parser is costly to make and keeps its buffers, so each thread keeps its
// own for reuse. A parser's buffers grow to the largest text it has read; one
// that has grown past kKeptCapacity is let go once its text is decoded, so that
// a rare huge answer does not keep its memory on the thread for good.
#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace tavrin::jsonparse {

// The largest text, in bytes, whose parser buffers a thread keeps.
inline constexpr size_t kKeptCapacity = size_t(4) << 20;

// Room for an array's elements made before they are read: at most kMaxRoom,
// so that a node's array of many tiny elements does not turn into a
// reservation many times the size of its text. A block's transactions or a
// receipt's logs fit in it; longer arrays grow as their elements decode.
inline constexpr size_t kMaxRoom = 4096;
inline size_t RoomFor(size_t elements) { return elements < kMaxRoom ? elements : kMaxRoom; }

namespace detail {

// Decoders may nest (one decoding calls another before it is done with its
// document), so each depth has a parser of its own.
template <typename Parser>
struct Stack {
  std::vector<std::unique_ptr<Parser>> slots;
  size_t depth = 0;
};

template <typename Parser>
Stack<Parser>& stack() {
  thread_local Stack<Parser> s;
  return s;
}

template <typename Parser>
class Lease {
 public:
  Lease() : s_(stack<Parser>()), at_(s_.depth++) {
    if (s_.slots.size() <= at_) s_.slots.resize(at_ + 1);
    if (!s_.slots[at_]) s_.slots[at_] = std::make_unique<Parser>();
  }
  ~Lease() {
    if (s_.slots[at_]->capacity() > kKeptCapacity) s_.slots[at_].reset();
    --s_.depth;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Parser& get() { return *s_.slots[at_]; }

 private:
  Stack<Parser>& s_;
  size_t at_;
};

}  // namespace detail

// Calls fn with this thread's parser of the kind Parser (simdjson::dom::parser
// or simdjson::ondemand::parser) and gives back what fn gives. Documents and
// values from the parser are valid only inside fn.
template <typename Parser, typename Fn>
decltype(auto) With(Fn&& fn) {
  detail::Lease<Parser> lease;
  return fn(lease.get());
}

template <typename Fn>
decltype(auto) WithDOM(Fn&& fn) {
  return With<simdjson::dom::parser>(static_cast<Fn&&>(fn));
}

template <typename Fn>
decltype(auto) WithOnDemand(Fn&& fn) {
  return With<simdjson::ondemand::parser>(static_cast<Fn&&>(fn));
}

// The buffer capacity that this thread keeps in its parsers of the kind Parser.
template <typename Parser>
size_t KeptCapacity() {
  size_t n = 0;
  for (const auto& p : detail::stack<Parser>().slots)
    if (p) n += p->capacity();
  return n;
}

}  // namespace tavrin::jsonparse
