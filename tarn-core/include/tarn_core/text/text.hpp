#pragma once
// Small text helpers shared by the backend and the client: lossy UTF-8
// decoding, trimming of Unicode white space and environment text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Without Unicode white space at either end.
std::string_view trim(std::string_view s);

// The pieces of `line` between runs of Unicode white space (bytes that are
// not valid UTF-8 count as text).
std::vector<std::string_view> split_fields(std::string_view line);

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view s);

// Length in bytes of the valid UTF-8 character starting at s[0], or 0 when
// the bytes there are not one.
std::size_t utf8_char_len(std::string_view s);

// The text as a quoted string literal: between double quotes, with inner
// double quotes and backslashes escaped and control characters written as
// escapes ("\n", "\t", "\u{1b}").
std::string debug_quote(std::string_view s);

// An environment variable that is set and valid UTF-8 (an empty value counts
// as set); nullopt otherwise.
std::optional<std::string> env_text(const char* name);
// $HOME when it is set and valid UTF-8, else "/".
std::string home_or_root();

}  // namespace tarn_core::text
