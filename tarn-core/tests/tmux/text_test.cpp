/*
 * Checks the pure text helpers around tmux commands: quoting arguments, splitting and trimming
 * output, and checking ids, capture lines and window names. They are called directly on literal
 * strings, so no tmux server is needed. Non-ASCII input is written as bytes, since lengths here
 * count bytes.
 */
#include "tarn_core/tmux/tmux.hpp"

#include <gtest/gtest.h>

using namespace tarn_core::tmux;

namespace {

TEST(ShellQuote, EscapesWhatTmuxExpandsAndKeepsOneLine) {
  struct Case {
    std::string in, want;
  };
  // Control bytes without a short escape become three octal digits, so 0x1b (27) is written \033.
  // A '#' passes unchanged here.
  const Case cases[] = {
      {"ab$c", R"("ab\$c")"},
      {"plain text", R"("plain text")"},
      {R"(a\b`c"d)", R"("a\\b\`c\"d")"},
      {"it's", R"("it's")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\nb", R"("a\nb")"},
      {"a\rb\tc", R"("a\rb\tc")"},
      {std::string("\x01\x1b\x7f", 3), R"("\001\033\177")"},
      {"", R"("")"},
      {"#{pane_id}", R"("#{pane_id}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.want) << c.in;
  // Each '#' is doubled on top of the normal quoting, so the one before the parenthesis becomes
  // two and the final pair becomes four.
  EXPECT_EQ(format_quote("#(touch x) ##"), R"("##(touch x) ####")");
  EXPECT_EQ(format_quote("a\n$b"), R"("a\n\$b")");
}

TEST(SplitLines, DropsOneFinalLineFeed) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\n"), V{"a"});
  EXPECT_EQ(split_lines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(split_lines("\n"), V{});
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\nb"), (V{"a\r", "b"}));
}

TEST(LastLines, DropsTrailingBlankLinesAndKeepsTheLastCount) {
  // Blank lines at the end go before the count applies, which is why a count of 1 gives "b" and
  // not an empty line. Blank lines further up still count, as the last case shows.
  const std::string text = "a\nb\n\n  \n";
  EXPECT_EQ(last_lines(text, 1u), "b");
  EXPECT_EQ(last_lines(text, 0u), "");
  EXPECT_EQ(last_lines(text, std::nullopt), "a\nb");
  EXPECT_EQ(last_lines(text, 10u), "a\nb");
  EXPECT_EQ(last_lines("x\n\ny\n\t\n", 2u), "\ny");
}

TEST(ValidCaptureLine, AcceptsDashAndSigned64BitIntegers) {
  // The accepted numbers end exactly at the signed 64-bit limits; one step past either is refused.
  for (const char* ok : {"-", "0", "-5", "+5", "9223372036854775807", "-9223372036854775808"})
    EXPECT_TRUE(valid_capture_line(ok)) << ok;
  for (const char* bad : {"", "+", "--5", " 5", "5 ", "1e3", "9223372036854775808", "-9223372036854775809", "abc"})
    EXPECT_FALSE(valid_capture_line(bad)) << bad;
}

TEST(SanitizeWindowName, ReplacesSeparatorsAndCutsOnCharacters) {
  EXPECT_EQ(sanitize_window_name(""), "term");
  EXPECT_EQ(sanitize_window_name("a.b:c"), "a_b_c");
  EXPECT_EQ(sanitize_window_name("a\tb\nc\rd"), "a_b_c_d");
  EXPECT_EQ(sanitize_window_name(std::string(40, 'x')), std::string(32, 'x'));
  // A two-byte character across byte 32 is left out whole.
  std::string across(31, 'x');
  // The character fills bytes 32 and 33, so a cut at 32 would split it.
  across.append("\xc3\xa9yy");
  EXPECT_EQ(sanitize_window_name(across), std::string(31, 'x'));
  // Here it fills bytes 31 and 32 and just fits.
  std::string before(30, 'x');
  before.append("\xc3\xa9yy");
  EXPECT_EQ(sanitize_window_name(before), before.substr(0, 32));
}

TEST(Ids, PaneAndWindowIdsAreCheckedStrictly) {
  EXPECT_TRUE(valid_pane_id("%0"));
  EXPECT_TRUE(valid_pane_id("%123"));
  EXPECT_TRUE(valid_window_id("@7"));
  // The whole string must match, so a valid id with anything after it fails.
  for (const char* bad : {"", "%", "%1 ", "%1;kill-server", "@1", "%-1", "3"}) EXPECT_FALSE(valid_pane_id(bad)) << bad;
  for (const char* bad : {"", "@", "@1\n", "%1", "@x"}) EXPECT_FALSE(valid_window_id(bad)) << bad;
}

TEST(WindowListFormat, HasTwelveTabSeparatedVariables) {
  // The fixed length makes an edit that lengthens or shortens the format fail here; eleven tabs
  // separate twelve fields.
  EXPECT_EQ(kWindowListFormat.size(), 210u);
  EXPECT_EQ(std::count(kWindowListFormat.begin(), kWindowListFormat.end(), '\t'), 11);
}

}  // namespace
