/*
 * Decodes, repairs, trims and quotes UTF-8 text without using the locale. decode is the strict
 * base: it reports length 0 for a malformed sequence, and utf8_char_len, utf8_lossy and trim act
 * on that length. When decode fails, invalid_len tells utf8_lossy how many bytes one replacement
 * character stands for. is_blank builds on trim, while debug_quote works on single bytes and
 * decodes nothing.
 */
#include "tarn_core/text.hpp"

#include <cstdint>
#include <cstdio>

namespace tarn_core::text {

namespace {

// Decodes one character at s[0]; sets len to its byte length (0: invalid).
char32_t decode(std::string_view s, std::size_t& len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  len = 0;
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  // Lead bytes C0 and C1 could only encode ASCII the long way, and those above F4 exceed U+10FFFF,
  // so they fall to the invalid branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the end: E0 80 80 decodes to 0, below its
  // minimum of 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  len = n;
  return cp;
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the maximal prefix of an invalid sequence that gets one U+FFFD,
// following the usual "substitution of maximal subparts" rule.
std::size_t invalid_len(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  std::size_t i = 1;
  for (; i < n && i < s.size(); ++i) {
    unsigned char x = b(i);
    unsigned char lo = 0x80, hi = 0xBF;
    // Some lead bytes narrow the range of the second byte: E0 80 yields 1, as 80 is below A0. E2
    // 82 followed by a letter yields 2, one replacement for both bytes.
    if (i == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (x < lo || x > hi) break;
  }
  return i;
}

}  // namespace

std::size_t utf8_char_len(std::string_view s) {
  std::size_t len;
  decode(s, len);
  return len;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path for ASCII runs.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    std::size_t len;
    decode(bytes.substr(i), len);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_len(bytes.substr(i));
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    char32_t c = decode(s.substr(start), len);
    // Malformed bytes count as text and stop the trimming, here and at the other end.
    if (!len || !is_space(c)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Scan backwards to the start of the last character.
  while (!s.empty()) {
    std::size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && s.size() - k < 4) --k;
    std::size_t len;
    char32_t c = decode(s.substr(k), len);
    // k + len falls short of the end when stray continuation bytes follow a whole character; those
    // are kept.
    if (!len || k + len != s.size() || !is_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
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

}  // namespace tarn_core::text
