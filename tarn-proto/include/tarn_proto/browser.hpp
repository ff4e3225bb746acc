/*
 * Describes browser records as plain structs that carry their own JSON description. A serialized
 * struct lists its members in kFields, each JSON name beside a member pointer, and a struct that
 * is one choice among several adds a kTag. The variants BrowserInputEvent and AppBrowserOp name in
 * kTagKey the JSON member that holds this tag, so the tag tells which alternative a text means.
 * The engine events at the end have no such tables and are passed around only as C++ values. A new
 * member of a serialized struct must also be added to its kFields.
 */
#pragma once
// Browser records: input events from clients, page steps run by the desktop
// app or the WebKit helper, and the events engines hand to the daemon.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "tarn_proto/codec.hpp"

namespace tarn_proto {

// ---------------------------------------------------------------- input

struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool meta = false;
  bool shift = false;

  static constexpr std::string_view kName = "Modifiers";
  // Each flag is marked or_default(), a mark that the modifiers field of Mouse, Wheel and Key does
  // not carry.
  static constexpr auto kFields = std::tuple{
      field("alt", &Modifiers::alt).or_default(),
      field("ctrl", &Modifiers::ctrl).or_default(),
      field("meta", &Modifiers::meta).or_default(),
      field("shift", &Modifiers::shift).or_default(),
  };
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class KeyAction : std::uint8_t { Down, Up };
// The argument has no name because only its type matters: it picks the overload for the enum. The
// pairs do not mention an enumerator, so position is the only link, with index 0 for Down and 1
// for Up. Keep both lists in the same order and the array size in step with them.
constexpr std::array<EnumName, 2> enum_names(KeyAction) { return {{{"down", "Down"}, {"up", "Up"}}}; }

enum class MouseAction : std::uint8_t { Down, Up, Move };
constexpr std::array<EnumName, 3> enum_names(MouseAction) {
  return {{{"down", "Down"}, {"up", "Up"}, {"move", "Move"}}};
}

// None comes first, so it has the value 0; it is also what a Mouse record starts with.
enum class MouseButton : std::uint8_t { None, Left, Middle, Right };
constexpr std::array<EnumName, 4> enum_names(MouseButton) {
  return {{{"none", "None"}, {"left", "Left"}, {"middle", "Middle"}, {"right", "Right"}}};
}

namespace input {

// A default Mouse is a move to 0,0 with no button and no clicks.
struct Mouse {
  MouseAction action = MouseAction::Move;
  double x = 0;  // pixels within the surface's view
  double y = 0;
  MouseButton button = MouseButton::None;
  std::uint32_t click_count = 0;
  Modifiers modifiers;

  static constexpr std::string_view kTag = "mouse";
  static constexpr std::string_view kName = "Mouse";
  static constexpr auto kFields = std::tuple{
      field("action", &Mouse::action),           field("x", &Mouse::x),
      field("y", &Mouse::y),                     field("button", &Mouse::button),
      field("click_count", &Mouse::click_count), field("modifiers", &Mouse::modifiers),
  };
  // Compares member by member, coordinates as doubles, so a record with a NaN coordinate does not
  // equal its own copy.
  friend bool operator==(const Mouse&, const Mouse&) = default;
};

struct Wheel {
  double x = 0;
  double y = 0;
  double delta_x = 0;
  double delta_y = 0;
  Modifiers modifiers;

  static constexpr std::string_view kTag = "wheel";
  static constexpr std::string_view kName = "Wheel";
  static constexpr auto kFields = std::tuple{
      field("x", &Wheel::x),
      field("y", &Wheel::y),
      field("delta_x", &Wheel::delta_x),
      field("delta_y", &Wheel::delta_y),
      field("modifiers", &Wheel::modifiers),
  };
  friend bool operator==(const Wheel&, const Wheel&) = default;
};

struct Key {
  KeyAction action = KeyAction::Down;
  std::string key;   // "Enter", "ArrowLeft", or the character
  std::string code;  // physical key, "KeyA"
  std::optional<std::string> text;  // what the press types, if anything
  Modifiers modifiers;

  static constexpr std::string_view kTag = "key";
  static constexpr std::string_view kName = "Key";
  static constexpr auto kFields = std::tuple{
      field("action", &Key::action), field("key", &Key::key),
      field("code", &Key::code),     field("text", &Key::text),
      field("modifiers", &Key::modifiers),
  };
  friend bool operator==(const Key&, const Key&) = default;
};

// Carries text alone, with no key, action or modifiers. An InsertText holding "hé" is written as
// {"text":"hé","type":"insert_text"}.
struct InsertText {
  std::string text;

