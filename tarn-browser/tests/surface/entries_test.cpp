// Console, exception and log entries, and the JPEG size reader.

#include "tarn_browser/surface/events.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace tarn_browser::surface;

// Pieces are joined by one space: strings go in bare, while 1, true and objects go in as JSON
// text. An argument whose value is null, or that has nothing to show, still takes its place, so
// NaN and null give "NaN " and two empty objects give " ".
TEST(Entries, ConsoleMessages) {
  struct Case {
    json params;
    json entry;
  };
  // Warning and error keep their own level; log, debug and a missing type give info. A type that
  // is no string falls back to log, args that is no list gives an empty text, and a missing
  // timestamp is stored as null.
  const Case cases[] = {
      {json{{"type", "log"},
            {"timestamp", 12.5},
            {"args", json::array({json{{"type", "string"}, {"value", "a"}}, json{{"value", 1}}, json{{"value", true}}})}},
       json{{"type", "log"}, {"level", "info"}, {"text", "a 1 true"}, {"timestamp", 12.5}}},
      {json{{"type", "warning"}, {"args", json::array({json{{"description", "Object"}}})}},
       json{{"type", "warning"}, {"level", "warning"}, {"text", "Object"}, {"timestamp", nullptr}}},
      {json{{"type", "error"}, {"args", json::array({json{{"unserializableValue", "NaN"}}, json{{"value", nullptr}}})}},
       json{{"type", "error"}, {"level", "error"}, {"text", "NaN "}, {"timestamp", nullptr}}},
      {json{{"type", "debug"}, {"args", json::array({json::object(), json::object()})}},
       json{{"type", "debug"}, {"level", "info"}, {"text", " "}, {"timestamp", nullptr}}},
      {json{{"type", 3}, {"args", "not a list"}},
       json{{"type", "log"}, {"level", "info"}, {"text", ""}, {"timestamp", nullptr}}},
      {json{{"args", json::array({json{{"value", json{{"k", json::array({1, 2})}}}}})}},
       json{{"type", "log"}, {"level", "info"}, {"text", R"({"k":[1,2]})"}, {"timestamp", nullptr}}},
  };
  for (const Case& c : cases) EXPECT_EQ(console_entry(c.params), c.entry) << c.params;
  // The default nlohmann object sorts its keys, so the dumped text can be compared whole, which
  // also shows that no further key was added.
  EXPECT_EQ(console_entry(json::object()).dump(), R"({"level":"info","text":"","timestamp":null,"type":"log"})");
}

TEST(Entries, TextsAreBoundedAtACharacterBoundary) {
  const std::string marker(kCutMarker);
  const std::string two_byte = "\xC3\xA9";  // é
  struct Case {
    std::string text;
    std::string kept;
  };
  // The marker comes on top of the bound: a text of exactly kMaxEntryText bytes stays whole, and
  // one byte more gives kMaxEntryText bytes plus the marker.
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(kMaxEntryText, 'a'), std::string(kMaxEntryText, 'a')},
      {std::string(kMaxEntryText + 1, 'a'), std::string(kMaxEntryText, 'a') + marker},
      // The bound falls inside a two-byte character: the whole character goes.
      {"b" + [&] {
         std::string t;
         while (t.size() < kMaxEntryText + 10) t += two_byte;
         return t;
       }(),
       "b" + [&] {
         // The leading "b" puts the two-byte characters at odd offsets. Were the bound 8, the
         // fourth character would take bytes 7 and 8 and be split, so this loop stops at 6 bytes,
         // and with the "b" 7 are kept.
         std::string t;
         while (t.size() + 2 < kMaxEntryText) t += two_byte;
         return t;
       }() + marker},
  };
  for (const auto& c : cases) {
    const std::string got = bounded_text(c.text);
    EXPECT_EQ(got.size(), c.kept.size()) << c.text.size();
    EXPECT_EQ(got, c.kept) << c.text.size();
  }
  // Every kind of entry keeps its text and url within the bound.
  const std::string big(3 * kMaxEntryText, 'z');
  json args = json::array();
  // Together the arguments are 300 times the bound. The first one alone passes it, so the kept
  // text holds neither a joining space nor a second argument.
  for (int i = 0; i < 100; ++i) args.push_back(json{{"value", big}});
  EXPECT_EQ(console_entry(json{{"type", "log"}, {"args", args}})["text"], std::string(kMaxEntryText, 'z') + marker);
  const json thrown = exception_entry(json{{"exceptionDetails", {{"exception", {{"description", big}}}, {"url", big}}}});
  EXPECT_EQ(thrown["text"], std::string(kMaxEntryText, 'z') + marker);
  EXPECT_EQ(thrown["url"], std::string(kMaxEntryText, 'z') + marker);
  const json logged = log_entry(json{{"text", big}, {"url", big}, {"level", "error"}});
  EXPECT_EQ(logged["text"], std::string(kMaxEntryText, 'z') + marker);
  EXPECT_EQ(logged["url"], std::string(kMaxEntryText, 'z') + marker);
}

