#pragma once
// The parsed command line of `tarn`: one record per command, built by one
// declarative command table whose rows live with their command families
// (src/commands/<family>.cpp; see src/commands/family.hpp).
//
// `Cmd` and `BrowserCmd` list the records in the table's order, by family,
// though nothing depends on it: handlers are found by the record's type.
// Optional values are absent when not given, switches false, lists empty.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn::cli {

// Stands in for the first "--" after `send` and `paste`, so the client can
// tell where the options it strips out of the text words end.
inline constexpr std::string_view kEndOfFlags{"\x01" "end-of-flags", 13};

using Text = std::string;
using OptText = std::optional<std::string>;
using Words = std::vector<std::string>;
using OptPath = std::optional<std::filesystem::path>;

// The target pair of the terminal, pane and identity commands.
struct Target {
  OptText surface;    // --surface (hidden alias --panel)
  OptText workspace;  // --workspace
  friend bool operator==(const Target&, const Target&) = default;
};

// The target pair carried by every browser subcommand.
struct BrowserTarget {
  OptText surface;
  OptText workspace;
  friend bool operator==(const BrowserTarget&, const BrowserTarget&) = default;
};

struct ServerArgs {
  Text tmux_socket = "tarn";
  OptPath state_dir;
  Text ws_addr = "127.0.0.1:7878";
  bool no_browser = false;
  OptPath chromium_path;
  bool app_browser = false;
  OptPath webkit_helper;
  bool chromium = false;
  friend bool operator==(const ServerArgs&, const ServerArgs&) = default;
};

enum class ClaudeHookCmd { SessionStart, PromptSubmit, Stop, Notification, PrintConfig };

namespace hooks {
struct Claude {
  ClaudeHookCmd event = ClaudeHookCmd::SessionStart;
  friend bool operator==(const Claude&, const Claude&) = default;
};
}  // namespace hooks
using HooksCmd = std::variant<hooks::Claude>;

#define TARN_CLI_RECORD(Name) friend bool operator==(const Name&, const Name&) = default

namespace browser {
struct Open { Words url; OptText side; std::optional<bool> focus; BrowserTarget target; TARN_CLI_RECORD(Open); };
struct OpenSplit { Words url; OptText side; std::optional<bool> focus; BrowserTarget target; TARN_CLI_RECORD(OpenSplit); };
struct Goto { Words url; BrowserTarget target; TARN_CLI_RECORD(Goto); };
struct Back { BrowserTarget target; TARN_CLI_RECORD(Back); };
struct Forward { BrowserTarget target; TARN_CLI_RECORD(Forward); };
struct Reload { BrowserTarget target; TARN_CLI_RECORD(Reload); };
struct Url { BrowserTarget target; TARN_CLI_RECORD(Url); };
struct Snapshot { bool interactive = false; BrowserTarget target; TARN_CLI_RECORD(Snapshot); };
struct Click { OptText selector_arg; OptText selector; BrowserTarget target; TARN_CLI_RECORD(Click); };
struct Dblclick { OptText selector_arg; OptText selector; BrowserTarget target; TARN_CLI_RECORD(Dblclick); };
struct Hover { OptText selector_arg; OptText selector; BrowserTarget target; TARN_CLI_RECORD(Hover); };
struct Type { Words args; OptText selector; OptText text; BrowserTarget target; TARN_CLI_RECORD(Type); };
struct Fill { Words args; OptText selector; OptText text; BrowserTarget target; TARN_CLI_RECORD(Fill); };
struct Press { OptText key_arg; OptText key; BrowserTarget target; TARN_CLI_RECORD(Press); };
struct Select { Words args; OptText selector; OptText value; BrowserTarget target; TARN_CLI_RECORD(Select); };
struct Scroll {
  OptText selector_arg;
  OptText selector;
  std::optional<double> dx;
  std::optional<double> dy;
  BrowserTarget target;
  TARN_CLI_RECORD(Scroll);
};
struct Wait {
  OptText selector;
  OptText text;
  OptText url_contains;
  OptText load_state;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<double> timeout;
  BrowserTarget target;
  TARN_CLI_RECORD(Wait);
};
struct Eval { Words script_args; OptText script; BrowserTarget target; TARN_CLI_RECORD(Eval); };
struct Screenshot { OptText path; BrowserTarget target; TARN_CLI_RECORD(Screenshot); };
struct Get { Text what; Words args; OptText target_selector; OptText name; BrowserTarget target; TARN_CLI_RECORD(Get); };
struct Console { OptText action; bool clear = false; BrowserTarget target; TARN_CLI_RECORD(Console); };
struct Errors { OptText action; bool clear = false; BrowserTarget target; TARN_CLI_RECORD(Errors); };
struct Tab {
  Text action;
  OptText arg;
  std::optional<std::uint64_t> index;
  OptText url;
  BrowserTarget target;
  TARN_CLI_RECORD(Tab);
};
}  // namespace browser

