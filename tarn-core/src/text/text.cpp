/*
 * Offers small text helpers on top of tarn_proto::utf8 and reads environment values that must be
 * valid UTF-8.
 */
#include "tarn_core/text/text.hpp"

#include <filesystem>

#include <cstdio>
#include <cstdlib>

#include "tarn_proto/utf8.hpp"

namespace tarn_core::text {

// Gives 0 for an empty text as well as for an invalid first character.
std::size_t utf8_char_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto d = tarn_proto::utf8::decode(s, 0);
  return d.ok ? d.length : 0;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// An unset variable and one that is not valid UTF-8 both give nothing.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !tarn_proto::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// Falls back to / unless HOME is an absolute path to an existing directory; an error from the
// check counts as no.
std::string home_dir() {
  auto home = env_text("HOME");
  if (!home || !home->starts_with('/')) return "/";
  std::error_code ec;
  return std::filesystem::is_directory(*home, ec) ? *home : "/";
}

}  // namespace tarn_core::text
