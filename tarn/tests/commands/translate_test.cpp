// Command lines into requests: the method and the exact params, or the error.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "cli/test_util.hpp"
#include "tarn/commands/commands.hpp"
#include "tarn_proto/json.hpp"

namespace {

using tarn::commands::Json;

// Turns command words into a request and compares method and params as one line of text.
// translate() parses the words, passes the command to build() and writes either outcome as a
// string, so a row can expect a request or an error in the same field. The remaining tests call
// the directory functions and the small JSON and text helpers directly. One of them changes the
// current directory and PWD, which belong to the whole process, and puts them back at the end.
struct TranslateCase {
  std::vector<std::string> words;
  std::string expected;  // "method {params}" or "error: message"
};

// The two stages fail under different prefixes: "usage: " when the words do not parse, "error: "
// when build() refuses the command. No row expects "usage: ", so a row whose words stop parsing
// shows up as a mismatch that names the stage.
std::string translate(const std::vector<std::string>& words) {
  auto cli = tarn::cli::testing::parse(words);
  if (!cli) return "usage: " + cli.error().text;
  // The command is moved out of cli, so cli->cmd must not be read after this line.
  auto t = tarn::commands::build(std::move(cli->cmd));
  if (!t) return "error: " + t.error().full();
  // Keys come out in alphabetical order, so expected texts have to list them that way. A null
  // member is printed and an absent one is not, which makes the difference between the two part of
  // what the rows check.
  return t->method + " " + tarn_proto::json::to_text(t->params);
}

void check_translations(const std::vector<TranslateCase>& cases) {
  for (const auto& c : cases) {
    // The joined words label the failure, since rows have no name of their own.
    EXPECT_EQ(translate(c.words), c.expected) << tarn::cli::testing::joined(c.words);
  }
}

// When a target is given both as a word and as an option, the option wins: "close-workspace 3
// --workspace workspace:4" closes workspace:4. A bare number is passed on as the text "2" and is
// not resolved here.
TEST(Translate, WorkspacesAndFolders) {
  // Closing without a target sends null, but selecting or reordering without one is refused before
  // any request is built. --force is accepted and leaves no trace in the params, and neither does
  // the workspace given to tree. Several words after rename-workspace are joined with single
  // spaces into one title.
  check_translations({
      {{"new-folder", "Work", "--parent", "folder:1"}, R"(folder.new {"name":"Work","parent":"folder:1"})"},
      {{"move-folder", "folder:2", "--index", "0"}, R"(folder.move {"folder":"folder:2","index":0,"parent":null})"},
      {{"rename-workspace", "my", "big", "ws"}, R"(workspace.rename {"title":"my big ws","workspace":null})"},
      {{"close-workspace"}, R"(workspace.close {"workspace":null})"},
      {{"close-workspace", "3", "--workspace", "workspace:4", "--force"},
       R"(workspace.close {"workspace":"workspace:4"})"},
      {{"select-workspace", "2", "--workspace", "workspace:9"}, R"(workspace.select {"workspace":"workspace:9"})"},
      {{"select-workspace"}, "error: select-workspace requires --workspace <ref>"},
      {{"reorder-workspace", "2", "--index", "1"}, R"(workspace.move {"index":1,"workspace":"2"})"},
      {{"reorder-workspace"}, "error: reorder-workspace requires --workspace <ref>"},
      {{"list-workspaces"}, "workspace.list {}"},
      {{"current-workspace"}, "workspace.current {}"},
      {{"tree", "--workspace", "workspace:1"}, "system.tree {}"},
      {{"identify", "--surface", "surface:2"}, R"(system.identify {"surface":"surface:2","workspace":null})"},
      {{"ping"}, "system.ping {}"},
  });
}

// pane.split leaves out options that were not given, while surface.close, surface.rename and the
// lists send them as null. Changing one style to the other breaks the exact texts here.
TEST(Translate, PanesAndSurfaces) {
  // Words fill whatever the options leave open. With --pane given, the one word of swap-pane is
  // the other pane; without it, two words are needed. For split-off, --side frees the first word
  // to be the surface, and "extra" is ignored. A title of blanks is refused, yet --title " t "
  // keeps its spaces. The ratio passes through a single-precision float, so 0.3 is sent as
  // 0.30000001192092896 while 0.5, which a float holds exactly, stays 0.5.
  check_translations({
      {{"new-split", "u"}, R"(pane.split {"side":"up","type":"terminal"})"},
      {{"new-split", "r", "--focus", "false"}, R"(pane.split {"focus":false,"side":"right","type":"terminal"})"},
      {{"new-split", "left", "--type", "browser", "--url", "http://x", "--command", "ls", "--cwd", "/t", "--focus",
        "true", "--surface", "surface:1", "--workspace", "w"},
       R"(pane.split {"command":"ls","cwd":"/t","focus":true,"side":"left","surface":"surface:1","type":"browser","url":"http://x","workspace":"w"})"},
      {{"new-pane"}, R"(pane.split {"side":"right","type":"terminal"})"},
      {{"new-pane", "--direction", "down"}, R"(pane.split {"side":"down","type":"terminal"})"},
      {{"new-surface", "--pane", "pane:2"}, R"(surface.new {"pane":"pane:2","type":"terminal"})"},
      {{"close-surface", "--force"}, R"(surface.close {"surface":null,"workspace":null})"},
      {{"rename-tab", "  "}, "error: rename-tab requires a title"},
      {{"rename-tab", "a", "b", "--title", " t "}, R"(surface.rename {"surface":null,"title":" t ","workspace":null})"},
      {{"move-surface", "surface:3"},
       "error: move-surface needs a destination: --pane, --workspace, --before, --after or --index"},
      {{"move-surface", "--index", "0"}, "error: move-surface requires --surface <ref>"},
      {{"move-surface", "surface:3", "--index", "0", "--focus", "true"},
       R"(surface.move {"index":0,"surface":"surface:3"})"},
      {{"reorder-surface", "surface:3"}, "error: reorder-surface needs --index, --before or --after"},
      {{"reorder-surface", "--after", "surface:1"}, "error: reorder-surface requires --surface <ref>"},
      {{"reorder-surface", "surface:3", "--before", "surface:1"},
       R"(surface.move {"before":"surface:1","surface":"surface:3"})"},
      {{"split-off", "surface:2", "left"}, R"(surface.split {"pane":null,"side":"left","surface":"surface:2"})"},
      {{"split-off", "surface:2"}, "error: split-off requires --surface <ref>"},
      {{"split-off", "--surface", "s"}, "error: split-off requires a side: left, right, up or down"},
      {{"split-off", "--surface", "s", "sideways"}, R"(error: split-off: side must be left, right, up or down, not "sideways")"},
      {{"split-off", "--side", "d", "surface:5", "extra"}, R"(surface.split {"pane":null,"side":"down","surface":"surface:5"})"},
      {{"move-tab-to-new-workspace", "--title", "T"}, R"(surface.move_to_new_workspace {"title":"T"})"},
      {{"swap-pane", "--pane", "pane:1", "pane:2"}, R"(pane.swap {"other":"pane:2","pane":"pane:1"})"},
      {{"swap-pane", "pane:1", "pane:2"}, R"(pane.swap {"other":"pane:2","pane":"pane:1"})"},
      {{"swap-pane", "pane:1"}, "error: swap-pane requires --pane <ref> --target-pane <ref>"},
      {{"focus-pane", "1", "--pane", "pane:2", "--workspace", "w"}, R"(pane.focus {"pane":"pane:2"})"},
      {{"focus-pane"}, "error: focus-pane requires --pane <ref>"},
      {{"resize-pane", "pane:1", "--ratio", "0.5"}, R"(pane.resize {"pane":"pane:1","ratio":0.5})"},
      {{"resize-pane", "--ratio", "0.3"}, R"(pane.resize {"pane":null,"ratio":0.30000001192092896})"},
      {{"list-panes"}, R"(pane.list {"workspace":null})"},
      {{"list-pane-surfaces", "--pane", "p"}, R"(pane.surfaces {"pane":"p","workspace":null})"},
  });
}

// In these literals "\\n" is a backslash and an n, the two characters a shell hands over when the
// user types \n in quotes. Turning them into a line break is the job of send.
TEST(Translate, Terminals) {
  check_translations({
      {{"send", "echo", "hi\\n"}, R"(term.send {"surface":null,"text":"echo hi\n","workspace":null})"},
      {{"send", "--paste", "a\\nb"}, R"(term.send {"surface":null,"text":"a\\nb","workspace":null})"},
      {{"send", "--enter"}, R"(term.send {"surface":null,"text":"\n","workspace":null})"},
      {{"send", "a\\rb\\tc\\\\n"}, R"(term.send {"surface":null,"text":"a\nb\tc\\\n","workspace":null})"},
      {{"send"}, "error: send requires text"},
      {{"send-key", "enter", "--surface", "s", "--force"}, R"(term.send_key {"key":"enter","surface":"s","workspace":null})"},
      {{"read-screen"}, R"(term.read_screen {"lines":null,"scrollback":false,"surface":null,"workspace":null})"},
      {{"read-screen", "--lines", "20"}, R"(term.read_screen {"lines":20,"scrollback":true,"surface":null,"workspace":null})"},
      {{"capture-pane", "-t", "surface:1", "-J", "-p"}, R"(term.read_screen {"join":true,"scrollback":false,"surface":"surface:1"})"},
      {{"capture-pane", "-t", "x", "--surface", "y", "-S", "-20", "-e"},
       R"(term.read_screen {"escape":true,"scrollback":false,"start":"-20","surface":"y"})"},
      {{"clear-history", "-t", "surface:4"}, R"(term.clear_history {"surface":"surface:4","workspace":null})"},
  });
}

// Options again win over words: --title T replaces "Hi", and --id n2 replaces n1. A --surface
// without --workspace is refused when clearing notifications.
TEST(Translate, NotificationsStatusProgressAndLog) {
  // notify needs no arguments, as the title falls back to "Notification" and the rest is sent as
  // null. open-notification shares its method with jump-to-unread and differs only in sending an
  // id, so an id must be given or the two requests would be the same. The --priority of set-status
  // is accepted but not sent.
  check_translations({
      {{"notify"}, R"(notify.create {"body":null,"subtitle":null,"surface":null,"title":"Notification","workspace":null})"},
      {{"notify", "Hi", "--title", "T", "--body", "b"},
       R"(notify.create {"body":"b","subtitle":null,"surface":null,"title":"T","workspace":null})"},
      {{"list-notifications"}, "notify.list {}"},
      {{"clear-notifications", "--surface", "s"}, "error: clear-notifications --surface requires --workspace"},
      {{"clear-notifications", "--workspace", "w"}, R"(notify.clear {"workspace":"w"})"},
      {{"open-notification"}, "error: open-notification requires --id"},
      {{"open-notification", "n1", "--id", "n2"}, R"(notify.jump_to_unread {"id":"n2"})"},
      {{"jump-to-unread"}, "notify.jump_to_unread {}"},
      {{"set-status", "build", "ok", "--icon", "check", "--priority", "3"},
       R"(status.set {"color":null,"icon":"check","key":"build","value":"ok","workspace":null})"},
      {{"clear-status", "build"}, R"(status.clear {"key":"build","workspace":null})"},
      {{"list-status"}, R"(status.list {"workspace":null})"},
      {{"set-progress", "0.5", "--label", "half"}, R"(progress.set {"label":"half","value":0.5,"workspace":null})"},
      {{"clear-progress"}, R"(progress.clear {"workspace":null})"},
      {{"log", "built", "it", "--level", "success"},
       R"(log.append {"level":"success","message":"built it","source":null,"workspace":null})"},
      {{"list-log", "--limit", "5"}, R"(log.list {"limit":5,"workspace":null})"},
      {{"clear-log", "--workspace", "w"}, "log.clear {}"},
  });
}

// The surface may stand before the action, as in "browser surface:4 snapshot". open and open-split
// leave out what was not given, while the other actions send null for it.
TEST(Translate, Browser) {
  // A selector option takes the place of the target word, and the words then shift: "type
  // --selector #q hello world" types both words, while in "fill e3" the first word is the target.
  // --timeout counts seconds, so 2.5 becomes 2500 in timeout_ms; --timeout-ms wins when both are
  // given, and a negative time becomes 0. A tab word that reads as a number means switch, so "+2"
  // gives index 2. 99999999999999999999 is too large for a 64-bit integer and is therefore passed
  // on as the action's name.
  check_translations({
      {{"browser", "open-split", "about:blank"}, R"(browser.open {"url":"about:blank"})"},
      {{"browser", "open-split"}, "browser.open {}"},
      {{"browser", "open", "a", "b", "--side", "left", "--focus", "false"},
       R"(browser.open {"focus":false,"side":"left","url":"a b"})"},
      {{"browser", "goto", "a", "b"}, R"(browser.goto {"surface":null,"url":"a b","workspace":null})"},
      {{"browser", "back"}, R"(browser.back {"surface":null,"workspace":null})"},
      {{"browser", "url", "--workspace", "2"}, R"(browser.url {"surface":null,"workspace":"2"})"},
      {{"browser", "surface:4", "snapshot"}, R"(browser.snapshot {"interactive":false,"surface":"surface:4","workspace":null})"},
      {{"browser", "click", "e12", "--selector", "#go"}, R"(browser.click {"surface":null,"target":"#go","workspace":null})"},
      {{"browser", "hover"}, "error: a target is required"},
      {{"browser", "type", "--selector", "#q", "hello", "world"},
       R"(browser.type {"surface":null,"target":"#q","text":"hello world","workspace":null})"},
      {{"browser", "fill", "e3", "--text", "hi", "extra"},
       R"(browser.fill {"surface":null,"target":"e3","text":"hi","workspace":null})"},
      {{"browser", "type", "e3"}, "error: a text is required"},
      {{"browser", "type"}, "error: a target (element ref or CSS selector) is required"},
      {{"browser", "select", "e3"}, "error: a value is required"},
      {{"browser", "press"}, "error: a key is required"},
      {{"browser", "press", "Tab", "--key", "Enter"}, R"(browser.press {"key":"Enter","surface":null,"workspace":null})"},
      {{"browser", "scroll", "--dy", "300"}, R"(browser.scroll {"dx":null,"dy":300.0,"surface":null,"target":null,"workspace":null})"},
      {{"browser", "wait", "--timeout", "2.5"},
       R"(browser.wait {"load_state":null,"selector":null,"surface":null,"text":null,"timeout_ms":2500,"url_contains":null,"workspace":null})"},
      {{"browser", "wait", "--timeout-ms", "100", "--timeout", "9", "--text", "x"},
       R"(browser.wait {"load_state":null,"selector":null,"surface":null,"text":"x","timeout_ms":100,"url_contains":null,"workspace":null})"},
      {{"browser", "wait", "--timeout=-1"},
       R"(browser.wait {"load_state":null,"selector":null,"surface":null,"text":null,"timeout_ms":0,"url_contains":null,"workspace":null})"},
      {{"browser", "eval", "--script", ""}, "error: eval requires a script"},
      {{"browser", "eval", "1", "+", "1"}, R"(browser.eval {"script":"1 + 1","surface":null,"workspace":null})"},
      {{"browser", "screenshot"}, R"(browser.screenshot {"path":null,"surface":null,"workspace":null})"},
      {{"browser", "screenshot", "--path", "/tmp/a.png"}, R"(browser.screenshot {"path":"/tmp/a.png","surface":null,"workspace":null})"},
      {{"browser", "get", "attr", "e5", "href"}, R"(browser.get {"name":"href","surface":null,"target":"e5","what":"attr","workspace":null})"},
      {{"browser", "get", "attr", "--target-selector", "e5", "href"},
       R"(browser.get {"name":"href","surface":null,"target":"e5","what":"attr","workspace":null})"},
      {{"browser", "get", "title"}, R"(browser.get {"name":null,"surface":null,"target":null,"what":"title","workspace":null})"},
      {{"browser", "console", "clear"}, R"(browser.console {"clear":true,"surface":null,"workspace":null})"},
      {{"browser", "errors", "list"}, R"(browser.errors {"clear":false,"surface":null,"workspace":null})"},
      {{"browser", "errors", "--clear"}, R"(browser.errors {"clear":true,"surface":null,"workspace":null})"},
      {{"browser", "tab", "+2"}, R"(browser.tabs {"action":"switch","index":2,"surface":null,"url":null,"workspace":null})"},
      {{"browser", "tab", "switch", "2"}, R"(browser.tabs {"action":"switch","index":2,"surface":null,"url":null,"workspace":null})"},
      {{"browser", "tab", "switch", "x"}, R"(browser.tabs {"action":"switch","index":null,"surface":null,"url":null,"workspace":null})"},
      {{"browser", "tab", "new", "about:blank"}, R"(browser.tabs {"action":"new","index":null,"surface":null,"url":"about:blank","workspace":null})"},
      {{"browser", "tab", "99999999999999999999"},
       R"(browser.tabs {"action":"99999999999999999999","index":null,"surface":null,"url":null,"workspace":null})"},
  });
}

TEST(Translate, ScreenshotPathIsMadeAbsoluteAgainstTheClientDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  // The directory is pasted into the JSON text as it is, so this holds only while its name has no
  // character that JSON escapes, such as a quote.
  EXPECT_EQ(translate({"browser", "screenshot", "--path", "shots/a.png"}),
            R"(browser.screenshot {"path":")" + cwd + R"(/shots/a.png","surface":null,"workspace":null})");
}

// Works on the text alone, so none of these paths has to exist. The result is absolute, without
// doubled or trailing slashes, and ".." at the root stays at the root.
TEST(CallerDirectory, JoinsByNameAsCdDoes) {
  struct Case {
    std::string base, path, joined;
  };
  // Taking "./b/..//b/." from /a step by step: "." changes nothing, "b" gives /a/b, ".." returns
  // to /a, the empty part is skipped, "b" gives /a/b and the last "." changes nothing. Only parts
  // that are exactly "." or ".." are special, so "..." and ".hidden" are ordinary names, and "~"
  // is not expanded.
  const std::vector<Case> cases = {
      {"/a/b", ".", "/a/b"},
      {"/a/b", "..", "/a"},
      {"/a/b", "../..", "/"},
      {"/", "..", "/"},
      {"/", "../../x", "/x"},
      {"/a", "b", "/a/b"},
      {"/a", "b/", "/a/b"},
      {"/a", "./b/..//b/.", "/a/b"},
      {"/a/", "b//c", "/a/b/c"},
      {"//a", "b", "/a/b"},
      // A link is a name like any other: ".." leaves it the way it came.
      {"/home/u/link", "..", "/home/u"},
      {"/a", "~", "/a/~"},
      {"/a", "~/x", "/a/~/x"},
      {"/a", "...", "/a/..."},
      {"/a", ".hidden", "/a/.hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn::commands::join_lexically(c.base, c.path), c.joined) << c.base << " " << c.path;
}

TEST(CallerDirectory, TakesTheShellsNameOnlyWhenItNamesThisDirectory) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the six X characters in place, so the template has to be a
  // string that can be changed.
  std::string tmpl = (fs::temp_directory_path() / "tarn-pwd-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  // The temporary directory may itself be reached through a link. Without resolving it first, the
  // expected physical paths would differ from what the system reports.
  const fs::path root = fs::canonical(tmpl);
  fs::create_directories(root / "real" / "deep");
  fs::create_directories(root / "other");
  // The link points two levels down so that its parent by name (root) and the parent of its target
  // (root/real) are different directories. The ".." check below depends on that.
  fs::create_directory_symlink(root / "real" / "deep", root / "link");
  const fs::path was = fs::current_path();
  // Entering through the link gives the directory two names. The system remembers only the
  // physical one, so the link's name can come from PWD alone.
  fs::current_path(root / "link");
  const std::string physical = (root / "real" / "deep").string();
  const std::string link = (root / "link").string();
  struct Case {
    // nullopt stands for an unset PWD and is passed on as a null pointer.
    std::optional<std::string> pwd;
    std::string expected;
  };
  // PWD is believed only if it is absolute, has no "." or ".." part and leads to the current
  // directory. The two rows with dots do lead there and are refused for their spelling alone. In
  // every refused case the answer is the physical path, not an error.
  const std::vector<Case> cases = {
      {link, link},
      {std::nullopt, physical},
      {"link", physical},                                   // not absolute
      {(root / "other").string(), physical},                // another directory
      {(root / "real" / ".." / "link").string(), physical},  // "..": not the shell's own
      {(root / "." / "link").string(), physical},            // ".": neither
      {(root / "gone").string(), physical},                 // nothing there
  };
  for (const auto& c : cases) {
    auto got = tarn::commands::working_directory(c.pwd ? c.pwd->c_str() : nullptr);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, c.expected) << c.pwd.value_or("(unset)");
  }
  // A relative --cwd goes from there; any other as it is.
  const auto sent = [](std::optional<std::string> cwd) -> std::string {
    // Takes no PWD argument, so the variable itself has to be set before the checks that follow.
    auto r = tarn::commands::caller_directory(std::move(cwd));
    if (!r) return "error: " + r.error().full();
    return r->value_or("(none)");
  };
  const char* pwd = std::getenv("PWD");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> pwd_was = pwd ? std::optional<std::string>(pwd) : std::nullopt;
  ::setenv("PWD", link.c_str(), 1);
  // By name, link/.. is root. Had the physical directory been used, the answer would be root/real.
  EXPECT_EQ(sent(".."), root.string());
  // An absolute path is not even tidied, so its ".." is sent as written. An empty one stays empty,
  // and a missing one stays missing rather than turning into the current directory.
  EXPECT_EQ(sent("/x/../y"), "/x/../y");
  EXPECT_EQ(sent(""), "");
  EXPECT_EQ(sent(std::nullopt), "(none)");

  // Removed under it: nothing to take a relative one from.
  fs::current_path(root / "other");
  // Linux allows removing the directory a process stands in; asking for the current directory then
  // fails with error 2, the "No such file or directory" checked below.
  fs::remove(root / "other");
  auto gone = tarn::commands::working_directory(nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().full(), "No such file or directory (os error 2)");
  // PWD still holds the link, which does exist, but it can no longer be shown to name the current
  // directory, so it is not used as a way out. The message wraps the system's error and tells the
  // user what to type instead.
  EXPECT_EQ(sent("."),
            "error: --cwd `.` names a directory from the current one, which cannot be read; give it from the root: "
            "No such file or directory (os error 2)");
  // An absolute path needs no current directory and so works even now.
  EXPECT_EQ(sent("/tmp"), "/tmp");
  // Tests that run later in this process would otherwise start in a directory that no longer
  // exists.
  fs::current_path(was);
  if (pwd_was) ::setenv("PWD", pwd_was->c_str(), 1);
  // Removes the link itself without following it, along with the real directories.
  fs::remove_all(root);
}

// with() lays the second object over the first, compact() drops null members, and unescape_send()
// is the step behind the text of send.
TEST(Helpers, WithCompactAndUnescape) {
  using namespace tarn::commands;
  // A value that is not an object has no members to set, so it comes back unchanged.
  EXPECT_EQ(with(Json("x"), Json{{"a", 1}}), Json("x"));
  // The second object wins for a shared key, so b goes from 2 to 3. The extra parentheses keep the
  // macro from splitting the braces at their commas.
  EXPECT_EQ(with(Json{{"a", 1}, {"b", 2}}, Json{{"b", 3}}), (Json{{"a", 1}, {"b", 3}}));
  // Only null counts as absent. False, 0, an empty text and an empty array are real values and
  // have to reach the request.
  EXPECT_EQ(compact(Json{{"a", false}, {"b", 0}, {"c", ""}, {"d", nullptr}, {"e", Json::array()}}),
            (Json{{"a", false}, {"b", 0}, {"c", ""}, {"e", Json::array()}}));
  // Arrays are left alone, since dropping an element would shift the ones after it.
  EXPECT_EQ(compact(Json::array({nullptr})), Json::array({nullptr}));
  // \r and \n are replaced one at a time, so the pair gives two line breaks and not one. An
  // unknown escape such as \x keeps its backslash.
  EXPECT_EQ(unescape_send("a\\r\\n\\t\\x"), "a\n\n\t\\x");
}

}  // namespace
