#include "platform/jsonparse/parsers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <type_traits>

namespace tavrin::jsonparse {
namespace {

// A JSON array of n bytes or a little more.
simdjson::padded_string arrayOf(size_t n) {
  std::string s = "[";
  while (s.size() < n) s += "1,";
  s.back() = ']';
  return simdjson::padded_string(s);
}

template <typename Parser>
void parse(Parser& p, const simdjson::padded_string& text) {
  if constexpr (std::is_same_v<Parser, simdjson::dom::parser>) {
    simdjson::dom::element e;
    ASSERT_EQ(p.parse(text).get(e), simdjson::SUCCESS);
  } else {
    simdjson::ondemand::document d;
    ASSERT_EQ(p.iterate(text).get(d), simdjson::SUCCESS);
    size_t n = 0;
    ASSERT_EQ(d.count_elements().get(n), simdjson::SUCCESS);
  }
}

template <typename Parser>
void keepsSmallDropsLarge() {
  const auto small = arrayOf(1000), large = arrayOf(kKeptCapacity * 3);
  Parser* first = nullptr;
  With<Parser>([&](Parser& p) {
    parse(p, small);
    first = &p;
  });
  EXPECT_GT(KeptCapacity<Parser>(), 0u);
  With<Parser>([&](Parser& p) { EXPECT_EQ(&p, first) << "a small text's parser is reused"; });

  With<Parser>([&](Parser& p) {
    parse(p, large);
    EXPECT_GT(p.capacity(), kKeptCapacity);
  });
  EXPECT_LE(KeptCapacity<Parser>(), kKeptCapacity);

  // Text up to the cap keeps its parser.
  const auto atCap = arrayOf(kKeptCapacity - 64);
  With<Parser>([&](Parser& p) { parse(p, atCap); });
  EXPECT_GT(KeptCapacity<Parser>(), kKeptCapacity / 2);
  EXPECT_LE(KeptCapacity<Parser>(), kKeptCapacity);
}

TEST(Parsers, KeepSmallParsersAndDropLargeOnes) {
  keepsSmallDropsLarge<simdjson::dom::parser>();
  keepsSmallDropsLarge<simdjson::ondemand::parser>();
}

TEST(Parsers, NestedUsesGetParsersOfTheirOwn) {
  const auto outerText = arrayOf(100), innerText = arrayOf(5000);
  WithDOM([&](simdjson::dom::parser& outer) {
    simdjson::dom::element doc;
    ASSERT_EQ(outer.parse(outerText).get(doc), simdjson::SUCCESS);
    WithDOM([&](simdjson::dom::parser& inner) {
      EXPECT_NE(&inner, &outer);
      simdjson::dom::element e;
      ASSERT_EQ(inner.parse(innerText).get(e), simdjson::SUCCESS);
    });
    // The outer document is still whole.
    simdjson::dom::array a;
    ASSERT_EQ(doc.get_array().get(a), simdjson::SUCCESS);
    EXPECT_EQ(a.size(), 50u);
  });
}

TEST(Parsers, EachThreadHasItsOwn) {
  simdjson::dom::parser* here = nullptr;
  WithDOM([&](simdjson::dom::parser& p) { here = &p; });
  simdjson::dom::parser* there = nullptr;
  std::thread([&] { WithDOM([&](simdjson::dom::parser& p) { there = &p; }); }).join();
  EXPECT_NE(here, there);
}

}  // namespace
}  // namespace tavrin::jsonparse
