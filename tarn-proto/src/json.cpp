/*
 * Writes JSON text, converts between two in-memory trees, words the error messages, and scans JSON
 * text. The scanner moves one position forward through the text; its readers return false on
 * failure and leave the message and its place in a shared failure record, so a caller must stop at
 * the first false. The parse functions at the end run a reader, check that nothing follows the
 * value, and turn that record into an Error. One tree keeps object entries in input order with
 * repeats, while the nlohmann one keeps a single value per key.
 */
#include "tarn_proto/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "tarn_proto/utf8.hpp"
#include "shortest.hpp"

namespace tarn_proto::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Takes an int so that the negative end-of-text result of peek() can be passed straight in; it
// counts as no digit, which ends the digit loops.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The layout rules of the common shortest-float formatter: plain notation
// with ".0" within a window around the point, exponent notation outside.
using detail::Shortest;
using detail::shortest;

// The digits are read as 0.DIGITS times ten to the power k, so k is where the point falls. With
// digits "15", k = 1 gives 1.5, k = 3 gives 150.0 and k = -1 gives 0.015. Beyond max_k, or at
// min_k and below, the exponent form is used.
std::string layout_float(const Shortest& s, int max_k, int min_k) {
  std::string out;
  if (s.negative) out.push_back('-');
  const int len = static_cast<int>(s.digits.size());
  const int k = s.point;
  const int exponent = k - len;
  if (exponent >= 0 && k <= max_k) {
    out += s.digits;
    out.append(static_cast<std::size_t>(exponent), '0');
    out += ".0";
  } else if (k > 0 && k <= max_k) {
    out.append(s.digits, 0, k);
    out.push_back('.');
    out.append(s.digits, k);
  } else if (k > min_k && k <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += s.digits;
  } else {
    out.push_back(s.digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(s.digits, 1);
    }
    out.push_back('e');
    // One digit stands before the point here, so the exponent is one less than k: "15" with k = 21
    // becomes 1.5e20.
    out += std::to_string(k - 1);
  }
  return out;
}

void write_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

// ---------------------------------------------------------------- writer

std::string format_f64(double v) { return layout_float(shortest(v), 16, -5); }
// The limits differ from those for doubles. 1e15 is the largest power of ten a double writes out
// in full and 1e12 the largest for a float; at the small end the last plain powers are 0.00001 and
// 0.000001.
std::string format_f32(float v) { return layout_float(shortest(v), 13, -6); }

// Copies unescaped stretches in one go: run marks the first byte not yet copied, and flush appends
// everything from there up to i. Valid multi-byte characters stay inside the stretch, while
// malformed UTF-8 is replaced, so the output holds no malformed bytes from s.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0, i = 0;
  auto flush = [&] { out.append(s.substr(run, i - run)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      utf8::Decoded d = utf8::decode(s, i);
      if (d.ok) {
        i += d.length;
        continue;
      }
      flush();
      out += utf8::kReplacement;
      i += d.length;
      // The bad bytes were replaced, so the next stretch has to start after them or they would be
      // copied as well.
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: write_hex_escape(out, c);
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t v) {
  // The longest 64-bit value takes 20 characters, so the conversion cannot run out of room and its
  // error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
  // JSON has no spelling for NaN or the infinities, so they become null and do not read back as
  // numbers.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += format_f64(v);
}

void write_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += format_f32(v);
}

// Recurses once per nesting level. Keys come out in the order nlohmann::json holds them, which is
// sorted, not the order they were inserted or parsed in.
void write_value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_unsigned: write_u64(out, v.get<std::uint64_t>()); return;
    case T::number_integer: write_i64(out, v.get<std::int64_t>()); return;
    case T::number_float: write_f64(out, v.get<double>()); return;
    case T::string: write_string(out, v.get_ref<const std::string&>()); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_value(out, e);
      }
      out.push_back('}');
      return;
    }
    default: out += "null"; return;  // null, and the binary/discarded kinds we never build
  }
}

std::string to_text(const nlohmann::json& v) {
  std::string out;
  write_value(out, v);
  return out;
}

