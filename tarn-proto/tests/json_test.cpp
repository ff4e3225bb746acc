// The record encoding rules, shown on the request envelope and a few small
// records made for the purpose.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tarn_proto/codec.hpp"
#include "tarn_proto/rpc.hpp"

namespace tarn_proto {
namespace {

// The order of kFields sets the key order of the written text and the positions in the array form.
// The fields differ on purpose: note may be missing from an object but must have its place in an
// array, while counts falls back to empty in both.
struct Sample {
  std::uint16_t port = 0;
  float ratio = 0;
  std::optional<std::string> note;   // null when absent
  std::optional<std::string> extra;  // left out when absent
  std::vector<std::uint32_t> counts;

  static constexpr std::string_view kName = "Sample";
  static constexpr auto kFields = std::tuple{
      field("port", &Sample::port),
      field("ratio", &Sample::ratio),
      field("note", &Sample::note),
      field("extra", &Sample::extra).omit_absent(),
      field("counts", &Sample::counts).or_default(),
  };
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Gives the whole error text, position included, or "ok", so one table can mix inputs that fail
// with inputs that must be accepted.
std::string read_error(std::string_view text) {
  auto r = from_json<RpcRequest>(text);
  return r ? "ok" : r.error().full();
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  // The slash, 0x7f and multi-byte characters must come out unescaped; control characters without
  // a short form use four lowercase hex digits.
  json::write_string(out, "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f é€😀");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é€😀\"");
}

TEST(JsonWriter, RepairsInvalidUtf8) {
  std::string out;
  // One U+FFFD stands for each broken sequence, not each byte: 0xff gives one, 0xc3 gives one and
  // leaves the parenthesis after it intact, and the cut-off pair e2 82 gives a single one.
  json::write_string(out, "ok\xff\xc3(\xe2\x82");
  EXPECT_EQ(out, "\"ok\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\"");
  nlohmann::json v = std::string("x\xff");
  // The generic value path needs the same repair, because nlohmann's own dump throws on invalid
  // UTF-8 by default.
  EXPECT_EQ(json::to_text(v), "\"x\xEF\xBF\xBD\"");
}

TEST(JsonWriter, Floats) {
  struct Case {
    double v;
    const char* f64;
  };
  // Whole numbers keep ".0" so that they read back as floating point, and negative zero keeps its
  // sign. Plain digits are still used at 1e15, but 1e16 switches to an exponent. JSON has no NaN
  // or infinity, so both become null.
  for (auto [v, text] : std::initializer_list<Case>{{1.0, "1.0"},
                                                    {0.5, "0.5"},
                                                    {-0.0, "-0.0"},
                                                    {0.1, "0.1"},
                                                    {1e16, "1e16"},
                                                    {1234.5, "1234.5"},
                                                    {1e15, "1000000000000000.0"},
                                                    {1e-7, "1e-7"},
                                                    {0.001, "0.001"},
                                                    {2.5e-300, "2.5e-300"},
                                                    {std::nan(""), "null"},
                                                    {-std::numeric_limits<double>::infinity(), "null"}}) {
    std::string out;
    json::write_f64(out, v);
    EXPECT_EQ(out, text) << v;
  }
  std::string f;
  // The shortest digits are chosen for the float itself; widening 0.1f to double first would print
  // 0.10000000149011612.
  json::write_f32(f, 0.1f);
  EXPECT_EQ(f, "0.1");
  f.clear();
  json::write_f32(f, std::nanf(""));
  EXPECT_EQ(f, "null");
}

TEST(JsonWriter, TextAndValueFormsListTheSameKeys) {
  Sample s{80, 0.1f, std::nullopt, std::nullopt, {1, 2}};
  EXPECT_EQ(to_json(s), R"({"port":80,"ratio":0.1,"note":null,"counts":[1,2]})");
  // The generic value sorts its keys and holds the float as a double, so order and digits differ
  // from the direct text. Both forms leave out the absent extra and write the absent note as null.
  EXPECT_EQ(json::to_text(to_value(s)), R"({"counts":[1,2],"note":null,"port":80,"ratio":0.10000000149011612})");
  s.extra = "x";
  s.ratio = std::numeric_limits<float>::infinity();
  EXPECT_EQ(to_json(s), R"({"port":80,"ratio":null,"note":null,"extra":"x","counts":[1,2]})");
  EXPECT_TRUE(to_value(s)["ratio"].is_null());
}

// Columns count bytes consumed on the current line, starting from 1, with 0 meaning nothing has
// been read. An unexpected character counts itself: in {"id" 1} the digit is the seventh byte,
// hence column 7. At end of input the column is that of the last byte. The request record is only
// a vehicle here, since these errors come from the text and not from its fields.
TEST(JsonReader, ScanErrors) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {R"({"id":1,"method":"x","params":[1,2)", "EOF while parsing a list at line 1 column 34"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"id":1,"method":"x)", "EOF while parsing a string at line 1 column 19"},
      {R"({"id" 1})", "expected `:` at line 1 column 7"},
      {R"({"id":1 "method":"x"})", "expected `,` or `}` at line 1 column 9"},
      {R"({"id":1,"method":"x","params":[1 2]})", "expected `,` or `]` at line 1 column 34"},
      {R"({"id":1,"method":"x","params":nul})", "expected ident at line 1 column 34"},
      {R"({"id":1,"method":"x","params":tru})", "expected ident at line 1 column 34"},
      {R"({"id":1,"method":"x","params":@})", "expected value at line 1 column 31"},
      {R"({"id":1,"method":"\q"})", "invalid escape at line 1 column 20"},
      {R"({"id":1,"method":"x","params":01})", "invalid number at line 1 column 32"},
      {R"({"id":1,"method":"x","params":1.})", "invalid number at line 1 column 33"},
      {R"({"id":1,"method":"x","params":-x})", "invalid number at line 1 column 32"},
      {R"({"id":1,"method":"x","params":1e999})", "number out of range at line 1 column 35"},
      {R"({"id":1,"method":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"id":1,"method":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 30"},
      {R"({"id":1,"method":"\uD800x"})", "unexpected end of hex escape at line 1 column 25"},
      {R"({"id":1,"method":"\u12"})", "invalid escape at line 1 column 23"},
      {"{\"id\":1,\"method\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      {R"({"id":1,"method":"x",1:2})", "key must be a string at line 1 column 22"},
      {R"({"id":1,"method":"x",})", "trailing comma at line 1 column 22"},
      {R"({"id":1,"method":"x","params":[1,]})", "trailing comma at line 1 column 34"},
      {R"({"id":1,"method":"x"}x)", "trailing characters at line 1 column 22"},
      {"{\"id\":1,\"method\":\"x\"}\n \n", "ok"},
      {"{\"id\":1,\"method\":\"x\xff\"}", "invalid unicode code point at line 1 column 20"},
  };
  // The input is printed on failure because many rows share the same message and differ only in
  // column.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.in), c.error) << c.in;
}

// Here the JSON is mostly well formed but does not fit the record. A wrong scalar is reported
// after it has been read, so null at bytes 18 to 21 gives column 21, whereas a wrong list or
// object is reported before its bracket is consumed, giving 17. A duplicate is caught right after
// the second key, before its value, and missing fields are reported at the closing brace, the
// first declared one first.
TEST(JsonReader, RecordErrors) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Integers too large for 64 bits and -0 turn into floating point while scanning, so they fail as
  // a wrong type rather than a wrong value. Unknown keys are skipped with whatever they contain.
  // In the array form a fourth element is reported as trailing characters.
  const Case cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"method":"x"})", "missing field `id` at line 1 column 14"},
      {R"({"id":1})", "missing field `method` at line 1 column 8"},
      {R"({"id":1,"id":2,"method":"x"})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":-1,"method":"x"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.5,"method":"x"})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"id":18446744073709551616,"method":"x"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
      {R"({"id":-0,"method":"x"})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
      {R"({"id":"7","method":"x"})", "invalid type: string \"7\", expected u64 at line 1 column 9"},
      {R"({"id":1,"method":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"id":1,"method":[1]})", "invalid type: sequence, expected a string at line 1 column 17"},
      {R"({"id":1,"method":{}})", "invalid type: map, expected a string at line 1 column 17"},
      {R"({"id":1,"method":true})", "invalid type: boolean `true`, expected a string at line 1 column 21"},
      {"7", "invalid type: integer `7`, expected struct RpcRequest at line 1 column 1"},
      {R"("a\tb")", "invalid type: string \"a\\tb\", expected struct RpcRequest at line 1 column 6"},
      {"[1]", "invalid length 1, expected struct RpcRequest with 3 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct RpcRequest with 3 elements at line 1 column 2"},
      {R"([1,"x",null,4])", "trailing characters at line 1 column 13"},
      {R"({"id":1,"method":"x","extra":{"deep":[1,{"a":null}]}})", "ok"},
      {R"({"method":"x", "id":1 , "params":{"b":1,"a":2}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.in), c.error) << c.in;
}

TEST(JsonReader, RequestForms) {
  // The array form may stop early when the remaining fields have defaults; params is then null.
  auto r = from_json<RpcRequest>(R"([1,"x"])");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, (RpcRequest{1, "x", nullptr}));
  r = from_json<RpcRequest>(R"({"params":{"b":1,"a":[true]},"method":"m","id":18446744073709551615})");
  ASSERT_TRUE(r);
  // The largest u64 must survive exactly, which it would not if ids passed through a double.
  EXPECT_EQ(r->id, 18446744073709551615u);
  // The keys of params come back sorted because the generic value does not keep input order, while
  // the record's own keys follow the declared order.
  EXPECT_EQ(to_json(*r), R"({"id":18446744073709551615,"method":"m","params":{"a":[true],"b":1}})");
  r = from_json<RpcRequest>(R"({"id":1,"method":"m","params":{"a":1,"a":2}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->params["a"], 2);  // a repeated key in a value keeps the last
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](int depth) {
    // The request object is the first level; params holds the rest.
    std::string open, close;
    // Starts at 1 because the request object already uses one level, so nested(127) adds 126
    // brackets.
    for (int i = 1; i < depth; ++i) {
      open += "[";
      close += "]";
    }
    return R"({"id":1,"method":"x","params":)" + open + close + "}";
  };
  EXPECT_EQ(read_error(nested(127)), "ok");
  // The text before the first bracket is 30 bytes long and the 127th bracket opens level 128, so
  // the error falls at 30 + 127 = 157.
  EXPECT_EQ(read_error(nested(128)), "recursion limit exceeded at line 1 column 157");
  // Skipped values count as well.
  std::string deep = R"({"id":1,"method":"x","skip":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The key "skip" is two letters shorter than "params", so the same bracket is at 28 + 127 = 155.
  EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 155");
}