using BrowserCmd =
    std::variant<browser::Open, browser::OpenSplit, browser::Goto, browser::Back, browser::Forward,
                 browser::Reload, browser::Url, browser::Snapshot, browser::Click, browser::Dblclick,
                 browser::Hover, browser::Type, browser::Fill, browser::Press, browser::Select,
                 browser::Scroll, browser::Wait, browser::Eval, browser::Screenshot, browser::Get,
                 browser::Console, browser::Errors, browser::Tab>;

namespace cmd {
// Daemon, folders and workspaces.
struct Server { ServerArgs args; TARN_CLI_RECORD(Server); };
struct NewFolder { Text name; OptText parent; TARN_CLI_RECORD(NewFolder); };
struct MoveFolder { OptText folder; OptText parent; std::optional<std::uint64_t> index; TARN_CLI_RECORD(MoveFolder); };
struct NewWorkspace {
  OptText name;
  OptText cwd;
  OptText command;
  OptText folder;
  std::optional<bool> focus;
  TARN_CLI_RECORD(NewWorkspace);
};
struct RenameWorkspace { Words title; OptText workspace; TARN_CLI_RECORD(RenameWorkspace); };
struct CloseWorkspace { OptText target; OptText workspace; bool force = false; TARN_CLI_RECORD(CloseWorkspace); };
struct SelectWorkspace { OptText target; OptText workspace; TARN_CLI_RECORD(SelectWorkspace); };
struct ReorderWorkspace {
  OptText target;
  OptText workspace;
  OptText folder;
  std::optional<std::uint64_t> index;
  OptText before;
  OptText after;
  TARN_CLI_RECORD(ReorderWorkspace);
};
struct ListWorkspaces { TARN_CLI_RECORD(ListWorkspaces); };
struct CurrentWorkspace { TARN_CLI_RECORD(CurrentWorkspace); };
struct Tree { OptText workspace; TARN_CLI_RECORD(Tree); };
struct Identify { Target target; TARN_CLI_RECORD(Identify); };

// Panes and surfaces.
struct NewSplit {
  Text side;
  Target target;
  Text kind = "terminal";
  OptText url;
  OptText command;
  OptText cwd;
  std::optional<bool> focus;
  TARN_CLI_RECORD(NewSplit);
};
struct NewPane {
  Text kind = "terminal";
  OptText direction;
  OptText url;
  OptText command;
  OptText cwd;
  Target target;
  std::optional<bool> focus;
  TARN_CLI_RECORD(NewPane);
};
struct NewSurface {
  OptText pane;
  OptText workspace;
  Text kind = "terminal";
  OptText url;
  OptText command;
  OptText cwd;
  std::optional<bool> focus;
  TARN_CLI_RECORD(NewSurface);
};
struct CloseSurface { Target target; bool force = false; TARN_CLI_RECORD(CloseSurface); };
struct RenameTab { Words words; OptText title; OptText surface; OptText workspace; TARN_CLI_RECORD(RenameTab); };
struct MoveSurface {
  OptText target;
  OptText surface;
  OptText pane;
  OptText workspace;
  std::optional<std::uint64_t> index;
  OptText before;
  OptText after;
  std::optional<bool> focus;
  TARN_CLI_RECORD(MoveSurface);
};
struct ReorderSurface {
  OptText target;
  OptText surface;
  std::optional<std::uint64_t> index;
  OptText before;
  OptText after;
  TARN_CLI_RECORD(ReorderSurface);
};
struct SplitOff {
  Words args;
  OptText surface;
  OptText side;
  OptText pane;
  std::optional<bool> focus;
  TARN_CLI_RECORD(SplitOff);
};
struct MoveTabToNewWorkspace {
  OptText surface;
  OptText workspace;
  OptText title;
  std::optional<bool> focus;
  TARN_CLI_RECORD(MoveTabToNewWorkspace);
};
struct SwapPane { Words panes; OptText pane; OptText target_pane; std::optional<bool> focus; TARN_CLI_RECORD(SwapPane); };
struct FocusPane { OptText target; OptText pane; OptText workspace; TARN_CLI_RECORD(FocusPane); };
struct ResizePane { OptText target; OptText pane; float ratio = 0; TARN_CLI_RECORD(ResizePane); };
struct ListPanes { OptText workspace; TARN_CLI_RECORD(ListPanes); };
struct ListPaneSurfaces { OptText pane; OptText workspace; TARN_CLI_RECORD(ListPaneSurfaces); };

// Terminals.
struct Send {
  Words text;  // may hold kEndOfFlags; every word after it is text
  Target target;
  bool enter = false;
  bool paste = false;
  bool force = false;
  TARN_CLI_RECORD(Send);
};
struct SendKey { Text key; Target target; bool force = false; TARN_CLI_RECORD(SendKey); };
struct Paste {
  Words text;  // may hold kEndOfFlags, as in Send
  Target target;
  bool submit = false;
  bool force = false;
  TARN_CLI_RECORD(Paste);
};
struct ReadScreen { Target target; bool scrollback = false; std::optional<std::uint32_t> lines; TARN_CLI_RECORD(ReadScreen); };
struct CapturePane {
  Target target;
  OptText tmux_target;
  bool print = false;
  OptText start;  // kept as written: "-", "0", "-20"
  OptText end;
  bool join = false;
  bool escape = false;
  bool scrollback = false;
  std::optional<std::uint32_t> lines;
  TARN_CLI_RECORD(CapturePane);
};
struct WaitFor {
  OptText name;
  bool signal = false;
  OptText text;
  bool scrollback = false;
  Target target;
  double timeout = 30.0;
  TARN_CLI_RECORD(WaitFor);
};
struct ClearHistory { Target target; OptText tmux_target; TARN_CLI_RECORD(ClearHistory); };

// Notifications, status, progress and log.
struct Notify {
  OptText title_arg;
  OptText title;
  OptText subtitle;
  OptText body;
  OptText workspace;
  OptText surface;
  bool clear = false;
  TARN_CLI_RECORD(Notify);
};
struct ListNotifications { TARN_CLI_RECORD(ListNotifications); };
struct ClearNotifications { OptText workspace; OptText surface; TARN_CLI_RECORD(ClearNotifications); };
struct DismissNotification { OptText target; OptText id; bool all_read = false; TARN_CLI_RECORD(DismissNotification); };
struct MarkNotificationRead {
  OptText target;
  OptText id;
  OptText workspace;
  OptText surface;
  bool all = false;
  TARN_CLI_RECORD(MarkNotificationRead);
};
struct OpenNotification { OptText target; OptText id; TARN_CLI_RECORD(OpenNotification); };
struct JumpToUnread { TARN_CLI_RECORD(JumpToUnread); };
struct SetStatus {
  Text key;
  Text value;
  OptText icon;
  OptText color;
  std::optional<std::int64_t> priority;
  OptText workspace;
  TARN_CLI_RECORD(SetStatus);
};
struct ClearStatus { Text key; OptText workspace; TARN_CLI_RECORD(ClearStatus); };
struct ListStatus { OptText workspace; TARN_CLI_RECORD(ListStatus); };
struct SetProgress { float value = 0; OptText label; OptText workspace; TARN_CLI_RECORD(SetProgress); };
struct ClearProgress { OptText workspace; TARN_CLI_RECORD(ClearProgress); };
struct Log { Words message; Text level = "info"; OptText source; OptText workspace; TARN_CLI_RECORD(Log); };
struct ListLog { OptText workspace; std::optional<std::uint64_t> limit; TARN_CLI_RECORD(ListLog); };
struct ClearLog { OptText workspace; TARN_CLI_RECORD(ClearLog); };

// Browser, import, raw requests, hooks and the probe.
struct Browser { BrowserCmd browser; TARN_CLI_RECORD(Browser); };
struct ImportKelp {
  bool move_ = false;
  bool force = false;
  bool dry_run = false;
  Words only;  // --workspace, repeatable
  OptText from;
  TARN_CLI_RECORD(ImportKelp);
};
struct Rpc { Text method; OptText params; TARN_CLI_RECORD(Rpc); };
struct Ping { TARN_CLI_RECORD(Ping); };
struct Hooks { HooksCmd hooks; TARN_CLI_RECORD(Hooks); };
struct WsProbe {
  Text surface;
  Text addr = "127.0.0.1:7878";
  std::uint64_t timeout = 6;
  std::uint64_t resizes = 1;
  TARN_CLI_RECORD(WsProbe);
};
}  // namespace cmd