// ---------------------------------------------------------------- tree

nlohmann::json to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.b;
    case Node::Kind::U64: return n.u;
    case Node::Kind::I64: return n.i;
    case Node::Kind::F64: return n.f;
    case Node::Kind::String: return n.s;
    case Node::Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& e : n.items) a.push_back(to_value(e));
      return a;
    }
    case Node::Kind::Object: {
      auto o = nlohmann::json::object();
      // Assigning through the key means a repeated key ends with its last value, the same result
      // read_value gives for the same text.
      for (const auto& [k, e] : n.entries) o[k] = to_value(e);
      return o;
    }
  }
  return nullptr;
}

// Rebuilds the tree so that numbers have the kinds the scanner would give them: non-negative
// integers as U64, negative ones as I64.
Node to_node(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  Node n;
  switch (v.type()) {
    case T::boolean:
      n.kind = Node::Kind::Bool;
      n.b = v.get<bool>();
      break;
    case T::number_unsigned:
      n.kind = Node::Kind::U64;
      n.u = v.get<std::uint64_t>();
      break;
    case T::number_integer:
      // A value built in code may hold a non-negative number as signed.
      if (const auto i = v.get<std::int64_t>(); i >= 0) {
        n.kind = Node::Kind::U64;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Node::Kind::I64;
        n.i = i;
      }
      break;
    case T::number_float:
      n.kind = Node::Kind::F64;
      n.f = v.get<double>();
      break;
    case T::string:
      n.kind = Node::Kind::String;
      n.s = v.get_ref<const std::string&>();
      break;
    case T::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(v.size());
      for (const auto& e : v) n.items.push_back(to_node(e));
      break;
    case T::object:
      n.kind = Node::Kind::Object;
      n.entries.reserve(v.size());
      for (const auto& [k, e] : v.items()) n.entries.emplace_back(k, to_node(e));
      break;
    default: break;  // null, and the binary/discarded kinds we never build
  }
  return n;
}

// ---------------------------------------------------------------- failures

Error Failure::to_error() const {
  if (!positioned) return Error(text);
  return Error(text + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: break;
  }
  if (std::isnan(n.f)) return "floating point `NaN`";
  if (std::isinf(n.f)) return n.f > 0 ? "floating point `inf`" : "floating point `-inf`";
  return "floating point `" + format_f64(n.f) + "`";
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case Node::Kind::U64: return describe(Number{Number::Kind::U64, n.u, 0, 0});
    case Node::Kind::I64: return describe(Number{Number::Kind::I64, 0, n.i, 0});
    case Node::Kind::F64: return describe(Number{Number::Kind::F64, 0, 0, n.f});
    case Node::Kind::String: return "string " + quote_debug(n.s);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "null";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// The wording depends on the count: one name gives "expected `a`", two give "expected `a` or `b`",
// and three or more give "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  if (names.empty()) return out + "nothing";  // never built: every union has variants
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return out + q(names[0]);
  if (names.size() == 2) return out + q(names[0]) + " or " + q(names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

std::string length_text(std::string_view expected, std::size_t n) {
  return std::string(expected) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// Accepts only a U64 no greater than max, and leaves out untouched otherwise. A negative or too
// large integer is an invalid value, but a float is an invalid type even when whole, so 1.0 is
// refused. The scanner also yields floats for "-0" and for integers beyond 64 bits, which are
// refused the same way.
bool number_to(const Number& n, std::uint64_t max, std::string_view expected, std::uint64_t& out,
               std::string& err) {
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > max) break;
      out = n.u;
      return true;
    case Number::Kind::I64: break;
    case Number::Kind::F64: err = invalid_type(describe(n), expected); return false;
  }
  err = invalid_value(describe(n), expected);
  return false;
}

// Cannot fail. Integers above 2^53 may be rounded to the nearest double.
bool number_to(const Number& n, double& out, std::string&) {
  switch (n.kind) {
    case Number::Kind::U64: out = static_cast<double>(n.u); break;
    case Number::Kind::I64: out = static_cast<double>(n.i); break;
    case Number::Kind::F64: out = n.f; break;
  }
  return true;
}

bool narrow_f32(double v, float& out) {
  // The test comes before the cast because converting an out-of-range double to float is
  // undefined. A value just above the float maximum is refused even where rounding would have
  // brought it back down.
  if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return false;  // NaN fails too
  out = static_cast<float>(v);
  return true;
}

bool number_to(const Number& n, float& out, std::string& err) {
  double d = 0;
  number_to(n, d, err);
  // A number beyond the 32-bit range would become an infinity, which could
  // never be written back: refuse it here, where values enter.
  if (!narrow_f32(d, out)) {
    err = invalid_value(describe(n), "f32");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- scanner

void Scanner::position(std::size_t at, std::size_t& line, std::size_t& column) const {
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = at - line_start;
}

// Blames the byte consumed last, so callers eat an offending byte before calling this. It returns
// false to let them fail in one statement.
bool Scanner::fail_here(std::string text) {
  failure_.text = std::move(text);
  failure_.positioned = true;
  position(pos_, failure_.line, failure_.column);
  return false;
}

// Blames the next byte, which is still unconsumed, hence the extra one. At the end of the text
// there is no such byte and the position is held at the end.
bool Scanner::fail_peek(std::string text) {
  failure_.text = std::move(text);
  failure_.positioned = true;
  position(std::min(pos_ + 1, text_.size()), failure_.line, failure_.column);
  return false;
}

void Scanner::fix_position() {
  // A place recorded earlier is nearer the cause, so it is kept.
  if (failure_.positioned) return;
  failure_.positioned = true;
  position(pos_, failure_.line, failure_.column);
}

int Scanner::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return peek();
}

// The caller has already consumed the first letter, so rest is the word without it. A wrong byte
// is eaten before it is reported: "nulx" fails at column 4.
bool Scanner::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = peek();
    if (c < 0) return fail_here(std::string(kEofValue));
    eat();
    if (c != static_cast<unsigned char>(expected)) return fail_here("expected ident");
  }
  return true;
}

