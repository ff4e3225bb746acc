/*
 * Decodes, checks, repairs and splits UTF-8 text that may be broken. The scanning functions rest
 * on decode, which reports a length of at least one even for bad input, so their loops advance to
 * the end. Several skip it for ASCII bytes as a shortcut. trim and split_fields return views into
 * the caller's text, which must outlive them.
 */
#include "tarn_proto/utf8.hpp"

namespace tarn_proto::utf8 {
namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The caller must ensure at < text.size(), because the first byte is read unchecked.
Decoded decode(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  // Expected length and the allowed range of the second byte, which rules out
  // overlong forms, surrogates and code points above U+10FFFF.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  if (left < 2 || p[1] < lo || p[1] > hi) return {0xFFFD, 1, false};
  // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
  cp = (cp << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    // The length covers only the bytes that fitted, so the offending byte is decoded afresh: E2 82
    // 41 gives one error of length 2, then 'A'.
    if (i >= left || !is_cont(p[i])) return {0xFFFD, i, false};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return {cp, need, true};
}

// Returns the offset of the first broken sequence, or text.size() when there is none.
std::size_t valid_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode(text, i);
    if (!d.ok) return i;
    i += d.length;
  }
  return i;
}

void append_repaired(std::string& out, std::string_view text) {
  // run marks where the valid text not yet copied begins; it is copied in one piece when an error
  // or the end is reached.
  std::size_t i = 0, run = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode(text, i);
    if (d.ok) {
      i += d.length;
      continue;
    }
    out.append(text.substr(run, i - run));
    out.append(kReplacement);
    i += d.length;
    run = i;
  }
  out.append(text.substr(run));
}

std::string repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_repaired(out, text);
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    // A broken sequence counts as one, the same as the single replacement character repair puts
    // there.
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode(text, i).length;
  }
  return n;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  // Scans forward only: begin is set once, at the first character that is not a space, and end
  // moves past each later one. Broken bytes count as text and are kept.
  std::size_t begin = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (!d.ok || !is_space(d.code_point)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin, end - begin);
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.ok && is_space(d.code_point)) {
      // Adjacent, leading or trailing spaces make no empty fields.
      if (i > start) fields.push_back(text.substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  if (text.size() > start) fields.push_back(text.substr(start));
  return fields;
}

}  // namespace tarn_proto::utf8
