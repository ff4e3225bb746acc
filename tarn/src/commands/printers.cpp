// How results look on standard output. Printers read the result only by key
// and never fail: a missing or mistyped member takes its default.

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "commands/family.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn::commands {

namespace {

using read::text_of;

void pretty(const Json& v, std::size_t indent, std::string& out) {
  auto pad = [&](std::size_t n) { out.append(n, ' '); };
  if (v.is_object() && !v.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      if (!first) out += ",\n";
      first = false;
      pad(indent + 2);
      tarn_proto::json::write_string(out, k);
      out += ": ";
      pretty(e, indent + 2, out);
    }
    out += '\n';
    pad(indent);
    out += '}';
  } else if (v.is_array() && !v.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",\n";
      first = false;
      pad(indent + 2);
      pretty(e, indent + 2, out);
    }
    out += '\n';
    pad(indent);
    out += ']';
  } else {
    tarn_proto::json::write_value(out, v);  // scalars, {} and []
  }
}

}  // namespace

std::string visible(std::string_view text, bool keep_lines) {
  // C0 controls, DEL and the C1 controls, which some terminals also obey.
  static constexpr auto is_control = [](char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const tarn_proto::utf8::Decoded d = tarn_proto::utf8::decode(text, i);
    const char32_t cp = d.code_point;
    if (!d.ok) {
      out += tarn_proto::utf8::kReplacement;
    } else if (!is_control(cp) || (keep_lines && (cp == '\n' || cp == '\t'))) {
      out.append(text.substr(i, d.length));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == 0) {
      out += "\\0";
    } else {
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    }
    i += d.length;
  }
  return out;
}

std::string pretty_json(const Json& value) {
  std::string out;
  pretty(value, 0, out);
  return out;
}

void print_json(const Json& value, std::string& out) {
  pretty(value, 0, out);
  out += '\n';
}

std::string refs_line(const Json& value, std::span<const std::string_view> keys) {
  std::string line = "OK";
  for (std::string_view k : keys) {
    if (const std::string* s = text_of(value, k)) {
      line += ' ';
      line += visible(*s);
    }
  }
  return line;
}

void print_json_or(const Json& value, bool json, std::string& out) {
  if (json) return print_json(value, out);
  static constexpr std::string_view kKeys[] = {"workspace", "pane", "surface"};
  out += refs_line(value, kKeys);
  out += '\n';
}

void ok_box(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  out += "OK\n";
}

// A terminal's own screen, printed as it is: colour escapes are what
// capture-pane -e asks for, and tmux hands over no other control bytes.
void text_box(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  if (const std::string* s = text_of(result, "text")) {
    out += *s;
    out += '\n';
  }
}

// An outline ends its last line itself; an empty one still prints a line.
void page_text_box(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  if (const std::string* s = text_of(result, "text")) {
    out += visible(*s, true);
    if (!s->ends_with('\n')) out += '\n';
  }
}

Printer refs(std::vector<std::string_view> keys) {
  return [keys = std::move(keys)](const Json& result, bool json, std::string& out) {
    if (json) return print_json(result, out);
    out += refs_line(result, keys);
    out += '\n';
  };
}

namespace read {

namespace {
const Json kNull;
}  // namespace

const Json& member(const Json& v, std::string_view key) {
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

const std::string* text_of(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_string() ? &m.get_ref<const std::string&>() : nullptr;
}

std::string raw_text(const Json& v, std::string_view key, std::string_view fallback) {
  const std::string* s = text_of(v, key);
  return s != nullptr ? *s : std::string(fallback);
}

std::string text(const Json& v, std::string_view key, std::string_view fallback) {
  return visible(raw_text(v, key, fallback));
}

const Json& list(const Json& v, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json& m = member(v, key);
  return m.is_array() ? m : kEmpty;
}

bool has_member(const Json& v, std::string_view key) { return v.is_object() && v.contains(key); }

}  // namespace read

}  // namespace tarn::commands
