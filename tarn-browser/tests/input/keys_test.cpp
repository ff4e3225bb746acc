// Key combinations, key descriptions and the translation of client input
// into DevTools calls.

#include "tarn_browser/input/keys.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using tarn_browser::Combo;
using tarn_browser::KeySpec;
using tarn_proto::Modifiers;

// parse_combo reads the text from left to right, adding up modifier bits until the first part that
// names no modifier. That part is the key, and whatever follows it is dropped.
TEST(Keys, ParseCombo) {
  struct Case {
    std::string text;
    Combo want;
  };
  // Modifier names match in any case and have aliases, while the key keeps its spelling. The bits
  // add up: "cmd+shift+z" gives 4 + 8 = 12. In "foo+ctrl+a" the key is found at once, so ctrl is
  // never counted and the bits stay 0. The second plus of "ctrl++" leaves an empty part after
  // ctrl, and that empty part is the key: {2, ""}. An empty key is thus a result here, not an
  // error.
  const Case cases[] = {
      {"cmd+shift+z", {12, "z"}},
      {"Control+Alt+Delete", {3, "Delete"}},
      {"Enter", {0, "Enter"}},
      {"foo+ctrl+a", {0, "foo"}},
      {"ctrl++", {2, ""}},
      {"+", {0, ""}},
      {"Shift+Super+ArrowLeft", {12, "ArrowLeft"}},
      {"Ctrl+Shift+Tab", {10, "Tab"}},
      {"OPTION+command+x", {5, "x"}},
      {"ctrl+bogus+shift+a", {2, "bogus"}},
      {"", {0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn_browser::parse_combo(c.text), c.want) << c.text;
}

// key_spec turns a key name or a single character, with the modifier bits held, into the key,
// code, text and virtual key code. A name it does not know gives nullopt.
TEST(Keys, KeySpecOfNamesAndCharacters) {
  struct Case {
    std::string name;
    std::uint32_t bits;
    std::optional<KeySpec> want;
  };
  // Shift (8) turns the letter "a" into "A" in both key and text, but "1" stays "1" because no
  // keyboard layout is applied. Ctrl (2) takes the text away, so "a" and "Tab" then insert
  // nothing, while their codes 65 and 9 stay. Characters such as "é" and ";" have no code name and
  // number 0 but still carry text. Names are matched by case, so "tab" gives nothing, as do two
  // characters ("ab") and a byte that is not valid UTF-8 ("\xff").
  const Case cases[] = {
      {"a", 0, KeySpec{"a", "KeyA", "a", 65}},
      {"a", 8, KeySpec{"A", "KeyA", "A", 65}},
      {"a", 2, KeySpec{"a", "KeyA", std::nullopt, 65}},
      {"Z", 0, KeySpec{"Z", "KeyZ", "Z", 90}},
      {"1", 8, KeySpec{"1", "Digit1", "1", 49}},
      {"Tab", 0, KeySpec{"Tab", "Tab", "\t", 9}},
      {"Tab", 2, KeySpec{"Tab", "Tab", std::nullopt, 9}},
      {"Enter", 0, KeySpec{"Enter", "Enter", "\r", 13}},
      {"Return", 0, KeySpec{"Enter", "Enter", "\r", 13}},
      {"Space", 0, KeySpec{" ", "Space", " ", 32}},
      {"Esc", 0, KeySpec{"Escape", "Escape", std::nullopt, 27}},
      {"PageDown", 8, KeySpec{"PageDown", "PageDown", std::nullopt, 34}},
      {"é", 8, KeySpec{"é", "", "é", 0}},
      {";", 0, KeySpec{";", "", ";", 0}},
      {"tab", 0, std::nullopt},
      {"F5", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"ab", 0, std::nullopt},
      {"\xff", 0, std::nullopt},
  };
  // The bits are printed too, since "a" and "Tab" each stand in several rows that differ only
  // there.
  for (const auto& c : cases) EXPECT_EQ(tarn_browser::key_spec(c.name, c.bits), c.want) << c.name << " " << c.bits;
}

TEST(Keys, CharKeysAndVirtualKeyCodes) {
  // The expected value stands in parentheses because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(tarn_browser::char_key(U' '), (KeySpec{" ", "Space", " ", 32}));
  EXPECT_EQ(tarn_browser::char_key(U'q'), (KeySpec{"q", "KeyQ", "q", 81}));
  EXPECT_EQ(tarn_browser::char_key(U'7'), (KeySpec{"7", "Digit7", "7", 55}));
  // A character outside ASCII comes back as its UTF-8 text, with an empty code and number 0.
  // U+1F600 below checks the same for a character that takes four bytes.
  EXPECT_EQ(tarn_browser::char_key(U'\u00e9'), (KeySpec{"é", "", "é", 0}));
  EXPECT_EQ(tarn_browser::char_key(U'\U0001F600'), (KeySpec{"😀", "", "😀", 0}));

  // key_vk takes a key's name or one ASCII letter or digit and answers 0 for what it does not
  // know, rather than failing. A letter has one number in both cases ("a" and "A" give 65). The
  // space character gives 0 although the name "Space" gives 32, so the two spellings are not
  // interchangeable here.
  const std::pair<std::string, std::int64_t> vks[] = {
      {"Enter", 13}, {"a", 65}, {"A", 65}, {"0", 48}, {"9", 57}, {" ", 0}, {"Space", 32},
      {"", 0},       {"ab", 0}, {"é", 0},  {"?", 0},  {"Delete", 46}, {"ArrowRight", 39},
  };
  for (const auto& [key, vk] : vks) EXPECT_EQ(tarn_browser::key_vk(key), vk) << key;
}

TEST(Keys, EditCommands) {
  // Designated initializers must follow the order in which the fields are declared, so alt, ctrl,
  // meta and shift keep that order in each of these.
  const Modifiers meta{.meta = true}, meta_shift{.meta = true, .shift = true}, alt{.alt = true},
      alt_shift{.alt = true, .shift = true}, meta_ctrl_shift{.ctrl = true, .meta = true, .shift = true},
      meta_alt{.alt = true, .meta = true}, none{};
  struct Case {
    std::string key;
    Modifiers mods;
    std::vector<std::string> want;
  };
  // Commands depend on the exact set of modifiers: meta+z undoes, shift added makes it redo, and
  // ctrl on top of both gives none. Shift turns a move into its "AndModifySelection" form but
  // leaves a deletion as it is. Letters match in either case, named keys only as spelled, so
  // "arrowleft" gives nothing. An empty list means that no editing command goes with the key.
  const Case cases[] = {
      {"a", meta, {"selectAll"}},
      {"A", meta_shift, {"selectAll"}},
      {"z", meta, {"undo"}},
      {"z", meta_shift, {"redo"}},
      {"Z", meta_shift, {"redo"}},
      {"z", meta_ctrl_shift, {}},
      {"Delete", meta, {"deleteToEndOfLine"}},
      {"Backspace", meta_shift, {"deleteToBeginningOfLine"}},
      {"ArrowUp", meta, {"moveToBeginningOfDocument"}},
      {"ArrowDown", meta_shift, {"moveToEndOfDocumentAndModifySelection"}},
      {"ArrowLeft", meta_shift, {"moveToBeginningOfLineAndModifySelection"}},
      {"ArrowRight", meta, {"moveToEndOfLine"}},
      {"Delete", alt, {"deleteWordForward"}},
      {"Backspace", alt_shift, {"deleteWordBackward"}},
      {"ArrowLeft", alt, {"moveWordLeft"}},
      {"ArrowRight", alt_shift, {"moveWordRightAndModifySelection"}},
      {"a", alt, {}},
      {"ArrowLeft", meta_alt, {}},
      {"ArrowLeft", none, {}},
      {"arrowleft", meta, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn_browser::edit_commands(c.key, c.mods), c.want) << c.key;
}

TEST(Keys, ModifierBitsBothWays) {
  // The values 0 to 15 are all combinations of the four flags, so a flag lost or merged on the way
  // there and back shows up.
  for (std::uint32_t bits = 0; bits < 16; ++bits)
    EXPECT_EQ(tarn_browser::modifier_bits(tarn_browser::modifiers_from_bits(bits)), bits);
  // The round trip alone would also pass if both functions swapped the same two flags, so each
  // flag's own bit is pinned here.
  EXPECT_EQ(tarn_browser::modifier_bits(Modifiers{.alt = true}), 1u);
  EXPECT_EQ(tarn_browser::modifier_bits(Modifiers{.ctrl = true}), 2u);
  EXPECT_EQ(tarn_browser::modifier_bits(Modifiers{.meta = true}), 4u);
  EXPECT_EQ(tarn_browser::modifier_bits(Modifiers{.shift = true}), 8u);
}

TEST(Keys, TranslateClientInput) {
  using namespace tarn_proto;
  using namespace tarn_proto::input;
  struct Case {
    std::string name;
    BrowserInputEvent event;
    double zoom;
    std::string method;
    json params;
  };
  // A key down is "keyDown" only when it has text to insert; missing or empty text makes it
  // "rawKeyDown" with no text fields. A key up keeps its text but never gets commands. Mouse
  // positions are divided by the zoom, so (300, 200) at zoom 2 becomes (150, 100), and a zoom of 0
  // counts as 1. Wheel deltas are not divided: -5 and 40 go through unchanged at zoom 2. "buttons"
  // is set on a press (right is 2) and is 0 on a release and on a move, even with a button named.
  const Case cases[] = {
      {"key down with text",
       Key{KeyAction::Down, "a", "KeyA", "a", {}},
       1.0,
       "Input.dispatchKeyEvent",
       {{"type", "keyDown"},
        {"key", "a"},
        {"code", "KeyA"},
        {"text", "a"},
        {"unmodifiedText", "a"},
        {"windowsVirtualKeyCode", 65},
        {"nativeVirtualKeyCode", 65},
        {"modifiers", 0}}},
      {"key down without text",
       Key{KeyAction::Down, "a", "KeyA", std::nullopt, {}},
       1.0,
       "Input.dispatchKeyEvent",
       {{"type", "rawKeyDown"},
        {"key", "a"},
        {"code", "KeyA"},
        {"windowsVirtualKeyCode", 65},
        {"nativeVirtualKeyCode", 65},
        {"modifiers", 0}}},
      {"key down with empty text",
       Key{KeyAction::Down, "Enter", "Enter", "", {}},
       1.0,
       "Input.dispatchKeyEvent",
       {{"type", "rawKeyDown"},
        {"key", "Enter"},
        {"code", "Enter"},
        {"windowsVirtualKeyCode", 13},
        {"nativeVirtualKeyCode", 13},
        {"modifiers", 0}}},
      {"key up keeps its text",
       Key{KeyAction::Up, "b", "KeyB", "b", {}},
       1.0,
       "Input.dispatchKeyEvent",
       {{"type", "keyUp"},
        {"key", "b"},
        {"code", "KeyB"},
        {"text", "b"},
        {"unmodifiedText", "b"},
        {"windowsVirtualKeyCode", 66},
        {"nativeVirtualKeyCode", 66},
        {"modifiers", 0}}},
      {"meta shift z redoes",
       Key{KeyAction::Down, "z", "KeyZ", std::nullopt, Modifiers{.meta = true, .shift = true}},
       1.0,
       "Input.dispatchKeyEvent",
       {{"type", "rawKeyDown"},
        {"key", "z"},
        {"code", "KeyZ"},
        {"commands", {"redo"}},
        {"windowsVirtualKeyCode", 90},
        {"nativeVirtualKeyCode", 90},
        {"modifiers", 12}}},
      {"meta ctrl shift z has no command",
       Key{KeyAction::Down, "z", "KeyZ", std::nullopt, Modifiers{.ctrl = true, .meta = true, .shift = true}},
       1.0,
       "Input.dispatchKeyEvent",
       {{"type", "rawKeyDown"},
        {"key", "z"},
        {"code", "KeyZ"},
        {"windowsVirtualKeyCode", 90},
        {"nativeVirtualKeyCode", 90},
        {"modifiers", 14}}},
      {"key up never carries commands",
       Key{KeyAction::Up, "z", "KeyZ", std::nullopt, Modifiers{.meta = true}},
       1.0,
       "Input.dispatchKeyEvent",
       {{"type", "keyUp"},
        {"key", "z"},
        {"code", "KeyZ"},
        {"windowsVirtualKeyCode", 90},
        {"nativeVirtualKeyCode", 90},
        {"modifiers", 4}}},
      {"right button down on a zoomed surface",
       Mouse{MouseAction::Down, 300, 200, MouseButton::Right, 1, {}},
       2.0,
       "Input.dispatchMouseEvent",
       {{"type", "mousePressed"}, {"x", 150.0}, {"y", 100.0}, {"button", "right"}, {"clickCount", 1},
        {"buttons", 2}, {"modifiers", 0}}},
      {"right button up",
       Mouse{MouseAction::Up, 300, 200, MouseButton::Right, 1, {}},
       1.0,
       "Input.dispatchMouseEvent",
       {{"type", "mouseReleased"}, {"x", 300.0}, {"y", 200.0}, {"button", "right"}, {"clickCount", 1},
        {"buttons", 0}, {"modifiers", 0}}},
      {"move with middle held, zoom 0 counts as 1",
       Mouse{MouseAction::Move, 10, 20, MouseButton::Middle, 0, Modifiers{.shift = true}},
       0.0,
       "Input.dispatchMouseEvent",
       {{"type", "mouseMoved"}, {"x", 10.0}, {"y", 20.0}, {"button", "middle"}, {"clickCount", 0},
        {"buttons", 0}, {"modifiers", 8}}},
      {"wheel keeps its deltas",
       Wheel{300, 200, -5, 40, Modifiers{.ctrl = true}},
       2.0,
       "Input.dispatchMouseEvent",
       {{"type", "mouseWheel"}, {"x", 150.0}, {"y", 100.0}, {"deltaX", -5.0}, {"deltaY", 40.0}, {"button", "none"},
        {"clickCount", 0}, {"modifiers", 2}}},
      {"insert text", InsertText{"héllo"}, 1.0, "Input.insertText", {{"text", "héllo"}}},
  };
  for (const auto& c : cases) {
    auto call = tarn_browser::translate_input(c.event, c.zoom);
    EXPECT_EQ(call.method, c.method) << c.name;
    // JSON objects are equal only with the same set of keys, so a row without "text" or "commands"
    // also proves that the field was not sent. Numbers compare by value, whether written as 150 or
    // 150.0.
    EXPECT_EQ(call.params, c.params) << c.name << ": " << call.params.dump();
  }
}

// These helpers differ from translate_input in the event type: z has no text here, yet its first
// half is "keyDown" and not "rawKeyDown".
TEST(Keys, RequestKeyPressHalves) {
  // The methods always send "keyDown", and the modifiers on both halves.
  KeySpec z{"z", "KeyZ", std::nullopt, 90};
  // The bits 12 are meta and shift (4 + 8), which make z a redo, so the command is worked out from
  // the bits passed in.
  EXPECT_EQ(tarn_browser::key_down_params(z, 12),
            (json{{"type", "keyDown"}, {"key", "z"}, {"code", "KeyZ"}, {"commands", {"redo"}},
                  {"windowsVirtualKeyCode", 90}, {"nativeVirtualKeyCode", 90}, {"modifiers", 12}}));
  // The same bits on the release bring no command; otherwise one press would ask for the redo
  // twice.
  EXPECT_EQ(tarn_browser::key_up_params(z, 12),
            (json{{"type", "keyUp"}, {"key", "z"}, {"code", "KeyZ"}, {"windowsVirtualKeyCode", 90},
                  {"nativeVirtualKeyCode", 90}, {"modifiers", 12}}));
  KeySpec enter{"Enter", "Enter", "\r", 13};
  EXPECT_EQ(tarn_browser::key_down_params(enter, 0),
            (json{{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"text", "\r"}, {"unmodifiedText", "\r"},
                  {"windowsVirtualKeyCode", 13}, {"nativeVirtualKeyCode", 13}, {"modifiers", 0}}));
  // Coordinates are passed on as given, with no zoom applied. The last two arguments are the click
  // count (2) and the buttons held (1), and the modifiers come out as 0 when none are passed.
  EXPECT_EQ(tarn_browser::mouse_params("mousePressed", 1.5, 2, "left", 2, 1),
            (json{{"type", "mousePressed"}, {"x", 1.5}, {"y", 2.0}, {"button", "left"}, {"clickCount", 2},
                  {"buttons", 1}, {"modifiers", 0}}));
}

}  // namespace
