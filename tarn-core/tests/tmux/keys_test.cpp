/*
 * Checks, from tables of input and wanted result, how typed key names become tmux key names and
 * how escaped output becomes raw bytes again. map_key_name deals with modifiers, letter case and
 * outer blanks, and gives nullopt for a name it refuses; base_key_name is the bare lookup. The
 * tests share no state and start no tmux server.
 */
#include "tarn_core/tmux/keys.hpp"

#include <gtest/gtest.h>

using tarn_core::tmux::keys::base_key_name;
using tarn_core::tmux::keys::map_key_name;
using tarn_core::tmux::keys::unescape_output_bytes;

namespace {

TEST(KeyNames, MapsNamesToTmuxKeys) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  // Shift is kept in "S-a" but dropped beside ctrl ("C-a") and on an arrow, while with tab it
  // gives BTab even under ctrl. A separator can itself be the key, so "ctrl++" is "C-+", yet a
  // modifier with no key after it is refused.
  const Case cases[] = {
      {"Enter", "Enter"},      {"RETURN", "Enter"},     {"ctrl+c", "C-c"},
      {"c-x", "C-x"},          {"^d", "C-d"},           {"ctrl+m", "C-m"},
      {"alt+c", "M-c"},        {"alt+left", "M-Left"},  {"ctrl+alt+delete", "C-M-DC"},
      {"shift+tab", "BTab"},   {"ctrl+shift+tab", "BTab"}, {"shift+a", "S-a"},
      {"ctrl+shift+a", "C-a"}, {"shift+left", "Left"},  {"A", "a"},
      {"-", "-"},              {"ctrl+-", "C--"},       {"^", "^"},
      {"+", "+"},              {"c", "c"},              {"m", "m"},
      {"s", "s"},              {"CTRL+C", "C-c"},       {"Ctrl+c", "C-c"},
      {"ctrl+C", "C-c"},       {"  tab\t", "Tab"},      {"ctrl+s", "C-s"},
      {"shift+m", "S-m"},      {"ctrl++", "C-+"},       {"Alt-Left", "M-Left"},
      {"option+f12", "M-F12"}, {"meta+pgdn", "M-PageDown"}, {"é", "é"},
      {"backtab", "BTab"},     {"ppage", "PPage"},      {"opt+ins", "M-IC"},
      {"hello", std::nullopt}, {"ctrl+", std::nullopt}, {"ctrl+shift", std::nullopt},
      {"ctrl+é", std::nullopt}, {"page-up", std::nullopt}, {"", std::nullopt},
      {"   ", std::nullopt},   {"ctrl + c", std::nullopt}, {"alt+", std::nullopt},
      {"c-", std::nullopt},    {"^c-x", std::nullopt},  {"page up", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(map_key_name(c.name), c.want) << "name: '" << c.name << "'";
}

TEST(KeyNames, BaseTableIsExactAndLowerCase) {
  EXPECT_EQ(base_key_name("pagedown"), std::optional<std::string_view>("PageDown"));
  EXPECT_EQ(base_key_name("f10"), std::optional<std::string_view>("F10"));
  // The table holds lower-case names only, so a caller must fold case before the lookup.
  EXPECT_EQ(base_key_name("Enter"), std::nullopt);
  EXPECT_EQ(base_key_name("f13"), std::nullopt);
  EXPECT_EQ(base_key_name(""), std::nullopt);
}

TEST(OutputUnescape, DecodesOctalAndBackslashEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  };
  // An octal escape takes at most three digits: "\1234" is octal 123, which is 83 or 'S', followed
  // by a plain '4'. "\777" is 511 and keeps its low eight bits, 255. A lone final backslash stays.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\\\b", "a\\b"},
      {"\\033[0m", "\x1b[0m"},
      {"end\\", "end\\"},
      {"\\101", "A"},
      {"\\0", "\0"s},
      {"\\777", "\xff"},
      {"\\0a", "\0a"s},
      {"\\1234", "S4"},
      {"\\x", "x"},
      {"\\015\\012", "\r\n"},
      {"", ""},
      {"caf\xc3\xa9 \\377", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_output_bytes(c.in), c.want) << "in: " << c.in;
}

}  // namespace
