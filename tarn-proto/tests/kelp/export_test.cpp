// Reading kelp's session export into workspaces to rebuild: every key path
// the reader follows, what it leaves out, and the agent's launch arguments.
// Results are compared as one-line summaries:
//   workspace  id "title" [folder=F] [remote=R]: LAYOUT
//   pane       [TAB, TAB]@SELECTED* (selected shown when not 0, * when focused)
//   split      split(horizontal 0.5: FIRST, SECOND)
//   tab        type, then title=, cwd=, url=, command= and agent=<resume command> when present

#include "tarn_proto/kelp/export.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tarn_proto/json.hpp"

namespace tarn_proto::kelp {
namespace {

nlohmann::json parse(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) throw std::runtime_error(std::string(text) + ": " + v.error().full());
  return *v;
}

std::string summary(const ImportTab& t) {
  std::string s = t.type;
  if (t.title) s += " title=" + *t.title;
  if (t.cwd) s += " cwd=" + *t.cwd;
  if (t.url) s += " url=" + *t.url;
  if (t.command) s += " command=" + *t.command;
  if (t.agent) s += " agent=<" + t.agent->resume_command() + ">";
  return s;
}

std::string summary(const ImportLayout& l) {
  if (const auto* s = std::get_if<ImportLayout::Split>(&l)) {
    return std::string("split(") + (s->direction == SplitDirection::Vertical ? "vertical " : "horizontal ") +
           json::format_f32(s->ratio) + ": " + summary(*s->first) + ", " + summary(*s->second) + ")";
  }
  const auto& p = std::get<ImportLayout::Pane>(l);
  std::string out = "[";
  for (std::size_t i = 0; i < p.tabs.size(); ++i) out += (i ? ", " : "") + summary(p.tabs[i]);
  out += "]";
  if (p.selected) out += "@" + std::to_string(p.selected);
  if (p.focused) out += "*";
  return out;
}

std::string summary(const KelpWorkspace& w) {
  std::string out = w.id + " \"" + w.title + "\"";
  if (w.folder) out += " folder=" + *w.folder;
  if (w.remote) out += " remote=" + *w.remote;
  return out + ": " + summary(w.layout);
}

// Every workspace of the export, one summary per line.
std::string read_export(std::string_view text) {
  std::string out;
  for (const auto& w : from_kelp_export(parse(text))) out += summary(w) + "\n";
  return out;
}

// An export of one window holding the given workspaces (JSON text).
std::string window(std::string workspaces, std::string groups = "[]") {
  return R"({"windows":[{"tabManager":{"workspaceGroups":)" + groups + R"(,"workspaces":[)" + workspaces + "]}}]}";
}

// A workspace with one pane showing the one panel given.
std::string one_panel(std::string panel, std::string extra = "") {
  return R"({"workspaceId":"W","currentDirectory":"/home/u")" + extra + R"(,"panels":[)" + panel +
         R"(],"layout":{"type":"pane","pane":{"panelIds":["p"]}}})";
}

struct ExportCase {
  std::string in;
  std::string out;
};

void check_exports(const std::vector<ExportCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read_export(c.in), c.out) << c.in;
}

const std::string kTerm = R"({"id":"p","type":"terminal"})";

// ---------------------------------------------------------------- workspaces

