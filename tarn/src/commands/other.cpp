// The other commands: the daemon, import, raw requests, ping, hooks and the probe.
// Start-up carries out all but rpc and ping itself.

#include "commands/family.hpp"
#include "tarn_proto/json.hpp"

namespace tarn::commands {

namespace {

using namespace cli::cmd;
using cli::ClaudeHookCmd;
using cli::ServerArgs;
using cli::grammar::Def;
using cli::grammar::Draft;
using cli::grammar::group;
using cli::grammar::NoArgs;
using cli::grammar::Str;
using tarn_proto::fail;

// Calls any daemon method by name. The params are checked here so that bad input fails before a
// request is made, but the method name is passed on as typed.
Result<void> rpc(Rpc& c, const Io& io) {
  // Without PARAMS the request carries {} and not null.
  Json params = Json::object();
  if (c.params) {
    auto parsed = tarn_proto::json::parse_value(*c.params);
    if (!parsed) return fail(std::move(parsed.error()).context("params must be a JSON object"));
    // Text such as `[1]` or `3` parses as JSON but is refused here, with an example of the
    // expected form.
    if (!parsed->is_object()) return fail(R"(params must be a JSON object, like '{"surface": "surface:1"}')");
    params = std::move(*parsed);
  }
  auto result = io.call(c.method, std::move(params));
  if (!result) return fail(std::move(result.error()));
  std::string out;
  // The result is printed as JSON whether or not --json was given, which is why the row's handler
  // drops that flag.
  print_json(*result, out);
  io.write_out(out);
  return {};
}

}  // namespace

namespace {

// "reason (path)" of a member {"error", "path"}; the reason alone without a
// path, nothing without a reason.
std::optional<std::string> reason_and_path(const Json& result, const char* key) {
  // Each missing or mistyped step on the way to "error" gives nullopt, so callers can pass any
  // reply and read "no value" as "nothing to report".
  if (!result.is_object()) return std::nullopt;
  auto m = result.find(key);
  if (m == result.end() || !m->is_object()) return std::nullopt;
  auto err = m->find("error");
  if (err == m->end() || !err->is_string()) return std::nullopt;
  std::string out = err->get<std::string>();
  // The path is optional: error "disk full" with path "/data" gives "disk full (/data)", and a
  // path that isn't a string is ignored. The text is returned raw, so whoever prints it has to
  // pass it through visible.
  if (auto path = m->find("path"); path != m->end() && path->is_string())
    out += " (" + path->get<std::string>() + ")";
  return out;
}

}  // namespace

// PONG is printed for every reply in text mode, since having a reply is what ping tests. Trouble
// reported under "websocket" or "state" follows as extra lines and doesn't turn the ping into a
// failure. With --json the whole reply is shown instead, those members included.
void print_pong(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  out += "PONG\n";
  // The daemon answers, but viewers cannot reach it.
  if (result.is_object())
    if (auto ws = result.find("websocket"); ws != result.end() && ws->is_object())
      if (auto err = ws->find("error"); err != ws->end() && err->is_string())
        out += "websocket: " + visible(err->get<std::string>()) + "\n";
  // The daemon answers, but what it holds goes with it.
  if (auto why = reason_and_path(result, "state"))
    out += "state: not saved: " + visible(*why) + "; the daemon keeps trying\n";
}

// Reads the same error and path pair as the "state" line of ping, but under "not_saved". No value
// means the reply reported no such trouble. The text isn't escaped yet.
std::optional<std::string> not_saved(const Json& result) { return reason_and_path(result, "not_saved"); }

namespace {

using T = Rows<cli::Cmd>;

// The daemon's row has a table of its own so that it can be registered apart from the rest of this
// family. It is built with row, so it has no handler index and the registry skips it when filling
// handlers. Its own done step is needed because the options are parsed into ServerArgs, which then
// has to be wrapped in the Server record.
constexpr Row<cli::Cmd> kServer[] = {
    T::row(
        Def<ServerArgs>("server", "Run the daemon in the foreground")
            .opt<&ServerArgs::tmux_socket>("--tmux-socket")
            .opt<&ServerArgs::state_dir>("--state-dir")
            .opt<&ServerArgs::ws_addr>("--ws-addr")
            .opt<&ServerArgs::no_browser>("--no-browser",
                                          {.help = "Run terminals only; every `browser.*` answers Unsupported"})
            .opt<&ServerArgs::chromium_path>("--chromium-path", {.help = "Chromium binary (default /usr/bin/chromium)"})
            .opt<&ServerArgs::app_browser>(
                "--app-browser",
                {.help = "Browser panes are native WebKit views in the tarn app instead of a Chromium here "
                         "(implies --no-browser)"})
            .opt<&ServerArgs::webkit_helper>(
                "--webkit-helper", {.help = "The WebKit helper that runs browser pages here (default "
                                            "~/.local/libexec/tarn/tarn-webkit when it exists; else Chromium)"})
            .opt<&ServerArgs::chromium>("--chromium", {.help = "Use Chromium even when a WebKit helper is installed"})
            .done([](ServerArgs&& a, cli::Cli& out) { out.cmd = Server{std::move(a)}; })),
};

// Makes the row of one hook event. The event is a template parameter so that the lambda below can
// use it without a capture; a function parameter would need one.
template <ClaudeHookCmd Event>
constexpr Draft hook(Str name, Str about) {
  return Def<NoArgs>(name, about).done([](NoArgs&&, cli::Cli& out) {
    // The event is wrapped level by level, so `hooks claude stop` ends up as a Hooks record
    // holding HooksCmd, Claude and the Stop event.
    out.cmd = Hooks{cli::HooksCmd{cli::hooks::Claude{Event}}};
  });
}

// These rows are reached only through the "claude" group and never enter the registry themselves.
// The innermost table comes first, because each group reads the packed list of the level below at
// compile time.
constexpr Row<cli::Cmd> kClaude[] = {
    T::row(hook<ClaudeHookCmd::SessionStart>("session-start", "")),
    T::row(hook<ClaudeHookCmd::PromptSubmit>("prompt-submit", "")),
    T::row(hook<ClaudeHookCmd::Stop>("stop", "")),
    T::row(hook<ClaudeHookCmd::Notification>("notification", "")),
    T::row(
        hook<ClaudeHookCmd::PrintConfig>("print-config", "Print the settings.json snippet (does not edit anything)")),
};

// The middle level of `hooks claude <event>`. Another tool's hooks would be a further group in
// this table.
constexpr Row<cli::Cmd> kHooks[] = {
    T::row(group("claude", "Install/print Claude Code hooks", packed<kClaude>::list())),
};

// Rows made with row have to call done themselves, while add and add_run finish the grammar on
// their own. So import-kelp and ws-probe end in as_cmd, and rpc and ping don't. Of these rows only
// rpc and ping leave handlers in the registry.
constexpr Row<cli::Cmd> kOther[] = {
    T::row(Def<ImportKelp>("import-kelp",
                           "Rebuild kelp's workspaces in tarn: folders, splits, tabs, directories, browser URLs and "
                           "Claude sessions. With --move, each workspace is closed in kelp and its Claude resumed in "
                           "tarn; a Claude mid-turn is left alone. Remote kelp workspaces are built by tarn on their "
                           "own host")
               .opt<&ImportKelp::move_>("--move",
                                        {.help = "Close each workspace in kelp and resume its Claude sessions here "
                                                 "(default: build a copy and leave kelp as it is)"})
               .opt<&ImportKelp::force>("--force", {.help = "Also move workspaces whose Claude is working"})
               .opt<&ImportKelp::dry_run>("--dry-run", {.help = "Print what would happen without changing anything"})
               .opt<&ImportKelp::only>(
                   "--workspace", {.value = "ONLY", .help = "Only this kelp workspace (its title or id); repeatable"})
               .opt<&ImportKelp::from>(
                   "--from", {.help = "Read this `kelp restore-session --export` file instead of asking kelp"})
               .done(cli::grammar::as_cmd)),
    T::add_run(Def<Rpc>("rpc", "Call a daemon method and print its JSON result: rpc <method> [json-params]")
                   .pos<&Rpc::method>("METHOD", {.help = "e.g. system.tree, term.read_screen", .required = true})
                   .pos<&Rpc::params>("PARAMS", {.help = "A JSON object (default {})"}),
               [](Rpc& c, bool, const Io& io) { return rpc(c, io); }),
    T::add(Def<Ping>("ping", "Check the daemon answers"),
           [](Ping&) -> Result<Translation> { return tr("system.ping", Json::object(), print_pong); }),
    T::row(group("hooks", "Claude Code hooks", packed<kHooks>::list())),
    T::row(Def<WsProbe>("ws-probe", "Diagnostic: connect to the websocket, subscribe, print snapshot/output")
               .hidden()
               .opt<&WsProbe::surface>("--surface", {.required = true})
               .opt<&WsProbe::addr>("--addr")
               .opt<&WsProbe::timeout>("--timeout")
               .opt<&WsProbe::resizes>("--resizes",
                                       {.help = "Send this many term_resize messages; the probe reports how many Tree "
                                                "messages it received, so coalescing is visible"})
               .done(cli::grammar::as_cmd)),
};

}  // namespace

// Separate from add_other so that the server row can come before the other families in help.
void add_server(Registry& r) { add_rows<kServer>(r); }

// Registers only the top-level table; the hook tables come along inside the "hooks" group.
void add_other(Registry& r) { add_rows<kOther>(r); }

}  // namespace tarn::commands
