// A daemon's answer that a test reads as JSON: one that is none (empty, as
// when Chromium did not answer a call within its bound, or cut short) fails
// the test with what was said, and never throws out of it.

#include "e2e_util.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(DaemonAnswer, OneThatIsNotJsonFailsTheTestWithWhatWasSaid) {
  EXPECT_EQ(tarn_test::answer("{\"surface\":\"surface:2\"}\n"), (json{{"surface", "surface:2"}}));
  EXPECT_EQ(tarn_test::answer("2\n"), json(2));
  json got = json::array();
  EXPECT_NONFATAL_FAILURE(got = tarn::e2e::answer(tarn::e2e::Outcome{
                              1, "", "tarn: create target: chromium did not answer within 20 s (Internal)\n"}),
                          "the answer is not JSON: (nothing); status 1, stderr: tarn: create target: chromium did "
                          "not answer within 20 s");
  // What the test reads next is missing, and says nothing more.
  EXPECT_EQ(got, json::object());
  EXPECT_EQ(got.value("surface", ""), "");
  EXPECT_NONFATAL_FAILURE(got = tarn_test::answer("{\"tabs\": [", "stderr: "), "the answer is not JSON: `{\"tabs\": [`");
  const std::string huge(5000, 'x');
  EXPECT_NONFATAL_FAILURE(got = tarn_test::answer(huge), "… (5000 bytes)");
}

}  // namespace
