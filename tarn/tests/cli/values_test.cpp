/*
 * Pins down which words the command line accepts as numbers and booleans. Each test calls the
 * grammar's readers directly, with no command around them, and checks either the value returned or
 * that an error came back instead. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "cli/grammar.hpp"

namespace tarn::cli::grammar {
namespace {

TEST(CliValues, UnsignedIsStrictDecimal) {
  struct Case {
    const char* word;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // The limit is inclusive and belongs to the call: 4294967295 passes with UINT32_MAX, and one
  // more is refused. Signs, leading zeros, spaces, fractions and exponents are refused whatever
  // the limit, so "010" can be read neither as 8 nor as 10.
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"42", UINT64_MAX, 42},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999999", UINT64_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, 4294967295u},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"-0", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"010", UINT64_MAX, std::nullopt},
      {"00", UINT64_MAX, std::nullopt},
      {"0x10", UINT64_MAX, std::nullopt},
      {"1.5", UINT64_MAX, std::nullopt},
      {"1e3", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"ten", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto got = read_unsigned(c.word, c.max);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(CliValues, SignedSixtyFourBit) {
  EXPECT_EQ(read_signed("-5").value(), -5);
  EXPECT_EQ(read_signed("9223372036854775807").value(), INT64_MAX);
  // The negative side reaches one further than the positive: the digits 9223372036854775808 are
  // valid only after a minus sign.
  EXPECT_EQ(read_signed("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(read_signed("9223372036854775808"));
  EXPECT_FALSE(read_signed("-9223372036854775809"));
  EXPECT_FALSE(read_signed("--5"));
  EXPECT_FALSE(read_signed("-"));
  EXPECT_FALSE(read_signed("-010"));
}

TEST(CliValues, FloatsAreFiniteAndInRange) {
  EXPECT_EQ(read_f32("0.3").value(), 0.3f);
  EXPECT_EQ(read_f32("-300").value(), -300.0f);
  EXPECT_EQ(read_f32("+1.5").value(), 1.5f);
  EXPECT_EQ(read_f32(".5").value(), 0.5f);
  EXPECT_EQ(read_f32("5.").value(), 5.0f);
  EXPECT_EQ(read_f32("1e3").value(), 1000.0f);
  EXPECT_EQ(read_f32("3.4e38").value(), 3.4e38f);
  // A value too small for the type becomes zero instead of an error; only values too large are
  // refused.
  EXPECT_EQ(read_f32("1e-50").value(), 0.0f);
  EXPECT_EQ(read_f64("1e300").value(), 1e300);
  EXPECT_EQ(read_f64("30").value(), 30.0);
  EXPECT_EQ(read_f64("1e-400").value(), 0.0);
  EXPECT_EQ(read_f64("0.000e-999999999999").value(), 0.0);
  // Large however it is written: a long mantissa with a small negative
  // exponent is still out of range.
  EXPECT_FALSE(read_f64("1" + std::string(500, '0') + "e-10"));
  // 1e50 times 1e-5 is about 1e45, above the float limit of roughly 3.4e38.
  EXPECT_FALSE(read_f32("1" + std::string(50, '0') + ".5e-5"));
  // The mirror case: 1e-61 times 1e10 is 1e-51, below the smallest float, so it reads as zero.
  EXPECT_EQ(read_f32("0." + std::string(60, '0') + "1e10").value(), 0.0f);
  for (const char* bad : {"nan", "NaN", "inf", "-inf", "infinity", "Infinity", "0x1p3", "1e39", "-1e39", "1e400",
                          "", "-", ".", "e5", "1e", "1.5.2", "half", " 1", "1,5", "++1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_f32(bad));
    // 1e39 overflows a float but fits a double, so these two words are bad for read_f32 only;
    // 1e400 is too large for both.
    if (std::string_view(bad) != "1e39" && std::string_view(bad) != "-1e39") {
      EXPECT_FALSE(read_f64(bad));
    }
  }
  EXPECT_EQ(read_f64("1e39").value(), 1e39);
}

TEST(CliValues, BooleanWordsIgnoreCase) {
  for (const char* t : {"y", "yes", "t", "true", "on", "1", "ON", "On", "TRUE", "Yes"}) EXPECT_TRUE(read_bool(t).value()) << t;
  for (const char* f : {"n", "no", "f", "false", "off", "0", "OFF", "No"}) EXPECT_FALSE(read_bool(f).value()) << f;
  for (const char* bad : {"", "maybe", "2", "yess", "enable"}) EXPECT_FALSE(read_bool(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tarn::cli::grammar
