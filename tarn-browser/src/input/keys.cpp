// Key descriptions and the translation of input events into DevTools calls.

#include "tarn_browser/input/keys.hpp"

#include "tarn_core/browser/method_params.hpp"
#include "tarn_proto/utf8.hpp"

#include <array>
#include <utility>

namespace tarn_browser {

namespace {

using Json = nlohmann::json;
using tarn_proto::Modifiers;

// Turns keys and pointer events into the JSON params of Chromium's DevTools input calls. There are
// two paths. A key described in words is split by parse_combo into modifier bits and a name,
// key_spec resolves that name, and key_down_params and key_up_params build the press and the
// release. An event that already carries its key or position goes through translate_input, which
// also picks the DevTools method. Both paths share the modifier bits, this table and
// edit_commands. Nothing here sends a call or keeps state between calls.
constexpr auto kNamedKeys = std::to_array<std::pair<std::string_view, NamedKey>>({
    {"Enter", {"Enter", "Enter", 13}},
    {"Return", {"Enter", "Enter", 13}},
    {"Tab", {"Tab", "Tab", 9}},
    {"Space", {" ", "Space", 32}},
    {"Escape", {"Escape", "Escape", 27}},
    {"Esc", {"Escape", "Escape", 27}},
    {"Backspace", {"Backspace", "Backspace", 8}},
    {"Delete", {"Delete", "Delete", 46}},
    {"ArrowUp", {"ArrowUp", "ArrowUp", 38}},
    {"ArrowDown", {"ArrowDown", "ArrowDown", 40}},
    {"ArrowLeft", {"ArrowLeft", "ArrowLeft", 37}},
    {"ArrowRight", {"ArrowRight", "ArrowRight", 39}},
    {"Home", {"Home", "Home", 36}},
    {"End", {"End", "End", 35}},
    {"PageUp", {"PageUp", "PageUp", 33}},
    {"PageDown", {"PageDown", "PageDown", 34}},
});

// The text a named key types, by its key value.
std::optional<std::string> named_text(std::string_view key) {
  // Matched on the table's key value, not on the name asked for: "Return" arrives here as "Enter"
  // and "Space" as " ".
  if (key == "Enter") return "\r";
  if (key == "Tab") return "\t";
  if (key == " ") return " ";
  return std::nullopt;
}

// Zero means the word is no modifier; parse_combo relies on that to tell where the modifiers end.
std::uint32_t modifier_bit(std::string_view word) {
  switch (tarn_core::browser::modifier_named(word)) {
    case tarn_core::browser::Modifier::alt: return kAltBit;
    case tarn_core::browser::Modifier::ctrl: return kCtrlBit;
    case tarn_core::browser::Modifier::meta: return kMetaBit;
    case tarn_core::browser::Modifier::shift: return kShiftBit;
    case tarn_core::browser::Modifier::none: return 0;
  }
  return 0;
}

// The one character of `text`, when it is exactly one well-formed character.
std::optional<char32_t> single_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto d = tarn_proto::utf8::decode(text, 0);
  // The decoded length must cover the whole text, so "ab" is refused although its first character
  // decodes well.
  if (!d.ok || d.length != text.size()) return std::nullopt;
  return d.code_point;
}

std::string utf8_of(char32_t c) {
  std::string out;
  tarn_proto::utf8::append_code_point(out, c);
  return out;
}

// These tests cover ASCII only, so a letter such as "é" counts as neither upper nor lower case and
// upper() returns it unchanged.
bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
char32_t upper(char32_t c) { return is_lower(c) ? c - U'a' + U'A' : c; }

std::string_view mouse_type(tarn_proto::MouseAction a) {
  switch (a) {
    case tarn_proto::MouseAction::Down: return "mousePressed";
    case tarn_proto::MouseAction::Up: return "mouseReleased";
    case tarn_proto::MouseAction::Move: break;
  }
  return "mouseMoved";
}

// The number is the button's bit in DevTools' `buttons` mask, where right is 2 and middle is 4,
// not their order on the mouse.
std::pair<std::string_view, std::uint32_t> mouse_button(tarn_proto::MouseButton b) {
  switch (b) {
    case tarn_proto::MouseButton::Left: return {"left", 1};
    case tarn_proto::MouseButton::Middle: return {"middle", 4};
    case tarn_proto::MouseButton::Right: return {"right", 2};
    case tarn_proto::MouseButton::None: break;
  }
  return {"none", 0};
}

Json key_base(std::string_view type, const KeySpec& key, std::uint32_t bits) {
  return Json{{"type", type},
              {"key", key.key},
              {"code", key.code},
              {"windowsVirtualKeyCode", key.vk},
              {"nativeVirtualKeyCode", key.vk},
              {"modifiers", bits}};
}

}  // namespace

