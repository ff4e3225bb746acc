#pragma once
// The JSON layer under every record: the compact writer, the buffered tree
// (`Node`) that keeps key order and repeated keys, and the streaming
// `Scanner` that reads records straight from text. Records themselves are
// described once in codec.hpp; this header holds only what is independent
// of any record.
//
// Reader failures carry the exact texts other programs and people see, and on
// the direct path a " at line L column C" position counted in bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn_proto/error.hpp"

namespace tarn_proto::json {

// ---------------------------------------------------------------- writer

// Appends `s` as a JSON string: only '"', '\\' and control characters are
// escaped; bytes that are not valid UTF-8 are written as U+FFFD, so the
// output is always valid JSON.
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
// Shortest text that reads back to the same value, "1.0" for whole numbers,
// `null` when not finite.
void write_f64(std::string& out, double v);
void write_f32(std::string& out, float v);
// A generic value, object keys in the value's own (ascending byte) order.
// Write values with this rather than nlohmann's dump(), which throws on text
// that is not valid UTF-8 and formats floats differently.
void write_value(std::string& out, const nlohmann::json& v);
std::string to_text(const nlohmann::json& v);

// The number part of write_f64/write_f32 for a finite value.
std::string format_f64(double v);
std::string format_f32(float v);

// ---------------------------------------------------------------- tree

// A scanned JSON text, as a reader sees it before it knows what record the
// text holds. Objects keep their keys in the order met, repeats included.
struct Node {
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Entry = std::pair<std::string, Node>;

  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;     // Array
  std::vector<Entry> entries;  // Object

  bool is(Kind k) const { return kind == k; }
};

// The generic value of a node (a repeated key keeps its last value).
nlohmann::json to_value(const Node& n);
// The node of a generic value, numbers sorted as the scanner sorts them, so a
// record read from a value fails with the same texts as one read from text.
Node to_node(const nlohmann::json& v);

// A number as the scanner reads it: non-negative integers that fit are U64,
// negative ones that fit I64, everything else F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// ---------------------------------------------------------------- failures

// One reader failure. Failures raised while building a record from a
// buffered tree have no position; the direct reader gives them the place the
// scanner has reached when they leave the record being read.
struct Failure {
  std::string text;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;

  bool set(std::string t) {
    text = std::move(t);
    positioned = false;
    return false;
  }
  Error to_error() const;
};

// What a reader names when it meets a value of the wrong kind.
std::string describe(const Node& n);
std::string describe(const Number& n);
// A text in double quotes with the escapes of the printed form.
std::string quote_debug(std::string_view s);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "struct X with N elements" / "N elements in sequence".
std::string length_text(std::string_view expected, std::size_t n);
std::string in_sequence(std::size_t n);

// A 64-bit float as a finite 32-bit one; false when `v` is not finite or
// beyond the 32-bit range (where a plain cast would give an infinity).
// Values entering the model from anywhere but the readers go through this.
bool narrow_f32(double v, float& out);

// Narrowing of a scanned number into a field type; on failure `err` holds the
// reader's text.
bool number_to(const Number& n, std::uint64_t max, std::string_view expected, std::uint64_t& out,
               std::string& err);
bool number_to(const Number& n, double& out, std::string& err);
bool number_to(const Number& n, float& out, std::string& err);

// ---------------------------------------------------------------- scanner

// Reads JSON text token by token. Every method that returns bool returns
// false after recording a failure in `failure()`; the reader then stops.
class Scanner {
 public:
  static constexpr int kMaxDepth = 128;  // the 128th nested array or object fails

  explicit Scanner(std::string_view text) : text_(text) {}

  Failure& failure() { return failure_; }

  // Skips white space; the next byte, or -1 at the end.
  int peek_ws();
  void eat() { ++pos_; }

  // Failure at the bytes consumed so far / including the byte looked at.
  bool fail_here(std::string text);
  bool fail_peek(std::string text);
  // Records a failure without position; a record reader places it later.
  bool fail(std::string text) { return failure_.set(std::move(text)); }
  // Gives a failure without position the place reached now.
  void fix_position();

  // Scalars. Each starts by skipping white space.
  bool read_string(std::string& out, std::string_view expected);
  bool read_bool(bool& out, std::string_view expected);
  bool read_number(Number& out, std::string_view expected);
  // `null` (consumed, true) or anything else (left in place, false).
  bool take_null(bool& was_null);
  bool read_node(Node& out);
  bool read_value(nlohmann::json& out);
  bool skip_value();
  // Reads the value standing here only to name it: "invalid type: U, expected E".
  bool invalid_type(std::string_view expected);
  // A variant name given as a string; its index in `names`.
  bool read_identifier(std::span<const std::string_view> names, std::size_t& index);

  // Containers. `enter` checks the nesting limit and consumes '[' or '{'.
  bool enter();
  void leave() { ++depth_left_; }
  // Next key of an object; `done` at its closing brace (left unconsumed).
  bool next_key(bool& first, std::string& key, bool& done);
  bool colon();
  // Positions at the next element of an array; `done` at its closing bracket.
  bool next_element(bool& first, bool& done);
  bool end_object();
  bool end_array();
  // After a failure inside an object or array: steps as far as end_object or
  // end_array would, then fixes the failure's position. Returns false.
  bool abandon_object();
  bool abandon_array();
  // Only white space may follow the value.
  bool finish();

 private:
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  bool parse_ident(std::string_view rest);
  bool parse_number(bool positive, Number& out);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool hex4(std::uint32_t& out);
  void position(std::size_t at, std::size_t& line, std::size_t& column) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kMaxDepth;
  Failure failure_;
};

// Scans a whole text into a tree / a generic value (direct path).
Result<Node> parse_node(std::string_view text);
Result<nlohmann::json> parse_value(std::string_view text);

}  // namespace tarn_proto::json
