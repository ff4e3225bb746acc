#include "tarn_core/text/text.hpp"

#include <cstdio>
#include <cstdlib>

#include "tarn_proto/rpc.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn_core::text {

// The decoding, repair and white-space rules are the protocol's own, so the
// backend and the wire agree on every byte.

std::size_t utf8_char_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto d = tarn_proto::utf8::decode(s, 0);
  return d.ok ? d.length : 0;
}

std::string utf8_lossy(std::string_view bytes) { return tarn_proto::utf8::repair(bytes); }

std::string_view trim(std::string_view s) { return tarn_proto::rpc::trim(s); }

namespace {
// Length of the Unicode white-space character at the start of s, or 0.
std::size_t space_at(std::string_view s) {
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c0 == 0xE2 && b(1) == 0x80) {
    unsigned c2 = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}
}  // namespace

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0, start = 0;
  while (i < line.size()) {
    if (std::size_t w = space_at(line.substr(i))) {
      if (i > start) fields.push_back(line.substr(start, i - start));
      i += w;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) fields.push_back(line.substr(start, i - start));
  return fields;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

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

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !tarn_proto::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::string home_or_root() { return env_text("HOME").value_or("/"); }

}  // namespace tarn_core::text