std::uint32_t modifier_bits(const Modifiers& m) {
  return (m.alt ? kAltBit : 0) | (m.ctrl ? kCtrlBit : 0) | (m.meta ? kMetaBit : 0) | (m.shift ? kShiftBit : 0);
}

// The inverse of modifier_bits, for callers that hold bits but need edit_commands, which takes
// Modifiers.
Modifiers modifiers_from_bits(std::uint32_t bits) {
  return Modifiers{.alt = (bits & kAltBit) != 0,
                   .ctrl = (bits & kCtrlBit) != 0,
                   .meta = (bits & kMetaBit) != 0,
                   .shift = (bits & kShiftBit) != 0};
}

// An exact, case-sensitive match: "enter" finds nothing here, and key_spec then refuses it because
// it is not a single character either.
std::optional<NamedKey> named_key(std::string_view name) {
  for (const auto& [n, key] : kNamedKeys)
    if (n == name) return key;
  return std::nullopt;
}

// Every piece before the last must be a modifier. Text without a plus is one piece, so the loop
// over modifiers is skipped and the whole text becomes the name.
Combo parse_combo(std::string_view combination) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    auto plus = combination.find('+', at);
    // After a trailing plus, `at` equals the length, for which substr gives an empty piece instead
    // of throwing.
    pieces.push_back(combination.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at));
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  Combo combo;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto bit = modifier_bit(pieces[i]);
    if (bit == 0) {
      // The first piece that is no modifier becomes the name, with the bits gathered so far; the
      // pieces after it are not looked at.
      combo.name = std::string(pieces[i]);
      return combo;
    }
    combo.bits |= bit;
  }
  combo.name = std::string(pieces.back());
  return combo;
}

// Letters share the virtual key code of their capital: "a" gives key and text "a", code "KeyA" and
// 65, while "7" gives "Digit7" and 55. Other characters, such as "!", keep KeySpec's default code
// and vk.
KeySpec char_key(char32_t c) {
  KeySpec k;
  k.key = utf8_of(c);
  k.text = k.key;
  if (c == U' ') {
    k.code = "Space";
    k.vk = 32;
  } else if (is_upper(c) || is_lower(c)) {
    k.code = "Key" + utf8_of(upper(c));
    k.vk = static_cast<std::int64_t>(upper(c));
  } else if (is_digit(c)) {
    k.code = "Digit" + utf8_of(c);
    k.vk = static_cast<std::int64_t>(c);
  }
  return k;
}

// The table is tried before single characters; a longer name it lacks gives nullopt.
std::optional<KeySpec> key_spec(std::string_view name, std::uint32_t bits) {
  KeySpec k;
  if (auto named = named_key(name)) {
    k.key = std::string(named->key);
    k.code = std::string(named->code);
    k.vk = named->vk;
    k.text = named_text(named->key);
  } else if (auto c = single_char(name)) {
    k = char_key(*c);
    // Shift changes ASCII letters only: "a" becomes key and text "A", while "1" stays "1". Code
    // and vk are already those of the capital.
    if ((bits & kShiftBit) != 0 && is_lower(*c)) {
      k.key = utf8_of(upper(*c));
      k.text = k.key;
    }
  } else {
    return std::nullopt;
  }
  // With alt, ctrl or meta held the key is a shortcut and must not type its character; shift alone
  // keeps the text.
  if ((bits & (kAltBit | kCtrlBit | kMetaBit)) != 0) k.text.reset();
  return k;
}

// Zero stands for a key without a code here, such as "é".
std::int64_t key_vk(std::string_view key) {
  if (auto named = named_key(key)) return named->vk;
  auto c = single_char(key);
  if (!c) return 0;
  if (is_upper(*c) || is_lower(*c)) return static_cast<std::int64_t>(upper(*c));
  if (is_digit(*c)) return static_cast<std::int64_t>(*c);
  return 0;
}

