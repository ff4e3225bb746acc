/*
 * Feeds command lines, written as lists of words without the program name, to parse and compares
 * the outcome with a command built by hand, or with the status, stream and text of the refusal.
 * Accepted lines go through check, which compares the command, the socket and the JSON flag.
 * Defaults are read back separately as literals, since an expectation built with defaults would
 * follow a changed default unnoticed. Refused lines have loops of their own over error(). The
 * tests share nothing but the constant marker, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "cli/test_util.hpp"

namespace tarn::cli {
namespace {

using testing::joined;
using testing::parse;

// One accepted line and its expected result. A row that leaves out socket and json still tests
// them: it demands that the parser left the socket unset and the flag false.
struct Case {
  std::vector<std::string> words;
  Cmd want;
  OptText socket = std::nullopt;
  bool json = false;
};

// The word that stands for the first "--" after send or paste. It stays in the text of those
// commands, so the row for "send -- --enter" expects the marker followed by --enter, not --enter
// alone.
const std::string kMark(kEndOfFlags);

// Runs the rows in order. ASSERT_TRUE returns from this helper at the first line that fails to
// parse, because the checks after it dereference got. The rows behind that one are then not tried,
// while the calling test goes on after check.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("tarn " + joined(c.words));
    auto got = parse(c.words);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Comparing the index first lets a failure tell a wrong command from the right command with
    // wrong fields, which the next check reports as a plain false.
    EXPECT_EQ(got->cmd.index(), c.want.index());
    EXPECT_TRUE(got->cmd == c.want);
    EXPECT_EQ(got->socket, c.socket);
    EXPECT_EQ(got->json, c.json);
  }
}

// Global options may stand before the command, after it or after a nested subcommand, with the
// value as a word of its own or behind an equals sign. The last row shows that a lone "-" is
// accepted as the value of --socket and not taken for an option.
TEST(CliParse, GlobalOptionsLandWhereverWritten) {
  check({
      {{"--socket", "/tmp/a.sock", "--json", "tree"}, cmd::Tree{}, "/tmp/a.sock", true},
      {{"tree", "--json", "--socket=/tmp/a.sock"}, cmd::Tree{}, "/tmp/a.sock", true},
      {{"list-notifications", "--json"}, cmd::ListNotifications{}, std::nullopt, true},
      {{"hooks", "claude", "print-config", "--json"},
       cmd::Hooks{hooks::Claude{ClaudeHookCmd::PrintConfig}}, std::nullopt, true},
      {{"browser", "url", "--socket", "s"}, cmd::Browser{browser::Url{}}, "s"},
      {{"--socket", "-", "ping"}, cmd::Ping{}, "-"},
  });
}

TEST(CliParse, DaemonFolderAndWorkspaceCommands) {
  // Values are kept as typed and not weighed against each other: close-workspace holds both the 3
  // and the 4 of its row. Words for --focus are read without regard to case, so Yes and ON give
  // true, and 0 gives false. Here "--" is dropped once it has ended the options: "-- -n" leaves
  // the single title word -n, unlike send, which keeps a marker in its text.
  check({
      {{"server"}, cmd::Server{}},
      {{"server", "--no-browser", "--app-browser", "--chromium", "--state-dir", "/s", "--ws-addr", "0.0.0.0:1"},
       cmd::Server{{.state_dir = "/s", .ws_addr = "0.0.0.0:1", .no_browser = true, .app_browser = true,
                    .chromium = true}}},
      {{"new-folder", "Work", "--parent", "2"}, cmd::NewFolder{"Work", "2"}},
      {{"move-folder"}, cmd::MoveFolder{}},
      {{"move-folder", "3", "--index", "0"}, cmd::MoveFolder{"3", std::nullopt, 0}},
      {{"new-workspace", "--group", "ops"}, cmd::NewWorkspace{.folder = "ops"}},
      {{"new-workspace", "--focus", "Yes"}, cmd::NewWorkspace{.focus = true}},
      {{"new-workspace", "--focus", "0"}, cmd::NewWorkspace{.focus = false}},
      {{"new-workspace", "--focus=ON", "--name", "-"}, cmd::NewWorkspace{.name = "-", .focus = true}},
      {{"rename-window", "my", "new", "title"}, cmd::RenameWorkspace{{"my", "new", "title"}}},
      {{"rename-workspace", "--workspace", "2", "--", "-n"}, cmd::RenameWorkspace{{"-n"}, "2"}},
      {{"close-workspace", "3", "--workspace", "4"}, cmd::CloseWorkspace{"3", "4"}},
      {{"select-workspace", "dev"}, cmd::SelectWorkspace{"dev"}},
      {{"reorder-workspace", "5", "--before-workspace", "2"}, cmd::ReorderWorkspace{.target = "5", .before = "2"}},
      {{"current-workspace"}, cmd::CurrentWorkspace{}},
      {{"identify", "--panel", "7"}, cmd::Identify{{"7", std::nullopt}}},
  });
  // Checks the defaults as literals. The first row above compares with cmd::Server{}, which
  // carries whatever defaults the struct has.
  auto server = parse({"server"});
  ASSERT_TRUE(server);
  // std::get throws if another command was parsed. The reference points into server, which
  // therefore has to outlive args.
  const auto& args = std::get<cmd::Server>(server->cmd).args;
  EXPECT_EQ(args.tmux_socket, "tarn");
  EXPECT_EQ(args.ws_addr, "127.0.0.1:7878");
  EXPECT_FALSE(args.state_dir || args.chromium_path || args.webkit_helper);
  EXPECT_FALSE(args.no_browser || args.app_browser || args.chromium);
}

TEST(CliParse, PaneAndSurfaceCommands) {
  // Short and alternate spellings are stored as given: side l stays "l" and type web stays "web",
  // so code that uses these fields has to accept both forms. Other option names fill the main
  // field, as --panel in reorder-surface and --tab in rename-tab both set surface. split-off
  // collects its bare words in args without deciding which is the pane and which the side. A ratio
  // of 1.5 passes, so the parser does not hold the value below 1.
  check({
      {{"new-split", "up"}, cmd::NewSplit{.side = "up"}},
      {{"new-split", "l"}, cmd::NewSplit{.side = "l"}},
      {{"new-split", "down", "--focus", "false", "--type", "browser", "--url", "URL"},
       cmd::NewSplit{.side = "down", .kind = "browser", .url = "URL", .focus = false}},
      {{"new-pane", "--type", "web"}, cmd::NewPane{.kind = "web"}},
      {{"new-pane", "--side", "up", "--workspace", "2"},
       cmd::NewPane{.direction = "up", .target = {std::nullopt, "2"}}},
      {{"new-surface", "--working-directory", "/tmp"}, cmd::NewSurface{.cwd = "/tmp"}},
      {{"close-surface", "--panel", "4", "--force"}, cmd::CloseSurface{{"4", std::nullopt}, true}},
      {{"rename-surface", "--tab", "3", "New", "name"}, cmd::RenameTab{.words = {"New", "name"}, .surface = "3"}},
      {{"rename-tab"}, cmd::RenameTab{}},
      {{"move-surface", "5", "--before-surface", "2"}, cmd::MoveSurface{.target = "5", .before = "2"}},
      {{"reorder-surface", "--panel", "5", "--index", "1"}, cmd::ReorderSurface{.surface = "5", .index = 1}},
      {{"split-off", "4", "left"}, cmd::SplitOff{.args = {"4", "left"}}},
      {{"split-off", "left"}, cmd::SplitOff{.args = {"left"}}},
      {{"drag-surface-to-split", "--surface", "4", "--direction", "up"},
       cmd::SplitOff{.surface = "4", .side = "up"}},
      {{"detach-tab", "--tab", "4"}, cmd::MoveTabToNewWorkspace{.surface = "4"}},
      {{"swap-pane", "1", "2"}, cmd::SwapPane{.panes = {"1", "2"}}},
      {{"focus-pane", "3", "--workspace", "1"}, cmd::FocusPane{"3", std::nullopt, "1"}},
      {{"resize-pane", "2", "--ratio", "0.3"}, cmd::ResizePane{"2", std::nullopt, 0.3f}},
      {{"resize-pane", "--ratio=1.5"}, cmd::ResizePane{.ratio = 1.5f}},
      {{"list-pane-surfaces", "--pane", "2"}, cmd::ListPaneSurfaces{"2"}},
  });
  // The default kind is compared with a literal here, for the same reason as the server defaults.
  for (const char* command : {"new-pane", "new-surface"}) {
    auto got = parse({command});
    ASSERT_TRUE(got);
    // The lambda is compiled for each alternative of the variant, including commands that have no
    // kind field. The requires test drops the body for those, which would not compile otherwise.
    std::visit(
        [](const auto& c) {
          if constexpr (requires { c.kind; }) {
            EXPECT_EQ(c.kind, "terminal");
          }
        },
        got->cmd);
  }
  // new-split cannot join the loop above, which passes the command name alone: it refuses to parse
  // without a side.
  EXPECT_EQ(std::get<cmd::NewSplit>(parse({"new-split", "r"})->cmd).kind, "terminal");
}

// Outside send and paste, options are still read after a bare word, so "send-key enter --force"
// sets force. capture-pane accepts a value that begins with a hyphen (-S -100), a joined value
// (-S-20) and grouped switches (-pJ sets print and join). The line count 4294967295 is the largest
// 32-bit unsigned value; one more is refused in UsageErrors.
TEST(CliParse, TerminalCommands) {
  // send and paste read options up to the first word of text, and what follows is text even if it
  // looks like an option: "send hello --enter" types both words and leaves enter unset. A word
  // that is neither an option nor close to one, such as -n or --foo, starts the text too. The
  // first "--" becomes kMark even where it serves as the value of --surface, and in "x -- --" the
  // second one stays as typed.
  check({
      {{"send"}, cmd::Send{}},
      {{"send", "--enter", "hello", "world"}, cmd::Send{.text = {"hello", "world"}, .enter = true}},
      {{"send", "hello", "--enter"}, cmd::Send{.text = {"hello", "--enter"}}},
      {{"send", "-n", "hello"}, cmd::Send{.text = {"-n", "hello"}}},
      {{"send", "--foo", "-h"}, cmd::Send{.text = {"--foo", "-h"}}},
      {{"send", "--", "--enter"}, cmd::Send{.text = {kMark, "--enter"}}},
      // A switch cannot take a value: before the text such a word is text.
      {{"send", "--enter=1", "hi"}, cmd::Send{.text = {"--enter=1", "hi"}}},
      {{"paste", "--submit=yes"}, cmd::Paste{.text = {"--submit=yes"}}},
      {{"send", "--surface", "--", "hi"}, cmd::Send{.text = {"hi"}, .target = {kMark, std::nullopt}}},
      {{"send", "x", "--", "--"}, cmd::Send{.text = {"x", kMark, "--"}}},
      {{"send", "--surface=surface:3", "hi"}, cmd::Send{.text = {"hi"}, .target = {"surface:3", std::nullopt}}},
      {{"send", "hi", "--surface", "surface:3"}, cmd::Send{.text = {"hi", "--surface", "surface:3"}}},
      {{"send", "--panel", "3", "--json", "--force", "-"},
       cmd::Send{.text = {"-"}, .target = {"3", std::nullopt}, .force = true}, std::nullopt, true},
      {{"paste", "-"}, cmd::Paste{.text = {"-"}}},
      {{"paste"}, cmd::Paste{}},
      {{"paste", "--submit", "--", "-x"}, cmd::Paste{.text = {kMark, "-x"}, .submit = true}},
      {{"send-key", "enter", "--force"}, cmd::SendKey{.key = "enter", .force = true}},
      {{"read-screen", "--lines", "50"}, cmd::ReadScreen{.lines = 50}},
      {{"read-screen", "--lines", "0", "--scrollback"}, cmd::ReadScreen{.scrollback = true, .lines = 0}},
      {{"read-screen", "--lines", "4294967295"}, cmd::ReadScreen{.lines = 4294967295u}},
      {{"capture-pane", "-p", "-S", "-100", "-E", "-", "-J", "-t", "surface:2"},
       cmd::CapturePane{.tmux_target = "surface:2", .print = true, .start = "-100", .end = "-", .join = true}},
      {{"capture-pane", "-e", "-S-20", "-pJ"},
       cmd::CapturePane{.print = true, .start = "-20", .join = true, .escape = true}},
      {{"wait-for", "build-done"}, cmd::WaitFor{.name = "build-done"}},
      {{"wait-for", "-S", "build-done"}, cmd::WaitFor{.name = "build-done", .signal = true}},
      {{"wait-for", "--text", "ready>", "--timeout", "2.5", "--scrollback"},
       cmd::WaitFor{.text = "ready>", .scrollback = true, .timeout = 2.5}},
      {{"wait-for"}, cmd::WaitFor{}},
      {{"wait-for", "NAME", "--text", "X", "--signal"}, cmd::WaitFor{.name = "NAME", .signal = true, .text = "X"}},
      {{"clear-history", "-t", "surface:7"}, cmd::ClearHistory{.tmux_target = "surface:7"}},
  });
  // The bare wait-for row above would follow a changed default, so the 30.0 is compared as a
  // literal.
  auto waited = parse({"wait-for"});
  ASSERT_TRUE(waited);
  EXPECT_EQ(std::get<cmd::WaitFor>(waited->cmd).timeout, 30.0);
}

// Before the text of send or paste, a word written for an option of the
// typing commands (send, paste, send-key, or a global one) and missing it is
// refused, naming the option: one or two slips away, in capitals, cut short
// to four letters or more, given a suffix, or with dashes for its hyphens.
// Typed, it would have gone to the focused terminal with the text after it.
TEST(CliParse, AMisspeltOptionBeforeTheTextOfSendOrPasteIsAUsageError) {
  // One refused line. The word in written includes a joined "=value", because the message quotes
  // it whole, while meant holds the long option name without a value.
  struct Misspelt {
    std::vector<std::string> words;
    std::string written;  // the word refused
    std::string meant;
    std::string in = "";  // the command that has the option, when not the one given
  };
  // Set beside the text rows after the loop, these show where the rule ends. --subm is refused and
  // --sub is text; --enter-key, with a hyphenated suffix, is refused and --enterprise is text.
  // --surfce=surface:1 is refused because --surface takes a value, whereas --entr=1 is text
  // because --enter is a switch and takes none. Aliases are matched too, but the tip gives the
  // main name: --pnael is near --panel, and the tip says --surface.
  const std::vector<Misspelt> cases = {
      {{"send", "--surfce", "surface:1", "--enter", "echo x"}, "--surfce", "--surface"},
      {{"send", "--surfce=surface:1", "echo x"}, "--surfce=surface:1", "--surface"},
      {{"send", "--srface=", "x"}, "--srface=", "--surface"},
      {{"send", "--surface2", "2", "x"}, "--surface2", "--surface"},
      {{"send", "--sruface", "2", "x"}, "--sruface", "--surface"},  // two swaps
      {{"send", "-surface", "2", "x"}, "-surface", "--surface"},
      {{"send", "--pnael", "2", "x"}, "--pnael", "--surface"},  // its hidden alias "--panel"
      {{"send", "--wokspace", "2", "x"}, "--wokspace", "--workspace"},
      {{"send", "--enter", "--worksapce=2", "x"}, "--worksapce=2", "--workspace"},
      {{"send", "--entr", "x"}, "--entr", "--enter"},
      {{"send", "-enter", "x"}, "-enter", "--enter"},
      {{"send", "--psate", "x"}, "--psate", "--paste"},
      {{"send", "--froce", "x"}, "--froce", "--force"},
      {{"send", "--jsno", "x"}, "--jsno", "--json"},
      {{"send", "--sokcet=/tmp/a.sock", "x"}, "--sokcet=/tmp/a.sock", "--socket"},
      {{"--json", "send", "--surface", "2", "--eneter", "x"}, "--eneter", "--enter"},
      {{"paste", "--sumbit", "x"}, "--sumbit", "--submit"},
      {{"paste", "--surfce", "2"}, "--surfce", "--surface"},
      {{"paste", "--frce", "-"}, "--frce", "--force"},
      // Dashes for hyphens, as an editor or a chat writes "--".
      {{"send", "\u2014surface", "surface:1", "x"}, "\u2014surface", "--surface"},
      {{"send", "\u2013surface=surface:1", "x"}, "\u2013surface=surface:1", "--surface"},
      {{"send", "\u2013-enter", "x"}, "\u2013-enter", "--enter"},
      {{"paste", "\u2014\u2014submit", "x"}, "\u2014\u2014submit", "--submit"},
      {{"send", "\u2014surfce", "1", "x"}, "\u2014surfce", "--surface"},
      // Capitals.
      {{"send", "--SURFACE", "surface:1", "x"}, "--SURFACE", "--surface"},
      {{"send", "--Workspace=2", "x"}, "--Workspace=2", "--workspace"},
      {{"paste", "-SUBMIT", "x"}, "-SUBMIT", "--submit"},
      {{"send", "--JSON", "x"}, "--JSON", "--json"},
      // Cut short to four letters or more.
      {{"send", "--surf", "surface:1", "x"}, "--surf", "--surface"},
      {{"send", "--work=2", "x"}, "--work=2", "--workspace"},
      {{"paste", "--subm", "x"}, "--subm", "--submit"},
      {{"send", "--SOCK", "/tmp/a.sock", "x"}, "--SOCK", "--socket"},
      // Given a suffix.
      {{"send", "--surface-id", "1", "x"}, "--surface-id", "--surface"},
      {{"send", "--surface-id=1", "x"}, "--surface-id=1", "--surface"},
      {{"send", "--enter-key", "x"}, "--enter-key", "--enter"},
      {{"paste", "--Submit-Now", "x"}, "--Submit-Now", "--submit"},
      // An option of a sibling, right or misspelt.
      {{"send", "--submt", "x"}, "--submt", "--submit", "paste"},
      {{"send", "--submit", "x"}, "--submit", "--submit", "paste"},
      {{"send", "--sumbit", "x"}, "--sumbit", "--submit", "paste"},
      {{"paste", "--enterr", "x"}, "--enterr", "--enter", "send"},
      {{"paste", "--entr", "x"}, "--entr", "--enter", "send"},
      {{"paste", "--ENTER", "x"}, "--ENTER", "--enter", "send"},
      {{"paste", "--paste", "x"}, "--paste", "--paste", "send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tarn " + joined(c.words));
    auto got = parse(c.words);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 2);
    EXPECT_EQ(got.error().stream, Exit::Stream::Stderr);
    const std::string& w = c.written;
    // Names the command that owns the option when it is a sibling: with in set to paste, the tip
    // reads "a similar argument exists in 'tarn paste': '--submit'". With in empty the phrase is
    // left out.
    const std::string where = c.in.empty() ? "" : " in 'tarn " + c.in + "'";
    // Only the start of the message is compared, so what follows the usage line may change freely.
    // The usage line names the command that was run, not the sibling that has the option. That
    // command is the first word of the row, or the second when the row begins with --json; a row
    // opening with another global option would need its own index here.
    EXPECT_TRUE(got.error().text.starts_with("error: unexpected argument '" + w + "' found\n\n" +
                                             "  tip: a similar argument exists" + where + ": '" + c.meant + "'\n" +
                                             "  tip: to type '" + w + "' as text, write '-- " + w + "'\n\n" +
                                             "Usage: tarn " + c.words[c.words[0] == "--json" ? 1 : 0] +
                                             " [OPTIONS] [TEXT]...\n"))
        << got.error().text;
  }
  // Words that are no option of the typing commands written amiss stay
  // text, as do such words written after "--" or after the first word of
  // the text.
  check({
      {{"send", "--foo", "x"}, cmd::Send{.text = {"--foo", "x"}}},
      {{"send", "-n", "hello"}, cmd::Send{.text = {"-n", "hello"}}},
      {{"send", "--enter=1", "x"}, cmd::Send{.text = {"--enter=1", "x"}}},
      {{"send", "--ENTER=1", "x"}, cmd::Send{.text = {"--ENTER=1", "x"}}},
      {{"send", "--entr=1", "x"}, cmd::Send{.text = {"--entr=1", "x"}}},
      {{"send", "-x"}, cmd::Send{.text = {"-x"}}},
      {{"send", "--sub", "x"}, cmd::Send{.text = {"--sub", "x"}}},  // three letters are too few
      {{"send", "--enterprise", "x"}, cmd::Send{.text = {"--enterprise", "x"}}},
      {{"send", "\u2014", "x"}, cmd::Send{.text = {"\u2014", "x"}}},
      {{"send", "\u2014 and then"}, cmd::Send{.text = {"\u2014 and then"}}},
      {{"paste", "\u2013foo"}, cmd::Paste{.text = {"\u2013foo"}}},
      {{"send", "surface", "x"}, cmd::Send{.text = {"surface", "x"}}},
      {{"send", "--", "--surfce", "2"}, cmd::Send{.text = {kMark, "--surfce", "2"}}},
      {{"send", "--", "\u2014surface", "2"}, cmd::Send{.text = {kMark, "\u2014surface", "2"}}},
      {{"send", "x", "--surfce", "2"}, cmd::Send{.text = {"x", "--surfce", "2"}}},
      {{"send", "x", "--SURFACE", "\u2014enter"}, cmd::Send{.text = {"x", "--SURFACE", "\u2014enter"}}},
  });
}

// A bare word and the option for the same thing land in separate fields: title_arg and title for
// notify, target and id for dismiss-notification. Code that uses these commands has to look at
// both. The parser does not judge such values as level loud or progress 2; it passes them on as
// given.
TEST(CliParse, NotificationStatusProgressAndLogCommands) {
  // Unlike send, log reads options after its text has begun, so "--source ci" behind "full" is the
  // source and not part of the message, and "--" is needed to log a word such as -v. Negative
  // numbers need care as well: --priority=-5 and "-- -0.25" work, while "--priority -5" is refused
  // in UsageErrors. The progress values 0.5, 2 and -0.25 are exact in binary, so comparing them
  // for equality holds.
  check({
      {{"notify", "Build done", "--body", "All green"}, cmd::Notify{.title_arg = "Build done", .body = "All green"}},
      {{"notify", "--title", "T", "--subtitle", "S"}, cmd::Notify{.title = "T", .subtitle = "S"}},
      {{"notify"}, cmd::Notify{}},
      {{"notify", "--clear", "--workspace", "2"}, cmd::Notify{.workspace = "2", .clear = true}},
      {{"clear-notifications", "--surface", "5"}, cmd::ClearNotifications{.surface = "5"}},
      {{"dismiss-notification", "X"}, cmd::DismissNotification{.target = "X"}},
      {{"dismiss-notification", "--id", "X"}, cmd::DismissNotification{.id = "X"}},
      {{"dismiss-notification", "--all-read"}, cmd::DismissNotification{.all_read = true}},
      {{"mark-notification-read", "--workspace", "2", "--surface", "5"},
       cmd::MarkNotificationRead{.workspace = "2", .surface = "5"}},
      {{"open-notification", "n1-2"}, cmd::OpenNotification{.target = "n1-2"}},
      {{"jump-to-unread"}, cmd::JumpToUnread{}},
      {{"set-status", "build", "running", "--icon", "hammer", "--priority", "3"},
       cmd::SetStatus{.key = "build", .value = "running", .icon = "hammer", .priority = 3}},
      {{"set-status", "k", "v", "--priority=-5"}, cmd::SetStatus{.key = "k", .value = "v", .priority = -5}},
      {{"clear-status", "k"}, cmd::ClearStatus{.key = "k"}},
      {{"set-progress", "0.5", "--label", "Tests"}, cmd::SetProgress{.value = 0.5f, .label = "Tests"}},
      {{"set-progress", "2"}, cmd::SetProgress{.value = 2.0f}},
      {{"set-progress", "--", "-0.25"}, cmd::SetProgress{.value = -0.25f}},
      {{"log", "deploy", "finished"}, cmd::Log{.message = {"deploy", "finished"}}},
      {{"log", "--level", "warning", "disk", "almost", "full", "--source", "ci"},
       cmd::Log{.message = {"disk", "almost", "full"}, .level = "warning", .source = "ci"}},
      {{"log", "--", "-v", "was", "passed"}, cmd::Log{.message = {"-v", "was", "passed"}}},
      {{"log", "--level", "loud", "hello"}, cmd::Log{.message = {"hello"}, .level = "loud"}},
      {{"list-log", "--limit", "20"}, cmd::ListLog{.limit = 20}},
      {{"clear-log", "--workspace", "1"}, cmd::ClearLog{"1"}},
  });
  // Checks the level that applies when --level is absent, which the rows above take from the
  // struct on both sides.
  auto logged = parse({"log", "x"});
  ASSERT_TRUE(logged);
  EXPECT_EQ(std::get<cmd::Log>(logged->cmd).level, "info");
}

TEST(CliParse, ImportRequestHooksAndProbe) {
  // import-kelp gathers repeated --workspace options in the order written, whereas a second --from
  // is refused in UsageErrors. The JSON argument of rpc is compared as a string, quotes and braces
  // included, so it has to come through without being reformatted. ws-probe does not parse without
  // --surface, which is why the check of its defaults below passes one.
  check({
      {{"import-kelp", "--dry-run", "--workspace", "api", "--workspace", "frontend"},
       cmd::ImportKelp{.dry_run = true, .only = {"api", "frontend"}}},
      {{"import-kelp"}, cmd::ImportKelp{}},
      {{"import-kelp", "--move", "--force", "--from", "/tmp/export.json"},
       cmd::ImportKelp{.move_ = true, .force = true, .from = "/tmp/export.json"}},
      {{"rpc", "system.tree"}, cmd::Rpc{"system.tree"}},
      {{"rpc", "workspace.new", R"({"title":"x"})"}, cmd::Rpc{"workspace.new", R"({"title":"x"})"}},
      {{"ping"}, cmd::Ping{}},
      {{"hooks", "claude", "session-start"}, cmd::Hooks{hooks::Claude{ClaudeHookCmd::SessionStart}}},
      {{"hooks", "claude", "prompt-submit"}, cmd::Hooks{hooks::Claude{ClaudeHookCmd::PromptSubmit}}},
      {{"hooks", "claude", "stop"}, cmd::Hooks{hooks::Claude{ClaudeHookCmd::Stop}}},
      {{"hooks", "claude", "notification"}, cmd::Hooks{hooks::Claude{ClaudeHookCmd::Notification}}},
      {{"ws-probe", "--surface", "surface:1"}, cmd::WsProbe{.surface = "surface:1"}},
      {{"ws-probe", "--surface", "surface:1", "--resizes", "20", "--timeout", "10", "--addr", "127.0.0.1:9000"},
       cmd::WsProbe{.surface = "surface:1", .addr = "127.0.0.1:9000", .timeout = 10, .resizes = 20}},
  });
  auto probe = parse({"ws-probe", "--surface", "s"});
  ASSERT_TRUE(probe);
  const auto& p = std::get<cmd::WsProbe>(probe->cmd);
  // The same address as the default ws_addr of server, so the two commands agree when neither is
  // given one. A change to one default has to be made to the other.
  EXPECT_EQ(p.addr, "127.0.0.1:7878");
  EXPECT_EQ(p.timeout, 6u);
  EXPECT_EQ(p.resizes, 1u);
}

TEST(CliParse, BrowserSubcommands) {
  using namespace browser;
  BrowserTarget s4{"surface:4", std::nullopt};
  // Wraps a subcommand in the browser command. Taking a BrowserCmd lets a row pass Open{} or Url{}
  // and have it converted, and the by-value parameter is moved on to avoid a second copy.
  auto b = [](BrowserCmd c) { return cmd::Browser{std::move(c)}; };
  // Several names give one struct: new and open-split give OpenSplit, navigate gives Goto, key
  // gives Press. Related values are not merged: --timeout 2.5 and --timeout-ms 1500 fill different
  // fields, and "console clear" sets action where "console --clear" sets the flag. --dy takes -300
  // as a word of its own, which --priority of set-status does not. A target written before the
  // subcommand ends up in the subcommand's target field: in "browser 4 --socket /x click e2" the 4
  // becomes the surface and /x the global socket.
  check({
      {{"browser", "open"}, b(Open{})},
      {{"browser", "open", "a", "b"}, b(Open{.url = {"a", "b"}})},
      {{"browser", "new", "URL"}, b(OpenSplit{.url = {"URL"}})},
      {{"browser", "open-split", "URL"}, b(OpenSplit{.url = {"URL"}})},
      {{"browser", "navigate", "URL"}, b(Goto{.url = {"URL"}})},
      {{"browser", "get-url"}, b(Url{})},
      {{"browser", "key", "Enter"}, b(Press{.key_arg = "Enter"})},
      {{"browser", "open", "--focus", "no", "URL"}, b(Open{.url = {"URL"}, .focus = false})},
      {{"browser", "open", "--side", "up"}, b(Open{.side = "up"})},
      {{"browser", "scroll", "--dy", "-300"}, b(Scroll{.dy = -300.0})},
      {{"browser", "scroll", "e5", "--dx", "10"}, b(Scroll{.selector_arg = "e5", .dx = 10.0})},
      {{"browser", "snapshot", "-i"}, b(Snapshot{.interactive = true})},
      {{"browser", "snapshot", "--interactive"}, b(Snapshot{.interactive = true})},
      {{"browser", "wait", "--url", "/done", "--timeout", "2.5"}, b(Wait{.url_contains = "/done", .timeout = 2.5})},
      {{"browser", "wait", "--timeout-ms", "1500"}, b(Wait{.timeout_ms = 1500})},
      {{"browser", "screenshot", "--out", "shot.png"}, b(Screenshot{.path = "shot.png"})},
      {{"browser", "get", "attr", "e12", "href"}, b(Get{.what = "attr", .args = {"e12", "href"}})},
      {{"browser", "get", "text", "--selector", "h1"}, b(Get{.what = "text", .target_selector = "h1"})},
      {{"browser", "get", "attr", "e1", "--attr", "href"}, b(Get{.what = "attr", .args = {"e1"}, .name = "href"})},
      {{"browser", "console", "clear"}, b(Console{.action = "clear"})},
      {{"browser", "console", "--clear"}, b(Console{.clear = true})},
      {{"browser", "errors", "list"}, b(Errors{.action = "list"})},
      {{"browser", "tab", "2"}, b(Tab{.action = "2"})},
      {{"browser", "tab", "switch", "--index", "1"}, b(Tab{.action = "switch", .index = 1})},
      {{"browser", "type", "e3", "hello", "--text", "x"}, b(Type{.args = {"e3", "hello"}, .text = "x"})},
      {{"browser", "fill", "--selector", "#q", "v"}, b(Fill{.args = {"v"}, .selector = "#q"})},
      {{"browser", "select", "e4", "blue"}, b(Select{.args = {"e4", "blue"}})},
      {{"browser", "eval", "--script", "1+1"}, b(Eval{.script = "1+1"})},
      {{"browser", "dblclick", "e2"}, b(Dblclick{.selector_arg = "e2"})},
      {{"browser", "hover", "--selector", "a"}, b(Hover{.selector = "a"})},
      {{"browser", "back"}, b(Back{})},
      {{"browser", "forward"}, b(Forward{})},
      {{"browser", "reload", "--workspace", "2"}, b(Reload{.target = {std::nullopt, "2"}})},
      // The target written before the subcommand reaches it.
      {{"browser", "click", "--surface", "surface:4", "e12"}, b(Click{.selector_arg = "e12", .target = s4})},
      {{"browser", "surface:4", "click", "e12"}, b(Click{.selector_arg = "e12", .target = s4})},
      {{"--json", "browser", "--workspace=2", "surface:4", "url"},
       b(Url{.target = {"surface:4", "2"}}), std::nullopt, true},
      // So does a global option written among the target words.
      {{"browser", "surface:1", "--json", "url"}, b(Url{.target = {"surface:1", std::nullopt}}), std::nullopt, true},
      {{"browser", "--workspace", "2", "--json", "url"}, b(Url{.target = {std::nullopt, "2"}}), std::nullopt, true},
      {{"browser", "4", "--socket", "/x", "click", "e2"}, b(Click{.selector_arg = "e2", .target = {"4", std::nullopt}}),
       "/x"},
      {{"browser", "--socket=/x", "4", "--json", "url"}, b(Url{.target = {"4", std::nullopt}}), "/x", true},
  });
}

// Every refusal is a usage error: status 2, a message on standard error.
TEST(CliParse, UsageErrors) {
  // Some rows sit just past a limit: 18446744073709551616 is 2^64 and 4294967296 is 2^32, one
  // above what 64 and 32 unsigned bits hold. An option and its other name may not be given
  // together, as with --surface and --panel, or --folder and --group. Other rows fix differences
  // between commands: new-split takes l but browser open does not, and Left with a capital fails
  // although --focus accepts Yes. In "browser open --focus URL" the URL is taken as the value of
  // --focus, and it is no boolean.
  const std::vector<std::vector<std::string>> cases = {
      {"--json"},
      {"--socket"},
      {"--json", "--json", "tree"},
      {"--json", "tree", "--json"},
      {"tree", "--version"},
      {"tree", "--json=yes"},
      {"no-such-command"},
      {"ws-prob"},
      {"new-folder"},
      {"new-folder", "a", "b"},
      {"move-folder", "3", "--index", "-1"},
      {"move-folder", "3", "--index", "1.5"},
      {"move-folder", "--index", "18446744073709551616"},
      {"new-workspace", "--folder", "a", "--group", "b"},
      {"new-workspace", "--focus", "maybe"},
      {"new-workspace", "--focus"},
      {"rename-workspace", "--workspace", "2"},
      {"list-workspaces", "extra"},
      {"tree", "x"},
      {"new-split"},
      {"new-split", "Left"},
      {"close-surface", "--surface", "4", "--panel", "5"},
      {"split-off", "4", "left", "5"},
      {"swap-pane", "1", "2", "3"},
      {"resize-pane", "2"},
      {"resize-pane", "--ratio", "abc"},
      {"new-pane", "x"},
      {"send-key"},
      {"send-key", "a", "b"},
      {"read-screen", "--foo"},
      {"read-screen", "x"},
      {"read-screen", "--lines", "-1"},
      {"read-screen", "--lines", "4294967296"},
      {"read-screen", "--lines", "ten"},
      {"capture-pane", "-E"},
      {"capture-pane", "-x"},
      {"wait-for", "--timeout", "abc"},
      {"wait-for", "a", "b"},
      {"wait-for", "--text"},
      {"dismiss-notification", "X", "Y"},
      {"set-status", "build"},
      {"set-status", "k", "v", "--priority", "-5"},
      {"set-status", "k", "v", "w"},
      {"set-progress", "half"},
      {"set-progress"},
      {"log"},
      {"log", "-v"},
      {"list-log", "--limit", "-1"},
      {"browser", "--json"},
      {"browser", "surface:4"},
      {"browser", "--surface", "surface:4"},
      {"browser", "surface:4", "surface:5", "url"},
      {"browser", "goto"},
      {"browser", "open", "--focus", "URL"},
      {"browser", "open", "--side", "middle"},
      {"browser", "open", "--side", "l"},
      {"browser", "get", "attr", "e12", "href", "x"},
      {"browser", "console", "wipe"},
      {"browser", "wait", "--timeout-ms", "-1"},
      {"browser", "tab"},
      {"browser", "url", "x"},
      {"browser", "click", "--panel", "4"},
      {"browser", "click", "--selector", "a", "--selector", "b"},
      {"hooks", "codex"},
      {"hooks", "claude", "start"},
      {"hooks", "--json"},
      {"hooks", "claude", "stop", "x"},
      {"rpc"},
      {"rpc", "a", "b", "c"},
      {"ping", "x"},
      {"ws-probe"},
      {"ws-probe", "--surface", "s", "--timeout", "-1"},
      {"import-kelp", "x"},
      {"import-kelp", "--from", "a", "--from", "b"},
  };
  // Checks the shape these messages share: the "error: " prefix and a usage section that starts on
  // a later line. The reason for the refusal is not compared here, so a line whose wording matters
  // belongs in UsageErrorsNameTheProblem.
  for (const auto& words : cases) {
    SCOPED_TRACE("tarn " + joined(words));
    auto got = parse(words);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 2);
    EXPECT_EQ(got.error().stream, Exit::Stream::Stderr);
    EXPECT_TRUE(got.error().text.starts_with("error: ")) << got.error().text;
    EXPECT_NE(got.error().text.find("\nUsage: "), std::string::npos) << got.error().text;
  }
}

TEST(CliParse, UsageErrorsNameTheProblem) {
  // The text is looked up with find, so it may be the start of the message, a part of its middle
  // or a single tip. The first row spells out a message up to the help hint at its end.
  struct Want {
    std::vector<std::string> words;
    std::string text;
  };
  // Numbers are read as plain decimal: 010 is refused for its leading zero instead of being read
  // as 8 or 10, and 0x10 for its x. What happens to a negative number depends on the option.
  // --ratio and --priority do not take it as the next word, so the message suggests the equals
  // sign, while --index takes -1 and then rejects it as an invalid digit. Exponents are recognised
  // too: -1e-3 gets the same tip as -2.
  const std::vector<Want> cases = {
      {{"tree", "--bogus"},
       "error: unexpected argument '--bogus' found\n\nUsage: tarn tree [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {{"--json", "--json", "tree"}, "error: the argument '--json' cannot be used multiple times"},
      {{"new-folder"}, "error: the following required arguments were not provided:\n  <NAME>\n\n"
                       "Usage: tarn new-folder [OPTIONS] <NAME>\n"},
      {{"resize-pane"}, "Usage: tarn resize-pane [OPTIONS] --ratio <RATIO> [PANE]\n"},
      {{"move-folder", "--index", "010"}, "error: invalid value '010' for '--index <INDEX>': leading zeros"},
      {{"move-folder", "--index", "0x10"}, "error: invalid value '0x10' for '--index <INDEX>': invalid digit"},
      {{"new-split", "Left"},
       "error: invalid value 'Left' for '<SIDE>'\n  [possible values: left, right, up, down, l, r, u, d]\n"},
      {{"new-workspace", "--focus", "maybe"}, "[possible values: true, false]"},
      {{"--socket"}, "error: a value is required for '--socket <SOCKET>' but none was supplied"},
      // A negative number reads as an option; the message says how to write it.
      {{"set-progress", "-0.5"},
       "error: unexpected argument '-0.5' found\n\n  tip: to pass '-0.5' as a value, use '-- -0.5'\n\nUsage: "},
      {{"resize-pane", "--ratio", "-1e-3"},
       "error: a value is required for '--ratio <RATIO>' but none was supplied\n\n"
       "  tip: to pass '-1e-3' as its value, write '--ratio=-1e-3'\n\nUsage: "},
      {{"set-status", "k", "v", "--priority", "-2"}, "tip: to pass '-2' as its value, write '--priority=-2'"},
      // An option that holds no negative number says so about the number.
      {{"reorder-workspace", "--index", "-1"}, "error: invalid value '-1' for '--index <INDEX>': invalid digit"},
      {{"browser", "--json"}, "error: 'tarn browser' requires a subcommand but one was not provided\n"
                              "  [subcommands: open, open-split, goto,"},
      {{"nope"}, "error: unrecognized subcommand 'nope'\n\nUsage: tarn [OPTIONS] <COMMAND>\n"},
      // A word that cannot stand before a browser subcommand is named as
      // typed, never as the option the target was moved into.
      {{"browser", "surface:1", "-i", "snapshot"}, "error: unexpected argument '-i' found\n"},
      {{"browser", "surface:1", "--json=yes", "url"}, "error: unexpected value 'yes' for '--json' found"},
      {{"browser", "surface:1", "--", "url"}, "error: unrecognized subcommand 'surface:1'\n"},
      {{"browser", "surface:1", "--socket"}, "error: a value is required for '--socket <SOCKET>' but none was supplied"},
      {{"browser", "surface:1", "--json", "--json", "url"}, "error: the argument '--json' cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tarn " + joined(c.words));
    auto got = parse(c.words);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text.find(c.text), std::string::npos) << got.error().text;
  }
}

// The encoding is judged before the meaning of the words: a bad word standing alone gets the UTF-8
// message, not the one for an unrecognized subcommand.
TEST(CliParse, ArgumentsThatAreNotUtf8AreUsageErrors) {
  // The samples cover the ways in which UTF-8 rules out a sequence: a byte that has no place in
  // it, a sequence cut short, a continuation byte without a start, an overlong form, a surrogate
  // and a value above U+10FFFF.
  for (std::string bad : {std::string("\xff"), std::string("caf\xc3"), std::string("\xc0\xaf"),
                          std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"), std::string("\xf0\x9f\x90"),
                          std::string("\xe0\x80\xaf"), std::string("a\x80")}) {
    // Puts the sample in the text of a command, in place of the command and in the value of a
    // global option, so that a check of the text alone would not be enough.
    for (const auto& words : std::vector<std::vector<std::string>>{{"send", bad}, {bad}, {"--socket", bad, "ping"}}) {
      auto got = parse(words);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status, 2);
      EXPECT_TRUE(got.error().text.starts_with("error: invalid UTF-8")) << got.error().text;
    }
  }
  // Valid sequences of two and four bytes have to come back byte for byte. The last one is
  // U+10FFFF, the highest code point, so a limit set one too low would show here.
  auto fine = parse({"send", "caf\xc3\xa9", "\xf0\x9f\x90\x9f", "\xf4\x8f\xbf\xbf"});
  ASSERT_TRUE(fine);
  EXPECT_EQ(std::get<cmd::Send>(fine->cmd).text, (Words{"caf\xc3\xa9", "\xf0\x9f\x90\x9f", "\xf4\x8f\xbf\xbf"}));
}

}  // namespace
}  // namespace tarn::cli