// Range and type are checked against the field's own width: 65535 fits a u16 and 65536 is an
// invalid value, while 2.5 is an invalid type. A float field takes integers and accepts 1e-999,
// yet refuses 1e39, which is a valid double but beyond f32. [1,1] fails because the array form
// needs a place for note.
TEST(JsonReader, NumbersIntoFields) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {R"({"port":65535,"ratio":1,"note":null})", "ok"},
      {R"({"port":65536,"ratio":1,"note":null})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-1,"ratio":1,"note":null})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":2.5,"ratio":1,"note":null})", "invalid type: floating point `2.5`, expected u16 at line 1 column 11"},
      {R"({"port":1,"ratio":null,"note":null})", "invalid type: null, expected f32 at line 1 column 22"},
      {R"({"port":1,"ratio":1e39,"note":null})", "invalid value: floating point `1e39`, expected f32 at line 1 column 22"},
      {R"({"port":1,"ratio":1e-999})", "ok"},
      {R"({"port":1,"ratio":1,"counts":[1,-2]})", "invalid value: integer `-2`, expected u32 at line 1 column 34"},
      {R"({"port":1,"ratio":1,"counts":null})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"([1,1])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 5"},
      {R"([1,1,null,null])", "ok"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Sample>(c.in);
    EXPECT_EQ(r ? "ok" : r.error().full(), c.error) << c.in;
  }
  auto s = from_json<Sample>(R"({"ratio":1,"port":8,"extra":"e","note":"n"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Sample{8, 1.0f, "n", "e", {}}));
}

TEST(JsonReader, NarrowingToF32) {
  float f = 0;
  EXPECT_TRUE(json::narrow_f32(0.5, f));
  EXPECT_EQ(f, 0.5f);
  // This is the lowest finite float, so the limit itself is accepted; values beyond it, NaN and
  // infinities are refused rather than stored.
  EXPECT_TRUE(json::narrow_f32(-3.4028234663852886e38, f));
  EXPECT_FALSE(json::narrow_f32(1e39, f));
  EXPECT_FALSE(json::narrow_f32(std::nan(""), f));
  EXPECT_FALSE(json::narrow_f32(-std::numeric_limits<double>::infinity(), f));
}

// The text is first parsed into a node tree and the record is read from that tree. The tree gives
// no line or column, so these messages end without a position. Surplus array elements can be
// counted here, so six elements give a length error instead of the trailing characters the direct
// reader reports.
TEST(JsonReader, BufferedPath) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {R"([1,1,null,null,[],7])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"port":1,"port":2,"ratio":1})", "duplicate field `port`"},
      {R"({"ratio":1})", "missing field `port`"},
      {R"({"port":65536,"ratio":1})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":1,"ratio":"x"})", "invalid type: string \"x\", expected f32"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
      {R"({"port":1,"ratio":2})", "ok"},
  };
  for (const auto& c : cases) {
    auto n = json::parse_node(c.in);
    ASSERT_TRUE(n) << c.in;
    auto r = from_node<Sample>(*n);
    EXPECT_EQ(r ? "ok" : r.error().full(), c.error) << c.in;
  }
}