// Commands come only with meta alone or alt alone, shift allowed beside either; ctrl, or both
// together, gives an empty list. Letters are matched in both cases because shift makes the key a
// capital: meta+shift+z arrives as "Z" and gives "redo".
std::vector<std::string> edit_commands(std::string_view key, const Modifiers& m) {
  const bool shift = m.shift;
  auto pick = [&](const char* plain, const char* shifted) { return std::vector<std::string>{shift ? shifted : plain}; };
  if (m.meta && !m.ctrl && !m.alt) {
    if (key == "a" || key == "A") return pick("selectAll", "selectAll");
    if (key == "z" || key == "Z") return pick("undo", "redo");
    if (key == "Delete") return pick("deleteToEndOfLine", "deleteToEndOfLine");
    if (key == "Backspace") return pick("deleteToBeginningOfLine", "deleteToBeginningOfLine");
    if (key == "ArrowUp") return pick("moveToBeginningOfDocument", "moveToBeginningOfDocumentAndModifySelection");
    if (key == "ArrowDown") return pick("moveToEndOfDocument", "moveToEndOfDocumentAndModifySelection");
    if (key == "ArrowLeft") return pick("moveToBeginningOfLine", "moveToBeginningOfLineAndModifySelection");
    if (key == "ArrowRight") return pick("moveToEndOfLine", "moveToEndOfLineAndModifySelection");
  } else if (m.alt && !m.meta && !m.ctrl) {
    if (key == "Delete") return pick("deleteWordForward", "deleteWordForward");
    if (key == "Backspace") return pick("deleteWordBackward", "deleteWordBackward");
    if (key == "ArrowLeft") return pick("moveWordLeft", "moveWordLeftAndModifySelection");
    if (key == "ArrowRight") return pick("moveWordRight", "moveWordRightAndModifySelection");
  }
  return {};
}

InputCall translate_input(const tarn_proto::BrowserInputEvent& event, double zoom) {
  // A zoom of zero, below zero or NaN counts as 1, so the divisions below stay meaningful. At zoom
  // 2, an x of 300 is sent as 150.
  const double z = zoom > 0 ? zoom : 1.0;
  if (auto* m = std::get_if<tarn_proto::input::Mouse>(&event)) {
    auto [button, mask] = mouse_button(m->button);
    return {"Input.dispatchMouseEvent",
            Json{{"type", mouse_type(m->action)},
                 {"x", m->x / z},
                 {"y", m->y / z},
                 {"button", button},
                 {"clickCount", m->click_count},
                 {"buttons", m->action == tarn_proto::MouseAction::Down ? mask : 0u},
                 {"modifiers", modifier_bits(m->modifiers)}}};
  }
  // Only the position is divided by the zoom; the deltas go out as they came.
  if (auto* w = std::get_if<tarn_proto::input::Wheel>(&event)) {
    return {"Input.dispatchMouseEvent",
            Json{{"type", "mouseWheel"},
                 {"x", w->x / z},
                 {"y", w->y / z},
                 {"deltaX", w->delta_x},
                 {"deltaY", w->delta_y},
                 {"button", "none"},
                 {"clickCount", 0},
                 {"modifiers", modifier_bits(w->modifiers)}}};
  }
  if (auto* k = std::get_if<tarn_proto::input::Key>(&event)) {
    const bool has_text = k->text && !k->text->empty();
    const bool down = k->action == tarn_proto::KeyAction::Down;
    const std::int64_t vk = key_vk(k->key);
    // A press that types nothing goes as rawKeyDown, since keyDown is the form that carries text;
    // an empty text counts as none.
    Json p{{"type", !down ? "keyUp" : has_text ? "keyDown" : "rawKeyDown"},
           {"key", k->key},
           {"code", k->code},
           {"windowsVirtualKeyCode", vk},
           {"nativeVirtualKeyCode", vk},
           {"modifiers", modifier_bits(k->modifiers)}};
    if (has_text) {
      p["text"] = *k->text;
      p["unmodifiedText"] = *k->text;
    }
    // Editing commands go with the press only, so that one keystroke does not edit twice.
    if (down)
      if (auto commands = edit_commands(k->key, k->modifiers); !commands.empty()) p["commands"] = commands;
    return {"Input.dispatchKeyEvent", std::move(p)};
  }
  // The last alternative left: std::get throws for any other, so a new event type needs its own
  // branch above.
  const auto& t = std::get<tarn_proto::input::InsertText>(event);
  return {"Input.insertText", Json{{"text", t.text}}};
}

// Unlike translate_input, the type is keyDown even without text. For meta+a, key_spec has dropped
// the text and "selectAll" goes in `commands`.
Json key_down_params(const KeySpec& key, std::uint32_t bits) {
  Json p = key_base("keyDown", key, bits);
  if (key.text) {
    p["text"] = *key.text;
    p["unmodifiedText"] = *key.text;
  }
  if (auto commands = edit_commands(key.key, modifiers_from_bits(bits)); !commands.empty()) p["commands"] = commands;
  return p;
}

Json key_up_params(const KeySpec& key, std::uint32_t bits) { return key_base("keyUp", key, bits); }

// The position is sent as given, with no zoom applied, and no modifiers are ever held; the caller
// also supplies the `buttons` mask.
Json mouse_params(std::string_view type, double x, double y, std::string_view button, std::uint32_t click_count,
                  std::uint32_t buttons) {
  return Json{{"type", type},       {"x", x},           {"y", y},        {"button", button},
              {"clickCount", click_count}, {"buttons", buttons}, {"modifiers", 0}};
}

}  // namespace tarn_browser