#undef TARN_CLI_RECORD

using Cmd = std::variant<
    cmd::Server, cmd::NewFolder, cmd::MoveFolder, cmd::NewWorkspace, cmd::RenameWorkspace,
    cmd::CloseWorkspace, cmd::SelectWorkspace, cmd::ReorderWorkspace, cmd::ListWorkspaces,
    cmd::CurrentWorkspace, cmd::Tree, cmd::Identify,
    cmd::NewSplit, cmd::NewPane, cmd::NewSurface, cmd::CloseSurface, cmd::RenameTab,
    cmd::MoveSurface, cmd::ReorderSurface, cmd::SplitOff, cmd::MoveTabToNewWorkspace,
    cmd::SwapPane, cmd::FocusPane, cmd::ResizePane, cmd::ListPanes, cmd::ListPaneSurfaces,
    cmd::Send, cmd::SendKey, cmd::Paste, cmd::ReadScreen, cmd::CapturePane, cmd::WaitFor,
    cmd::ClearHistory,
    cmd::Notify, cmd::ListNotifications, cmd::ClearNotifications, cmd::DismissNotification,
    cmd::MarkNotificationRead, cmd::OpenNotification, cmd::JumpToUnread, cmd::SetStatus,
    cmd::ClearStatus, cmd::ListStatus, cmd::SetProgress, cmd::ClearProgress, cmd::Log,
    cmd::ListLog, cmd::ClearLog,
    cmd::Browser, cmd::ImportKelp, cmd::Rpc, cmd::Ping, cmd::Hooks, cmd::WsProbe>;

