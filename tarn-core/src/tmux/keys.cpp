/*
 * Turns key names as people write them into the names tmux accepts, and decodes the escaped bytes
 * of tmux's control-mode output. A key name is trimmed and folded to lower case, its modifier
 * prefixes are peeled off, and what remains is taken as a single character or looked up in the
 * table of spellings. Decoding is a separate path, which the control client's line parser uses for
 * "%output" data. Neither path keeps state between calls.
 */
#include "tarn_core/tmux/keys.hpp"

#include "tarn_core/text/text.hpp"
#include "tarn_proto/utf8.hpp"

#include <cstring>
#include <utility>

namespace tarn_core::tmux::keys {

namespace {

// One row per accepted spelling.
constexpr std::pair<std::string_view, std::string_view> kNamedKeys[] = {
    {"enter", "Enter"},       {"return", "Enter"},      {"cr", "Enter"},
    {"tab", "Tab"},           {"btab", "BTab"},         {"backtab", "BTab"},
    {"esc", "Escape"},        {"escape", "Escape"},     {"space", "Space"},
    {"spc", "Space"},         {"bs", "BSpace"},         {"bksp", "BSpace"},
    {"backspace", "BSpace"},  {"up", "Up"},             {"arrowup", "Up"},
    {"down", "Down"},         {"arrowdown", "Down"},    {"left", "Left"},
    {"arrowleft", "Left"},    {"right", "Right"},       {"arrowright", "Right"},
    {"home", "Home"},         {"end", "End"},           {"pageup", "PageUp"},
    {"pgup", "PageUp"},       {"prior", "PageUp"},      {"pagedown", "PageDown"},
    {"pgdn", "PageDown"},     {"next", "PageDown"},     {"ppage", "PPage"},
    {"npage", "NPage"},       {"ins", "IC"},            {"insert", "IC"},
    {"del", "DC"},            {"delete", "DC"},         {"f1", "F1"},
    {"f2", "F2"},             {"f3", "F3"},             {"f4", "F4"},
    {"f5", "F5"},             {"f6", "F6"},             {"f7", "F7"},
    {"f8", "F8"},             {"f9", "F9"},             {"f10", "F10"},
    {"f11", "F11"},           {"f12", "F12"},
};

enum class Modifier { none, control, meta, shift };

Modifier modifier_word(std::string_view w) {
  if (w == "c" || w == "ctrl" || w == "control") return Modifier::control;
  if (w == "m" || w == "meta" || w == "alt" || w == "opt" || w == "option") return Modifier::meta;
  if (w == "s" || w == "shift") return Modifier::shift;
  return Modifier::none;
}

bool is_one_char(std::string_view s) {
  return !s.empty() && text::utf8_char_len(s) == s.size();
}

}  // namespace

// Expects lower-case input, since the comparison is exact. The view returned points at a string
// literal, so it outlives the argument.
std::optional<std::string_view> base_key_name(std::string_view lower_name) {
  if (lower_name.empty()) return std::nullopt;
  for (const auto& [name, key] : kNamedKeys)
    if (name == lower_name) return key;
  return std::nullopt;
}

std::optional<std::string> map_key_name(std::string_view name) {
  std::string_view trimmed = tarn_proto::utf8::trim(name);
  if (trimmed.empty()) return std::nullopt;
  std::string lower(trimmed);
  // Only ASCII letters are folded, so the bytes of a multi-byte character pass unchanged.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  bool control = false, meta = false, shift = false;
  std::string_view key = lower;
  bool modified = false;
  // A lone "^" is the character itself; "^a" means control and gives "C-a".
  if (lower.size() > 1 && lower[0] == '^') {
    control = true;
    modified = true;
    key.remove_prefix(1);
  } else {
    for (;;) {
      auto sep = key.find_first_of("+-");
      // A separator in first place is the key, not a joint: "ctrl+-" leaves "-" and gives "C--".
      if (sep == 0 || sep == std::string_view::npos) break;
      Modifier m = modifier_word(key.substr(0, sep));
      // An unknown word stays in the key, separator included, so "foo+a" reaches the table whole
      // and is rejected.
      if (m == Modifier::none) break;
      (m == Modifier::control ? control : m == Modifier::meta ? meta : shift) = true;
      modified = true;
      key.remove_prefix(sep + 1);
    }
  }

  if (!modified) {
    if (is_one_char(key)) return std::string(key);
    if (auto k = base_key_name(key)) return std::string(*k);
    return std::nullopt;
  }

  // A modified character must be ASCII: "alt+é" goes on to the table and finds nothing.
  if (key.size() == 1 && static_cast<unsigned char>(key[0]) < 0x80) {
    std::string out;
    if (control) out += "C-";
    if (meta) out += "M-";
    if (shift && !control && !meta) out += "S-";
    out += key;
    return out;
  }
  auto base = base_key_name(key);
  if (!base) return std::nullopt;
  // tmux has a name of its own for shift with tab.
  if (shift && key == "tab") return std::string("BTab");
  std::string out;
  if (control) out += "C-";
  if (meta) out += "M-";
  out += *base;
  return out;
}

// Works on raw bytes; the result need not be valid UTF-8.
std::string unescape_output_bytes(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (!bs) {
      out.append(p, end);
      break;
    }
    out.append(p, bs);
    if (bs + 1 == end) {  // a lone backslash at the end stays
      out.push_back('\\');
      break;
    }
    p = bs + 1;
    // At most three octal digits are taken, so "\1015" gives "A" and then "5". The mask below
    // keeps values above 255 to one byte.
    if (*p >= '0' && *p <= '7') {
      unsigned value = 0;
      for (int digits = 0; digits < 3 && p < end && *p >= '0' && *p <= '7'; ++digits, ++p)
        value = value * 8 + static_cast<unsigned>(*p - '0');
      out.push_back(static_cast<char>(value & 0xFF));
    } else {
      // Before a non-octal byte only the backslash is dropped, so a doubled backslash yields one.
      out.push_back(*p++);
    }
  }
  return out;
}

}  // namespace tarn_core::tmux::keys
