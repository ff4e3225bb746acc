// What results look like: one golden text per printer and input.

#include <gtest/gtest.h>

#include "tarn/commands/commands.hpp"

namespace {

using tarn::commands::Json;
using tarn::commands::Printer;

// Feeds JSON text to printers and compares everything they write with a golden string, so a
// changed space or line break fails a row. A test lists rows of this type and hands them to
// check(), which parses the input, runs the printer on a new string and reports a mismatch under
// the row's name. The tests share only this table form and the kTree input, so they can run in any
// order. visible() and print_json() are called directly, outside the table.
struct Case {
  const char* name;
  // Holds plain functions such as print_panes as well as what print_tree("1") or refs({...})
  // return, so options are bound while the row is being built.
  Printer printer;
  // Only a pointer is kept, so the text has to outlive the check() call. Literals do, and so does
  // the local string whose c_str() is used further down.
  const char* result;  // JSON text
  // True asks for the JSON form and false for the plain one: ok_box turns "{}" into "{}\n" with
  // true, but answers "OK\n" with false.
  bool json;
  std::string expected;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Declared inside the loop so that each row starts from an empty string and no text carries
    // over from the row before.
    std::string out;
    c.printer(Json::parse(c.result), c.json, out);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
    // every broken format.
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// The gaps in this input are deliberate cases, so filling one in changes the golden text. The
// first layout names pane:9, which has no entry under "panes"; workspace:2 has a layout type that
// is neither split nor pane; workspace:3 has a split with no direction, ratio or children.
constexpr const char* kTree = R"({
  "host": "box",
  "selected_workspace": "workspace:1",
  "workspaces": [
    {"id": "workspace:1", "title": "main", "agent": "running", "cwd": "/src",
     "focused_pane": "pane:1",
     "layout": {"type": "split", "direction": "horizontal", "ratio": 0.5,
                "first": {"type": "pane", "pane": "pane:1"},
                "second": {"type": "split", "direction": "vertical", "ratio": 1,
                           "first": {"type": "pane", "pane": "pane:2"},
                           "second": {"type": "pane", "pane": "pane:9"}}},
     "panes": [
       {"id": "pane:1", "active_surface": "surface:2",
        "surfaces": [{"id": "surface:1", "title": "sh", "kind": "terminal", "cols": 80, "rows": 24},
                     {"id": "surface:2", "title": "docs", "kind": "browser", "url": "http://d"}]},
       {"id": "pane:2", "active_surface": "surface:3",
        "surfaces": [{"id": "surface:3", "title": "vim", "kind": "terminal"}]}
     ]},
    {"id": "workspace:2", "title": "other", "layout": {"type": "weird", "pane": "pane:5"}},
    {"id": "workspace:3", "title": "t", "agent": "idle", "layout": {"type": "split"}}
  ]
})";

// The filter is compared with the whole id: "1" does not find workspace:1 and leaves only the host
// line, while "workspace:2" matches. It applies to the JSON form too, where no match gives an
// empty "workspaces" array and the other members stay.
TEST(Printers, Tree) {
  using tarn::commands::print_tree;
  // Each level of the layout indents by two more spaces, and surfaces sit one level below their
  // pane. pane:9 still gets its line, without surfaces, because lines follow the layout and not
  // the "panes" list. The "weird" layout prints nothing, even though it names a pane. A bare split
  // falls back to "?" and 0.5 and has no lines below it.
  check({
      {"tree", print_tree(std::nullopt), kTree, false,
       "host box\n"
       "* workspace:1 \"main\" [running] cwd=/src\n"
       "  split horizontal ratio=0.5\n"
       "    pane pane:1 [focused]\n"
       "      surface surface:1 \"sh\"\n"
       "      surface surface:2 \"docs\" <http://d> [selected]\n"
       "    split vertical ratio=1\n"
       "      pane pane:2\n"
       "        surface surface:3 \"vim\" [selected]\n"
       "      pane pane:9\n"
       "  workspace:2 \"other\" [none] cwd=\n"
       "  workspace:3 \"t\" [idle] cwd=\n"
       "  split ? ratio=0.5\n"},
      {"filtered by a bare number", print_tree("1"), kTree, false, "host box\n"},
      {"filtered json", print_tree("1"), kTree, true,
       "{\n  \"host\": \"box\",\n  \"selected_workspace\": \"workspace:1\",\n  \"workspaces\": []\n}\n"},
      {"filtered", print_tree("workspace:2"), kTree, false, "host box\n  workspace:2 \"other\" [none] cwd=\n"},
      {"null", print_tree(std::nullopt), "null", true, "{\n  \"workspaces\": null\n}\n"},
      {"empty", print_tree(std::nullopt), "{}", false, "host ?\n"},
  });
}