TEST(KelpExport, Workspaces) {
  check_exports({
      {"{}", ""},
      {R"({"windows":[]})", ""},
      {R"({"windows":{}})", ""},
      {R"([{"windows":[]}])", ""},
      {R"({"windows":[1,{},{"tabManager":[]},{"tabManager":{"workspaces":{}}}]})", ""},
      {window(one_panel(kTerm)), "W \"workspace\": [terminal cwd=/home/u]\n"},
      // Titles: the first non-empty of customTitle and processTitle.
      {window(one_panel(kTerm, R"(,"customTitle":"","processTitle":"zsh")")), "W \"zsh\": [terminal cwd=/home/u]\n"},
      {window(one_panel(kTerm, R"(,"customTitle":"mine","processTitle":"zsh")")),
       "W \"mine\": [terminal cwd=/home/u]\n"},
      {window(one_panel(kTerm, R"(,"customTitle":7,"processTitle":"")")), "W \"workspace\": [terminal cwd=/home/u]\n"},
      // The id must be a string; an empty one is an id.
      {window(R"({"workspaceId":1,"panels":[{"id":"p","type":"terminal"}],"layout":{"type":"pane","pane":{"panelIds":["p"]}}})"),
       ""},
      {window(R"({"workspaceId":"","panels":[{"id":"p","type":"terminal"}],"layout":{"type":"pane","pane":{"panelIds":["p"]}}})"),
       " \"workspace\": [terminal]\n"},
      // Without a layout that makes a tab the workspace is left out.
      {window(R"({"workspaceId":"W","panels":[{"id":"p","type":"terminal"}]})"), ""},
      {window(R"({"workspaceId":"W","panels":[{"id":"p","type":"terminal"}],"layout":{"type":"pane","pane":{"panelIds":["q"]}}})"),
       ""},
      // Remote destination.
      {window(one_panel(kTerm, R"(,"remote":{"destination":"dev@box"})")),
       "W \"workspace\" remote=dev@box: [terminal]\n"},
      {window(one_panel(kTerm, R"(,"remote":{"destination":5})")), "W \"workspace\": [terminal cwd=/home/u]\n"},
      {window(one_panel(kTerm, R"(,"remote":"dev@box")")), "W \"workspace\": [terminal cwd=/home/u]\n"},
  });
}

TEST(KelpExport, WindowsAndFolders) {
  const std::string a = one_panel(kTerm);
  auto ws = [](std::string id) {
    return R"({"workspaceId":")" + id +
           R"(","panels":[{"id":"p","type":"browser"}],"layout":{"type":"pane","pane":{"panelIds":["p"]}}})";
  };
  check_exports({
      // Two groups anchored at one workspace: the first names the folder.
      {window(ws("A") + "," + ws("B"),
              R"([{"anchorWorkspaceId":"A","name":"One","workspaceIds":["A","B"]},{"anchorWorkspaceId":"A","name":"Two"}])"),
       "A \"workspace\" folder=One: [browser]\nB \"workspace\": [browser]\n"},
      // Groups lacking a string anchor or name are ignored; an empty name is a name.
      {window(ws("A") + "," + ws("B") + "," + ws("C"),
              R"([{"anchorWorkspaceId":"A"},{"anchorWorkspaceId":"A","name":3},{"anchorWorkspaceId":"A","name":"Later"},)"
              R"({"name":"X"},{"anchorWorkspaceId":"B","name":""},5])"),
       "A \"workspace\" folder=Later: [browser]\nB \"workspace\" folder=: [browser]\nC \"workspace\": [browser]\n"},
      {window(ws("A"), "{}"), "A \"workspace\": [browser]\n"},
      // Groups belong to their own window; windows and workspaces keep their order.
      {R"({"windows":[{"tabManager":{"workspaceGroups":[{"anchorWorkspaceId":"B","name":"G1"}],"workspaces":[)" +
           ws("A") + R"(]}},{"tabManager":{"workspaces":[)" + ws("B") + "," + ws("C") +
           R"(],"workspaceGroups":[{"anchorWorkspaceId":"C","name":"G2"}]}}]})",
       "A \"workspace\": [browser]\nB \"workspace\": [browser]\nC \"workspace\" folder=G2: [browser]\n"},
  });
}

// ---------------------------------------------------------------- layout

// A workspace with the panels A (terminal), B (other type), C (browser),
// D (terminal) and the given layout node.
std::string with_layout(std::string node, std::string focused = "") {
  return window(R"({"workspaceId":"W",)" + focused +
                R"("panels":[{"id":"A","type":"terminal","title":"a"},{"id":"B","type":"markdown"},)"
                R"({"id":"C","type":"browser","title":"c"},{"id":"D","type":"terminal","title":"d"},7],)"
                R"("layout":)" +
                node + "}");
}

std::string leaf(std::string ids, std::string extra = "") {
  return R"({"type":"pane","pane":{"panelIds":[)" + ids + "]" + extra + "}}";
}

std::string split_node(std::string first, std::string second, std::string extra = "") {
  return R"({"type":"split","split":{"first":)" + first + R"(,"second":)" + second + extra + "}}";
}