// When positive is false the caller has already consumed the minus sign, and start steps back over
// it so that the float conversion sees it. The pass checks the grammar and builds the integer
// together; the text is converted again only for a float.
bool Scanner::parse_number(bool positive, Number& out) {
  const std::size_t start = positive ? pos_ : pos_ - 1;
  int c = peek();
  if (c < 0) return fail_here(std::string(kEofValue));
  eat();
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero must stand alone, so "01" is refused at the 1.
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      // Tests for overflow before multiplying. For 18446744073709551616 the last step has sig =
      // 1844674407370955161 and d = 6; the limit is then 1844674407370955160, so the number
      // becomes a float. Later digits are still consumed, but sig is no longer used.
      if (!is_float && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) is_float = true;
      if (!is_float) sig = sig * 10 + d;
      eat();
    }
  } else {
    return fail_here("invalid number");
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) return fail_peek(peek() < 0 ? std::string(kEofValue) : "invalid number");
    while (is_digit(peek())) eat();
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = peek();
    if (d < 0) return fail_here(std::string(kEofValue));
    eat();
    if (!is_digit(d)) return fail_here("invalid number");
    while (is_digit(peek())) eat();
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out = {Number::Kind::U64, sig, 0, 0};
    } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
      out = {Number::Kind::F64, 0, 0, -static_cast<double>(sig)};  // "-0" is a float too
    } else {
      // Negates in unsigned arithmetic, where wrapping is defined. Negating after the cast would
      // overflow for 2^63.
      out = {Number::Kind::I64, 0, static_cast<std::int64_t>(0 - sig), 0};
    }
    return true;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double v = 0;
  auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large fails; too small rounds to zero. Which one is decided by the
    // position of the first significant digit.
    std::string_view t(first, last - first);
    const bool neg = t[0] == '-';
    if (neg) t.remove_prefix(1);
    auto epos = t.find_first_of("eE");
    std::string_view mant = t.substr(0, epos);
    long long exp = 0;
    if (epos != std::string_view::npos) {
      std::string_view e = t.substr(epos + 1);
      bool eneg = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
      // The cap keeps a very long exponent from overflowing while leaving its sign and rough size
      // intact.
      for (char ch : e) exp = std::min<long long>(exp * 10 + (ch - '0'), 1'000'000'000);
      if (eneg) exp = -exp;
    }
    auto dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    // Where the first significant digit sits: the count of digits before the point, or minus the
    // count of zeros right after it. So 1e400 gives 1 + 400 and fails, while 0.001e-400 gives -2 -
    // 400 and becomes zero.
    long long magnitude = 0;
    if (ip.find_first_not_of('0') != std::string_view::npos) {
      magnitude = static_cast<long long>(ip.size() - ip.find_first_not_of('0'));
    } else if (dot != std::string_view::npos) {
      std::string_view fp = mant.substr(dot + 1);
      auto nz = fp.find_first_not_of('0');
      magnitude = nz == std::string_view::npos ? -1'000'000'000 : -static_cast<long long>(nz);
    }
    if (magnitude + exp > 0) return fail_here("number out of range");
    // The sign survives underflow, so a tiny negative number reads as -0.0.
    v = neg ? -0.0 : 0.0;
  }
  out = {Number::Kind::F64, 0, 0, v};
  return true;
}