// An empty list is not treated alike everywhere: panes and surfaces answer with a sentence, but
// workspaces print nothing at all, so a script reading its tab-separated lines gets zero lines.
TEST(Printers, PanesAndSurfaces) {
  using namespace tarn::commands;
  // The focus mark comes from comparing a pane's id with focused_pane. When both are missing they
  // count as equal, so the lone pane {} is marked, while the pane without an id in the first row
  // is not, because focused_pane is "pane:2" there. "selected" must be the boolean true; the text
  // "yes" leaves the surface unmarked. The count takes the singular only for 1, so 0 and 2 both
  // read "surfaces".
  check({
      {"panes", print_panes,
       R"({"focused_pane":"pane:2","panes":[{"id":"pane:1","surfaces":[{}]},{"id":"pane:2","surfaces":[]},{"surfaces":[{},{}]}]})",
       false,
       "  pane:1  [1 surface]\n"
       "* pane:2  [0 surfaces]  [focused]\n"
       "  ?  [2 surfaces]\n"},
      {"pane without id and no focus", print_panes, R"({"panes":[{}]})", false, "* ?  [0 surfaces]  [focused]\n"},
      {"no panes", print_panes, R"({"panes":[]})", false, "No panes\n"},
      {"surfaces", print_pane_surfaces,
       R"({"surfaces":[{"id":"surface:1","title":"sh","selected":true},{"id":"surface:2","title":"web","url":"http://x","selected":"yes"}]})",
       false,
       "* surface:1  sh  [selected]\n"
       "  surface:2  web  <http://x>\n"},
      {"no surfaces", print_pane_surfaces, "{}", false, "No surfaces in pane\n"},
      {"workspaces", print_workspaces,
       R"({"workspaces":[{"id":"workspace:1","title":"a","agent":"idle","status_pills":[{},{}]},{"id":"workspace:2"}]})",
       false, "workspace:1\ta\tidle\t2 pill(s)\nworkspace:2\t?\t?\t0 pill(s)\n"},
      {"no workspaces", print_workspaces, "{}", false, ""},
  });
}

// Missing, null and oddly typed members are mixed into these rows because each field has its own
// fallback: surface becomes "none", read becomes "unread", level becomes "info", and an icon or
// source without text is left out.
TEST(Printers, NotificationsStatusAndLog) {
  using namespace tarn::commands;
  check({
      {"notifications", print_notifications,
       R"({"notifications":[
           {"id":"n1-1","title":"Done","subtitle":"s","body":"line 1\nline 2","workspace":"workspace:1","surface":"surface:2","read":true},
           {"id":"n1-2","title":"T\nx","workspace":"workspace:1","surface":null,"read":"no"}]})",
       false,
       "0:n1-1|workspace:1|surface:2|read|Done|s|line 1 line 2\n"
       "1:n1-2|workspace:1|none|unread|T x||\n"},
      {"no notifications", print_notifications, R"({"notifications":null})", false, "No notifications\n"},
      {"status", print_status_pills,
       R"({"status":[{"key":"build","value":"ok","icon":"check","color":"green"},{"key":"k","value":"v","icon":null}]})",
       false, "build=ok icon=check color=green\nk=v\n"},
      {"no status", print_status_pills, "{}", false, "No status entries\n"},
      {"log", print_log_entries,
       R"({"entries":[{"level":"error","source":"ci","message":"failed"},{"source":"","message":"m"},{}]})", false,
       "[ci] [error] failed\n[info] m\n[info] \n"},
      {"no log", print_log_entries, R"({"entries":[]})", false, "No log entries\n"},
  });
}

