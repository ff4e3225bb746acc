#pragma once
// Small text helpers shared by the backend and the client: quoting for
// messages and environment text. Unicode rules (repair, white space, trim,
// fields) are the protocol's own, in tarn_proto/utf8.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::text {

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
// Where a terminal starts when nothing else names a directory: $HOME when
// it is an absolute path (valid UTF-8) of a directory, else "/"; never the
// daemon's own working directory, which is nobody's project.
std::string home_dir();

}  // namespace tarn_core::text