// A kept entry holds what it shows and no more: a page that logs a few
// messages of megabytes each must not leave the daemon holding them all.
TEST(Entries, ACutTextKeepsNoMoreThanItShows) {
  const std::string huge(8u << 20, 'x');
  const std::size_t kept = kMaxEntryText + kCutMarker.size();
  // Returns the capacity of the string stored in the entry itself, by reference; a copy would get
  // a capacity of its own. get_ref throws if the value is not a string.
  auto held = [](const json& text) { return text.get_ref<const std::string&>().capacity(); };
  // Capacity is measured, not size, because shortening a string in place leaves its buffer
  // allocated: 8 MiB cut down by resize would still hold 8 MiB. Twice the kept length leaves room
  // for a string's usual growth.
  EXPECT_LE(bounded_text(huge).capacity(), 2 * kept);
  EXPECT_LE(held(bounded_value(json(huge))), 2 * kept);
  const json message{{"type", "log"}, {"args", json::array({json{{"value", huge}}, json{{"value", huge}}})}};
  EXPECT_LE(held(console_entry(message)["text"]), 2 * kept);
  const json thrown =
      exception_entry(json{{"exceptionDetails", {{"exception", {{"description", huge}}}, {"url", huge}}}});
  EXPECT_LE(held(thrown["text"]), 2 * kept);
  EXPECT_LE(held(thrown["url"]), 2 * kept);
  const json logged = log_entry(json{{"text", huge}, {"url", huge}});
  EXPECT_LE(held(logged["text"]), 2 * kept);
  EXPECT_LE(held(logged["url"]), 2 * kept);
}

TEST(Entries, ExceptionsAndLogEntries) {
  EXPECT_EQ(exception_entry(json::object()),
            (json{{"type", "exception"}, {"level", "error"}, {"text", "uncaught exception"}, {"url", nullptr},
                  {"line", nullptr}, {"column", nullptr}}));
  // The exception's description wins over the general text, and Chromium's lineNumber and
  // columnNumber pass through unchanged as line and column.
  EXPECT_EQ(exception_entry(json{{"exceptionDetails",
                                  {{"text", "Uncaught"},
                                   {"url", "http://x/"},
                                   {"lineNumber", 3},
                                   {"columnNumber", 7},
                                   {"exception", {{"description", "Error: boom"}}}}}}),
            (json{{"type", "exception"}, {"level", "error"}, {"text", "Error: boom"}, {"url", "http://x/"},
                  {"line", 3}, {"column", 7}}));
  EXPECT_EQ(exception_entry(json{{"exceptionDetails", {{"text", "Uncaught"}}}})["text"], "Uncaught");
  EXPECT_EQ(log_entry(json{{"level", "error"}, {"text", "404"}, {"url", "http://x/a"}, {"lineNumber", 1}}),
            (json{{"type", "log"}, {"level", "error"}, {"text", "404"}, {"url", "http://x/a"}, {"line", 1}}));
  // Null params are taken like an empty object: the keys are still there, with their defaults.
  EXPECT_EQ(log_entry(nullptr),
            (json{{"type", "log"}, {"level", "info"}, {"text", ""}, {"url", nullptr}, {"line", nullptr}}));
}

// Pushes one char at a time, so zero bytes stay in the string where a C string would end at the
// first.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// SOI, then the given segments, then padding.
std::string jpeg(std::string segments) { return bytes({0xFF, 0xD8}) + segments + std::string(16, '\0'); }

// A frame header up to its component count: marker, length 17, precision 8, then height before
// width, high byte first. 640 by 480 is written 01 E0 02 80. The length promises more than is
// written here, and the padding from jpeg() covers the rest.
std::string sof(int marker, int w, int h) {
  return bytes({0xFF, marker, 0x00, 0x11, 0x08, h >> 8, h & 0xFF, w >> 8, w & 0xFF, 0x03});
}

TEST(Entries, JpegDimensions) {
  using Size = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
  // A segment's length counts its own two bytes, so 0x10 is followed by 14 bytes of filler.
  const std::string app0 = bytes({0xFF, 0xE0, 0x00, 0x10}) + std::string(14, 'j');
  // C4 lies among the frame header markers but holds Huffman tables, so it must be skipped by its
  // length and not read for a size.
  const std::string huffman = bytes({0xFF, 0xC4, 0x00, 0x05, 1, 2, 3});
  struct Case {
    std::string name;
    std::string data;
    Size size;
  };
  // "Too short" lacks the low byte of the width, while "exactly enough" ends right on it, at 11
  // bytes. D0 and 01 are markers without a length, so reading two length bytes after them would
  // lose the frame header. A length below 2 cannot even cover itself and ends the search.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"too short", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 1, 0xE0, 2}), std::nullopt},
      {"not a jpeg", std::string(64, 'x'), std::nullopt},
      {"baseline", jpeg(app0 + sof(0xC0, 640, 480)), Size({640, 480})},
      {"progressive", jpeg(sof(0xC2, 1280, 800)), Size({1280, 800})},
      {"huffman table first", jpeg(huffman + sof(0xC1, 3, 2)), Size({3, 2})},
      {"restart markers and fill bytes", jpeg(bytes({0xFF, 0xD0, 0x00, 0xFF, 0x01}) + sof(0xC0, 9, 8)), Size({9, 8})},
      {"segment length below 2", jpeg(bytes({0xFF, 0xE1, 0x00, 0x01})), std::nullopt},
      {"segment running past the end", jpeg(bytes({0xFF, 0xE1, 0xFF, 0xFF})), std::nullopt},
      {"ends after a segment", bytes({0xFF, 0xD8}) + app0, std::nullopt},
      {"exactly enough", bytes({0xFF, 0xD8}) + sof(0xC0, 640, 480).substr(0, 9), Size({640, 480})},
  };
  for (const Case& c : cases) EXPECT_EQ(jpeg_dimensions(c.data), c.size) << c.name;
}

}  // namespace