// Many of these inputs have the wrong type on purpose. The printers then fall back to their plain
// answer instead of failing: a tab number sent as "2" or a download sent as 3 gives just "OK".
TEST(Printers, SmallOnes) {
  using namespace tarn::commands;
  // refs() prints values in the order of its own list, not of the JSON, hence "OK w p s", and
  // skips a value that is not text, such as the pane 3. text_box adds a line break even after text
  // that ends in one, and prints nothing when the text is a number. A failed save adds a line to
  // PONG only when it comes with an error text.
  check({
      {"ok", ok_box, R"({"a":1})", false, "OK\n"},
      {"ok json", ok_box, "{}", true, "{}\n"},
      {"refs none", refs({"pane", "surface"}), R"({"pane":3})", false, "OK\n"},
      {"refs some", refs({"pane", "surface"}), R"({"surface":"surface:5","x":"y"})", false, "OK surface:5\n"},
      {"refs all", refs({"workspace", "pane", "surface"}), R"({"surface":"s","pane":"p","workspace":"w"})", false,
       "OK w p s\n"},
      {"text", text_box, R"({"text":"$ ls\n"})", false, "$ ls\n\n"},
      {"no text", text_box, R"({"text":3})", false, ""},
      {"pong", print_pong, "{}", false, "PONG\n"},
      {"pong, viewers shut out", print_pong,
       R"({"pong":true,"websocket":{"addr":"127.0.0.1:7878","error":"not listening: port 7878","listening":false}})",
       false, "PONG\nwebsocket: not listening: port 7878\n"},
      {"pong, tree not on disk", print_pong,
       R"({"pong":true,"state":{"error":"writing state: No space left on device","path":"/s/state.json","saved":false,"since":5}})",
       false, "PONG\nstate: not saved: writing state: No space left on device (/s/state.json); the daemon keeps trying\n"},
      {"pong, state without a reason", print_pong, R"({"pong":true,"state":{"saved":false}})", false, "PONG\n"},
      {"workspace ref", print_workspace_ref, R"({"workspace":"workspace:3"})", false, "workspace:3\n"},
      {"no workspace ref", print_workspace_ref, "{}", false, "\n"},
      {"no unread", print_unread_jump, "{}", false, "No unread notifications\n"},
      {"not an object", print_unread_jump, "[1]", false, "No unread notifications\n"},
      {"unread with null id", print_unread_jump, R"({"id":null,"workspace":"w"})", false, "OK w\n"},
      {"url title", print_url_title, R"({"url":"about:blank","title":"A"})", false, "about:blank\tA\n"},
      {"url no title", print_url_title, R"({"url":"about:blank"})", false, "about:blank\t\n"},
      {"value json", print_value_json, R"({"value":"hi"})", false, "\"hi\"\n"},
      {"value json missing", print_value_json, "{}", false, "null\n"},
      {"value text", print_value_text, R"({"value":"hi"})", false, "hi\n"},
      {"value text array", print_value_text, R"({"value":[1,true]})", false, "[1,true]\n"},
      {"value text missing", print_value_text, "{}", false, "null\n"},
      {"entries", print_entries, R"({"entries":[{"level":"log","text":"x"}]})", false, "[{\"level\":\"log\",\"text\":\"x\"}]\n"},
      {"action", print_action, "{}", false, "OK\n"},
      {"action that opened a tab", print_action, R"({"opened_tab":2})", false, "OK opened tab 2\n"},
      {"action whose tab is not a count", print_action, R"({"opened_tab":"2"})", false, "OK\n"},
      {"action json", print_action, R"({"opened_tab":2})", true, "{\n  \"opened_tab\": 2\n}\n"},
      {"action that opened a download", print_action, R"({"opened_download":"http://x/a.zip"})", false,
       "OK opened no tab: http://x/a.zip is a download, not a page\n"},
      {"action that opened a tab and a download", print_action,
       R"({"opened_download":"http://x/a.zip","opened_tab":1})", false,
       "OK opened tab 1; http://x/a.zip is a download, not a page\n"},
      {"action whose download is not a text", print_action, R"({"opened_download":3})", false, "OK\n"},
      {"download json", print_action, R"({"opened_download":"http://x/a.zip"})", true,
       "{\n  \"opened_download\": \"http://x/a.zip\"\n}\n"},
      {"tabs empty", print_tabs, "{}", false, "OK\n"},
      {"tabs not object", print_tabs, "3", false, "OK\n"},
      {"tabs", print_tabs, R"({"tabs":[]})", false, "{\n  \"tabs\": []\n}\n"},
  });
}