bool Scanner::hex4(std::uint32_t& out) {
  if (pos_ + 4 > text_.size()) {
    // Moves to the end so that the error is placed where the text ran out.
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    int c = peek();
    eat();
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return fail_here("invalid escape");
    out = out * 16 + static_cast<std::uint32_t>(v);
  }
  return true;
}

bool Scanner::parse_escape(std::string& out) {
  int c = peek();
  if (c < 0) return fail_here("EOF while parsing a string");
  eat();
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  std::uint32_t n = 0;
  if (!hex4(n)) return false;
  // A low surrogate means something only after a high one, so it cannot come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n >= 0xD800 && n <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      int d = peek();
      if (d < 0) return fail_here("EOF while parsing a string");
      eat();
      if (d != want) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t lo = 0;
    if (!hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    // Each half carries ten bits. D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    n = 0x10000 + ((n - 0xD800) << 10) + (lo - 0xDC00);
  }
  utf8::append_code_point(out, n);
  return true;
}

// Called after the opening quote has been consumed, and consumes the closing one. Clearing out
// first lets callers reuse one buffer, as the object loops do with their key.
bool Scanner::parse_string(std::string& out) {
  out.clear();
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    std::string_view raw = text_.substr(run, pos_ - run);
    // Checking a whole stretch is enough: it ends only at an ASCII byte or the end of the text, so
    // no valid character is split across two stretches.
    if (std::size_t ok = utf8::valid_prefix(raw); ok != raw.size()) {
      // Steps just past the first bad byte, because fail_here names the byte before the position.
      pos_ = run + ok + 1;
      return fail_here("invalid unicode code point");
    }
    out.append(raw);
    int c = peek();
    if (c < 0) return fail_here("EOF while parsing a string");
    eat();
    if (c == '"') return true;
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!parse_escape(out)) return false;
  }
}

bool Scanner::read_string(std::string& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c != '"') return invalid_type(expected);
  eat();
  return parse_string(out);
}

bool Scanner::read_bool(bool& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c == 't') {
    eat();
    // out is set before the rest of the word is checked, so its value counts only when the call
    // returns true.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type(expected);
}

bool Scanner::read_number(Number& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c == '-') {
    eat();
    return parse_number(false, out);
  }
  if (is_digit(c)) return parse_number(true, out);
  return invalid_type(expected);
}

// True means the scan may go on, not that a null was found; was_null tells that. Any other value
// is left unread for the next reader, and only a misspelt word starting with n fails.
bool Scanner::take_null(bool& was_null) {
  was_null = peek_ws() == 'n';
  if (!was_null) return true;
  eat();
  return parse_ident("ull");
}