TEST(KelpExport, Panes) {
  check_exports({
      {with_layout(leaf(R"("A","C","D")")), "W \"workspace\": [terminal title=a, browser title=c, terminal title=d]\n"},
      // Ids that are not strings or name no usable panel make no tab; the
      // selected tab is counted among the tabs made.
      {with_layout(leaf(R"("A",1,"B","Z","C")", R"(,"selectedPanelId":"C")")),
       "W \"workspace\": [terminal title=a, browser title=c]@1\n"},
      {with_layout(leaf(R"("A","C")", R"(,"selectedPanelId":"B")")), "W \"workspace\": [terminal title=a, browser title=c]\n"},
      {with_layout(leaf(R"("A","C")", R"(,"selectedPanelId":1)")), "W \"workspace\": [terminal title=a, browser title=c]\n"},
      {with_layout(leaf(R"("A","C","A")", R"(,"selectedPanelId":"A")")),
       "W \"workspace\": [terminal title=a, browser title=c, terminal title=a]\n"},
      // Focus: an id of the pane that names a panel, whether or not it made a tab.
      {with_layout(leaf(R"("A","B","C")", R"(,"selectedPanelId":"C")"), R"("focusedPanelId":"B",)"),
       "W \"workspace\": [terminal title=a, browser title=c]@1*\n"},
      {with_layout(leaf(R"("A","Z")"), R"("focusedPanelId":"Z",)"), "W \"workspace\": [terminal title=a]\n"},
      {with_layout(leaf(R"("A")"), R"("focusedPanelId":"C",)"), "W \"workspace\": [terminal title=a]\n"},
      {with_layout(leaf(R"("A")"), R"("focusedPanelId":["A"],)"), "W \"workspace\": [terminal title=a]\n"},
      // Panes that give nothing.
      {with_layout(leaf(R"("B","Z")")), ""},
      {with_layout(R"({"type":"pane","pane":{"panelIds":"A"}})"), ""},
      {with_layout(R"({"type":"pane","panelIds":["A"]})"), ""},
      {with_layout(R"({"type":"leaf","pane":{"panelIds":["A"]}})"), ""},
      {with_layout(R"({"pane":{"panelIds":["A"]}})"), ""},
      {with_layout(R"(["pane"])"), ""},
  });
}

TEST(KelpExport, Splits) {
  const std::string a = leaf(R"("A")"), c = leaf(R"("C")"), d = leaf(R"("D")");
  check_exports({
      {with_layout(split_node(a, c)), "W \"workspace\": split(horizontal 0.5: [terminal title=a], [browser title=c])\n"},
      {with_layout(split_node(a, c, R"(,"orientation":"vertical","dividerPosition":0.3)")),
       "W \"workspace\": split(vertical 0.3: [terminal title=a], [browser title=c])\n"},
      {with_layout(split_node(a, c, R"(,"orientation":"Vertical","dividerPosition":0.95)")),
       "W \"workspace\": split(horizontal 0.95: [terminal title=a], [browser title=c])\n"},
      // The ratio is kept within 0.05 to 0.95; anything but a number gives 0.5.
      {with_layout(split_node(a, c, R"(,"dividerPosition":0.01)")),
       "W \"workspace\": split(horizontal 0.05: [terminal title=a], [browser title=c])\n"},
      {with_layout(split_node(a, c, R"(,"dividerPosition":-3)")),
       "W \"workspace\": split(horizontal 0.05: [terminal title=a], [browser title=c])\n"},
      {with_layout(split_node(a, c, R"(,"dividerPosition":2)")),
       "W \"workspace\": split(horizontal 0.95: [terminal title=a], [browser title=c])\n"},
      {with_layout(split_node(a, c, R"(,"dividerPosition":1e300)")),
       "W \"workspace\": split(horizontal 0.95: [terminal title=a], [browser title=c])\n"},
      {with_layout(split_node(a, c, R"(,"dividerPosition":"0.3")")),
       "W \"workspace\": split(horizontal 0.5: [terminal title=a], [browser title=c])\n"},
      {with_layout(split_node(a, c, R"(,"dividerPosition":null)")),
       "W \"workspace\": split(horizontal 0.5: [terminal title=a], [browser title=c])\n"},
      // A side that gives nothing is replaced by the other side.
      {with_layout(split_node(leaf(R"("B")"), c)), "W \"workspace\": [browser title=c]\n"},
      {with_layout(split_node(a, R"({"type":"split","split":{}})")), "W \"workspace\": [terminal title=a]\n"},
      {with_layout(split_node(leaf(R"("B")"), "null")), ""},
      {with_layout(R"({"type":"split","first":)" + a + R"(,"second":)" + c + "}"), ""},
      // Deeper trees keep their shape; collapsed sides vanish at any depth.
      {with_layout(split_node(split_node(a, leaf(R"("Z")"), R"(,"dividerPosition":0.2)"),
                              split_node(c, d, R"(,"orientation":"vertical")"), R"(,"dividerPosition":0.7)")),
       "W \"workspace\": split(horizontal 0.7: [terminal title=a], split(vertical 0.5: [browser title=c], "
       "[terminal title=d]))\n"},
  });
}

