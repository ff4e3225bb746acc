#pragma once
// UTF-8 checks for text that arrives from outside (paths, terminal output,
// page titles): validation, lossy repair, code-point counting and Unicode
// white space, the one set of text rules the daemon, the client and the wire
// share. Repair
// follows the "maximal subpart" rule, so every broken sequence becomes exactly
// one U+FFFD, as browsers and most tools do.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_proto::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One decoded character. On a broken sequence `ok` is false and `length`
// covers the bytes that one U+FFFD stands for (at least 1).
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool ok = false;
};

// Decodes the character starting at byte `at` (which must be < text.size()).
Decoded decode(std::string_view text, std::size_t at);

// Length of the longest prefix of `text` that is valid UTF-8.
std::size_t valid_prefix(std::string_view text);

inline bool is_valid(std::string_view text) { return valid_prefix(text) == text.size(); }

// Appends `text` to `out`, each broken sequence replaced by U+FFFD.
void append_repaired(std::string& out, std::string_view text);

// `text` with each broken sequence replaced by U+FFFD.
std::string repair(std::string_view text);

// Number of characters in `text`, a broken sequence counting as one.
std::size_t count_code_points(std::string_view text);

// Appends the UTF-8 encoding of a code point (which must not be a surrogate
// and must be at most U+10FFFF).
void append_code_point(std::string& out, char32_t cp);

// Unicode white space (the White_Space property), as people type it.
bool is_space(char32_t cp);

// Without Unicode white space at either end.
std::string_view trim(std::string_view text);

// True when the text holds nothing but Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// The pieces of `text` between runs of Unicode white space (bytes that are
// not valid UTF-8 count as text).
std::vector<std::string_view> split_fields(std::string_view text);

}  // namespace tarn_proto::utf8