// Map keys may repeat, with the last value winning, unlike a record's fields, where a repeat is an
// error. The values may use either the object or the array form of a record.
TEST(JsonReader, MapsOfRecords) {
  using Map = std::map<std::string, RpcError>;
  auto m = from_json<Map>(R"({"b":{"code":"busy","message":"x"},"a":["internal","y"],"b":["not_found","z"]})");
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(*m, (Map{{"a", {RpcErrorCode::Internal, "y"}}, {"b", {RpcErrorCode::NotFound, "z"}}}));
  EXPECT_EQ(to_json(*m), R"({"a":{"code":"internal","message":"y"},"b":{"code":"not_found","message":"z"}})");
  // Column 0 shows that the wrong container is refused before its bracket is consumed.
  EXPECT_EQ(from_json<Map>("[]").error().full(), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(from_json<Map>(R"({"a":{"code":"busy"}})").error().full(), "missing field `message` at line 1 column 20");
  auto n = json::parse_node(R"({"a":1})");
  EXPECT_EQ(from_node<Map>(*n).error().full(), "invalid type: integer `1`, expected struct RpcError");
  // The printed form uses the enumerator names, such as NotFound, where the JSON form uses
  // not_found.
  EXPECT_EQ(print(*m), R"({"a": RpcError { code: Internal, message: "y" }, "b": RpcError { code: NotFound, message: "z" }})");
}

// Every value a repeatable key is given, in order; plain "counts" beside
// it still refuses a repeat.
struct Tally {
  // Grows by one element for each reading, so the result shows both how often the codec ran and in
  // which order.
  std::vector<std::uint32_t> seen;
};
// Pairs a repeatable field with an ordinary one, to show that lifting the duplicate check on one
// key leaves the other's in force.
struct Repeats {
  Tally tally;
  std::vector<std::uint32_t> counts;

  static constexpr std::string_view kName = "Repeats";
  static constexpr auto kFields = std::tuple{
      field("n", &Repeats::tally).or_default().repeatable(),
      field("counts", &Repeats::counts).or_default(),
  };
};

}  // namespace

