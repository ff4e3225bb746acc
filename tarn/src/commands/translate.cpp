// Commands into requests: the registry of every family's handlers, and the
// helpers their translations share. Pure: no I/O, no environment.

#include <cstdio>
#include <cstdlib>

#include "commands/family.hpp"

namespace tarn::commands {

namespace {

Registry make_registry() {
  Registry r;
  add_server(r);
  add_workspaces(r);
  add_panes(r);
  add_terminals(r);
  add_notifications(r);
  add_browser(r);
  add_other(r);
  return r;
}

template <class V>
Result<Translation> translate(const Handlers<V>& h, V& cmd) {
  // The variant's index picks the handler, so h.translate must follow the order of V's
  // alternatives. An empty slot aborts the program instead of returning an error.
  const auto& t = h.translate[cmd.index()];
  // Carried out by start-up or by the driver, never translated.
  if (!t) {
    std::fputs("internal error: entered unreachable code: handled before build\n", stderr);
    std::abort();
  }
  return t(cmd);
}

}  // namespace

namespace {
// Pointers into the families' constant tables, gathered on first use.
Registry& the_registry() {
  // A function-local static is built once, on the first call, even when threads race for it; later
  // calls get the same object.
  static Registry r = make_registry();
  return r;
}
}  // namespace

const Registry& registry() { return the_registry(); }

const cli::grammar::Commands& top_level_rows() { return the_registry().rows; }

Json target(const cli::Target& t) { return Json{{"surface", opt(t.surface)}, {"workspace", opt(t.workspace)}}; }
Json target(const cli::BrowserTarget& t) { return Json{{"surface", opt(t.surface)}, {"workspace", opt(t.workspace)}}; }

Json with(Json base, Json extra) {
  if (!base.is_object() || !extra.is_object()) return base;
  // On a shared key the value from extra replaces the one in base.
  for (auto& [k, v] : extra.items()) base[k] = std::move(v);
  return base;
}

Json compact(Json value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  // Drops top-level nulls only: false, 0, empty strings and nulls inside nested values stay.
  for (auto& [k, v] : value.items())
    if (!v.is_null()) out[k] = std::move(v);
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::string unescape_send(std::string_view text) {
  auto pass = [](std::string_view in, char letter, char replacement) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == letter) {
        out += replacement;
        ++i;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  // One pass per letter, with \n and \r both ending up as a line feed. A backslash has no escape
  // of its own: two backslashes and an n give one backslash and a line feed, and a lone backslash
  // at the end stays.
  return pass(pass(pass(text, 'n', '\n'), 'r', '\n'), 't', '\t');
}

Result<Translation> build(cli::Cmd cmd) { return translate(registry().cmd, cmd); }

Result<Translation> build_browser(cli::BrowserCmd cmd) { return translate(registry().browser, cmd); }

}  // namespace tarn::commands