// Always returns false. It reads a scalar in full to name it in the message, so a syntax error
// inside that scalar is reported in place of the type mismatch. Arrays and objects are named from
// their opening bracket and left unread.
bool Scanner::invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      found = "string " + quote_debug(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      Number n;
      if (c == '-') {
        eat();
        if (!parse_number(false, n)) return false;
      } else if (is_digit(c)) {
        if (!parse_number(true, n)) return false;
      } else {
        return fail_peek("expected value");
      }
      found = describe(n);
    }
  }
  // The qualifier is needed because the member of the same name hides the free function.
  return fail_here(json::invalid_type(found, expected));
}

bool Scanner::read_identifier(std::span<const std::string_view> names, std::size_t& index) {
  int c = peek_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c != '"') return invalid_type("variant identifier");
  eat();
  std::string s;
  if (!parse_string(s)) return false;
  // The position found in names is the result. After a failure index equals names.size() if no
  // name matched, so it must not be used as a subscript.
  for (index = 0; index < names.size(); ++index) {
    if (names[index] == s) return true;
  }
  return fail_here(unknown_variant(s, names));
}

bool Scanner::enter() {
  // Bounds the recursion of the tree readers, and so their stack use. The check precedes eat() so
  // that the error names the bracket that went too deep. Each successful call is matched by
  // leave() once the items are read.
  if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
  eat();
  return true;
}

namespace {
// Steps to the next item of an object or array: `done` at `close` (left
// unconsumed), else past the "," that must follow every item but the first;
// `c` is then the item's first byte.
bool next_item(Scanner& s, char close, std::string_view expected, std::string_view eof, bool& first, bool& done,
               int& c) {
  c = s.peek_ws();
  done = false;
  if (c == close) {
    done = true;
    return true;
  }
  if (c == ',' && !first) {
    s.eat();
    c = s.peek_ws();
  } else if (c >= 0 && !first) {
    return s.fail_peek(std::string(expected));
  } else if (c < 0) {
    return s.fail_peek(std::string(eof));
  }
  // A comma before the first item gets this far without an error. It is then refused by the
  // caller, as "key must be a string" in an object or "expected value" in an array.
  first = false;
  // Closing right after a comma is an error, so "[1,]" stops here, while "[]" was already accepted
  // above.
  if (c == close) return s.fail_peek("trailing comma");
  if (c < 0) return s.fail_peek(std::string(kEofValue));
  return true;
}
}  // namespace

bool Scanner::next_key(bool& first, std::string& key, bool& done) {
  int c = 0;
  if (!next_item(*this, '}', "expected `,` or `}`", "EOF while parsing an object", first, done, c)) return false;
  if (done) return true;
  if (c == '"') {
    eat();
    return parse_string(key);
  }
  return fail_peek("key must be a string");
}

bool Scanner::colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool Scanner::next_element(bool& first, bool& done) {
  int c = 0;
  return next_item(*this, ']', "expected `,` or `]`", "EOF while parsing a list", first, done, c);
}

bool Scanner::end_object() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  return fail_peek(c < 0 ? "EOF while parsing an object" : "trailing characters");
}

// Consumes the bracket that next_element leaves in place. If a comma comes instead, the byte after
// it separates "[1,]" from an array with more elements than were read.
bool Scanner::end_array() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_peek(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
}

// Settles the position of a failure that has none yet. The closing brace is stepped over first
// when it comes next, so for {"a":1} the place is column 7, not 6. A failure that has a place
// consumes nothing.
bool Scanner::abandon_object() {
  if (!failure_.positioned && peek_ws() == '}') eat();
  fix_position();
  return false;
}

bool Scanner::abandon_array() {
  if (!failure_.positioned) {
    int c = peek_ws();
    if (c == ']') {
      eat();
    } else if (c == ',') {
      eat();
      // Skips whitespace so the recorded place is directly before the next element.
      peek_ws();
    }
  }
  fix_position();
  return false;
}

