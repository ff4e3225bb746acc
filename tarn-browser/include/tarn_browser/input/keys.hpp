#pragma once
// Keys and mouse events as DevTools "Input" calls: key combinations such as
// "cmd+shift+z", the descriptions of named and character keys, Windows
// virtual key codes, the editing commands that Meta and Alt shortcuts stand
// for, and the translation of a client's input event into one call.
// Everything here is pure.

#include "tarn_proto/browser.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_browser {

// DevTools modifier bits; a set of modifiers is their sum.
inline constexpr std::uint32_t kAltBit = 1;
inline constexpr std::uint32_t kCtrlBit = 2;
inline constexpr std::uint32_t kMetaBit = 4;
inline constexpr std::uint32_t kShiftBit = 8;

std::uint32_t modifier_bits(const tarn_proto::Modifiers& m);
tarn_proto::Modifiers modifiers_from_bits(std::uint32_t bits);

// One key for "Input.dispatchKeyEvent".
struct KeySpec {
  std::string key;                  // DOM key value
  std::string code;                 // DOM physical key code; may be empty
  std::optional<std::string> text;  // what the key types
  std::int64_t vk = 0;              // Windows virtual key code, 0 when unknown
  friend bool operator==(const KeySpec&, const KeySpec&) = default;
};

// A key known by name ("Enter", "ArrowLeft" …), matched with case.
struct NamedKey {
  std::string_view key;
  std::string_view code;
  std::int64_t vk = 0;
  friend bool operator==(const NamedKey&, const NamedKey&) = default;
};
std::optional<NamedKey> named_key(std::string_view name);

// "cmd+shift+z" → bits 12, name "z". Pieces before the last are modifier
// names (any ASCII case); the first piece that is not one ends the scan and
// is the key name. Never fails; the name may be empty ("ctrl++").
struct Combo {
  std::uint32_t bits = 0;
  std::string name;
  friend bool operator==(const Combo&, const Combo&) = default;
};
Combo parse_combo(std::string_view combination);

// The key that types one character: letters and digits carry their code and
// virtual key code, everything else types through its text alone.
KeySpec char_key(char32_t c);

// A named key or exactly one character, with Shift making a letter capital.
// With Alt, Ctrl or Meta the key types nothing. Nothing for any other name.
std::optional<KeySpec> key_spec(std::string_view name, std::uint32_t bits);

// The virtual key code of a key value: named keys, letters (as capitals) and
// digits; 0 for everything else.
std::int64_t key_vk(std::string_view key);

// The editing command a shortcut stands for ("selectAll", "moveWordLeft" …),
// or nothing.
std::vector<std::string> edit_commands(std::string_view key, const tarn_proto::Modifiers& m);

// One DevTools call.
struct InputCall {
  std::string method;
  nlohmann::json params;
  friend bool operator==(const InputCall&, const InputCall&) = default;
};

// A client's input event as one call. Pointer positions arrive in the
// client's view pixels and are divided by the surface's zoom factor (a
// factor that is not above 0 counts as 1); wheel deltas are not.
InputCall translate_input(const tarn_proto::BrowserInputEvent& event, double zoom);

// The two halves of a key press sent by the request methods: the down half
// is always "keyDown" (with text and editing commands when there are any),
// the up half carries neither.
nlohmann::json key_down_params(const KeySpec& key, std::uint32_t bits);
nlohmann::json key_up_params(const KeySpec& key, std::uint32_t bits);

// "Input.dispatchMouseEvent" params of the request methods: page pixels, no
// modifiers.
nlohmann::json mouse_params(std::string_view type, double x, double y, std::string_view button,
                            std::uint32_t click_count, std::uint32_t buttons);

}  // namespace tarn_browser
