// The browser family: `browser <subcommand>`, each one "browser.*" request.

#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "commands/family.hpp"
#include "tarn_proto/json.hpp"

namespace tarn::commands {

namespace {

using namespace cli::browser;
using cli::grammar::Def;
using cli::grammar::group;
using read::member;
using read::text;
using tarn_proto::fail;

// Turns a parsed `browser` subcommand into a daemon request and prints the reply. Each row of
// kBrowser ties the words and options of one subcommand to a function that builds a Translation:
// the method, its parameters and the printer for the answer. request() then sends and prints it,
// except that `open` with a surface has a run of its own and calls the daemon itself.
// kBrowserGroup wraps all the rows into the one top-level command and picks the row by the
// variant's index. Most options left out travel as JSON null.
constexpr cli::grammar::StrList kBrowserSides = "left right up down";
// Shared by `console` and `errors`. Only "clear" changes the request; "list" sends the same as no
// word at all.
constexpr cli::grammar::StrList kLogActions = "list clear";

// A default-made Json is null, which is how a number that was not given is sent.
Json opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }
// JSON has no form for NaN or infinity, so these become null, just like a value that was not
// given.
Json opt_f64(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(); }

// Common last step of nearly every row: puts the fields naming the browser and the subcommand's
// own parameters into one object, and pairs it with the method and the printer.
Translation tr_target(std::string method, const cli::BrowserTarget& t, Json extra, Printer printer) {
  return Translation{with(target(t), std::move(extra)), std::move(method), std::move(printer)};
}

// Digits, optionally after one "+", that fit in 64 bits.
std::optional<std::uint64_t> tab_number(std::string_view s) {
  // One plus sign is dropped, so "+3" gives 3. In "++3" the second plus then fails the digit
  // check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digit check does not bound the length: 18446744073709551615 still fits, while one more is
  // out of range and gives no number.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Converts seconds to whole milliseconds, dropping any fraction: 1.5 gives 1500 and 0.0004 gives
// 0.
std::uint64_t millis(double seconds) {
  const double ms = seconds * 1000.0;
  // Written as a negated comparison because NaN compares false with everything; `ms <= 0` would
  // let it through to the cast.
  if (!(ms > 0)) return 0;  // negative and NaN
  // The constant is 2^64, the first double past the range. Casting it or anything larger, infinity
  // included, would be undefined, so such waits are held at the maximum.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Builds the requests of click, dblclick and hover. The --selector option wins over the positional
// word, and with neither the command fails before anything is sent.
Result<Translation> element(std::string method, const std::optional<std::string>& selector,
                            const std::optional<std::string>& positional, const cli::BrowserTarget& t) {
  const auto& target = selector ? selector : positional;
  if (!target) return fail("a target is required");
  return tr_target(std::move(method), t, Json{{"target", *target}}, print_action);
}

// Builds the requests of type, fill and select. `what` is both the parameter's key and the word
// used in the error message, so it must be the name the daemon expects. The words and options are
// moved out of the parsed command, which can be translated only once.
Result<Translation> typed(std::string method, std::vector<std::string>& args, std::optional<std::string>& selector,
                          std::optional<std::string>& second, std::string_view what, const cli::BrowserTarget& t) {
  auto pair = selector_and_text(std::move(args), std::move(selector), std::move(second), what);
  if (!pair) return fail(std::move(pair.error()));
  return tr_target(std::move(method), t,
            Json{{"target", std::move(pair->first)}, {std::string(what), std::move(pair->second)}}, print_action);
}

// Shared by `open-split` and by `open` without a surface. With no URL words the url is sent on as
// null instead of being refused, unlike in browser_goto().
Translation open(const std::vector<std::string>& url, const std::optional<std::string>& side,
                 const std::optional<bool>& focus, const cli::BrowserTarget& t) {
  std::string u = join(url);
  Json extra{{"url", u.empty() ? Json() : Json(u)}, {"side", opt(side)}, {"focus", focus ? Json(*focus) : Json()}};
  return Translation{compact(with(target(t), std::move(extra))), "browser.open",
                     refs({"surface", "pane", "workspace"})};
}

// The daemon runs in a directory of its own, so a relative path would land
// there; the user means one relative to where they typed the command.
std::optional<std::string> absolute_path(std::optional<std::string> path) {
  // A missing or empty path is passed on as it is; joining an empty one to the directory would
  // name the directory itself.
  if (!path || path->empty()) return path;
  std::filesystem::path p(*path);
  if (p.is_absolute()) return path;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // When the current directory cannot be read, for example because it was removed, the path goes
  // out as typed rather than failing the command.
  if (ec) return path;
  // Typed in /home/u, "shot.png" becomes "/home/u/shot.png". The path is only joined, not
  // normalized, so "../a.png" keeps its dots.
  return (cwd / p).string();
}

// Navigates an existing browser for `open`. The surface is read without a check, so the caller
// must have made sure it is set. Only the surface and the URL go into the request; side and focus
// are not sent.
Result<void> browser_goto(Open& c, bool json, const Io& io) {
  std::string url;
  for (std::size_t i = 0; i < c.url.size(); ++i) {
    if (i > 0) url += ' ';
    url += c.url[i];
  }
  if (url.empty()) return fail("browser <surface> open requires a URL");
  auto result = io.call("browser.goto", Json{{"surface", *c.target.surface}, {"url", url}});
  if (!result) return fail(std::move(result.error()));
  return print_result(io, *result, json);
}

}  // namespace

// Splits the words of type, fill and select into a target and a text. `type e12 hello world` takes
// e12 as the target and the other two words as the text; with --selector e12 there is no target
// word to take, so every word belongs to the text.
Result<std::pair<std::string, std::string>> selector_and_text(std::vector<std::string> words,
                                                              std::optional<std::string> selector,
                                                              std::optional<std::string> second,
                                                              std::string_view what) {
  std::string target;
  // Index of the first word that is still free to be text: 0 when the option named the target, 1
  // when the first word did.
  std::size_t next = 0;
  if (selector) {
    target = std::move(*selector);
  } else if (!words.empty()) {
    target = std::move(words[0]);
    next = 1;
  } else {
    return fail("a target (element ref or CSS selector) is required");
  }
  // The option wins over any words left, which are then ignored. An empty one counts as given, so
  // `fill e3 --text ""` sends an empty text, whereas leaving the text out is an error.
  if (second) return std::pair{std::move(target), std::move(*second)};
  if (next < words.size()) {
    // The words are this function's own copy, so their strings can be moved out instead of copied
    // again.
    std::vector<std::string> rest(std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(next)),
                                  std::make_move_iterator(words.end()));
    return std::pair{std::move(target), join(rest)};
  }
  return fail("a " + std::string(what) + " is required");
}

// One line with a tab between the two, so a script can split it at the tab.
void print_url_title(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  out += text(result, "url") + '\t' + text(result, "title") + '\n';
}

// Printer of `eval`. The value is written as JSON, so a string keeps its quotes and the text "1"
// can be told from the number 1.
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

// Printer of `get`. A string is printed without JSON quotes, after passing through visible(); a
// number, boolean, null or other value is written as JSON.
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

// Prints "OK" plus what the action opened, if anything. Tab 2 gives "OK opened tab 2"; a download
// a.zip with no tab gives "OK opened no tab: a.zip is a download, not a page"; with both, the two
// parts are joined by "; ".
void print_action(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  out += "OK";
  const Json& tab = member(result, "opened_tab");
  if (tab.is_number_unsigned()) out += " opened tab " + std::to_string(tab.get<std::uint64_t>());
  // A page the action opened that was a download is no tab to switch to.
  if (const Json& download = member(result, "opened_download"); download.is_string())
    out += (tab.is_number_unsigned() ? "; " : " opened no tab: ") + visible(download.get_ref<const std::string&>()) +
           " is a download, not a page";
  out += '\n';
}

// A reply that is an object with members is printed as JSON even without --json, since it carries
// something to show. Any other reply, such as an empty object or null, prints just "OK".
void print_tabs(const Json& result, bool json, std::string& out) {
  if (json || (result.is_object() && !result.empty())) return print_json(result, out);
  out += "OK\n";
}

namespace {

using B = Rows<cli::BrowserCmd>;

// The first function of a row builds its request and may move from the parsed command, hence the
// non-const reference. A second function replaces the usual build, send and print; `open` is the
// only row here that has one.
constexpr Row<cli::BrowserCmd> kBrowser[] = {
    B::add(
        Def<Open>("open", "Open a browser: in a new split, or (given a surface) navigate it")
            .pos<&Open::url>("URL")
            .opt<&Open::side>("--side", {.possible = kBrowserSides})
            .opt<&Open::focus>("--focus"),
        [](Open& c) -> Result<Translation> { return open(c.url, c.side, c.focus, c.target); },
        [](Open& c, bool json, const Io& io) -> Result<void> {
          // `open` without a surface is an ordinary request that makes a new browser. With one, as
          // in `tarn browser surface:4 open URL`, it loads the URL in that surface instead.
          if (!c.target.surface) return request(build_browser(c), json, io);
          return browser_goto(c, json, io);
        }),
    B::add(Def<OpenSplit>("open-split", "Open a browser in a new split")
               .alias("new")
               .pos<&OpenSplit::url>("URL")
               .opt<&OpenSplit::side>("--side", {.possible = kBrowserSides})
               .opt<&OpenSplit::focus>("--focus"),
           [](OpenSplit& c) -> Result<Translation> { return open(c.url, c.side, c.focus, c.target); }),
    B::add(Def<Goto>("goto", "Load a URL").alias("navigate").pos<&Goto::url>("URL", {.required = true}),
           [](Goto& c) -> Result<Translation> {
             // The same method `open` uses when it has a surface, but here the target may also be
             // a workspace or be left out.
             return tr_target("browser.goto", c.target, Json{{"url", join(c.url)}}, ok_box);
           }),
    B::add(Def<Back>("back", "Go back in history"),
           [](Back& c) -> Result<Translation> { return tr_target("browser.back", c.target, Json::object(), ok_box); }),
    B::add(Def<Forward>("forward", "Go forward in history"),
           [](Forward& c) -> Result<Translation> { return tr_target("browser.forward", c.target, Json::object(), ok_box); }),
    B::add(Def<Reload>("reload", "Reload the page"),
           [](Reload& c) -> Result<Translation> { return tr_target("browser.reload", c.target, Json::object(), ok_box); }),
    B::add(Def<Url>("url", "Print the URL and title").alias("get-url"),
           [](Url& c) -> Result<Translation> { return tr_target("browser.url", c.target, Json::object(), print_url_title); }),
    B::add(Def<Snapshot>("snapshot", "Accessibility tree with element refs")
               .opt<&Snapshot::interactive>("--interactive", {.short_name = 'i'}),
           [](Snapshot& c) -> Result<Translation> {
             // request() merges text_only into the parameters only when --json is off, so
             // `snapshot --json` goes out without the refs setting.
             Translation t = tr_target("browser.snapshot", c.target, Json{{"interactive", c.interactive}}, page_text_box);
             // The outline is printed alone: its table of references would
             // only cost the daemon, the page and this process their time.
             t.text_only = Json{{"refs", false}};
             return t;
           }),
    B::add(
        Def<Click>("click", "Click an element")
            .pos<&Click::selector_arg>("TARGET", {.help = "Element ref (e12) or CSS selector"})
            .opt<&Click::selector>("--selector"),
        [](Click& c) -> Result<Translation> { return element("browser.click", c.selector, c.selector_arg, c.target); }),
    B::add(Def<Dblclick>("dblclick", "Double-click an element")
               .pos<&Dblclick::selector_arg>("TARGET")
               .opt<&Dblclick::selector>("--selector"),
           [](Dblclick& c) -> Result<Translation> {
             return element("browser.dblclick", c.selector, c.selector_arg, c.target);
           }),
    B::add(
        Def<Hover>("hover", "Move the mouse over an element")
            .pos<&Hover::selector_arg>("TARGET")
            .opt<&Hover::selector>("--selector"),
        [](Hover& c) -> Result<Translation> { return element("browser.hover", c.selector, c.selector_arg, c.target); }),
    B::add(Def<Type>("type", "Type into an element: type <target> <text>")
               .pos<&Type::args>("ARGS")
               .opt<&Type::selector>("--selector")
               .opt<&Type::text>("--text"),
           [](Type& c) -> Result<Translation> {
             return typed("browser.type", c.args, c.selector, c.text, "text", c.target);
           }),
    B::add(Def<Fill>("fill", "Replace an input's value: fill <target> <text>")
               .pos<&Fill::args>("ARGS")
               .opt<&Fill::selector>("--selector")
               .opt<&Fill::text>("--text"),
           [](Fill& c) -> Result<Translation> {
             return typed("browser.fill", c.args, c.selector, c.text, "text", c.target);
           }),
    B::add(Def<Press>("press", "Press a key").alias("key").pos<&Press::key_arg>("KEY").opt<&Press::key>("--key"),
           [](Press& c) -> Result<Translation> {
             // --key wins over the positional word. Neither is marked as required in the grammar,
             // so the check for a missing key is made here.
             const auto& key = c.key ? c.key : c.key_arg;
             if (!key) return fail("a key is required");
             return tr_target("browser.press", c.target, Json{{"key", *key}}, print_action);
           }),
    B::add(Def<Select>("select", "Choose an option: select <target> <value>")
               .pos<&Select::args>("ARGS")
               .opt<&Select::selector>("--selector")
               .opt<&Select::value>("--value"),
           [](Select& c) -> Result<Translation> {
             // The key here is "value" instead of "text", which also makes the error for a missing
             // one read "a value is required".
             return typed("browser.select", c.args, c.selector, c.value, "value", c.target);
           }),
    B::add(Def<Scroll>("scroll", "Scroll the page, or an element into view: --dy 300, --selector S")
               .pos<&Scroll::selector_arg>("TARGET")
               .opt<&Scroll::selector>("--selector")
               .opt<&Scroll::dx>("--dx", {.hyphen = true})
               .opt<&Scroll::dy>("--dy", {.hyphen = true}),
           [](Scroll& c) -> Result<Translation> {
             // Nothing is required here, unlike for click: a target, dx or dy that was not given
             // is sent as null.
             return tr_target("browser.scroll", c.target,
                       Json{{"target", opt(c.selector ? c.selector : c.selector_arg)},
                            {"dx", opt_f64(c.dx)},
                            {"dy", opt_f64(c.dy)}},
                       ok_box);
           }),
    B::add(Def<Wait>("wait", "Wait for a selector, text, URL or load state")
               .opt<&Wait::selector>("--selector")
               .opt<&Wait::text>("--text")
               .opt<&Wait::url_contains>("--url-contains", {.aliases = "url"})
               .opt<&Wait::load_state>("--load-state")
               .opt<&Wait::timeout_ms>("--timeout-ms")
               .opt<&Wait::timeout>("--timeout", {.help = "Seconds (kelp); --timeout-ms wins"}),
           [](Wait& c) -> Result<Translation> {
             // --timeout-ms is taken as it stands; otherwise --timeout is converted, so 2.5
             // becomes 2500. Neither gives null, which differs from --timeout 0, sent as 0.
             Json timeout = c.timeout_ms ? Json(*c.timeout_ms) : c.timeout ? Json(millis(*c.timeout)) : Json();
             // The conditions are all sent side by side, null where not given. Nothing here
             // demands at least one or forbids several.
             return tr_target("browser.wait", c.target,
                       Json{{"selector", opt(c.selector)},
                            {"text", opt(c.text)},
                            {"url_contains", opt(c.url_contains)},
                            {"load_state", opt(c.load_state)},
                            {"timeout_ms", std::move(timeout)}},
                       ok_box);
           }),
    B::add(Def<Eval>("eval", "Run JavaScript and print its value")
               .pos<&Eval::script_args>("SCRIPT_ARGS")
               .opt<&Eval::script>("--script"),
           [](Eval& c) -> Result<Translation> {
             // --script wins even when it is empty, so `--script ""` fails below although words
             // were given too.
             std::string script = c.script ? *c.script : join(c.script_args);
             if (script.empty()) return fail("eval requires a script");
             return tr_target("browser.eval", c.target, Json{{"script", std::move(script)}}, print_value_json);
           }),
    B::add(Def<Screenshot>("screenshot", "Save a PNG of the page").opt<&Screenshot::path>("--path", {.aliases = "out"}),
           [](Screenshot& c) -> Result<Translation> {
             // The path is made absolute here, in the client, because only this process knows the
             // user's directory.
             return tr_target("browser.screenshot", c.target, Json{{"path", opt(absolute_path(c.path))}}, refs({"path"}));
           }),
    B::add(Def<Get>("get", "get <url|title|text|html|value|attr|count> [target] [attr-name]")
               .pos<&Get::what>("WHAT", {.required = true})
               .pos<&Get::args>("ARGS", {.max = 2})
               .opt<&Get::target_selector>("--target-selector", {.aliases = "selector"})
               .opt<&Get::name>("--name", {.aliases = "attr"}),
           [](Get& c) -> Result<Translation> {
             // Counts the words used so far, so that an option frees its word for the next field.
             // `get attr e5 href` has target e5 and name href; `get attr --target-selector e5
             // href` comes to the same, as href is then the first free word.
             std::size_t next = 0;
             std::optional<std::string> target = c.target_selector;
             if (!target && next < c.args.size()) target = c.args[next++];
             std::optional<std::string> name = c.name;
             if (!name && next < c.args.size()) name = c.args[next];
             // Whether this `what` needs a target or a name is not checked here; missing ones are
             // sent as null.
             return tr_target("browser.get", c.target, Json{{"what", c.what}, {"target", opt(target)}, {"name", opt(name)}},
                       print_value_text);
           }),
    B::add(Def<Console>("console", "console [list|clear]")
               .pos<&Console::action>("ACTION", {.possible = kLogActions})
               .opt<&Console::clear>("--clear"),
           [](Console& c) -> Result<Translation> {
             // `console clear` and `console --clear` send the same request, and the flag also wins
             // over the word "list". The reply's entries are printed either way.
             return tr_target("browser.console", c.target, Json{{"clear", c.clear || c.action == "clear"}}, print_entries);
           }),
    B::add(Def<Errors>("errors", "errors [list|clear]")
               .pos<&Errors::action>("ACTION", {.possible = kLogActions})
               .opt<&Errors::clear>("--clear"),
           [](Errors& c) -> Result<Translation> {
             // Same rule as for `console`, on the page's errors.
             return tr_target("browser.errors", c.target, Json{{"clear", c.clear || c.action == "clear"}}, print_entries);
           }),
    B::add(Def<Tab>("tab", "tab <new|list|switch|close|<index>> [index|url]")
               .pos<&Tab::action>("ACTION", {.required = true})
               .pos<&Tab::arg>("ARG")
               .opt<&Tab::index>("--index")
               .opt<&Tab::url>("--url"),
           [](Tab& c) -> Result<Translation> {
             Json params;
             // A number in place of the action is short for switching: `tab 3` sends what `tab
             // switch 3` does. The number wins over --index in this form.
             if (auto n = tab_number(c.action)) {
               params = Json{{"action", "switch"}, {"index", *n}, {"url", opt(c.url)}};
             } else if (c.action == "new") {
               // After `new` the extra word is a URL even if it is all digits; the index comes
               // from --index alone.
               params = Json{{"action", "new"}, {"index", opt_u64(c.index)}, {"url", opt(c.url ? c.url : c.arg)}};
             } else {
               // For the remaining actions the extra word is an index, so `tab close +2` sends 2.
               // It is used only without --index, and a word that is no number leaves the index
               // null.
               Json index = opt_u64(c.index);
               if (!c.index && c.arg) {
                 if (auto a = tab_number(*c.arg)) index = *a;
               }
               // The action is forwarded as typed; the grammar sets no list of possible words for
               // it.
               params = Json{{"action", c.action}, {"index", std::move(index)}, {"url", opt(c.url)}};
             }
             return tr_target("browser.tabs", c.target, std::move(params), print_tabs);
           }),
};

// The single row by which the whole family appears at the top level, with kBrowser's rows as its
// subcommands.
constexpr Row<cli::Cmd> kBrowserGroup[] = {
    Rows<cli::Cmd>::handled<cli::cmd::Browser>(
        group("browser", "Drive a browser pane: browser [<surface>|--surface S|--workspace W] <subcommand>",
              packed<kBrowser>::list(),
              "The surface is --surface S, or the first word after `browser`:\n"
              "  tarn browser surface:4 snapshot -i\n"
              "Without one, commands act on a browser in the caller's workspace.\n"
              "`open` with a surface navigates it, as in kelp; `open-split` always splits.\n"
              "Outside any workspace, `open` makes a new workspace for the browser."),
        [](cli::cmd::Browser& c) { return build_browser(std::move(c.browser)); },
        [](cli::cmd::Browser& c, bool json, const Io& io) -> Result<void> {
          // The run table is looked up by the variant's index, and an empty slot means the plain
          // path. The command is passed on unmoved here; only the plain path below gives it up to
          // build_browser().
          if (const auto& run = registry().browser.run[c.browser.index()]) return run(c.browser, json, io);
          return request(build_browser(std::move(c.browser)), json, io);
        }),
};

}  // namespace

// Both calls are needed: the first registers the subcommands, whose run table the group's handler
// consults, and the second registers `browser` itself.
void add_browser(Registry& r) {
  add_rows<kBrowser>(r);
  add_rows<kBrowserGroup>(r);
}

}  // namespace tarn::commands