bool Scanner::finish() {
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

// Expects a fresh node, since items and entries are appended to without being cleared. Repeated
// keys are kept as separate entries in input order.
bool Scanner::read_node(Node& out) {
  int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(std::string(kEofValue));
    case 'n': eat(); out.kind = Node::Kind::Null; return parse_ident("ull");
    case 't': eat(); out.kind = Node::Kind::Bool; out.b = true; return parse_ident("rue");
    case 'f': eat(); out.kind = Node::Kind::Bool; out.b = false; return parse_ident("alse");
    case '"': eat(); out.kind = Node::Kind::String; return parse_string(out.s);
    case '[': {
      if (!enter()) return false;
      out.kind = Node::Kind::Array;
      bool first = true, done = false;
      for (;;) {
        if (!next_element(first, done)) return false;
        if (done) break;
        // The reference to the new element stays valid during the recursion, because nested calls
        // add only to that element's own lists.
        if (!read_node(out.items.emplace_back())) return false;
      }
      leave();
      return end_array();
    }
    case '{': {
      if (!enter()) return false;
      out.kind = Node::Kind::Object;
      bool first = true, done = false;
      std::string key;
      for (;;) {
        if (!next_key(first, key, done)) return false;
        if (done) break;
        if (!colon()) return false;
        // The moved-from key is reused on the next round, which works because parse_string clears
        // it before writing.
        auto& e = out.entries.emplace_back(std::move(key), Node{});
        if (!read_node(e.second)) return false;
      }
      leave();
      return end_object();
    }
    default: break;
  }
  if (c != '-' && !is_digit(c)) return fail_peek("expected value");
  Number n;
  if (c == '-') eat();
  if (!parse_number(c != '-', n)) return false;
  switch (n.kind) {
    case Number::Kind::U64: out.kind = Node::Kind::U64; out.u = n.u; break;
    case Number::Kind::I64: out.kind = Node::Kind::I64; out.i = n.i; break;
    case Number::Kind::F64: out.kind = Node::Kind::F64; out.f = n.f; break;
  }
  return true;
}

// Follows the same grammar and limits as read_node but fills an nlohmann tree, with integers kept
// signed or unsigned as parse_number classed them.
bool Scanner::read_value(nlohmann::json& out) {
  int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(std::string(kEofValue));
    case 'n': eat(); out = nullptr; return parse_ident("ull");
    case 't': eat(); out = true; return parse_ident("rue");
    case 'f': eat(); out = false; return parse_ident("alse");
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      out = nlohmann::json::array();
      bool first = true, done = false;
      for (;;) {
        if (!next_element(first, done)) return false;
        if (done) break;
        nlohmann::json e;
        if (!read_value(e)) return false;
        out.push_back(std::move(e));
      }
      leave();
      return end_array();
    }
    case '{': {
      if (!enter()) return false;
      out = nlohmann::json::object();
      bool first = true, done = false;
      std::string key;
      for (;;) {
        if (!next_key(first, key, done)) return false;
        if (done) break;
        nlohmann::json e;
        if (!colon() || !read_value(e)) return false;
        out[key] = std::move(e);  // a repeated key keeps its last value
      }
      leave();
      return end_object();
    }
    default: break;
  }
  if (c != '-' && !is_digit(c)) return fail_peek("expected value");
  Number n;
  if (c == '-') eat();
  if (!parse_number(c != '-', n)) return false;
  switch (n.kind) {
    case Number::Kind::U64: out = n.u; break;
    case Number::Kind::I64: out = n.i; break;
    case Number::Kind::F64: out = n.f; break;
  }
  return true;
}

bool Scanner::skip_value() {
  // Skipped text therefore meets the same syntax checks and depth limit as text that is kept.
  Node scratch;  // ignored values are rare and small; one scanner path keeps them exact
  return read_node(scratch);
}

Result<Node> parse_node(std::string_view text) {
  Scanner s(text);
  Node n;
  // finish() runs only after a good read, so "1 2" fails as trailing characters while a broken
  // value keeps its own error.
  if (!s.read_node(n) || !s.finish()) return fail(s.failure().to_error());
  return n;
}

Result<nlohmann::json> parse_value(std::string_view text) {
  Scanner s(text);
  nlohmann::json v;
  if (!s.read_value(v) || !s.finish()) return fail(s.failure().to_error());
  return v;
}

}  // namespace tarn_proto::json
