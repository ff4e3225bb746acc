// The browser subcommands into "browser.*" requests.

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "tarn/commands/commands.hpp"

namespace tarn::commands {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

using tarn_proto::fail;

// An unset option becomes a null, so its key still appears in the params unless compact() takes it
// out, as open() does.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }
// JSON has no number for NaN or infinity, so those go out as null, just like an unset value.
Json opt_f64(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(); }

// The method's own params are laid over the surface and workspace of the target, so a key in extra
// that is also in the target would win.
Translation tr(std::string method, const cli::BrowserTarget& t, Json extra, Printer printer) {
  return Translation{with(target(t), std::move(extra)), std::move(method), std::move(printer)};
}

// Digits, optionally after one "+", that fit in 64 bits.
std::optional<std::uint64_t> tab_number(std::string_view s) {
  // from_chars takes no leading plus, so it is removed here. Only one is: "+3" gives 3, while
  // "++3" fails the digit check below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits are known to be good by now, so what this catches is overflow:
  // 18446744073709551616, one past the largest 64-bit value, is not a tab number.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Fractions of a millisecond are cut off, not rounded: 1.5 gives 1500 and 0.0005 gives 0.
std::uint64_t millis(double seconds) {
  const double ms = seconds * 1000.0;
  if (!(ms > 0)) return 0;  // negative and NaN
  // Converting a double that does not fit the integer type is undefined, so 2^64 and above,
  // infinity included, is capped before the cast. The bound is 2^64 itself because a double cannot
  // hold 2^64 - 1 exactly.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

Result<Translation> element(std::string method, const std::optional<std::string>& selector,
                            const std::optional<std::string>& positional, const cli::BrowserTarget& t) {
  // The selector option wins over the positional word, which is then ignored without an error.
  const auto& target = selector ? selector : positional;
  if (!target) return fail("a target is required");
  return tr(std::move(method), t, Json{{"target", *target}}, ok_box);
}

Result<Translation> typed(std::string method, std::vector<std::string>& args, std::optional<std::string>& selector,
                          std::optional<std::string>& second, std::string_view what, const cli::BrowserTarget& t) {
  // Moves out of the command's fields, so args, selector and second must not be read after this
  // call.
  auto pair = selector_and_text(std::move(args), std::move(selector), std::move(second), what);
  if (!pair) return fail(std::move(pair.error()));
  // The word in what does double duty: it is the JSON key of the second value here and the noun in
  // the "is required" message of selector_and_text.
  return tr(std::move(method), t, Json{{"target", std::move(pair->first)}, {std::string(what), std::move(pair->second)}},
            ok_box);
}

Translation open(const std::vector<std::string>& url, const std::optional<std::string>& side,
                 const std::optional<bool>& focus, const cli::BrowserTarget& t) {
  std::string u = join(url);
  // An empty URL is turned into null so that compact() below drops the key altogether. A focus of
  // false is not null and is still sent, which keeps "do not focus" apart from "not said".
  Json extra{{"url", u.empty() ? Json() : Json(u)}, {"side", opt(side)}, {"focus", focus ? Json(*focus) : Json()}};
  return Translation{compact(with(target(t), std::move(extra))), "browser.open", refs({"surface", "pane", "workspace"})};
}

// The daemon runs in a directory of its own, so a relative path would land
// there; the user means one relative to where they typed the command.
std::optional<std::string> absolute_path(std::optional<std::string> path) {
  // An absent or empty path goes on unchanged; joining an empty one to the directory would turn it
  // into the directory itself.
  if (!path || path->empty()) return path;
  std::filesystem::path p(*path);
  if (p.is_absolute()) return path;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // Without a current directory there is nothing to join to, so the path is sent as typed rather
  // than failing the command.
  if (ec) return path;
  // The join does not normalize: "../a.png" typed in /home/u becomes "/home/u/../a.png".
  return (cwd / p).string();
}

}  // namespace

// Sorts loose words into a target and its text. With no options, the words "#q", "hello" and
// "world" give "#q" and "hello world"; once the selector option is set, all three words belong to
// the text.
Result<std::pair<std::string, std::string>> selector_and_text(std::vector<std::string> words,
                                                              std::optional<std::string> selector,
                                                              std::optional<std::string> second,
                                                              std::string_view what) {
  std::string target;
  std::size_t next = 0;
  if (selector) {
    target = std::move(*selector);
  } else if (!words.empty()) {
    target = std::move(words[0]);
    next = 1;
  } else {
    return fail("a target (element ref or CSS selector) is required");
  }
  // An explicit second value wins, and words left over after the target are dropped. It counts
  // even when empty, so a field can be filled with an empty text.
  if (second) return std::pair{std::move(target), std::move(*second)};
  if (next < words.size()) {
    std::vector<std::string> rest(std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(next)),
                                  std::make_move_iterator(words.end()));
    return std::pair{std::move(target), join(rest)};
  }
  return fail("a " + std::string(what) + " is required");
}

// Takes the command by value because the handlers get mutable references and some move fields out
// of it. The Overload set has no catch-all, so an alternative added to BrowserCmd does not compile
// until it has a handler here.
Result<Translation> build_browser(cli::BrowserCmd cmd) {
  namespace b = cli::browser;
  return std::visit(
      Overload{
          [](b::Open& c) -> Result<Translation> { return open(c.url, c.side, c.focus, c.target); },
          [](b::OpenSplit& c) -> Result<Translation> { return open(c.url, c.side, c.focus, c.target); },
          [](b::Goto& c) -> Result<Translation> {
            return tr("browser.goto", c.target, Json{{"url", join(c.url)}}, ok_box);
          },
          [](b::Back& c) -> Result<Translation> { return tr("browser.back", c.target, Json::object(), ok_box); },
          [](b::Forward& c) -> Result<Translation> { return tr("browser.forward", c.target, Json::object(), ok_box); },
          [](b::Reload& c) -> Result<Translation> { return tr("browser.reload", c.target, Json::object(), ok_box); },
          [](b::Url& c) -> Result<Translation> {
            return tr("browser.url", c.target, Json::object(), print_url_title);
          },
          [](b::Snapshot& c) -> Result<Translation> {
            return tr("browser.snapshot", c.target, Json{{"interactive", c.interactive}}, page_text_box);
          },
          [](b::Click& c) -> Result<Translation> { return element("browser.click", c.selector, c.selector_arg, c.target); },
          [](b::Dblclick& c) -> Result<Translation> {
            return element("browser.dblclick", c.selector, c.selector_arg, c.target);
          },
          [](b::Hover& c) -> Result<Translation> { return element("browser.hover", c.selector, c.selector_arg, c.target); },
          [](b::Type& c) -> Result<Translation> {
            return typed("browser.type", c.args, c.selector, c.text, "text", c.target);
          },
          [](b::Fill& c) -> Result<Translation> {
            return typed("browser.fill", c.args, c.selector, c.text, "text", c.target);
          },
          [](b::Press& c) -> Result<Translation> {
            const auto& key = c.key ? c.key : c.key_arg;
            if (!key) return fail("a key is required");
            return tr("browser.press", c.target, Json{{"key", *key}}, ok_box);
          },
          [](b::Select& c) -> Result<Translation> {
            return typed("browser.select", c.args, c.selector, c.value, "value", c.target);
          },
          [](b::Scroll& c) -> Result<Translation> {
            // Unlike element(), scrolling accepts a missing target and sends it as null.
            return tr("browser.scroll", c.target,
                      Json{{"target", opt(c.selector ? c.selector : c.selector_arg)},
                           {"dx", opt_f64(c.dx)},
                           {"dy", opt_f64(c.dy)}},
                      ok_box);
          },
          [](b::Wait& c) -> Result<Translation> {
            // Milliseconds win over seconds when both are set. Seconds go through millis(), so 2.5
            // is sent as 2500; with neither, the timeout is null.
            Json timeout = c.timeout_ms ? Json(*c.timeout_ms) : c.timeout ? Json(millis(*c.timeout)) : Json();
            return tr("browser.wait", c.target,
                      Json{{"selector", opt(c.selector)},
                           {"text", opt(c.text)},
                           {"url_contains", opt(c.url_contains)},
                           {"load_state", opt(c.load_state)},
                           {"timeout_ms", std::move(timeout)}},
                      ok_box);
          },
          [](b::Eval& c) -> Result<Translation> {
            std::string script = c.script ? *c.script : join(c.script_args);
            // Checked after the choice above, so an empty script option fails too, even when
            // script words were also given.
            if (script.empty()) return fail("eval requires a script");
            return tr("browser.eval", c.target, Json{{"script", std::move(script)}}, print_value_json);
          },
          [](b::Screenshot& c) -> Result<Translation> {
            return tr("browser.screenshot", c.target, Json{{"path", opt(absolute_path(c.path))}}, refs({"path"}));
          },
          [](b::Get& c) -> Result<Translation> {
            // Options fill their slots first and the words fill what is left, in order. The words
            // "#a" and "href" give target and name; if the target came as an option, the first
            // word is already the name.
            std::size_t next = 0;
            std::optional<std::string> target = c.target_selector;
            if (!target && next < c.args.size()) target = c.args[next++];
            std::optional<std::string> name = c.name;
            if (!name && next < c.args.size()) name = c.args[next];
            return tr("browser.get", c.target, Json{{"what", c.what}, {"target", opt(target)}, {"name", opt(name)}},
                      print_value_text);
          },
          [](b::Console& c) -> Result<Translation> {
            // Clearing can be asked for by the flag or by the word "clear"; any other action word
            // has no effect on the request.
            return tr("browser.console", c.target, Json{{"clear", c.clear || c.action == "clear"}}, print_entries);
          },
          [](b::Errors& c) -> Result<Translation> {
            return tr("browser.errors", c.target, Json{{"clear", c.clear || c.action == "clear"}}, print_entries);
          },
          [](b::Tab& c) -> Result<Translation> {
            Json params;
            // A bare number is tried first and means a switch: "3" sends action "switch" with
            // index 3, and the index option is not looked at.
            if (auto n = tab_number(c.action)) {
              params = Json{{"action", "switch"}, {"index", *n}, {"url", opt(c.url)}};
            } else if (c.action == "new") {
              // Only for "new" does the word after the action serve as a URL, and the url option
              // comes before it.
              params = Json{{"action", "new"}, {"index", opt_u64(c.index)}, {"url", opt(c.url ? c.url : c.arg)}};
            } else {
              Json index = opt_u64(c.index);
              // For other actions that word can only be an index, and only when the option did not
              // give one. A word that is not a number leaves the index null and raises no error
              // here.
              if (!c.index && c.arg) {
                if (auto a = tab_number(*c.arg)) index = *a;
              }
              params = Json{{"action", c.action}, {"index", std::move(index)}, {"url", opt(c.url)}};
            }
            return tr("browser.tabs", c.target, std::move(params), print_tabs);
          },
      },
      cmd);
}

}  // namespace tarn::commands
