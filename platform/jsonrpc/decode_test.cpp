#include <gtest/gtest.h>

#include <random>

#include "platform/jsonrpc/jsonrpc.hpp"
#include "platform/jsonrpc/scan.hpp"

namespace tavrin::jsonrpc {
namespace {

errors::Error decodeBatch(const std::string& text, std::vector<BatchElem>& elems) {
  simdjson::padded_string body(text);
  return DecodeBatchAnswer(body, 10, elems);
}

TEST(DecodeBatchAnswer, KeepsResultTextsExactly) {
  struct Case {
    std::string result;
  } cases[] = {
      {R"("a\"b")"},          {R"("a\\")"},  {R"("]}[{,:")"},       {R"({"k":["x]",{"y":"}"}],"z":null})"},
      {R"([ 1 ,2 ])"},        {"-1.5e3"},    {"true"},             {"null"},
      {R"("\u00e9\n")"},      {R"({})"},     {R"([[[[]]]])"},
  };
  for (auto& tc : cases) {
    std::vector<BatchElem> elems(2);
    std::string text = "[ {\"jsonrpc\":\"2.0\", \"result\" : " + tc.result + " , \"id\":11} ,\n{\"id\":10,\"result\":" +
                       tc.result + "}\t]\n";
    ASSERT_FALSE(decodeBatch(text, elems)) << text;
    for (auto& e : elems) {
      ASSERT_TRUE(e.Result) << text;
      EXPECT_EQ(*e.Result, tc.result);
      EXPECT_FALSE(e.Error);
    }
  }
}

// Long results put strings, escapes and brackets on every place of the
// 64-byte blocks and of the groups of blocks they are classified in.
TEST(DecodeBatchAnswer, ResultsAcrossBlockBoundaries) {
  for (size_t pad = 0; pad <= 600; ++pad) {
    for (const std::string& result :
         {R"({"s":")" + std::string(pad, 'x') + R"(\"}]","a":[{"b":"]}[{"},[]],"t":"\\"})",
          R"({"s":")" + std::string(pad, 'y') + R"(}]","a":[[{}]]})", R"([")" + std::string(pad, '[') + R"("])"}) {
      std::string text = R"([{"id":10,"result":)" + result + "}]";
      std::vector<BatchElem> elems(1);
      ASSERT_FALSE(decodeBatch(text, elems)) << text;
      ASSERT_TRUE(elems[0].Result);
      EXPECT_EQ(*elems[0].Result, result);
      // Cut inside the result: never a result, always an error.
      std::vector<BatchElem> cut(1);
      EXPECT_TRUE(decodeBatch(text.substr(0, text.size() - 3), cut)) << text;
    }
  }
}

// Every classifier this processor runs gives, for each byte, what the byte is.
TEST(DecodeBatchAnswer, ClassifiersAgreeWithTheBytes) {
  constexpr size_t kBytes = 64 * detail::kChunkBlocks;
  const char alphabet[] = {'"', '\\', '{', '}', '[', ']', 'a', ' ', ';', '=', char(0x80), char(0xFF), char(0xDB)};
  std::mt19937 rng(7);
  auto classifiers = detail::Classifiers();
  ASSERT_FALSE(classifiers.empty());
  for (int round = 0; round < 2000; ++round) {
    char text[kBytes];
    for (char& c : text) c = alphabet[rng() % sizeof alphabet];
    detail::BlockMasks want[detail::kChunkBlocks] = {};
    for (size_t blk = 0; blk < size_t(detail::kChunkBlocks); ++blk) {
      bool in = false;
      for (size_t i = 0; i < 64; ++i) {
        char c = text[64 * blk + i];
        uint64_t bit = uint64_t(1) << i;
        if (c == '"') want[blk].quote |= bit, in = !in;
        if (c == '\\') want[blk].backslash |= bit;
        if (c == '{' || c == '}' || c == '[' || c == ']') want[blk].bracket |= bit;
        if (in) want[blk].quotesIn |= bit;
      }
    }
    for (size_t k = 0; k < classifiers.size(); ++k) {
      detail::BlockMasks got[detail::kChunkBlocks];
      classifiers[k](text, got);
      for (int blk = 0; blk < detail::kChunkBlocks; ++blk) {
        EXPECT_EQ(got[blk].quote, want[blk].quote) << k;
        EXPECT_EQ(got[blk].backslash, want[blk].backslash) << k;
        EXPECT_EQ(got[blk].bracket, want[blk].bracket) << k;
        EXPECT_EQ(got[blk].quotesIn, want[blk].quotesIn) << k;
      }
    }
  }
}