// Backslashes and quotes pass through unchanged, so the result is for reading and cannot be turned
// back into the input: a typed \n and an escaped line break look the same.
TEST(Printers, VisibleEscapesControlCharacters) {
  using tarn::commands::visible;
  struct Row {
    // A std::string because one row contains a NUL byte. That row passes the length 7, since a
    // bare literal would end after "nul".
    std::string in;
    std::string one_line;    // visible(in)
    // Differs from one_line only for line breaks and tabs, which stay as they are. A carriage
    // return is escaped in both forms, as it would let later text overwrite the start of the line.
    std::string many_lines;  // visible(in, true)
  };
  const Row rows[] = {
      {"plain caf\u00e9 \u65e5\u672c \\ \"q\"", "plain caf\u00e9 \u65e5\u672c \\ \"q\"",
       "plain caf\u00e9 \u65e5\u672c \\ \"q\""},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd", "a\nb\tc\\rd"},
      {std::string("nul\0end", 7), "nul\\0end", "nul\\0end"},
      {"\x1b]52;c;aGk=\x07", "\\u{1b}]52;c;aGk=\\u{7}", "\\u{1b}]52;c;aGk=\\u{7}"},
      {"del\x7f c1\u009b2J", "del\\u{7f} c1\\u{9b}2J", "del\\u{7f} c1\\u{9b}2J"},
      {"broken\xff", "broken\uFFFD", "broken\uFFFD"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(visible(r.in), r.one_line) << r.in;
    EXPECT_EQ(visible(r.in, true), r.many_lines) << r.in;
  }
}

// Names, notifications, log lines and page texts are other people's text: in
// the printed forms none of their escape sequences reaches the terminal.
TEST(Printers, TextFromOthersIsShownEscaped) {
  using namespace tarn::commands;
  const std::string osc = R"(\u001b]52;c;aGk=\u0007)";
  // The selected workspace, focused pane and active surface carry the same control characters as
  // the ids they point to. The expected text has all three marks, so ids must still match when
  // they contain escapes.
  const std::string tree = R"({"host":"h)" + osc + R"(","selected_workspace":"w)" + osc + R"(","workspaces":[
      {"id":"w)" + osc + R"(","title":"t)" + osc + R"(","agent":"a\u009b","cwd":"/c\u001b",
       "focused_pane":"p\u001b","layout":{"type":"split","direction":"d\u001b","first":{"type":"pane","pane":"p\u001b"}},
       "panes":[{"id":"p\u001b","active_surface":"s\u001b",
                 "surfaces":[{"id":"s\u001b","title":"x\r\u001b[2J","url":"u\u001b"}]}]}]})";
  // What osc has to look like once printed; also a raw string, so each backslash here is one
  // backslash in the output.
  const std::string e = R"(\u{1b}]52;c;aGk=\u{7})";
  // Names use the one-line form, so the tab in a workspace title prints as \t and cannot add a
  // column. Notification bodies turn a line break into a space, whereas a log message shows it as
  // \n.
  check({
      {"tree", print_tree(std::nullopt), tree.c_str(), false,
       "host h" + e + "\n* w" + e + " \"t" + e + "\" [a\\u{9b}] cwd=/c\\u{1b}\n  split d\\u{1b} ratio=0.5\n"
       "    pane p\\u{1b} [focused]\n      surface s\\u{1b} \"x\\r\\u{1b}[2J\" <u\\u{1b}> [selected]\n"},
      {"workspaces", print_workspaces, R"({"workspaces":[{"id":"w","title":"t\u001b\tx","agent":"a"}]})", false,
       "w\tt\\u{1b}\\tx\ta\t0 pill(s)\n"},
      {"notifications", print_notifications,
       R"({"notifications":[{"id":"n\u001b","title":"T\u001b]0;x\u0007","subtitle":"s\u009d","body":"b\nc\u001b[H","workspace":"w\u001b","surface":"s\n\u001b"}]})",
       false, "0:n\\u{1b}|w\\u{1b}|s\\n\\u{1b}|unread|T\\u{1b}]0;x\\u{7}|s\\u{9d}|b c\\u{1b}[H\n"},
      {"status", print_status_pills, R"({"status":[{"key":"k\u001b","value":"v\u0007","icon":"i\u001b","color":"c\u001b"}]})",
       false, "k\\u{1b}=v\\u{7} icon=i\\u{1b} color=c\\u{1b}\n"},
      {"log", print_log_entries, R"({"entries":[{"level":"l\u001b","source":"s\u001b","message":"m\u001b[31m\nx"}]})",
       false, "[s\\u{1b}] [l\\u{1b}] m\\u{1b}[31m\\nx\n"},
      {"refs", refs({"surface"}), R"({"surface":"s\u001b"})", false, "OK s\\u{1b}\n"},
      {"workspace ref", print_workspace_ref, R"({"workspace":"w\u001b"})", false, "w\\u{1b}\n"},
      {"panes", print_panes, R"({"panes":[{"id":"p\u001b"}]})", false, "  p\\u{1b}  [0 surfaces]\n"},
      {"surfaces", print_pane_surfaces, R"({"surfaces":[{"id":"s\u001b","title":"t\u001b","url":"u\u001b"}]})", false,
       "  s\\u{1b}  t\\u{1b}  <u\\u{1b}>\n"},
      {"page url", print_url_title, R"({"url":"u\u001b","title":"t\u001b]2;x\u0007"})", false,
       "u\\u{1b}\tt\\u{1b}]2;x\\u{7}\n"},
      // Page text keeps its lines and tabs.
      {"page value", print_value_text, R"({"value":"a\tb\nc\u001b[2J"})", false, "a\tb\nc\\u{1b}[2J\n"},
      {"page snapshot", page_text_box, R"({"text":"- button \"x\u001b]52;c;aGk=\u0007\"\n- link"})", false,
       "- button \"x" + e + "\"\n- link\n"},
      // An outline that ends its own last line gets no blank line after it.
      {"page snapshot, ended", page_text_box, R"({"text":"- link \"a\"\n"})", false, "- link \"a\"\n"},
      // A terminal's screen is the user's own, colour escapes included (capture-pane -e).
      {"screen", text_box, R"({"text":"\u001b[31mred\u001b[0m"})", false, "\x1b[31mred\x1b[0m\n"},
  });
}

TEST(Printers, PrettyJsonSortsKeysAtEveryLevel) {
  std::string out;
  // Both levels list a later key first ("b" before "a", "z" before "a"), so the order in the
  // output can only come from sorting. The array keeps its order, and the empty object stays on
  // one line as {}.
  tarn::commands::print_json(Json::parse(R"({"b":{"z":1,"a":[1,{"y":null,"x":2.5}],"e":{}},"a":"t\u0001"})"), out);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": \"t\\u0001\",\n"
            "  \"b\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      {\n"
            "        \"x\": 2.5,\n"
            "        \"y\": null\n"
            "      }\n"
            "    ],\n"
            "    \"e\": {},\n"
            "    \"z\": 1\n"
            "  }\n"
            "}\n");
}

}  // namespace
