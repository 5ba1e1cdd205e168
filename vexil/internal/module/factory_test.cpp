/*
 * Takes prepared calls through their whole course with no network: NewFactory builds one, Returns
 * binds a location, CreateRequest makes the element, the test writes an answer into its text, and
 * HandleResponse decodes it. Other cases cover the options, the order of error checks, the
 * decoding hook and the hex-bytes wrapper, while BlockNumberArg is checked alone. Locations are
 * locals bound by address, so each must outlive the calls made through its copy.
 */
#include "vexil/internal/module/factory.hpp"

#include <gtest/gtest.h>

namespace tavrin::module {
namespace {

using hexutil::BigInt;
using hexutil::Bytes;

// Makes c's element and fills in its text as an answer would; each use runs the args wrapper once.
BatchElem answered(const vexiltypes::RPCCaller& c, std::string raw) {
  auto [e, err] = c.CreateRequest();
  EXPECT_FALSE(err);
  *e.Result = std::move(raw);
  return e;
}

// Joins the arguments' JSON with a semicolon after each, so order, count and types show in one
// string.
std::string argsText(const Args& args) {
  std::string out;
  for (auto& a : args) {
    EXPECT_FALSE(a.AppendTo(out));
    out.push_back(';');
  }
  return out;
}

TEST(Factory, WithoutOptionsSendsArgsAndDecodesIntoTheLocation) {
  auto f = NewFactory<std::string>("eth_chainId", Args{"0x1", true, 7});
  std::string got;
  auto c = f->Returns(got);
  auto [e, err] = c->CreateRequest();
  ASSERT_FALSE(err);
  EXPECT_EQ(e.Method, "eth_chainId");
  EXPECT_EQ(argsText(e.Args), "\"0x1\";true;7;");
  ASSERT_TRUE(e.Result);
  EXPECT_TRUE(e.Result->empty());
  EXPECT_FALSE(e.Error);
  *e.Result = R"("0xaef3")";
  EXPECT_FALSE(c->HandleResponse(e));
  EXPECT_EQ(got, "0xaef3");
}

TEST(Factory, LaterOptionWinsAndArgsListIsShared) {
  auto args = std::make_shared<Args>(Args{"a"});
  auto first = WithArgsWrapper<std::string>([](Args&) { return errors::Result<Args>{Args{"first"}, {}}; });
  auto second = WithArgsWrapper<std::string>([](Args& a) {
    a.push_back("seen");  // writes into the shared list
    return errors::Result<Args>{a, {}};
  });
  // The second option overwrites the first one's wrapper instead of chaining with it, so "first"
  // never appears in the arguments.
  auto f = NewFactory<std::string>("m", args, first, second);
  EXPECT_EQ(f->args, args);
  std::string loc;
  auto c = f->Returns(loc);
  // Runs the wrapper, and thus the push, once; a further call would add another "seen" to the
  // list.
  auto [e, err] = c->CreateRequest();
  ASSERT_FALSE(err);
  EXPECT_EQ(argsText(e.Args), "\"a\";\"seen\";");
  EXPECT_EQ(args->size(), 2u);  // the factory and its copy share one list
}

TEST(Factory, ReturnsBindsIndependentCopies) {
  auto f = NewFactory<uint64_t>("m", Args{});
  uint64_t a = 0, b = 0;
  auto ca = f->Returns(a);
  auto cb = f->Returns(b);
  EXPECT_EQ(f->ret, nullptr);
  EXPECT_FALSE(ca->HandleResponse(answered(*ca, "1")));
  EXPECT_FALSE(cb->HandleResponse(answered(*cb, "2")));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
}

TEST(Factory, EveryCreateRequestMakesItsOwnText) {
  std::string loc;
  // The factory itself is gone after this statement; the copy keeps its own method and wrappers
  // and a share in the list.
  auto c = NewFactory<std::string>("m", Args{})->Returns(loc);
  auto [e1, err1] = c->CreateRequest();
  auto [e2, err2] = c->CreateRequest();
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  ASSERT_TRUE(e1.Result && e2.Result);
  EXPECT_NE(e1.Result.get(), e2.Result.get());
  EXPECT_TRUE(e1.Result->empty() && e2.Result->empty());
}

TEST(Factory, FailingArgsWrapperGivesEmptyElementAndItsError) {
  auto boom = errors::New("boom");
  std::string loc;
  auto c = NewFactory<std::string>("m", Args{1},
                                   WithArgsWrapper<std::string>([&](Args&) { return errors::Result<Args>{{}, boom}; }))
               ->Returns(loc);
  auto [e, err] = c->CreateRequest();
  EXPECT_EQ(err, boom);
  EXPECT_TRUE(e.Method.empty());
  EXPECT_TRUE(e.Args.empty());
  EXPECT_FALSE(e.Result);
  EXPECT_FALSE(e.Error);
}

TEST(Factory, HandleResponseLeavesLocationUntouchedOnFailure) {
  auto nodeErr = errors::New("execution reverted");
  struct Case {
    const char* name;
    errors::Error elemErr;
    std::optional<std::string> raw;  // none: no text at all
    errors::Error want;
  } cases[] = {
      {"element error wins over text", nodeErr, R"("x")", nodeErr},
      {"empty text", {}, "", errNotFound},
      {"null text", {}, "null", errNotFound},
      {"no text", {}, std::nullopt, errNotFound},
  };
  for (auto& tc : cases) {
    std::string loc = "untouched";
    auto c = NewFactory<std::string>("m", Args{})->Returns(loc);
    // The text starts empty, then the case sets the error and replaces or drops the text.
    // HandleResponse looks at the error first, then at missing or empty text, then at null.
    BatchElem e = answered(*c, "");
    e.Error = tc.elemErr;
    if (tc.raw)
      *e.Result = *tc.raw;
    else
      e.Result.reset();
    EXPECT_EQ(c->HandleResponse(e), tc.want) << tc.name;
    EXPECT_EQ(errNotFound.Text(), "not found");
    EXPECT_EQ(loc, "untouched") << tc.name;
  }
}

TEST(Factory, DecodeErrorsAreReturned) {
  std::string s;
  auto c = NewFactory<std::string>("m", Args{})->Returns(s);
  // A number is not accepted as a string, and in the next line a second value after the first is
  // refused.
  EXPECT_TRUE(c->HandleResponse(answered(*c, "12")));
  EXPECT_TRUE(c->HandleResponse(answered(*c, R"("a" "b")")));
  // An unbound factory cannot take a result.
  auto f = NewFactory<std::string>("m", Args{});
  // ret is null here, so DefaultRetWrapper gives a target that only returns unbound().
  EXPECT_TRUE(f->HandleResponse(answered(*f, R"("a")")));
}

struct Tagged {
  std::string v;
};
// Found by argument-dependent lookup when Factory<Tagged> is instantiated, since it shares
// Tagged's namespace; the padded view converts to string_view.
errors::Error UnmarshalJSON(std::string_view raw, Tagged& out) {
  out.v = "custom:" + std::string(raw);
  return {};
}

TEST(Factory, TypesDecodeThemselvesThroughTheHook) {
  Tagged t;
  auto c = NewFactory<Tagged>("m", Args{})->Returns(t);
  EXPECT_FALSE(c->HandleResponse(answered(*c, R"({"a":1})")));
  EXPECT_EQ(t.v, R"(custom:{"a":1})");
}

TEST(HexBytesRetWrapper, DecodesHexStringsOnly) {
  struct Case {
    std::string raw;
    bool ok;
    Bytes want;
  } cases[] = {
      {R"("0x")", true, {}},
      {R"("")", true, {}},
      {R"("0x0aFF")", true, {0x0a, 0xff}},
      {R"("0X01")", true, {0x01}},
      {"12", false, {}},
      {"true", false, {}},
      {R"("abcd")", false, {}},
      {R"("0x123")", false, {}},
      {R"("0xzz")", false, {}},
      {R"("0x00" 1)", false, {}},
  };
  for (auto& tc : cases) {
    // Filled beforehand, so "0x" and the empty string must clear the old bytes to pass.
    Bytes got{9, 9};
    auto c = NewFactory<Bytes>("eth_call", Args{}, WithRetWrapper<Bytes>(HexBytesRetWrapper))->Returns(got);
    auto err = c->HandleResponse(answered(*c, tc.raw));
    EXPECT_EQ(!err, tc.ok) << tc.raw << ": " << err.Text();
    if (tc.ok) {
      EXPECT_EQ(got, tc.want) << tc.raw;
    }
  }
}

TEST(BlockNumberArg, TagsAndQuantities) {
  BigInt two64 = BigInt(1) << 64;
  // Only the low 64 bits decide on pending: 2^64 - 1 and -(2^64 + 1) both give all ones there,
  // while 2^64 gives 0 and stays a quantity. 255 = 4 * 63 + 3, so 2^255 is the digit 8 and 63
  // zeros.
  struct Case {
    std::optional<BigInt> n;
    std::string want;
  } cases[] = {
      {std::nullopt, "latest"}, {BigInt(-1), "pending"},       {BigInt(0), "0x0"},
      {BigInt(255), "0xff"},    {two64 - 1, "pending"},         {-(two64 + 1), "pending"},
      {BigInt(-2), "-0x2"},     {two64, "0x10000000000000000"}, {BigInt(1) << 255, "0x8" + std::string(63, '0')},
  };
  for (auto& tc : cases) EXPECT_EQ(BlockNumberArg(tc.n), tc.want) << (tc.n ? tc.n->str() : "none");
}

}  // namespace
}  // namespace tavrin::module
