// The command table: every command of `tarn`, once, in its declaration order.
// A field's type in tarn/cli/cli.hpp decides how its value is read; a field that
// is neither optional nor required takes its default from the record's own
// initializer, and help shows that default.

#include <charconv>
#include <utility>

#include "cli/grammar.hpp"

namespace tarn::cli::grammar {
namespace {

template <class T>
struct Field;

template <class T>
struct Scalar {
  static constexpr bool list = false;
  static constexpr bool optional = false;
};

template <>
struct Field<bool> : Scalar<bool> {
  static constexpr Kind kind = Kind::Switch;
  static bool read(const std::string&) { return true; }
};
template <>
struct Field<std::string> : Scalar<std::string> {
  static constexpr Kind kind = Kind::Text;
  static std::string read(const std::string& w) { return w; }
  static std::string show(const std::string& v) { return v; }
};
template <>
struct Field<std::filesystem::path> : Scalar<std::filesystem::path> {
  static constexpr Kind kind = Kind::Text;
  static std::filesystem::path read(const std::string& w) { return std::filesystem::path(w); }
};
template <>
struct Field<std::uint64_t> : Scalar<std::uint64_t> {
  static constexpr Kind kind = Kind::U64;
  static std::uint64_t read(const std::string& w) { return *read_unsigned(w, UINT64_MAX); }
  static std::string show(std::uint64_t v) { return std::to_string(v); }
};
template <>
struct Field<std::uint32_t> : Scalar<std::uint32_t> {
  static constexpr Kind kind = Kind::U32;
  static std::uint32_t read(const std::string& w) { return static_cast<std::uint32_t>(*read_unsigned(w, UINT32_MAX)); }
};
template <>
struct Field<std::int64_t> : Scalar<std::int64_t> {
  static constexpr Kind kind = Kind::I64;
  static std::int64_t read(const std::string& w) { return *read_signed(w); }
};
template <>
struct Field<float> : Scalar<float> {
  static constexpr Kind kind = Kind::F32;
  static float read(const std::string& w) { return *read_f32(w); }
};
template <>
struct Field<double> : Scalar<double> {
  static constexpr Kind kind = Kind::F64;
  static double read(const std::string& w) { return *read_f64(w); }
  // Shortest form that reads back as the same number: 30.0 shows as "30".
  static std::string show(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
};
template <class T>
struct Field<std::optional<T>> : Field<T> {
  static constexpr bool optional = true;
};
// A boolean-valued option, as opposed to a switch.
template <>
struct Field<std::optional<bool>> {
  static constexpr Kind kind = Kind::Bool;
  static constexpr bool list = false;
  static constexpr bool optional = true;
  static bool read(const std::string& w) { return *read_bool(w); }
};
template <>
struct Field<std::vector<std::string>> {
  static constexpr Kind kind = Kind::Text;
  static constexpr bool list = true;
  static constexpr bool optional = true;
};

// The optional parts of one argument's entry, written with designated
// initializers in the table below.
struct Opts {
  std::string_view value;             // placeholder, when not the option's name in capitals
  std::string_view help;
  std::vector<std::string> aliases;   // hidden, with their dashes
  char short_name = 0;
  std::vector<std::string> possible;  // the only words accepted
  bool required = false;
  bool hyphen = false;  // takes words that begin with "-" as values
  std::size_t max = kUnbounded;
};

std::string strip_dashes(std::string_view flag) {
  while (!flag.empty() && flag.front() == '-') flag.remove_prefix(1);
  return std::string(flag);
}

std::string placeholder_of(std::string_view name) {
  std::string out;
  for (char c : name) out += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

template <class R>
using Place = std::function<void(R&&, Cli&)>;

template <class R>
class Def {
 public:
  Def(std::string_view name, std::string_view about) {
    cmd_.name = name;
    cmd_.about = about;
  }

  Def& alias(std::string_view a) {
    cmd_.aliases.emplace_back(a);
    return *this;
  }
  Def& long_about(std::string_view text) {
    cmd_.long_about = text;
    return *this;
  }
  Def& after_help(std::string_view text) {
    cmd_.after_help = text;
    return *this;
  }
  Def& hidden() {
    cmd_.hidden = true;
    return *this;
  }

  template <class T>
  Def& pos(T R::*field, std::string_view value_name, Opts o = {}) {
    Arg a = make(field, o);
    a.positional = true;
    a.value_name = value_name;
    if (!a.list) a.max_values = 1;
    cmd_.args.push_back(std::move(a));
    return *this;
  }

  // `flag` is "--name" or, for a short-only option, "-x".
  template <class T>
  Def& opt(T R::*field, std::string_view flag, Opts o = {}) {
    Arg a = make(field, o);
    if (flag.starts_with("--")) {
      a.long_name = strip_dashes(flag);
    } else {
      a.short_name = flag[1];
    }
    if (!a.is_switch()) a.value_name = o.value.empty() ? placeholder_of(a.long_name) : std::string(o.value);
    cmd_.args.push_back(std::move(a));
    return *this;
  }

  // The terminal commands' target pair, at this place among the options.
  Def& target(Target R::*field) {
    add_pair(field, &Target::surface, "surface", {"panel"},
             "Target surface (default: $TARN_SURFACE_ID, else the focused one)");
    add_pair(field, &Target::workspace, "workspace", {},
             "Workspace context: without --surface, its focused surface");
    return *this;
  }

  Command done(Place<R> place) {
    // The browser subcommands all end with their own target pair.
    if constexpr (requires { requires std::is_same_v<decltype(R::target), BrowserTarget>; }) {
      add_pair(&R::target, &BrowserTarget::surface, "surface", {},
               "Browser surface (default: a browser in the caller's workspace)");
      add_pair(&R::target, &BrowserTarget::workspace, "workspace", {},
               "Without --surface, a browser in this workspace instead of the caller's");
    }
    cmd_.build = [place = std::move(place)](const Command& self, const std::vector<std::vector<std::string>>& values,
                                            Cli& out) {
      R record{};
      for (std::size_t i = 0; i < self.args.size(); ++i) {
        if (!values[i].empty()) self.args[i].store(&record, values[i]);
      }
      place(std::move(record), out);
    };
    return std::move(cmd_);
  }

 private:
  template <class T>
  static Arg make(T R::*field, const Opts& o) {
    using F = Field<T>;
    Arg a;
    a.kind = F::kind;
    a.list = F::list;
    a.help = o.help;
    for (const auto& al : o.aliases) a.aliases.push_back(strip_dashes(al));
    a.short_name = o.short_name;
    a.possible = o.possible;
    if (a.kind == Kind::Bool) a.possible = {"true", "false"};
    a.required = o.required;
    a.hyphen_values = o.hyphen;
    a.max_values = o.max;
    if constexpr (!F::optional && requires(T v) { F::show(v); }) {
      if (!a.required) a.default_value = F::show(R{}.*field);
    }
    a.store = [field](void* record, const std::vector<std::string>& values) {
      T& slot = static_cast<R*>(record)->*field;
      if constexpr (F::list) {
        slot = values;
      } else {
        slot = F::read(values.front());
      }
    };
    return a;
  }

  template <class Pair>
  void add_pair(Pair R::*field, OptText Pair::*member, std::string_view name, std::vector<std::string> aliases,
                std::string_view help) {
    Arg a;
    a.long_name = name;
    a.aliases = std::move(aliases);
    a.value_name = placeholder_of(name);
    a.help = help;
    a.store = [field, member](void* record, const std::vector<std::string>& values) {
      (static_cast<R*>(record)->*field).*member = values.front();
    };
    cmd_.args.push_back(std::move(a));
  }

  Command cmd_;
};

// How each level's records land in `Cli`.
template <class R>
void as_cmd(R&& r, Cli& out) {
  out.cmd = std::move(r);
}
template <class R>
void as_browser(R&& r, Cli& out) {
  out.cmd = cmd::Browser{BrowserCmd{std::move(r)}};
}
struct NoArgs {};
Place<NoArgs> as_hook(ClaudeHookCmd event) {
  return [event](NoArgs&&, Cli& out) { out.cmd = cmd::Hooks{HooksCmd{hooks::Claude{event}}}; };
}

Command group(std::string_view name, std::string_view about, std::vector<Command> subcommands) {
  Command c;
  c.name = name;
  c.about = about;
  c.subcommands = std::move(subcommands);
  return c;
}

const std::vector<std::string> kSides = {"left", "right", "up", "down", "l", "r", "u", "d"};
const std::vector<std::string> kBrowserSides = {"left", "right", "up", "down"};
const std::vector<std::string> kLogActions = {"list", "clear"};
constexpr std::string_view kKelp = "Accepted for kelp compatibility";
constexpr std::string_view kKelpClose = "Accepted for kelp compatibility; tarn closes without asking";

std::vector<Command> commands() {
  using namespace cmd;
  std::vector<Command> t;

  // Daemon, folders and workspaces.
  t.push_back(Def<ServerArgs>("server", "Run the daemon in the foreground")
                  .opt(&ServerArgs::tmux_socket, "--tmux-socket")
                  .opt(&ServerArgs::state_dir, "--state-dir")
                  .opt(&ServerArgs::ws_addr, "--ws-addr")
                  .opt(&ServerArgs::no_browser, "--no-browser",
                       {.help = "Run terminals only; every `browser.*` answers Unsupported"})
                  .opt(&ServerArgs::chromium_path, "--chromium-path",
                       {.help = "Chromium binary (default /usr/bin/chromium)"})
                  .opt(&ServerArgs::app_browser, "--app-browser",
                       {.help = "Browser panes are native WebKit views in the tarn app instead of a Chromium here "
                                "(implies --no-browser)"})
                  .opt(&ServerArgs::webkit_helper, "--webkit-helper",
                       {.help = "The WebKit helper that runs browser pages here (default "
                                "~/.local/libexec/tarn/tarn-webkit when it exists; else Chromium)"})
                  .opt(&ServerArgs::chromium, "--chromium", {.help = "Use Chromium even when a WebKit helper is installed"})
                  .done([](ServerArgs&& a, Cli& out) { out.cmd = Server{std::move(a)}; }));
  t.push_back(Def<NewFolder>("new-folder", "Create a sidebar folder")
                  .pos(&NewFolder::name, "NAME", {.required = true})
                  .opt(&NewFolder::parent, "--parent", {.help = "Nest the folder inside this one, instead of the top level"})
                  .done(as_cmd<NewFolder>));
  t.push_back(Def<MoveFolder>("move-folder", "Move a folder into another one, or to the top level")
                  .pos(&MoveFolder::folder, "FOLDER")
                  .opt(&MoveFolder::parent, "--parent",
                       {.help = "Put the folder inside this one; omit to move it to the top level"})
                  .opt(&MoveFolder::index, "--index", {.help = "Slot among that parent's folders (default: last)"})
                  .done(as_cmd<MoveFolder>));
  t.push_back(Def<NewWorkspace>("new-workspace", "Create a workspace with one terminal")
                  .opt(&NewWorkspace::name, "--name", {.help = "Title (default: the command's name, else \"workspace N\")"})
                  .opt(&NewWorkspace::cwd, "--cwd", {.help = "Working directory"})
                  .opt(&NewWorkspace::command, "--command", {.help = "Command to run instead of a shell"})
                  .opt(&NewWorkspace::folder, "--folder", {.help = "Folder to put it in", .aliases = {"--group"}})
                  .opt(&NewWorkspace::focus, "--focus", {.help = "Select the new workspace (default: false)"})
                  .done(as_cmd<NewWorkspace>));
  t.push_back(Def<RenameWorkspace>("rename-workspace", "Rename a workspace: rename-workspace [--workspace W] [--] <title>")
                  .alias("rename-window")
                  .pos(&RenameWorkspace::title, "TITLE", {.help = "The new title (every word, joined)", .required = true})
                  .opt(&RenameWorkspace::workspace, "--workspace")
                  .done(as_cmd<RenameWorkspace>));
  t.push_back(Def<CloseWorkspace>("close-workspace", "Close a workspace and its terminals")
                  .pos(&CloseWorkspace::target, "WORKSPACE")
                  .opt(&CloseWorkspace::workspace, "--workspace")
                  .opt(&CloseWorkspace::force, "--force", {.help = kKelpClose})
                  .done(as_cmd<CloseWorkspace>));
  t.push_back(Def<SelectWorkspace>("select-workspace", "Select a workspace (reads its notifications)")
                  .pos(&SelectWorkspace::target, "WORKSPACE")
                  .opt(&SelectWorkspace::workspace, "--workspace")
                  .done(as_cmd<SelectWorkspace>));
  t.push_back(Def<ReorderWorkspace>("reorder-workspace", "Move a workspace in the sidebar")
                  .pos(&ReorderWorkspace::target, "WORKSPACE")
                  .opt(&ReorderWorkspace::workspace, "--workspace")
                  .opt(&ReorderWorkspace::folder, "--folder",
                       {.help = "Put it in this folder (with --index; default: the top level)"})
                  .opt(&ReorderWorkspace::index, "--index", {.help = "Slot in the workspace list"})
                  .opt(&ReorderWorkspace::before, "--before",
                       {.help = "Place it before this workspace (joining its folder)", .aliases = {"--before-workspace"}})
                  .opt(&ReorderWorkspace::after, "--after",
                       {.help = "Place it after this workspace (joining its folder)", .aliases = {"--after-workspace"}})
                  .done(as_cmd<ReorderWorkspace>));
  t.push_back(Def<ListWorkspaces>("list-workspaces", "List workspaces").done(as_cmd<ListWorkspaces>));
  t.push_back(Def<CurrentWorkspace>("current-workspace", "Print the caller's workspace, else the selected one")
                  .done(as_cmd<CurrentWorkspace>));
  t.push_back(Def<Tree>("tree", "Print workspaces, panes and surfaces")
                  .opt(&Tree::workspace, "--workspace", {.help = "Show only this workspace"})
                  .done(as_cmd<Tree>));
  t.push_back(Def<Identify>("identify", "Print the caller's workspace, pane and surface")
                  .target(&Identify::target)
                  .done(as_cmd<Identify>));

  // Panes and surfaces.
  t.push_back(Def<NewSplit>("new-split", "Split a pane: new-split <left|right|up|down>")
                  .pos(&NewSplit::side, "SIDE", {.possible = kSides, .required = true})
                  .target(&NewSplit::target)
                  .opt(&NewSplit::kind, "--type", {.value = "KIND", .help = "terminal or browser"})
                  .opt(&NewSplit::url, "--url", {.help = "URL for a browser pane"})
                  .opt(&NewSplit::command, "--command", {.help = "Command to run instead of a shell"})
                  .opt(&NewSplit::cwd, "--cwd", {.aliases = {"--working-directory"}})
                  .opt(&NewSplit::focus, "--focus", {.help = "Focus the new pane (default: true)"})
                  .done(as_cmd<NewSplit>));
  t.push_back(Def<NewPane>("new-pane", "Add a pane next to the focused one")
                  .opt(&NewPane::kind, "--type", {.value = "KIND", .help = "terminal or browser"})
                  .opt(&NewPane::direction, "--direction",
                       {.help = "left, right, up or down (default: right)", .aliases = {"--side"}, .possible = kSides})
                  .opt(&NewPane::url, "--url", {.help = "URL for a browser pane"})
                  .opt(&NewPane::command, "--command", {.help = "Command to run instead of a shell"})
                  .opt(&NewPane::cwd, "--cwd", {.aliases = {"--working-directory"}})
                  .target(&NewPane::target)
                  .opt(&NewPane::focus, "--focus", {.help = "Focus the new pane (default: true)"})
                  .done(as_cmd<NewPane>));
  t.push_back(Def<NewSurface>("new-surface", "Add a tab to a pane")
                  .opt(&NewSurface::pane, "--pane", {.help = "Pane to add it to (default: the caller's)"})
                  .opt(&NewSurface::workspace, "--workspace")
                  .opt(&NewSurface::kind, "--type", {.value = "KIND", .help = "terminal or browser"})
                  .opt(&NewSurface::url, "--url", {.help = "URL for a browser tab"})
                  .opt(&NewSurface::command, "--command", {.help = "Command to run instead of a shell"})
                  .opt(&NewSurface::cwd, "--cwd", {.aliases = {"--working-directory"}})
                  .opt(&NewSurface::focus, "--focus", {.help = "Focus the new tab (default: true)"})
                  .done(as_cmd<NewSurface>));
  t.push_back(Def<CloseSurface>("close-surface", "Close a tab (default: the caller's)")
                  .target(&CloseSurface::target)
                  .opt(&CloseSurface::force, "--force", {.help = kKelpClose})
                  .done(as_cmd<CloseSurface>));
  t.push_back(Def<RenameTab>("rename-tab", "Rename a tab: rename-tab [--surface S] [--] <title>")
                  .alias("rename-surface")
                  .pos(&RenameTab::words, "WORDS", {.help = "The new title (every word, joined); or use --title"})
                  .opt(&RenameTab::title, "--title")
                  .opt(&RenameTab::surface, "--surface", {.aliases = {"--panel", "--tab"}})
                  .opt(&RenameTab::workspace, "--workspace")
                  .done(as_cmd<RenameTab>));
  t.push_back(Def<MoveSurface>("move-surface", "Move a tab to another pane or workspace, or reorder it")
                  .pos(&MoveSurface::target, "SURFACE")
                  .opt(&MoveSurface::surface, "--surface", {.aliases = {"--panel"}})
                  .opt(&MoveSurface::pane, "--pane", {.help = "Destination pane"})
                  .opt(&MoveSurface::workspace, "--workspace", {.help = "Destination workspace (its focused pane)"})
                  .opt(&MoveSurface::index, "--index", {.help = "Slot in the destination pane (default: last)"})
                  .opt(&MoveSurface::before, "--before", {.help = "Place it before this tab", .aliases = {"--before-surface"}})
                  .opt(&MoveSurface::after, "--after", {.help = "Place it after this tab", .aliases = {"--after-surface"}})
                  .opt(&MoveSurface::focus, "--focus",
                       {.help = "Accepted for kelp compatibility; a moved tab is always focused"})
                  .done(as_cmd<MoveSurface>));
  t.push_back(Def<ReorderSurface>("reorder-surface", "Reorder a tab within its pane")
                  .pos(&ReorderSurface::target, "SURFACE")
                  .opt(&ReorderSurface::surface, "--surface", {.aliases = {"--panel"}})
                  .opt(&ReorderSurface::index, "--index")
                  .opt(&ReorderSurface::before, "--before", {.aliases = {"--before-surface"}})
                  .opt(&ReorderSurface::after, "--after", {.aliases = {"--after-surface"}})
                  .done(as_cmd<ReorderSurface>));
  t.push_back(Def<SplitOff>("split-off", "Move a tab into a new split: split-off --surface S <left|right|up|down>")
                  .alias("split-surface")
                  .alias("drag-surface-to-split")
                  .pos(&SplitOff::args, "ARGS", {.help = "`[SURFACE] SIDE`: the tab (unless --surface) and the side", .max = 2})
                  .opt(&SplitOff::surface, "--surface", {.aliases = {"--panel"}})
                  .opt(&SplitOff::side, "--side", {.aliases = {"--direction"}, .possible = kSides})
                  .opt(&SplitOff::pane, "--pane", {.help = "The pane the split comes off (default: the tab's own)"})
                  .opt(&SplitOff::focus, "--focus", {.help = kKelp})
                  .done(as_cmd<SplitOff>));
  t.push_back(Def<MoveTabToNewWorkspace>("move-tab-to-new-workspace", "Move a tab into a new workspace of its own")
                  .alias("detach-tab")
                  .opt(&MoveTabToNewWorkspace::surface, "--surface", {.aliases = {"--panel", "--tab"}})
                  .opt(&MoveTabToNewWorkspace::workspace, "--workspace")
                  .opt(&MoveTabToNewWorkspace::title, "--title", {.help = "Title for the new workspace (default: the tab's)"})
                  .opt(&MoveTabToNewWorkspace::focus, "--focus", {.help = "Select the new workspace (default: false)"})
                  .done(as_cmd<MoveTabToNewWorkspace>));
  t.push_back(Def<SwapPane>("swap-pane", "Exchange two panes: swap-pane --pane A --target-pane B")
                  .pos(&SwapPane::panes, "PANE", {.max = 2})
                  .opt(&SwapPane::pane, "--pane")
                  .opt(&SwapPane::target_pane, "--target-pane")
                  .opt(&SwapPane::focus, "--focus", {.help = kKelp})
                  .done(as_cmd<SwapPane>));
  t.push_back(Def<FocusPane>("focus-pane", "Focus a pane")
                  .pos(&FocusPane::target, "PANE")
                  .opt(&FocusPane::pane, "--pane")
                  .opt(&FocusPane::workspace, "--workspace")
                  .done(as_cmd<FocusPane>));
  t.push_back(Def<ResizePane>("resize-pane", "Set the ratio of the split holding a pane")
                  .pos(&ResizePane::target, "PANE")
                  .opt(&ResizePane::pane, "--pane")
                  .opt(&ResizePane::ratio, "--ratio",
                       {.help = "The split's ratio: the first (left or top) side's share, 0.05-0.95", .required = true})
                  .done(as_cmd<ResizePane>));
  t.push_back(Def<ListPanes>("list-panes", "List a workspace's panes")
                  .opt(&ListPanes::workspace, "--workspace")
                  .done(as_cmd<ListPanes>));
  t.push_back(Def<ListPaneSurfaces>("list-pane-surfaces", "List a pane's tabs")
                  .opt(&ListPaneSurfaces::pane, "--pane", {.help = "Pane (default: the caller's, else the focused one)"})
                  .opt(&ListPaneSurfaces::workspace, "--workspace")
                  .done(as_cmd<ListPaneSurfaces>));

  // Terminals.
  t.push_back(Def<Send>("send", "Type text into a terminal. \\n and \\r press Enter, \\t presses Tab")
                  .pos(&Send::text, "TEXT", {.hyphen = true})
                  .target(&Send::target)
                  .opt(&Send::enter, "--enter", {.help = "Press Enter after the text"})
                  .opt(&Send::paste, "--paste", {.help = "Send the text as is, like `paste`"})
                  .opt(&Send::force, "--force", {.help = kKelp})
                  .done(as_cmd<Send>));
  t.push_back(Def<SendKey>("send-key", "Press a key: enter, tab, escape, up, ctrl+c, ...")
                  .pos(&SendKey::key, "KEY", {.required = true})
                  .target(&SendKey::target)
                  .opt(&SendKey::force, "--force", {.help = kKelp})
                  .done(as_cmd<SendKey>));
  t.push_back(Def<Paste>("paste", "Send text as is (no escapes); with no text, or `-`, read stdin")
                  .pos(&Paste::text, "TEXT", {.hyphen = true})
                  .target(&Paste::target)
                  .opt(&Paste::submit, "--submit", {.help = "Press Enter after the paste"})
                  .opt(&Paste::force, "--force", {.help = kKelp})
                  .done(as_cmd<Paste>));
  t.push_back(Def<ReadScreen>("read-screen", "Print a terminal's screen as plain text")
                  .target(&ReadScreen::target)
                  .opt(&ReadScreen::scrollback, "--scrollback", {.help = "Include scrollback, not just the visible screen"})
                  .opt(&ReadScreen::lines, "--lines", {.help = "Only the last N lines (implies --scrollback)"})
                  .done(as_cmd<ReadScreen>));
  t.push_back(Def<CapturePane>("capture-pane", "tmux-style read-screen: capture-pane [-p] [-S start] [-E end] [-J] [-e]")
                  .target(&CapturePane::target)
                  .opt(&CapturePane::tmux_target, "-t", {.value = "SURFACE", .help = "The target surface, as tmux's -t"})
                  .opt(&CapturePane::print, "-p", {.help = "Print to stdout (always on; accepted for tmux compatibility)"})
                  .opt(&CapturePane::start, "-S",
                       {.value = "START",
                        .help = "First line: 0 is the top of the screen, negative reaches into history, - is the start "
                                "of history",
                        .hyphen = true})
                  .opt(&CapturePane::end, "-E",
                       {.value = "END", .help = "Last line, as -S; - is the end of the screen", .hyphen = true})
                  .opt(&CapturePane::join, "-J", {.help = "Join wrapped lines"})
                  .opt(&CapturePane::escape, "-e", {.help = "Keep colour escapes"})
                  .opt(&CapturePane::scrollback, "--scrollback", {.help = "Include scrollback (as read-screen)"})
                  .opt(&CapturePane::lines, "--lines", {.help = "Only the last N lines (implies --scrollback)"})
                  .done(as_cmd<CapturePane>));
  t.push_back(Def<WaitFor>("wait-for", "Wait for text on a terminal's screen (--text), or for a named signal")
                  .long_about("Wait for text on a terminal's screen (--text), or for a named signal.\n\n"
                              "`wait-for --text PATTERN` polls the target terminal's screen until PATTERN appears. "
                              "`wait-for NAME` blocks until `wait-for -S NAME` is run; a signal sent first is kept "
                              "until a waiter takes it.")
                  .pos(&WaitFor::name, "NAME", {.help = "The signal name (not with --text)"})
                  .opt(&WaitFor::signal, "--signal", {.help = "Send the signal instead of waiting for it", .short_name = 'S'})
                  .opt(&WaitFor::text, "--text", {.value = "PATTERN", .help = "Wait until this text is on the target's screen"})
                  .opt(&WaitFor::scrollback, "--scrollback", {.help = "Search the scrollback too (with --text)"})
                  .target(&WaitFor::target)
                  .opt(&WaitFor::timeout, "--timeout", {.help = "Seconds to wait before failing"})
                  .done(as_cmd<WaitFor>));
  t.push_back(Def<ClearHistory>("clear-history", "Clear a terminal's scrollback")
                  .target(&ClearHistory::target)
                  .opt(&ClearHistory::tmux_target, "-t", {.value = "SURFACE", .help = "The target surface, as tmux's -t"})
                  .done(as_cmd<ClearHistory>));

  // Notifications, status, progress and log.
  t.push_back(Def<Notify>("notify", "Post a notification: notify --title T [--subtitle S] [--body B]")
                  .pos(&Notify::title_arg, "TITLE", {.help = "Title (or use --title)"})
                  .opt(&Notify::title, "--title")
                  .opt(&Notify::subtitle, "--subtitle")
                  .opt(&Notify::body, "--body")
                  .opt(&Notify::workspace, "--workspace")
                  .opt(&Notify::surface, "--surface")
                  .opt(&Notify::clear, "--clear", {.help = "Clear the caller's (or the target's) notifications instead"})
                  .done(as_cmd<Notify>));
  t.push_back(Def<ListNotifications>("list-notifications", "List notifications").done(as_cmd<ListNotifications>));
  t.push_back(Def<ClearNotifications>("clear-notifications",
                                      "Remove notifications: the given workspace's, else the caller's, else all")
                  .opt(&ClearNotifications::workspace, "--workspace")
                  .opt(&ClearNotifications::surface, "--surface", {.help = "Only this tab's (with a workspace)"})
                  .done(as_cmd<ClearNotifications>));
  t.push_back(Def<DismissNotification>("dismiss-notification",
                                       "Remove one notification (--id), or every read one (--all-read)")
                  .pos(&DismissNotification::target, "ID")
                  .opt(&DismissNotification::id, "--id")
                  .opt(&DismissNotification::all_read, "--all-read")
                  .done(as_cmd<DismissNotification>));
  t.push_back(Def<MarkNotificationRead>("mark-notification-read",
                                        "Mark notifications read: --id, --workspace [--surface], or --all")
                  .pos(&MarkNotificationRead::target, "ID")
                  .opt(&MarkNotificationRead::id, "--id")
                  .opt(&MarkNotificationRead::workspace, "--workspace")
                  .opt(&MarkNotificationRead::surface, "--surface")
                  .opt(&MarkNotificationRead::all, "--all")
                  .done(as_cmd<MarkNotificationRead>));
  t.push_back(Def<OpenNotification>("open-notification", "Select a notification's workspace and tab, and mark it read")
                  .pos(&OpenNotification::target, "ID")
                  .opt(&OpenNotification::id, "--id")
                  .done(as_cmd<OpenNotification>));
  t.push_back(Def<JumpToUnread>("jump-to-unread", "Select the newest unread notification's workspace and tab")
                  .done(as_cmd<JumpToUnread>));
  t.push_back(Def<SetStatus>("set-status", "Set a status pill: set-status <key> <value>")
                  .pos(&SetStatus::key, "KEY", {.required = true})
                  .pos(&SetStatus::value, "VALUE", {.required = true})
                  .opt(&SetStatus::icon, "--icon")
                  .opt(&SetStatus::color, "--color")
                  .opt(&SetStatus::priority, "--priority",
                       {.help = "Accepted for kelp compatibility; tarn keeps pills in set order"})
                  .opt(&SetStatus::workspace, "--workspace")
                  .done(as_cmd<SetStatus>));
  t.push_back(Def<ClearStatus>("clear-status", "Remove a status pill")
                  .pos(&ClearStatus::key, "KEY", {.required = true})
                  .opt(&ClearStatus::workspace, "--workspace")
                  .done(as_cmd<ClearStatus>));
  t.push_back(Def<ListStatus>("list-status", "List a workspace's status pills")
                  .opt(&ListStatus::workspace, "--workspace")
                  .done(as_cmd<ListStatus>));
  t.push_back(Def<SetProgress>("set-progress", "Set the progress bar: set-progress <0.0-1.0>")
                  .pos(&SetProgress::value, "VALUE", {.required = true})
                  .opt(&SetProgress::label, "--label")
                  .opt(&SetProgress::workspace, "--workspace")
                  .done(as_cmd<SetProgress>));
  t.push_back(Def<ClearProgress>("clear-progress", "Remove the progress bar")
                  .opt(&ClearProgress::workspace, "--workspace")
                  .done(as_cmd<ClearProgress>));
  t.push_back(Def<Log>("log", "Append a log entry: log [--level L] [--source S] [--] <message>")
                  .pos(&Log::message, "MESSAGE", {.required = true})
                  .opt(&Log::level, "--level", {.help = "info, progress, success, warning or error"})
                  .opt(&Log::source, "--source")
                  .opt(&Log::workspace, "--workspace")
                  .done(as_cmd<Log>));
  t.push_back(Def<ListLog>("list-log", "List log entries")
                  .opt(&ListLog::workspace, "--workspace")
                  .opt(&ListLog::limit, "--limit", {.help = "Only the last N entries"})
                  .done(as_cmd<ListLog>));
  t.push_back(Def<ClearLog>("clear-log", "Clear the log (entries are not kept per workspace, so all of it)")
                  .opt(&ClearLog::workspace, "--workspace")
                  .done(as_cmd<ClearLog>));

  // Browser, import, raw requests, hooks and the probe.
  {
    using namespace browser;
    std::vector<Command> b;
    b.push_back(Def<Open>("open", "Open a browser: in a new split, or (given a surface) navigate it")
                    .pos(&Open::url, "URL")
                    .opt(&Open::side, "--side", {.possible = kBrowserSides})
                    .opt(&Open::focus, "--focus")
                    .done(as_browser<Open>));
    b.push_back(Def<OpenSplit>("open-split", "Open a browser in a new split")
                    .alias("new")
                    .pos(&OpenSplit::url, "URL")
                    .opt(&OpenSplit::side, "--side", {.possible = kBrowserSides})
                    .opt(&OpenSplit::focus, "--focus")
                    .done(as_browser<OpenSplit>));
    b.push_back(Def<Goto>("goto", "Load a URL")
                    .alias("navigate")
                    .pos(&Goto::url, "URL", {.required = true})
                    .done(as_browser<Goto>));
    b.push_back(Def<Back>("back", "Go back in history").done(as_browser<Back>));
    b.push_back(Def<Forward>("forward", "Go forward in history").done(as_browser<Forward>));
    b.push_back(Def<Reload>("reload", "Reload the page").done(as_browser<Reload>));
    b.push_back(Def<Url>("url", "Print the URL and title").alias("get-url").done(as_browser<Url>));
    b.push_back(Def<Snapshot>("snapshot", "Accessibility tree with element refs")
                    .opt(&Snapshot::interactive, "--interactive", {.short_name = 'i'})
                    .done(as_browser<Snapshot>));
    b.push_back(Def<Click>("click", "Click an element")
                    .pos(&Click::selector_arg, "TARGET", {.help = "Element ref (e12) or CSS selector"})
                    .opt(&Click::selector, "--selector")
                    .done(as_browser<Click>));
    b.push_back(Def<Dblclick>("dblclick", "Double-click an element")
                    .pos(&Dblclick::selector_arg, "TARGET")
                    .opt(&Dblclick::selector, "--selector")
                    .done(as_browser<Dblclick>));
    b.push_back(Def<Hover>("hover", "Move the mouse over an element")
                    .pos(&Hover::selector_arg, "TARGET")
                    .opt(&Hover::selector, "--selector")
                    .done(as_browser<Hover>));
    b.push_back(Def<Type>("type", "Type into an element: type <target> <text>")
                    .pos(&Type::args, "ARGS")
                    .opt(&Type::selector, "--selector")
                    .opt(&Type::text, "--text")
                    .done(as_browser<Type>));
    b.push_back(Def<Fill>("fill", "Replace an input's value: fill <target> <text>")
                    .pos(&Fill::args, "ARGS")
                    .opt(&Fill::selector, "--selector")
                    .opt(&Fill::text, "--text")
                    .done(as_browser<Fill>));
    b.push_back(Def<Press>("press", "Press a key")
                    .alias("key")
                    .pos(&Press::key_arg, "KEY")
                    .opt(&Press::key, "--key")
                    .done(as_browser<Press>));
    b.push_back(Def<Select>("select", "Choose an option: select <target> <value>")
                    .pos(&Select::args, "ARGS")
                    .opt(&Select::selector, "--selector")
                    .opt(&Select::value, "--value")
                    .done(as_browser<Select>));
    b.push_back(Def<Scroll>("scroll", "Scroll the page, or an element into view: --dy 300, --selector S")
                    .pos(&Scroll::selector_arg, "TARGET")
                    .opt(&Scroll::selector, "--selector")
                    .opt(&Scroll::dx, "--dx", {.hyphen = true})
                    .opt(&Scroll::dy, "--dy", {.hyphen = true})
                    .done(as_browser<Scroll>));
    b.push_back(Def<Wait>("wait", "Wait for a selector, text, URL or load state")
                    .opt(&Wait::selector, "--selector")
                    .opt(&Wait::text, "--text")
                    .opt(&Wait::url_contains, "--url-contains", {.aliases = {"--url"}})
                    .opt(&Wait::load_state, "--load-state")
                    .opt(&Wait::timeout_ms, "--timeout-ms")
                    .opt(&Wait::timeout, "--timeout", {.help = "Seconds (kelp); --timeout-ms wins"})
                    .done(as_browser<Wait>));
    b.push_back(Def<Eval>("eval", "Run JavaScript and print its value")
                    .pos(&Eval::script_args, "SCRIPT_ARGS")
                    .opt(&Eval::script, "--script")
                    .done(as_browser<Eval>));
    b.push_back(Def<Screenshot>("screenshot", "Save a PNG of the page")
                    .opt(&Screenshot::path, "--path", {.aliases = {"--out"}})
                    .done(as_browser<Screenshot>));
    b.push_back(Def<Get>("get", "get <url|title|text|html|value|attr|count> [target] [attr-name]")
                    .pos(&Get::what, "WHAT", {.required = true})
                    .pos(&Get::args, "ARGS", {.max = 2})
                    .opt(&Get::target_selector, "--target-selector", {.aliases = {"--selector"}})
                    .opt(&Get::name, "--name", {.aliases = {"--attr"}})
                    .done(as_browser<Get>));
    b.push_back(Def<Console>("console", "console [list|clear]")
                    .pos(&Console::action, "ACTION", {.possible = kLogActions})
                    .opt(&Console::clear, "--clear")
                    .done(as_browser<Console>));
    b.push_back(Def<Errors>("errors", "errors [list|clear]")
                    .pos(&Errors::action, "ACTION", {.possible = kLogActions})
                    .opt(&Errors::clear, "--clear")
                    .done(as_browser<Errors>));
    b.push_back(Def<Tab>("tab", "tab <new|list|switch|close|<index>> [index|url]")
                    .pos(&Tab::action, "ACTION", {.required = true})
                    .pos(&Tab::arg, "ARG")
                    .opt(&Tab::index, "--index")
                    .opt(&Tab::url, "--url")
                    .done(as_browser<Tab>));

    Command browser = group("browser", "Drive a browser pane: browser [<surface>|--surface S|--workspace W] <subcommand>",
                            std::move(b));
    browser.after_help =
        "The surface is --surface S, or the first word after `browser`:\n"
        "  tarn browser surface:4 snapshot -i\n"
        "Without one, commands act on a browser in the caller's workspace.\n"
        "`open` with a surface navigates it, as in kelp; `open-split` always splits.\n"
        "Outside any workspace, `open` makes a new workspace for the browser.";
    t.push_back(std::move(browser));
  }
  t.push_back(Def<ImportKelp>("import-kelp",
                              "Rebuild kelp's workspaces in tarn: folders, splits, tabs, directories, browser URLs and "
                              "Claude sessions. With --move, each workspace is closed in kelp and its Claude resumed in "
                              "tarn; a Claude mid-turn is left alone. Remote kelp workspaces are built by tarn on their "
                              "own host")
                  .opt(&ImportKelp::move_, "--move",
                       {.help = "Close each workspace in kelp and resume its Claude sessions here (default: build a "
                                "copy and leave kelp as it is)"})
                  .opt(&ImportKelp::force, "--force", {.help = "Also move workspaces whose Claude is working"})
                  .opt(&ImportKelp::dry_run, "--dry-run", {.help = "Print what would happen without changing anything"})
                  .opt(&ImportKelp::only, "--workspace",
                       {.value = "ONLY", .help = "Only this kelp workspace (its title or id); repeatable"})
                  .opt(&ImportKelp::from, "--from",
                       {.help = "Read this `kelp restore-session --export` file instead of asking kelp"})
                  .done(as_cmd<ImportKelp>));
  t.push_back(Def<Rpc>("rpc", "Call a daemon method and print its JSON result: rpc <method> [json-params]")
                  .pos(&Rpc::method, "METHOD", {.help = "e.g. system.tree, term.read_screen", .required = true})
                  .pos(&Rpc::params, "PARAMS", {.help = "A JSON object (default {})"})
                  .done(as_cmd<Rpc>));
  t.push_back(Def<Ping>("ping", "Check the daemon answers").done(as_cmd<Ping>));
  {
    Command claude = group(
        "claude", "Install/print Claude Code hooks",
        {Def<NoArgs>("session-start", "").done(as_hook(ClaudeHookCmd::SessionStart)),
         Def<NoArgs>("prompt-submit", "").done(as_hook(ClaudeHookCmd::PromptSubmit)),
         Def<NoArgs>("stop", "").done(as_hook(ClaudeHookCmd::Stop)),
         Def<NoArgs>("notification", "").done(as_hook(ClaudeHookCmd::Notification)),
         Def<NoArgs>("print-config", "Print the settings.json snippet (does not edit anything)")
             .done(as_hook(ClaudeHookCmd::PrintConfig))});
    t.push_back(group("hooks", "Claude Code hooks", {std::move(claude)}));
  }
  t.push_back(Def<WsProbe>("ws-probe", "Diagnostic: connect to the websocket, subscribe, print snapshot/output")
                  .hidden()
                  .opt(&WsProbe::surface, "--surface", {.required = true})
                  .opt(&WsProbe::addr, "--addr")
                  .opt(&WsProbe::timeout, "--timeout")
                  .opt(&WsProbe::resizes, "--resizes",
                       {.help = "Send this many term_resize messages; the probe reports how many Tree messages it "
                                "received, so coalescing is visible"})
                  .done(as_cmd<WsProbe>));
  return t;
}

Command build_root() {
  Command r;
  r.name = "tarn";
  r.about = "tarn: persistent terminal and browser workspaces, driven like kelp";
  Arg socket;
  socket.long_name = "socket";
  socket.value_name = "SOCKET";
  socket.help = "Path to the daemon unix socket (default $TARN_SOCKET or ~/.local/state/tarn/tarn.sock)";
  socket.global = true;
  socket.store = [](void* cli, const std::vector<std::string>& v) { static_cast<Cli*>(cli)->socket = v.front(); };
  Arg json;
  json.long_name = "json";
  json.kind = Kind::Switch;
  json.help = "Print raw JSON results";
  json.global = true;
  json.store = [](void* cli, const std::vector<std::string>&) { static_cast<Cli*>(cli)->json = true; };
  r.args = {std::move(socket), std::move(json)};
  r.subcommands = commands();
  return r;
}

}  // namespace

const Command& root() {
  // Never destroyed: taking the table apart at exit cost a short command
  // as much as a quarter of its own work.
  static const Command& r = *new Command(build_root());
  return r;
}

const std::vector<OverviewSection>& overview_sections() {
  static const std::vector<OverviewSection> sections = {
      {"Workspaces:",
       {{"new-workspace", "Create a workspace (--name, --cwd, --command, --folder)"},
        {"list-workspaces", "List workspaces"},
        {"current-workspace", "Print the caller's (else the selected) workspace"},
        {"select-workspace", "Select a workspace"},
        {"rename-workspace", "Rename a workspace"},
        {"reorder-workspace", "Move a workspace (--index, --before, --after, --folder)"},
        {"close-workspace", "Close a workspace and its terminals"},
        {"new-folder", "Create a sidebar folder"},
        {"move-folder", "Move a folder into another one, or to the top level"},
        {"tree", "Print workspaces, panes and surfaces"},
        {"identify", "Print the caller's workspace, pane and surface"}}},
      {"Panes and surfaces (tabs):",
       {{"new-split", "Split a pane: new-split <left|right|up|down>"},
        {"new-pane", "Add a pane (--type terminal|browser, --direction)"},
        {"new-surface", "Add a tab to a pane"},
        {"list-panes", "List a workspace's panes"},
        {"list-pane-surfaces", "List a pane's tabs"},
        {"focus-pane", "Focus a pane"},
        {"resize-pane", "Set a pane's split ratio"},
        {"swap-pane", "Exchange two panes"},
        {"close-surface", "Close a tab"},
        {"rename-tab", "Rename a tab"},
        {"move-surface", "Move a tab to another pane or workspace"},
        {"reorder-surface", "Reorder a tab within its pane"},
        {"split-off", "Move a tab into a new split"},
        {"move-tab-to-new-workspace", "Move a tab into a new workspace"}}},
      {"Terminal:",
       {{"send", "Type text (\\n is Enter, \\t is Tab)"},
        {"send-key", "Press a key (enter, ctrl+c, up, ...)"},
        {"paste", "Send text as is, from the argument or stdin"},
        {"read-screen", "Print a terminal's screen (--scrollback, --lines)"},
        {"capture-pane", "tmux-style read-screen (-p, -S, -E, -J, -e)"},
        {"wait-for", "Wait for text on screen (--text), or a named signal"},
        {"clear-history", "Clear a terminal's scrollback"}}},
      {"Notifications:",
       {{"notify", "Post a notification"},
        {"list-notifications", "List notifications"},
        {"jump-to-unread", "Select the newest unread notification's workspace"},
        {"open-notification", "Select a notification's workspace and tab"},
        {"mark-notification-read", "Mark notifications read"},
        {"dismiss-notification", "Remove one notification, or every read one"},
        {"clear-notifications", "Remove notifications (the caller's workspace, else all)"}}},
      {"Sidebar status:",
       {{"set-status", "Set a status pill"},
        {"clear-status", "Remove a status pill"},
        {"list-status", "List status pills"},
        {"set-progress", "Set the progress bar (0.0-1.0)"},
        {"clear-progress", "Remove the progress bar"},
        {"log", "Append a log entry"},
        {"list-log", "List log entries"},
        {"clear-log", "Clear the log"}}},
      {"Browser:", {{"browser", "Drive a browser pane: tarn browser --help"}}},
      {"Other:",
       {{"import-kelp", "Bring kelp's workspaces over (--move hands over their Claude sessions)"},
        {"rpc", "Call a daemon method: rpc <method> [json-params]"},
        {"ping", "Check the daemon answers"},
        {"hooks", "Claude Code hooks"},
        {"server", "Run the daemon in the foreground"},
        {"help", "Print help for a command"}}},
  };
  return sections;
}

std::string overview_text() {
  std::string out;
  for (const auto& section : overview_sections()) {
    if (!out.empty()) out += "\n\n";
    out += section.heading;
    for (const auto& e : section.entries) {
      std::string name(e.name);
      name.resize(27, ' ');
      out += "\n  " + name + std::string(e.description);
    }
  }
  out +=
      "\n\n"
      "Targets: --workspace/--surface/--pane take refs such as workspace:2, surface:5,\n"
      "pane:3, or just the number (2). A workspace can also be named by its title.\n"
      "Left out, they mean the caller's own (from $TARN_SURFACE_ID and\n"
      "$TARN_WORKSPACE_ID), else what is focused.";
  return out;
}

}  // namespace tarn::cli::grammar
