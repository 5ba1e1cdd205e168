/*
 * Pins down that errors match by object, through wrapping, or by a type's own answer, never by
 * equal text.
 */
#include "platform/errors/errors.hpp"

#include <gtest/gtest.h>

namespace tavrin::errors {
namespace {

class selfIs final : public ErrorValue {
 public:
  std::string Error() const override { return "self"; }
  // Matches when the target's chain holds any selfIs, so two separate objects count as the same
  // error.
  bool Is(const errors::Error& target) const override { return As<selfIs>(target) != nullptr; }
};

TEST(Errors, IdentityNotText) {
  Error a = New("x"), b = New("x");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_EQ(a.Text(), b.Text());
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "");
}

TEST(Errors, WrapKeepsCause) {
  Error root = New("root");
  Error w = Wrapf(Wrapf(root, "mid: {}", root.Text()), "top: {}", "mid: root");
  EXPECT_EQ(w.Text(), "top: mid: root");
  EXPECT_TRUE(Is(w, root));
  // The walk goes from the first argument towards its causes, so a root does not match its
  // wrapper.
  EXPECT_FALSE(Is(root, w));
  EXPECT_EQ(fmt::format("{}", w), "top: mid: root");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

TEST(Errors, TypeAnswersIsAndAs) {
  Error a = Make<selfIs>(), b = Make<selfIs>();
  EXPECT_TRUE(Is(a, b));
  // The wrapper answers no; one Unwrap reaches a, which accepts b.
  EXPECT_TRUE(Is(Wrap(a, "w"), b));
  EXPECT_NE(As<selfIs>(Wrap(a, "w")), nullptr);
  EXPECT_EQ(As<selfIs>(New("plain")), nullptr);
}

}  // namespace
}  // namespace tavrin::errors
