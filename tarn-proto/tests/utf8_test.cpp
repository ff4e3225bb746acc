/*
 * Checks UTF-8 repair, validation, code point counting and encoding against literal byte strings.
 */
#include "tarn_proto/utf8.hpp"

#include <gtest/gtest.h>

namespace tarn_proto::utf8 {
namespace {

TEST(Utf8, RepairReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string_view in;
    std::string_view repaired;
    std::size_t code_points;
  };
  // A sequence cut short becomes one replacement, but bytes that can never start or continue a
  // valid sequence are replaced singly, so the three-byte surrogate gives three. Counts match the
  // repaired text.
  const Case cases[] = {
      {"plain", "plain", 5},
      {"é€😀", "é€😀", 3},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b", 3},
      {"\xe2\x82", "\xEF\xBF\xBD", 1},                          // cut short: one replacement
      {"\xe2\x82x", "\xEF\xBF\xBDx", 2},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},              // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},  // above U+10FFFF
      {"\xf0\x9f\x98", "\xEF\xBF\xBD", 1},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair(c.in), c.repaired);
    EXPECT_EQ(is_valid(c.in), c.in == c.repaired);
    EXPECT_EQ(count_code_points(c.in), c.code_points);
  }
  // The result is a byte count: two good bytes precede the broken one.
  EXPECT_EQ(valid_prefix("ab\xffz"), 2u);
}

TEST(Utf8, AppendCodePoint) {
  std::string out;
  // One character for each encoded length, from one to four bytes.
  for (char32_t cp : {U'A', U'é', U'€', U'😀'}) append_code_point(out, cp);
  EXPECT_EQ(out, "Aé€😀");
}

}  // namespace
}  // namespace tarn_proto::utf8
