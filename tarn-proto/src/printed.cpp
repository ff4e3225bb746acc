// The printed form: one line per value, for diagnostics.

#include <cmath>

#include "shortest.hpp"
#include "tarn_proto/codec.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn_proto::json {
namespace {

// Characters shown as \u{..}: controls, invisible format characters,
// combining marks, private use and non-characters. Printable ASCII and most
// visible text print as they are.
constexpr std::pair<char32_t, char32_t> kEscaped[] = {
    {0x00, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},       {0x300, 0x36F},     {0x483, 0x489},
    {0x591, 0x5BD},     {0x5BF, 0x5BF},     {0x5C1, 0x5C2},     {0x5C4, 0x5C5},     {0x5C7, 0x5C7},
    {0x600, 0x605},     {0x610, 0x61A},     {0x61C, 0x61C},     {0x64B, 0x65F},     {0x670, 0x670},
    {0x6D6, 0x6DD},     {0x6DF, 0x6E4},     {0x6E7, 0x6E8},     {0x6EA, 0x6ED},     {0x70F, 0x70F},
    {0x900, 0x903},     {0x93A, 0x93C},     {0x93E, 0x94F},     {0x951, 0x957},     {0x962, 0x963},
    {0x180B, 0x180F},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F},   {0x20D0, 0x20FF},   {0x302A, 0x302F},   {0x3099, 0x309A},   {0xD800, 0xDFFF},
    {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x1D165, 0x1D169}, {0x1D16D, 0x1D172}, {0x1D173, 0x1D182}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

// Relies on the table being sorted and free of overlaps: the scan stops at the first range that
// starts above cp. 'A' (0x41) passes the first range and stops at 0x7F with false, while 0x301
// falls within 0x300 to 0x36F. A range added out of order could be missed.
bool needs_escape(char32_t cp) {
  for (auto [lo, hi] : kEscaped) {
    if (cp < lo) return false;
    if (cp <= hi) return true;
  }
  return false;
}

template <class F>
void print_float(std::string& out, F v) {
  // NaN and the infinities have no digits to lay out, so they must leave before shortest is
  // called.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  const detail::Shortest s = detail::shortest(v);
  const int len = static_cast<int>(s.digits.size());
  const F mag = std::fabs(v);
  // The sign comes from the converted text rather than a comparison with zero, so negative zero
  // prints as "-0.0".
  if (s.negative) out.push_back('-');
  // Zero and magnitudes from 1e-4 up to but not including 1e16 are written in full; others get an
  // exponent.
  if (mag == 0 || (mag >= F(1e-4) && mag < F(1e16))) {
    // 0.05 has digits "5" and point -1, so one zero is added after "0.".
    if (s.point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-s.point), '0');
      out += s.digits;
    } else if (s.point >= len) {
      out += s.digits;
      out.append(static_cast<std::size_t>(s.point - len), '0');
      out += ".0";
    } else {
      out.append(s.digits, 0, static_cast<std::size_t>(s.point));
      out.push_back('.');
      out.append(s.digits, static_cast<std::size_t>(s.point));
    }
    return;
  }
  out.push_back(s.digits[0]);
  if (len > 1) {
    out.push_back('.');
    out.append(s.digits, 1);
  }
  out.push_back('e');
  // The digits stand for 0.DIGITS, and moving one digit before the point lowers the exponent by
  // one: 1e-7 has point -6 and prints "1e-7".
  out += std::to_string(s.point - 1);
}

}  // namespace

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const utf8::Decoded d = utf8::decode(s, i);
    // 0xFFFD lies between two ranges of the table, so a broken sequence is not escaped and reaches
    // the replacement branch below.
    const char32_t cp = d.ok ? d.code_point : 0xFFFD;
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (needs_escape(cp)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += "}";
        } else if (d.ok) {
          out.append(s.substr(i, d.length));
        } else {
          out += utf8::kReplacement;
        }
    }
    i += d.length;
  }
  out.push_back('"');
  return out;
}

// Floats keep their own type: 0.1f widened to double would print as 0.10000000149011612.
void print_f32(std::string& out, float v) { print_float(out, v); }
void print_f64(std::string& out, double v) { print_float(out, v); }

void print_value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case T::number_unsigned:
    case T::number_integer:
    case T::number_float:
      out += "Number(";
      write_value(out, v);
      out += ")";
      return;
    case T::string:
      out += "String(";
      out += quote_debug(v.get_ref<const std::string&>());
      out += ")";
      return;
    case T::array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        print_value(out, e);
      }
      out += "]";
      return;
    }
    case T::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_debug(k);
        out += ": ";
        // Recurses into nested values, so the whole tree ends up on one line; strings and keys
        // have their line feeds escaped.
        print_value(out, e);
      }
      out += "}";
      return;
    }
    // Takes null and the kinds not listed above, such as binary.
    default: out += "Null"; return;
  }
}

}  // namespace tarn_proto::json
