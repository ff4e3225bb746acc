// The root of the command table and the overview of the top-level help.
// Each command's row lives in its family's file (commands/<family>.cpp).

#include "cli/grammar.hpp"
#include "commands/family.hpp"

namespace tarn::cli::grammar {
namespace {

// Supplies the root of the command grammar and the text of the top-level help. root() joins the
// global options below, whose store functions write straight into the Cli they are handed, with
// the rows that the command families supply. overview_text() instead lays out the list in
// overview_sections(), which is written by hand and is not derived from those rows. A command
// added, renamed or given new options in its family therefore needs its line here changed as well.
// Both tables are built on first use and then shared by reference.
constexpr Arg kGlobals[] = {
    {.long_name = "socket",
     .value_name = Str("SOCKET"),
     .help = "Path to the daemon unix socket (default $TARN_SOCKET or ~/.local/state/tarn/tarn.sock)",
     .global = true,
     .store = [](void* cli, const std::vector<std::string>& v) { static_cast<Cli*>(cli)->socket = v.front(); }},
    {.long_name = "json",
     .help = "Print raw JSON results",
     .kind = Kind::Switch,
     .global = true,
     .store = [](void* cli, const std::vector<std::string>&) { static_cast<Cli*>(cli)->json = true; }},
};

}  // namespace

// The lambda runs once, on the first call, and later calls return the same object.
// top_level_rows() is therefore asked a single time, when the root is first needed.
const Command& root() {
  static const Command r = [] {
    Command c;
    c.name = "tarn";
    c.about = "tarn: persistent terminal and browser workspaces, driven like kelp";
    c.args = kGlobals;
    c.subcommands = commands::top_level_rows();
    return c;
  }();
  return r;
}

// Sections and entries print in the order written here. Names have to stay shorter than the
// 27-character column that overview_text() pads them to; the longest now,
// move-tab-to-new-workspace, has 25.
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

// Writes each heading, then its entries one to a line, then the note on targets. The text ends
// without a newline.
std::string overview_text() {
  std::string out;
  for (const auto& section : overview_sections()) {
    // The blank line goes before a section rather than after it, so the first one, met while the
    // text is still empty, starts at the very top.
    if (!out.empty()) out += "\n\n";
    out += section.heading;
    for (const auto& e : section.entries) {
      std::string name(e.name);
      // resize() pads short names and cuts long ones, so the descriptions line up: "tree" gets 23
      // spaces and a 25-character name gets two. A name of 27 characters or more would touch its
      // description or lose its end.
      name.resize(27, ' ');
      out += "\n  " + name + std::string(e.description);
    }
  }
  // The leading blank line sets this note apart in the same way as the sections above it.
  out +=
      "\n\n"
      "Targets: --workspace/--surface/--pane take refs such as workspace:2, surface:5,\n"
      "pane:3, or just the number (2). A workspace can also be named by its title.\n"
      "Left out, they mean the caller's own (from $TARN_SURFACE_ID and\n"
      "$TARN_WORKSPACE_ID), else what is focused.";
  return out;
}

}  // namespace tarn::cli::grammar