  static constexpr std::string_view kTag = "insert_text";
  static constexpr std::string_view kName = "InsertText";
  static constexpr auto kFields = std::tuple{field("text", &InsertText::text)};
  friend bool operator==(const InsertText&, const InsertText&) = default;
};

}  // namespace input

// A struct derived from the variant, not an alias, because kName and kTagKey need a type to belong
// to. The inherited constructors let an alternative such as input::Key convert to it directly.
// Default construction gives the first alternative, a Mouse.
struct BrowserInputEvent : std::variant<input::Mouse, input::Wheel, input::Key, input::InsertText> {
  using variant::variant;
  static constexpr std::string_view kName = "BrowserInputEvent";
  static constexpr std::string_view kTagKey = "type";
};

// ---------------------------------------------------------------- page steps

namespace app_op {

struct Eval {
  std::string script;  // an expression; its value is the answer

  static constexpr std::string_view kTag = "eval";
  static constexpr std::string_view kName = "Eval";
  static constexpr auto kFields = std::tuple{field("script", &Eval::script)};
  friend bool operator==(const Eval&, const Eval&) = default;
};

struct Navigate {
  std::string url;

  static constexpr std::string_view kTag = "navigate";
  static constexpr std::string_view kName = "Navigate";
  static constexpr auto kFields = std::tuple{field("url", &Navigate::url)};
  friend bool operator==(const Navigate&, const Navigate&) = default;
};

// Steps without fields: written and printed as their name alone.
template <class Self>
struct Bare {
  // With no fields, the tag is all that gets written: Back becomes {"op":"back"}.
  static constexpr auto kFields = std::tuple{};
  // Two steps of the same type have nothing to differ in, so they are equal. Taking Self instead
  // of Bare keeps the comparison to one step type: Back and Forward cannot be compared with each
  // other by it.
  friend bool operator==(const Self&, const Self&) { return true; }
};
struct Back : Bare<Back> {
  static constexpr std::string_view kTag = "back", kName = "Back";
};
struct Forward : Bare<Forward> {
  static constexpr std::string_view kTag = "forward", kName = "Forward";
};
struct Reload : Bare<Reload> {
  static constexpr std::string_view kTag = "reload", kName = "Reload";
};
struct Stop : Bare<Stop> {
  static constexpr std::string_view kTag = "stop", kName = "Stop";
};
struct Screenshot : Bare<Screenshot> {  // answered with {"png_base64": ...}
  static constexpr std::string_view kTag = "screenshot", kName = "Screenshot";
};

}  // namespace app_op

// The tag key "op" is also the name of the member that holds the step in a helper command, hence
// the nesting in {"cmd":"step","op":{"op":"back"}}. Default construction gives an Eval with an
// empty script.
struct AppBrowserOp : std::variant<app_op::Eval, app_op::Navigate, app_op::Back, app_op::Forward,
                                   app_op::Reload, app_op::Stop, app_op::Screenshot> {
  using variant::variant;
  static constexpr std::string_view kName = "AppBrowserOp";
  static constexpr std::string_view kTagKey = "op";
};

// ---------------------------------------------------------------- engine events

// What a browser engine reports to the daemon; never serialized.
namespace browser_event {

// The data is the raw bytes of the image, already decoded from the helper's base64, so it may
// contain zero bytes and must be handled by its length.
struct ScreencastFrame {
  std::string surface;  // "surface:{}"
  std::string data;     // one complete JPEG file
  std::uint32_t seq = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const ScreencastFrame&, const ScreencastFrame&) = default;
};

// An aggregate that is filled by position, as in PageMeta{"surface:1"}, which leaves the texts
// empty and the flags false. Reordering members of the same type would compile and silently swap
// their values.
struct PageMeta {
  std::string surface;
  std::string url;
  std::string title;  // empty when the page has none
  bool loading = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  friend bool operator==(const PageMeta&, const PageMeta&) = default;
};

struct PageClosed {
  std::string surface;
  friend bool operator==(const PageClosed&, const PageClosed&) = default;
};

}  // namespace browser_event

using BrowserEvent = std::variant<browser_event::ScreencastFrame, browser_event::PageMeta, browser_event::PageClosed>;

}  // namespace tarn_proto
