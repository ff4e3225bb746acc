// How results look on standard output. Printers read the result only by key
// and never fail: a missing or mistyped member takes its default.

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "tarn/commands/commands.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn::commands {

namespace {

const Json kNull;

// Member `key` of an object, null otherwise.
const Json& member(const Json& v, std::string_view key) {
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

const std::string* text_of(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_string() ? &m.get_ref<const std::string&>() : nullptr;
}

std::string raw_text(const Json& v, std::string_view key, std::string_view fallback = {}) {
  const std::string* s = text_of(v, key);
  return s != nullptr ? *s : std::string(fallback);
}

// What a printer shows of a text member. The texts come from other people
// (names, notifications, log lines, page titles), so their control
// characters are shown as escapes rather than handed to the user's terminal.
std::string text(const Json& v, std::string_view key, std::string_view fallback = {}) {
  return visible(raw_text(v, key, fallback));
}

// The elements of list `key`, empty when it is no array.
const Json& list(const Json& v, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json& m = member(v, key);
  return m.is_array() ? m : kEmpty;
}

bool has_member(const Json& v, std::string_view key) { return v.is_object() && v.contains(key); }

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

// Shortest plain decimal text that reads back to the same double: 0.5, 1.
std::string plain_decimal(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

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

void page_text_box(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  if (const std::string* s = text_of(result, "text")) {
    out += visible(*s, true);
    out += '\n';
  }
}

Printer refs(std::vector<std::string_view> keys) {
  return [keys = std::move(keys)](const Json& result, bool json, std::string& out) {
    if (json) return print_json(result, out);
    out += refs_line(result, keys);
    out += '\n';
  };
}

void print_pong(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  out += "PONG\n";
}

void print_workspace_ref(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  out += text(result, "workspace");
  out += '\n';
}

void print_unread_jump(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  if (!has_member(result, "id")) {
    out += "No unread notifications\n";
    return;
  }
  static constexpr std::string_view kKeys[] = {"workspace", "surface"};
  out += refs_line(result, kKeys);
  out += '\n';
}

void print_workspaces(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  for (const Json& w : list(result, "workspaces")) {
    out += text(w, "id", "?") + '\t' + text(w, "title", "?") + '\t' + text(w, "agent", "?") + '\t';
    out += std::to_string(list(w, "status_pills").size()) + " pill(s)\n";
  }
}

void print_layout(const Json& workspace, const Json& node, std::size_t depth, std::string& out) {
  const std::string indent(depth, ' ');
  const std::string type = raw_text(node, "type");
  if (type == "split") {
    const Json& r = member(node, "ratio");
    const double ratio = r.is_number() ? r.get<double>() : 0.5;
    out += indent + "split " + text(node, "direction", "?") + " ratio=" + plain_decimal(ratio) + '\n';
    print_layout(workspace, member(node, "first"), depth + 2, out);
    print_layout(workspace, member(node, "second"), depth + 2, out);
  } else if (type == "pane") {
    const std::string pane = raw_text(node, "pane", "?");
    out += indent + "pane " + visible(pane);
    if (const std::string* f = text_of(workspace, "focused_pane"); f != nullptr && *f == pane) out += " [focused]";
    out += '\n';
    for (const Json& p : list(workspace, "panes")) {
      const std::string* id = text_of(p, "id");
      if (id == nullptr || *id != pane) continue;
      const std::string* active = text_of(p, "active_surface");
      for (const Json& s : list(p, "surfaces")) {
        const std::string sid = text(s, "id", "?");
        out += indent + "  surface " + sid + " \"" + text(s, "title") + '"';
        if (const std::string* url = text_of(s, "url")) out += " <" + visible(*url) + '>';
        // Matches only a surface whose id is a real text, not the "?" stand-in.
        if (const std::string* real = text_of(s, "id"); active != nullptr && real != nullptr && *active == *real)
          out += " [selected]";
        out += '\n';
      }
      break;
    }
  }
}

Printer print_tree(std::optional<std::string> workspace) {
  return [filter = std::move(workspace)](const Json& result, bool json, std::string& out) {
    Json tree = result;
    if (tree.is_null()) tree = Json::object();
    if (tree.is_object() && !tree.contains("workspaces")) tree["workspaces"] = nullptr;
    if (filter && tree.is_object() && tree["workspaces"].is_array()) {
      Json kept = Json::array();
      for (Json& w : tree["workspaces"]) {
        if (const std::string* id = text_of(w, "id"); id != nullptr && *id == *filter) kept.push_back(std::move(w));
      }
      tree["workspaces"] = std::move(kept);
    }
    if (json) return print_json(tree, out);
    out += "host " + text(tree, "host", "?") + '\n';
    const std::string selected = raw_text(tree, "selected_workspace");
    for (const Json& w : list(tree, "workspaces")) {
      const std::string* id = text_of(w, "id");
      out += (id != nullptr && *id == selected) ? '*' : ' ';
      out += ' ' + text(w, "id", "?") + " \"" + text(w, "title", "?") + "\" [" + text(w, "agent", "none") +
             "] cwd=" + text(w, "cwd") + '\n';
      print_layout(w, member(w, "layout"), 2, out);
    }
  };
}

void print_panes(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& panes = list(result, "panes");
  if (panes.empty()) {
    out += "No panes\n";
    return;
  }
  const Json& focused = member(result, "focused_pane");
  for (const Json& p : panes) {
    const bool is_focused = member(p, "id") == focused;
    const std::size_t n = list(p, "surfaces").size();
    out += is_focused ? "* " : "  ";
    out += text(p, "id", "?") + "  [" + std::to_string(n) + " surface" + (n == 1 ? "" : "s") + ']';
    if (is_focused) out += "  [focused]";
    out += '\n';
  }
}

void print_pane_surfaces(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& surfaces = list(result, "surfaces");
  if (surfaces.empty()) {
    out += "No surfaces in pane\n";
    return;
  }
  for (const Json& s : surfaces) {
    const Json& sel = member(s, "selected");
    const bool selected = sel.is_boolean() && sel.get<bool>();
    out += selected ? "* " : "  ";
    out += text(s, "id", "?") + "  " + text(s, "title");
    if (const std::string* url = text_of(s, "url")) out += "  <" + visible(*url) + '>';
    if (selected) out += "  [selected]";
    out += '\n';
  }
}

void print_notifications(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& items = list(result, "notifications");
  if (items.empty()) {
    out += "No notifications\n";
    return;
  }
  std::size_t i = 0;
  for (const Json& n : items) {
    const Json& read = member(n, "read");
    auto line = [&](std::string_view key) { return visible(one_line(raw_text(n, key))); };
    out += std::to_string(i++) + ':' + line("id") + '|' + line("workspace") + '|' + text(n, "surface", "none") + '|' +
           (read.is_boolean() && read.get<bool>() ? "read" : "unread") + '|' + line("title") + '|' + line("subtitle") +
           '|' + line("body") + '\n';
  }
}

void print_status_pills(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& pills = list(result, "status");
  if (pills.empty()) {
    out += "No status entries\n";
    return;
  }
  for (const Json& p : pills) {
    out += text(p, "key") + '=' + text(p, "value");
    if (const std::string* icon = text_of(p, "icon")) out += " icon=" + visible(*icon);
    if (const std::string* color = text_of(p, "color")) out += " color=" + visible(*color);
    out += '\n';
  }
}

void print_log_entries(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& entries = list(result, "entries");
  if (entries.empty()) {
    out += "No log entries\n";
    return;
  }
  for (const Json& e : entries) {
    if (const std::string* src = text_of(e, "source"); src != nullptr && !src->empty()) out += '[' + visible(*src) + "] ";
    out += '[' + text(e, "level", "info") + "] " + text(e, "message") + '\n';
  }
}

// ---- browser printers

void print_url_title(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  out += text(result, "url") + '\t' + text(result, "title") + '\n';
}

void print_value_json(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  tarn_proto::json::write_value(out, member(result, "value"));
  out += '\n';
}

void print_entries(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  tarn_proto::json::write_value(out, member(result, "entries"));
  out += '\n';
}

void print_value_text(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& v = member(result, "value");
  if (v.is_string()) {
    out += visible(v.get_ref<const std::string&>(), true);
  } else {
    tarn_proto::json::write_value(out, v);
  }
  out += '\n';
}

void print_tabs(const Json& result, bool json, std::string& out) {
  if (json || (result.is_object() && !result.empty())) return print_json(result, out);
  out += "OK\n";
}

}  // namespace tarn::commands
