#pragma once
// Key names as people write them (Enter, ctrl+c, Alt-Left, ^d, shift+tab)
// translated to tmux's send-keys names, and the decoder of %output data.

#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::tmux::keys {

// The tmux key for a key name, or nothing when the name is not one.
std::optional<std::string> map_key_name(std::string_view name);

// tmux's name of a named key, looked up by its exact lower-case name.
std::optional<std::string_view> base_key_name(std::string_view lower_name);

// Decodes the escaped data of an %output line: \ooo octal escapes (at most
// three digits, value modulo 256), a backslash before any other byte stands
// for that byte, and a trailing lone backslash stays.
std::string unescape_output_bytes(std::string_view data);

}  // namespace tarn_core::tmux::keys
