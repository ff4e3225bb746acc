// Key texts as people type them ("ctrl+a", "Shift+Tab", "enter") turned
// into the key names and modifier flags pages know.

#include "tarn_core/app_browser/methods.hpp"
#include "tarn_core/browser/method_params.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tarn_core::app_browser {

namespace {

// Changes only the bytes A to Z, so UTF-8 text passes through intact and the result does not
// depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Key words, lower case, in name order, with the page's name of the key.
constexpr auto kKeys = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"arrowdown", "ArrowDown"},
    {"arrowleft", "ArrowLeft"},
    {"arrowright", "ArrowRight"},
    {"arrowup", "ArrowUp"},
    {"backspace", "Backspace"},
    {"del", "Delete"},
    {"delete", "Delete"},
    {"down", "ArrowDown"},
    {"end", "End"},
    {"enter", "Enter"},
    {"esc", "Escape"},
    {"escape", "Escape"},
    {"home", "Home"},
    {"left", "ArrowLeft"},
    {"pagedown", "PageDown"},
    {"pageup", "PageUp"},
    {"return", "Enter"},
    {"right", "ArrowRight"},
    {"space", " "},
    {"tab", "Tab"},
    {"up", "ArrowUp"},
});
// parse_key searches this table by halves, so an entry out of place could be missed without any
// error.
static_assert(std::is_sorted(kKeys.begin(), kKeys.end()), "keep the key table in name order");

}  // namespace

// Each word before a '+' is looked up as a modifier, and what follows the last '+' is the key.
// "ctrl+a" sets ctrl and leaves "a", which the table lacks, so it stays as typed. "ctrl+" leaves
// an empty key, which press answers with an error.
KeyChord parse_key(std::string_view text) {
  KeyChord chord;
  std::size_t plus;
  while ((plus = text.find('+')) != std::string_view::npos) {
    const auto modifier = browser::modifier_named(text.substr(0, plus));
    text.remove_prefix(plus + 1);
    switch (modifier) {
      case browser::Modifier::none: break;  // other words are ignored
      case browser::Modifier::alt: chord.alt = true; break;
      case browser::Modifier::ctrl: chord.ctrl = true; break;
      case browser::Modifier::shift: chord.shift = true; break;
      case browser::Modifier::meta: chord.meta = true; break;
    }
  }
  const std::string lower = ascii_lower(text);
  // The search gives the first entry not below the word, which may be a different one: "e" lands
  // on "end". Hence the equality test before the entry is used.
  auto it = std::lower_bound(kKeys.begin(), kKeys.end(), lower,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  // The fallback is the text as typed, not its lower-case copy, so "A" stays "A" while "ENTER"
  // becomes "Enter".
  chord.key = it != kKeys.end() && it->first == lower ? std::string(it->second) : std::string(text);
  return chord;
}

}  // namespace tarn_core::app_browser