static_assert(std::variant_size_v<Cmd> == 54);
static_assert(std::variant_size_v<BrowserCmd> == 23);

struct Cli {
  OptText socket;     // --socket, applied by the client when absent
  bool json = false;  // --json
  Cmd cmd;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// What ends a run without a command: a help page or the version (status 0,
// standard output) or a usage error (status 2, standard error).
struct Exit {
  enum class Stream { Stdout, Stderr };
  int status = 0;
  std::string text;
  Stream stream = Stream::Stdout;
};

// Parses the argument words, the program path first. Pure: prints nothing.
std::expected<Cli, Exit> parse_args(std::span<const std::string> args);

// Parses the process arguments; prints and ends the process on help, the
// version and usage errors.
Cli parse_cli(int argc, const char* const* argv);

// Moves a browser target written between `browser` and its subcommand behind
// the subcommand ("browser surface:4 snapshot" -> "browser snapshot --surface
// surface:4"). The global options --json and --socket may stand among the
// target words; they are kept, in front of the subcommand. `names` are the
// browser subcommand names and aliases, then "help".
std::vector<std::string> rewrite_browser_surface(std::vector<std::string> args,
                                                 std::span<const std::string> names);

// Replaces the first "--" after `send` or `paste` by kEndOfFlags.
std::vector<std::string> mark_end_of_flags(std::vector<std::string> args);

// The browser subcommand names with their aliases, in table order, then "help".
std::vector<std::string> browser_subcommand_names();

}  // namespace tarn::cli

namespace tarn {
using cli::parse_cli;
}