TEST(DecodeBatchAnswer, RejectsMalformedAnswers) {
  const char* cases[] = {
      "",
      "[",
      "[{",
      R"([{"id":10,"result":1})",
      R"([{"id":10,"result":1},])",
      R"([{"id":10,"result":1}]])",
      R"([{"id":10,"result":}])",
      R"([{"id":10,"result":[1}])",
      R"([{"id":10,"result":{"a":1]}])",
      R"([{"id":10,"result":"abc}])",
      R"([{"id":10,"result":"abc\"}])",
      R"([{"id":10 "result":1}])",
      R"([{id:10,"result":1}])",
      R"([{"id":10,"result":1,}])",
      R"([{"id":-10,"result":1}])",
      R"([{"id":10.0,"result":1}])",
      R"([{"id":99999999999999999999999,"result":1}])",
      R"([{"id":10,"error":{"code":"x"}}])",
      R"([{"id":10,"error":5}])",
      R"([1])",
      R"({"id":10,"result":1})",
  };
  for (const char* text : cases) {
    std::vector<BatchElem> elems(1);
    EXPECT_TRUE(decodeBatch(text, elems)) << text;
  }
  // Deeper than any decoder goes.
  std::string deep = R"([{"id":10,"result":)" + std::string(2000, '[') + std::string(2000, ']') + "}]";
  std::vector<BatchElem> elems(1);
  EXPECT_TRUE(decodeBatch(deep, elems));
}

TEST(DecodeBatchAnswer, ErrorObjectsAndNullMembers) {
  std::vector<BatchElem> elems(3);
  ASSERT_FALSE(decodeBatch(R"([{"id":10,"error":null,"result":"r"},
    {"id":11,"error":{"message":"m","code":-1,"data":{"x":[1]}},"result":1},
    {"id":12,"error":{"code":7,"message":null}}])",
                           elems));
  EXPECT_EQ(*elems[0].Result, R"("r")");
  EXPECT_FALSE(elems[0].Error);
  auto ne = errors::As<NodeError>(elems[1].Error);
  ASSERT_TRUE(ne);
  EXPECT_EQ(ne->Message(), "m");
  EXPECT_EQ(ne->Data(), R"({"x":[1]})");
  EXPECT_EQ(elems[2].Error.Text(), "json-rpc error 7");
}


// What a caller sees of one answer: its result, its node error, no result, or
// a failed exchange.
std::string outcome(const errors::Error& exchange, const errors::Error& call, const std::string& result) {
  if (exchange) return "invalid";
  if (IsNodeError(call)) return "node: " + call.Text();
  if (errors::Is(call, ErrNoResult)) return "no result";
  if (call) return "other: " + call.Text();
  return "result: " + (result.empty() ? std::string("null") : result);
}

std::string singleOutcome(const std::string& answer) {
  simdjson::padded_string body(answer);
  std::string result;
  auto err = DecodeAnswer(body, 10, &result);
  if (err && !IsNodeError(err) && !errors::Is(err, ErrNoResult)) return outcome(err, {}, "");
  return outcome({}, err, result);
}

std::string batchOutcome(const std::string& answer) {
  std::vector<BatchElem> elems(1);
  auto err = decodeBatch("[" + answer + "]", elems);
  std::string result = elems[0].Result && *elems[0].Result != "null" ? *elems[0].Result : "";
  return outcome(err, elems[0].Error, result);
}

TEST(DecodeAnswer, SingleAndBatchReadAnswersAlike) {
  struct Case {
    const char* answer;
    const char* want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":10,"result":"0x1"})", R"(result: "0x1")"},
      {R"({"jsonrpc":"2.0","id":10,"re\u0073ult":"0x1"})", R"(result: "0x1")"},
      {R"({"\u0069\u0064":10,"\u0072esult":{"a":[1]}})", R"(result: {"a":[1]})"},
      {R"({"j\u0073onrpc":"2.0","id":10,"result":true})", "result: true"},
      {R"({"id":10,"re\u0073ult":null})", "result: null"},
      {R"({"id":10,"result":"a\"b\u0041"})", R"(result: "a\"b\u0041")"},
      {R"({"id":10,"re\u0073ult":"x","result":"y"})", R"(result: "y")"},
      {R"({"id":10,"result":"x","re\u0073ult":"y"})", R"(result: "y")"},
      {R"({"id":10,"\u0065rror":{"code":3,"message":"boom"}})", "node: boom"},
      {R"({"id":10,"error":{"me\u0073sage":"x\u0041\n","c\u006fde":1}})", "node: xA\n"},
      {R"({"id":10,"error":{"code":5}})", "node: json-rpc error 5"},
      {R"({"id":10,"\u0065rror":null,"result":1})", "result: 1"},
      {R"({"id":10})", "no result"},
      {R"({"id":10,"result\u0000":1})", "no result"},
      {R"({"id":10,"r\u00e9sult":1})", "no result"},
      {R"({"id":10,"Result":1})", "no result"},
      {R"({"id":10,"re\qult":1})", "invalid"},
      {R"({"id":10,"\ud800":1,"result":1})", "invalid"},
      {R"({"id":"\u0031\u0030","result":1})", "invalid"},
      {R"({"\u0069d":11,"result":1})", "invalid"},
      {R"({"id":010,"result":1})", "invalid"},
      {R"({"id":1e1,"result":1})", "invalid"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(singleOutcome(tc.answer), tc.want) << "single: " << tc.answer;
    EXPECT_EQ(batchOutcome(tc.answer), tc.want) << "batch: " << tc.answer;
  }
}

}  // namespace
}  // namespace tavrin::jsonrpc
