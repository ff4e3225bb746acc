/*
 * Checks that each added context becomes the new message and pushes earlier ones down the cause
 * list, while a successful result keeps its value when passed through with_context.
 */
#include "tarn_proto/error.hpp"

#include <gtest/gtest.h>

namespace tarn_proto {
namespace {

TEST(Error, ContextChainsOutermostFirst) {
  Error e = Error("permission denied").context("opening state.json").context("loading state");
  EXPECT_EQ(e.message(), "loading state");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"opening state.json", "permission denied"}));
  EXPECT_EQ(e.full(), "loading state: opening state.json: permission denied");
}

TEST(Error, WithContextPassesSuccessThrough) {
  Result<int> ok = 7;
  EXPECT_EQ(with_context(ok, "outer").value(), 7);
  Result<int> bad = fail("inner");
  EXPECT_EQ(with_context(bad, "outer").error().full(), "outer: inner");
}

}  // namespace
}  // namespace tarn_proto