// ---------------------------------------------------------------- tabs

TEST(KelpExport, Tabs) {
  const std::string remote = R"(,"remote":{"destination":"box"})";
  check_exports({
      // Titles are kept when non-empty.
      {window(one_panel(R"({"id":"p","type":"terminal","title":""})")), "W \"workspace\": [terminal cwd=/home/u]\n"},
      {window(one_panel(R"({"id":"p","type":"terminal","title":5})")), "W \"workspace\": [terminal cwd=/home/u]\n"},
      // Browser tabs: the address only.
      {window(one_panel(R"({"id":"p","type":"browser","title":"Docs","browser":{"urlString":"https://x.test/a"},)"
                        R"("directory":"/d","terminal":{"resumeBinding":{"kind":"tmux","command":"top"}}})")),
       "W \"workspace\": [browser title=Docs url=https://x.test/a]\n"},
      {window(one_panel(R"({"id":"p","type":"browser","browser":{"urlString":1}})")), "W \"workspace\": [browser]\n"},
      {window(one_panel(R"({"id":"p","type":"browser","urlString":"https://x.test/"})")), "W \"workspace\": [browser]\n"},
      // Other panel types, and panels with no string id or type, make no tab.
      {window(one_panel(R"({"id":"p","type":"markdown"})")), ""},
      {window(one_panel(R"({"id":"p"})")), ""},
      {window(one_panel(R"({"id":["p"],"type":"terminal"})")), ""},
      // The first panel with the id is used.
      {window(one_panel(R"({"id":"p","type":"browser"},{"id":"p","type":"terminal"})")), "W \"workspace\": [browser]\n"},
      // Directories of a local workspace: the panel's, else the workspace's.
      {window(one_panel(R"({"id":"p","type":"terminal","directory":"/src"})")), "W \"workspace\": [terminal cwd=/src]\n"},
      {window(one_panel(R"({"id":"p","type":"terminal","directory":5})")), "W \"workspace\": [terminal cwd=/home/u]\n"},
      {window(R"({"workspaceId":"W","panels":[{"id":"p","type":"terminal"}],"layout":{"type":"pane","pane":{"panelIds":["p"]}}})"),
       "W \"workspace\": [terminal]\n"},
      // Of a remote one: only a directory kelp vouches for.
      {window(one_panel(R"({"id":"p","type":"terminal","directory":"/srv"})", remote)),
       "W \"workspace\" remote=box: [terminal]\n"},
      {window(one_panel(R"({"id":"p","type":"terminal","directory":"/srv","directoryIsTrustedRemoteReport":true})",
                        remote)),
       "W \"workspace\" remote=box: [terminal cwd=/srv]\n"},
      {window(one_panel(R"({"id":"p","type":"terminal","directory":"/srv","directoryIsTrustedRemoteReport":"true"})",
                        remote)),
       "W \"workspace\" remote=box: [terminal]\n"},
      {window(one_panel(R"({"id":"p","type":"terminal","directoryIsTrustedRemoteReport":true})", remote)),
       "W \"workspace\" remote=box: [terminal]\n"},
  });
}

TEST(KelpExport, Bindings) {
  auto term = [](std::string terminal) {
    return window(one_panel(R"({"id":"p","type":"terminal","terminal":)" + terminal + "}"));
  };
  const std::string claude_record = R"("agent":{"kind":"claude","sessionId":"s-1"})";
  check_exports({
      // A tmux binding running our own tmux server is one of our terminals already.
      {term(R"({"resumeBinding":{"kind":"tmux","launchCommand":{"arguments":["tmux","-L","tarn","attach"]}}})"), ""},
      {term(R"({"resumeBinding":{"kind":"tmux","command":"tmux -L tarn","launchCommand":{"arguments":["tmux",1,"-L","tarn"]}}})"),
       ""},
      {term(R"({"resumeBinding":{"kind":"tmux","launchCommand":{"arguments":["tmux","-L","other","attach"]}}})"),
       "W \"workspace\": [terminal cwd=/home/u]\n"},
      {term(R"({"resumeBinding":{"kind":"tmux","launchCommand":{"arguments":["tmux","-L",1,"tarn"]}}})"), ""},
      {term(R"({"resumeBinding":{"kind":"tmux","launchCommand":{"arguments":["tmux","tarn","-L"]}}})"),
       "W \"workspace\": [terminal cwd=/home/u]\n"},
      {term(R"({"resumeBinding":{"kind":"shell","launchCommand":{"arguments":["tmux","-L","tarn"]}}})"),
       "W \"workspace\": [terminal cwd=/home/u]\n"},
      // A tmux binding's command is run, and then no agent is looked for.
      {term(R"({"resumeBinding":{"kind":"tmux","command":"tmux attach -t x"},)" + claude_record + "}"),
       "W \"workspace\": [terminal cwd=/home/u command=tmux attach -t x]\n"},
      {term(R"({"resumeBinding":{"kind":"tmux","command":5},)" + claude_record + "}"),
       "W \"workspace\": [terminal cwd=/home/u agent=<claude --resume s-1>]\n"},
      {term(R"({"resumeBinding":{"kind":"shell","command":"top"}})"), "W \"workspace\": [terminal cwd=/home/u]\n"},
      // The agent comes from a claude binding first, else the agent record.
      {term(R"({"resumeBinding":{"kind":"claude","checkpointId":"b-2"},)" + claude_record + "}"),
       "W \"workspace\": [terminal cwd=/home/u agent=<claude --resume b-2>]\n"},
      {term(R"({"resumeBinding":{"kind":"claude","checkpointId":"b_2"},)" + claude_record + "}"),
       "W \"workspace\": [terminal cwd=/home/u]\n"},
      {term(R"({"resumeBinding":"claude",)" + claude_record + "}"),
       "W \"workspace\": [terminal cwd=/home/u agent=<claude --resume s-1>]\n"},
      {term(R"({"agent":{"kind":"codex","sessionId":"s-1"}})"), "W \"workspace\": [terminal cwd=/home/u]\n"},
      {term(R"({"agent":["claude"]})"), "W \"workspace\": [terminal cwd=/home/u]\n"},
      {term(R"("claude")"), "W \"workspace\": [terminal cwd=/home/u]\n"},
  });
}

// ---------------------------------------------------------------- agents

TEST(KelpExport, Agents) {
  struct AgentCase {
    const char* binding;
    const char* record;
    const char* command;  // the resume command, or "none"
  };
  const AgentCase cases[] = {
      {"null", R"({"kind":"claude","sessionId":"abc","permissionMode":"plan",)"
               R"("launchCommand":{"arguments":["claude","--resume","old","--model","opus","-c","--settings=x.json"]}})",
       "claude --resume abc --model opus --permission-mode plan"},
      {R"({"kind":"claude","checkpointId":"abc","permissionMode":"bypassPermissions",)"
       R"("launchCommand":{"arguments":["claude","--dangerously-skip-permissions"]}})",
       "null", "claude --resume abc --dangerously-skip-permissions"},
      {R"({"kind":"claude","checkpointId":"abc","permissionMode":"acceptEdits",)"
       R"("launchCommand":{"arguments":["claude","--dangerously-skip-permissions"]}})",
       "null", "claude --resume abc --dangerously-skip-permissions"},
      {R"({"kind":"claude","checkpointId":"abc","permissionMode":"bypassPermissions"})", "null",
       "claude --resume abc --dangerously-skip-permissions"},
      {R"({"kind":"claude","checkpointId":"abc","permissionMode":"acceptEdits",)"
       R"("launchCommand":{"arguments":["claude","--permission-mode=plan"]}})",
       "null", "claude --resume abc --permission-mode=plan"},
      // Permission modes that add nothing.
      {R"({"kind":"claude","checkpointId":"abc","permissionMode":"default"})", "null", "claude --resume abc"},
      {R"({"kind":"claude","checkpointId":"abc","permissionMode":""})", "null", "claude --resume abc"},
      {R"({"kind":"claude","checkpointId":"abc","permissionMode":true})", "null", "claude --resume abc"},
      // The source's own permission mode counts, not the other record's.
      {R"({"kind":"claude","checkpointId":"abc"})", R"({"kind":"claude","sessionId":"x","permissionMode":"plan"})",
       "claude --resume abc"},
      // Every dropped form, and what stays.
      {"null", R"({"kind":"claude","sessionId":"abc","launchCommand":{"arguments":["/usr/bin/claude","-r","x",)"
               R"("--session-id","y","--mcp-config","m.json","--continue","--resume=z","-r=q","--mcp-config=n",)"
               R"("--session-id=w","--resumed","-cx","--verbose",3,"--add-dir","/a b","--settings"]}})",
       "claude --resume abc --resumed -cx --verbose --add-dir '/a b'"},
      {"null", R"({"kind":"claude","sessionId":"abc","launchCommand":{"arguments":"claude --verbose"}})",
       "claude --resume abc"},
      {"null", R"({"kind":"claude","sessionId":"abc","launchCommand":{"arguments":[]}})", "claude --resume abc"},
      // Session ids: one or more letters, digits and "-", no upper bound.
      {"null", R"({"kind":"claude","sessionId":"a/b"})", "none"},
      {"null", R"({"kind":"claude","sessionId":"a_b"})", "none"},
      {"null", R"({"kind":"claude","sessionId":""})", "none"},
      {"null", R"({"kind":"claude","sessionId":5})", "none"},
      {"null", R"({"kind":"claude"})", "none"},
      {"null", R"({"kind":"claude","sessionId":"é"})", "none"},
      {"null", R"({"kind":"Claude","sessionId":"abc"})", "none"},
      {R"({"kind":"claude","sessionId":"abc"})", "null", "none"},
      {R"({"kind":"tmux","checkpointId":"abc"})", R"({"kind":"claude","sessionId":"rec"})", "claude --resume rec"},
  };
  for (const auto& c : cases) {
    auto got = agent(parse(c.binding), parse(c.record));
    EXPECT_EQ(got ? got->resume_command() : "none", c.command) << c.binding << " " << c.record;
    if (got) {
      EXPECT_EQ(got->agent, "claude");
    }
  }
  const std::string long_id(300, '7');
  auto got = agent(nlohmann::json{{"kind", "claude"}, {"checkpointId", long_id}}, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, long_id);
}

// ---------------------------------------------------------------- a whole export

std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(KelpExport, FullExport) {
  const std::string text = file_text(TARN_SOURCE_DIR "/tarn-proto/tests/kelp/fixtures/export.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(read_export(text),
            "ws-1 \"api\" folder=Work: split(horizontal 0.6: [terminal title=server cwd=/src/api "
            "agent=<claude --resume 5f0c-11aa --model opus --permission-mode acceptEdits>, terminal cwd=/src/api "
            "command=make watch]@1*, split(vertical 0.35: [browser title=Docs url=http://localhost:8080/docs], "
            "[terminal cwd=/src/api/web agent=<claude --resume 9d2e --add-dir '/data/my files' "
            "--dangerously-skip-permissions>]))\n"
            "ws-2 \"notes\": [terminal cwd=/home/u/notes]\n"
            "ws-4 \"build box\" remote=dev@build.example: [terminal cwd=/srv/app, terminal]\n");

  // The tabs as the import command counts them.
  const auto all = from_kelp_export(parse(text));
  ASSERT_EQ(all.size(), 3u);
  std::string tabs;
  for (const ImportTab* t : all[0].layout.tabs()) tabs += t->type + (t->agent ? "+claude " : " ");
  EXPECT_EQ(tabs, "terminal+claude terminal browser terminal+claude ");
}

}  // namespace
}  // namespace tarn_proto::kelp
