#include <gtest/gtest.h>

#include "platform/jsonrpc/jsonrpc.hpp"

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

}  // namespace
}  // namespace tavrin::jsonrpc