// The unnamed namespace is closed around this because a specialization must be declared in a
// namespace that encloses the template. It must also come before the first use that reads a
// Repeats.
template <>
struct json::Codec<Tally> {
  // Appends a slot and reads into it instead of replacing earlier content, which is what lets
  // repeated keys add up. If the read fails the new slot stays behind, so the output is only
  // meaningful on success.
  static bool read(json::Scanner& s, Tally& out) { return Codec<std::uint32_t>::read(s, out.seen.emplace_back()); }
  static bool read(const json::Node& n, Tally& out, json::Failure& fail) {
    return Codec<std::uint32_t>::read(n, out.seen.emplace_back(), fail);
  }
};

namespace {

// Runs each text through both the direct and the buffered reader, which must agree on repeats. In
// the third case n appears on both sides of counts, and the result must still be 1, 2, 3 in input
// order.
TEST(JsonReader, ARepeatableKeyIsReadEachTimeItIsGiven) {
  const struct {
    std::string text;
    std::vector<std::uint32_t> seen;
    const char* error;
  } cases[] = {
      {R"({})", {}, nullptr},
      {R"({"n":1})", {1}, nullptr},
      {R"({"n":1,"counts":[],"n":2,"n":3})", {1, 2, 3}, nullptr},
      {R"({"n":1,"n":"x"})", {}, "invalid type: string \"x\", expected u32"},
      {R"({"counts":[],"n":1,"counts":[]})", {}, "duplicate field `counts`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = json::parse_node(c.text);
    ASSERT_TRUE(node);
    auto direct = from_json<Repeats>(c.text);
    auto buffered = from_node<Repeats>(*node);
    // Both results have the same type, so one loop can check them through pointers.
    for (auto* r : {&direct, &buffered}) {
      if (c.error) {
        ASSERT_FALSE(*r);
        // Only the beginning is compared because the direct reader appends a line and column and
        // the buffered one does not.
        EXPECT_TRUE(r->error().message().starts_with(c.error)) << r->error().message();
      } else {
        ASSERT_TRUE(*r) << r->error().full();
        EXPECT_EQ((*r)->tally.seen, c.seen);
      }
    }
  }
}

TEST(JsonReader, NodeKeepsOrderAndRepeats) {
  auto n = json::parse_node(R"({"b":1,"a":-2,"b":2.5,"c":[null,"s"]})");
  ASSERT_TRUE(n);
  // Both entries for b are kept, which is what allows reading from a node to detect duplicates and
  // feed repeatable fields.
  ASSERT_EQ(n->entries.size(), 4u);
  EXPECT_EQ(n->entries[0].first, "b");
  EXPECT_EQ(n->entries[1].second.kind, json::Node::Kind::I64);
  EXPECT_EQ(n->entries[2].second.kind, json::Node::Kind::F64);
  // Turning the node into a generic value loses what it kept: the keys are sorted and the later b,
  // 2.5, replaces 1.
  EXPECT_EQ(json::to_text(json::to_value(*n)), R"({"a":-2,"b":2.5,"c":[null,"s"]})");
}

TEST(JsonReader, FromGenericValue) {
  // Numbers are sorted as the scanner sorts them, however the value was built.
  nlohmann::json v = {{"port", std::int64_t{80}}, {"ratio", 1u}, {"counts", {1, 2}}, {"note", nullptr}};
  auto r = from_value<Sample>(v);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, (Sample{80, 1.0f, std::nullopt, std::nullopt, {1, 2}}));
  EXPECT_EQ(json::to_text(json::to_value(json::to_node(v))), json::to_text(v));
  v["port"] = -1;
  EXPECT_EQ(from_value<Sample>(v).error().full(), "invalid value: integer `-1`, expected u16");
  v["port"] = 8.0;
  // A double is refused for an integer field even when it has no fraction, just as 8.0 in text
  // would be.
  EXPECT_EQ(from_value<Sample>(v).error().full(), "invalid type: floating point `8.0`, expected u16");
  EXPECT_EQ(from_value<Sample>(nlohmann::json::array({1})).error().full(),
            "invalid length 1, expected struct Sample with 5 elements");
  EXPECT_EQ(from_value<Sample>("x").error().full(), "invalid type: string \"x\", expected struct Sample");
}

TEST(JsonReader, EscapesAndSurrogatesRoundTrip) {
  // The pair d83d de00 joins into one character: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600.
  auto r = from_json<RpcRequest>(R"({"id":1,"method":"\u00e9\ud83d\ude00\/\n"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "é😀/\n");
  // Writing does not restore the original escapes: the slash and the non-ASCII characters stay
  // plain, and only the newline is escaped again. The params that were not given are written as
  // null rather than left out.
  EXPECT_EQ(to_json(*r), "{\"id\":1,\"method\":\"é😀/\\n\",\"params\":null}");
}

}  // namespace
}  // namespace tarn_proto
