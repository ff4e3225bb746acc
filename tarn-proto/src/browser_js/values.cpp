// How values enter page scripts and how page text comes back.

#include <charconv>
#include <cmath>

#include "browser_js/fill.hpp"
#include "tarn_proto/browser_js.hpp"
#include "tarn_proto/json.hpp"

namespace tarn_proto::browser_js {

namespace detail {

std::string fill(std::string_view script, std::initializer_list<Slot> slots) {
  std::string out;
  out.reserve(script.size());
  std::size_t at = 0;
  while (at < script.size()) {
    const std::size_t mark = script.find("__", at);
    if (mark == std::string_view::npos) break;
    out.append(script.substr(at, mark - at));
    at = mark;
    const Slot* hit = nullptr;
    for (const Slot& s : slots) {
      if (script.substr(at).starts_with(s.first)) {
        hit = &s;
        break;
      }
    }
    if (hit) {
      out.append(hit->second);
      at += hit->first.size();
    } else {
      out.push_back('_');  // "__" of the script itself, such as window.__tarnLog
      ++at;
    }
  }
  out.append(script.substr(std::min(at, script.size())));
  return out;
}

}  // namespace detail

std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

std::string number(double v) {
  if (!std::isfinite(v)) return "0";
  // Fixed notation of the largest double has 309 digits; of the smallest, 2 + 323 + 1.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

bool is_reference(std::string_view target) {
  bool reference = target.size() >= 2 && target[0] == 'e';
  for (std::size_t i = 1; reference && i < target.size(); ++i) reference = target[i] >= '0' && target[i] <= '9';
  return reference;
}

std::string target_selector(std::string_view target) {
  if (!is_reference(target)) return std::string(target);
  return "[data-tarn-ref=\"" + std::string(target) + "\"]";
}

std::string selector_check_expr(std::string_view selector) {
  // Parsed against an empty fragment: nothing is looked for, only read.
  return "(function(){try{document.createDocumentFragment().querySelector(" + json_string(selector) +
         ");return true;}catch(e){return false;}})()";
}

namespace {

// The code unit of a \uXXXX escape starting at `at`, or -1.
long escape_at(std::string_view t, std::size_t at) {
  if (at + 6 > t.size() || t[at] != '\\' || t[at + 1] != 'u') return -1;
  unsigned v = 0;
  auto r = std::from_chars(t.data() + at + 2, t.data() + at + 6, v, 16);
  if (r.ec != std::errc() || r.ptr != t.data() + at + 6) return -1;
  return static_cast<long>(v);
}

bool is_high(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// A backslash only ever appears inside a string of valid JSON, and there
// escapes come in pairs of characters, so walking escape by escape never
// mistakes an escaped backslash followed by "u" for an escape.
std::string well_formed_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    const long unit = escape_at(text, i);
    if (unit < 0) {  // \n, \\ and the like, or a broken escape the reader will report
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high(unit) && is_low(escape_at(text, i + 6))) {
      out.append(text.substr(i, 12));
      i += 12;
    } else if (is_high(unit) || is_low(unit)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(text.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

}  // namespace tarn_proto::browser_js
