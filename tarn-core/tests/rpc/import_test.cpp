// "workspace.import" through dispatch() against a private tmux: the
// workspace it builds out of nested requests, and the descriptions it
// refuses before creating anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/harness.hpp"
#include "tarn_core/rpc/import.hpp"
#include "tarn_core/tree/state_file.hpp"
#include "tarn_proto/json.hpp"

namespace {

using tarn_test::RpcHarness;
namespace layout = tarn_proto::layout;

// `extra` goes after the workspace but still inside params, so it starts with a comma, as in
// `,"resume":true`. The workspace is pasted in as it is, which lets cases pass null or broken
// descriptions.
std::string import_line(const std::string& workspace, const std::string& extra = "") {
  return R"({"id":1,"method":"workspace.import","params":{"workspace":)" + workspace + extra + "}}";
}

tarn_proto::Layout leaf(std::string pane) { return tarn_proto::Layout{layout::Pane{std::move(pane)}}; }
tarn_proto::Layout split(tarn_proto::SplitDirection d, float r, tarn_proto::Layout a, tarn_proto::Layout b) {
  return tarn_proto::Layout{layout::Split{d, r, std::move(a), std::move(b)}};
}

// Gives an empty string when the answer is not a result, so it can be polled while the terminal is
// still coming up.
std::string screen_of(RpcHarness& h, const std::string& surface) {
  auto v = tarn_proto::json::parse_value(
      h.call(R"({"id":1,"method":"term.read_screen","params":{"surface":")" + surface + R"("}})"));
  if (!v || !v->contains("result")) return {};
  return (*v)["result"]["text"].get<std::string>();
}

TEST(RpcImport, BuildsPanesTabsLayoutFolderFocusAndAgents) {
  auto browser = std::make_shared<tarn_test::FakeBrowser>();
  // The test keeps its own pointer to the engine, to read afterwards which calls reached it.
  RpcHarness h({.browser = browser});
  ASSERT_TRUE(h.inner);
  // Several values are out of range on purpose: the ratios 0.01 and 0.99, and a selected tab 7 in
  // a pane of two. They are brought into range and do not make the import fail.
  const std::string ws = R"({"title":"api","folder":"Work","layout":{"type":"split","direction":"vertical","ratio":0.01,
    "first":{"type":"pane","selected":1,"tabs":[{"type":"terminal","cwd":"/tmp","title":"not passed on"},
                                                {"type":"terminal","command":"sleep 30"}]},
    "second":{"type":"split","direction":"horizontal","ratio":0.99,
      "first":{"type":"pane","tabs":[{"type":"browser","url":"http://127.0.0.1:9/a"}]},
      "second":{"type":"pane","selected":7,"focused":true,"tabs":[{"type":"terminal"},
        {"type":"terminal","cwd":"/","agent":{"agent":"claude","id":"abc-1","args":["--model","opus"]}}]}}}})";
  std::string line = import_line(ws);
  // The raw string has line breaks between its JSON tokens. Taking them out changes nothing in the
  // description and makes the request a single line.
  line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
  // Ids follow the order of creation, pane by pane: surface:1 and surface:2 in the first pane, the
  // page as surface:3, then surface:4 and surface:5. The agent is on the last of them, and its
  // command is part of the answer even though the request did not ask to resume it.
  EXPECT_EQ(h.call(line),
            R"({"id":1,"result":{"agents":[{"agent":"claude","command":"claude --resume abc-1 --model opus",)"
            R"("id":"abc-1","surface":"surface:5"}],"folder":"folder:1","panes":["pane:1","pane:2","pane:3"],)"
            R"("surfaces":["surface:1","surface:2","surface:3","surface:4","surface:5"],"workspace":"workspace:1"}})");
  EXPECT_TRUE(h.took_tree_notice());
  EXPECT_TRUE(h.took_dirty_notice());

  using tarn_proto::SplitDirection;
  h.with_tree([&](tarn_core::tree::SessionState& st) {
    ASSERT_EQ(st.folders.size(), 1u);
    EXPECT_EQ(st.folders[0].name, "Work");
    // No parent means the folder was made at the top level.
    EXPECT_FALSE(st.folders[0].parent);
    const auto* w = st.workspace("workspace:1");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, "api");
    EXPECT_EQ(w->folder, "folder:1");
    // Ratios kept within 0.05..0.95, panes named in leaf order.
    EXPECT_EQ(w->layout, split(SplitDirection::Vertical, 0.05f, leaf("pane:1"),
                               split(SplitDirection::Horizontal, 0.95f, leaf("pane:2"), leaf("pane:3"))));
    // The third pane has the focus because the description marks it, not because it was made last;
    // the requests themselves are sent without taking focus.
    EXPECT_EQ(w->focused_pane, "pane:3");
    ASSERT_EQ(w->panes.size(), 3u);
    EXPECT_EQ(w->panes[0].active_surface, "surface:2");  // selected 1
    EXPECT_EQ(w->panes[2].active_surface, "surface:4");  // selected 7 of 2: the first
    EXPECT_EQ(w->panes[0].surfaces[0].title, "api");     // tab titles are not passed on
    // The resume record is found by the surface's id and holds the agent's session along with the
    // directory of its tab, "/" here.
    auto resume = st.resume.find("surface:5");
    ASSERT_NE(resume, st.resume.end());
    ASSERT_TRUE(resume->second.agent);
    EXPECT_EQ(resume->second.agent->id, "abc-1");
    EXPECT_EQ(resume->second.cwd, "/");
  });
  auto term = h.term("surface:5");
  ASSERT_TRUE(term);
  // The session is also written on the tmux window as "agent:id", so it can be read from tmux
  // without the tree.
  EXPECT_EQ(h.window_option(term->window, "@tarn_agent_session"), "claude:abc-1");
  auto first = h.term("surface:1");
  ASSERT_TRUE(first);
  // Asks tmux where the shell really is; the tree could claim a directory that the process was
  // never started in.
  EXPECT_EQ(h.client.server.tmux1({"display-message", "-p", "-t", first->pane, "#{pane_current_path}"}), "/tmp");
  auto second = h.term("surface:2");
  ASSERT_TRUE(second);
  // The tab's command is what its terminal was started with.
  EXPECT_NE(h.client.server.tmux1({"display-message", "-p", "-t", second->pane, "#{pane_start_command}"}).find("sleep 30"),
            std::string::npos);
  auto calls = browser->calls();
  // Searches the list and does not compare it whole, so other calls to the engine do not matter
  // here.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "create surface:3 http://127.0.0.1:9/a"), calls.end());
}

// A workspace starts with a terminal, so a first tab that is a page needs a placeholder: surface:1
// is made with the workspace, the page and the terminal follow as surface:2 and surface:3, and
// surface:1 is closed. That is why the answer starts at surface:2.
TEST(RpcImport, FirstBrowserTabReplacesTheFirstTerminal) {
  auto browser = std::make_shared<tarn_test::FakeBrowser>();
  RpcHarness h({.browser = browser});
  ASSERT_TRUE(h.inner);
  EXPECT_EQ(h.call(import_line(R"({"title":"web","layout":{"type":"pane","tabs":[)"
                               R"({"type":"browser","url":"http://127.0.0.1:9/"},{"type":"terminal","cwd":"/"}]}})")),
            R"({"id":1,"result":{"agents":[],"folder":null,"panes":["pane:1"],)"
            R"("surfaces":["surface:2","surface:3"],"workspace":"workspace:1"}})");
  h.with_tree([&](tarn_core::tree::SessionState& st) {
    const auto* w = st.workspace("workspace:1");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->panes.size(), 1u);
    std::vector<std::string> ids;
    for (const auto& s : w->panes[0].surfaces) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"surface:2", "surface:3"}));
    EXPECT_EQ(w->panes[0].active_surface, "surface:2");
    // Closing the placeholder must not take the pane with it: pane:1 is still the whole layout,
    // now showing the page.
    EXPECT_EQ(w->layout, leaf("pane:1"));
  });
  // The placeholder is gone from the terminals too, not just from the tree.
  EXPECT_FALSE(h.term("surface:1"));
}

// An export may come from another machine: folders that are not here do
// not keep its workspace out. The terminals start in the home directory
// (never in the daemon's own), and the workspace keeps the folder it had
// there.
TEST(RpcImport, FoldersThatAreNotHereAreKept) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // A path below the harness's own directory that nothing here creates, so it is missing on
  // whatever machine runs the test.
  const std::string gone = (h.client.server.dir() / "elsewhere").string();
  const std::string ws = R"({"title":"remote","layout":{"type":"split","direction":"horizontal","ratio":0.5,
    "first":{"type":"pane","tabs":[{"type":"terminal","cwd":")" + gone + R"(/a"},{"type":"terminal","cwd":")" + gone +
                         R"(/b"}]},
    "second":{"type":"pane","tabs":[{"type":"terminal","cwd":")" + gone + R"(/c"}]}}})";
  std::string line = import_line(ws);
  line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
  EXPECT_EQ(h.call(line), R"({"id":1,"result":{"agents":[],"folder":null,"panes":["pane:1","pane:2"],)"
                          R"("surfaces":["surface:1","surface:2","surface:3"],"workspace":"workspace:1"}})");
  h.with_tree([&](tarn_core::tree::SessionState& st) {
    const auto* w = st.workspace("workspace:1");
    ASSERT_TRUE(w);
    // The workspace takes its directory from its first tab, and keeps it as written although no
    // shell could start there.
    EXPECT_EQ(w->cwd, gone + "/a");
  });
  // Made canonical because tmux reports the real path of the shell's directory, which would differ
  // from a path with a symbolic link in it.
  const std::string home = std::filesystem::canonical(h.client.server.dir()).string();
  // The three surfaces come from three different requests: the first with the workspace, the
  // second as a new tab, the third with a split. Each has to fall back to the home directory by
  // itself.
  for (const char* surface : {"surface:1", "surface:2", "surface:3"}) {
    auto term = h.term(surface);
    ASSERT_TRUE(term) << surface;
    EXPECT_EQ(h.client.server.tmux1({"display-message", "-p", "-t", term->pane, "#{pane_current_path}"}), home);
  }
}

TEST(RpcImport, ReusesOnlyATopLevelFolderOfThatName) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  const std::string one_tab = R"({"type":"pane","tabs":[{"type":"terminal"}]})";
  // Leaves folder:1 at the top and a "Work" as folder:2 inside it, so a search by name alone would
  // find the wrong one.
  h.script({
      {R"({"id":1,"method":"folder.new","params":{"name":"Outer"}})", R"({"id":1,"result":{"folder":"folder:1"}})"},
      {R"({"id":1,"method":"folder.new","params":{"name":"Work","parent":"folder:1"}})",
       R"({"id":1,"result":{"folder":"folder:2"}})"},
  });
  // The nested "Work" is not the one; a top-level one is made, then reused.
  for (int i = 0; i < 2; ++i) {
    // The first round makes folder:3 and the second has to answer with the same id; a folder:4
    // would mean it was not reused.
    const std::string answer = h.call(import_line(R"({"title":"w","folder":"Work","layout":)" + one_tab + "}"));
    EXPECT_NE(answer.find(R"("folder":"folder:3")"), std::string::npos) << answer;
  }
  h.with_tree([&](tarn_core::tree::SessionState& st) {
    EXPECT_EQ(st.folders.size(), 3u);
    ASSERT_EQ(st.workspaces.size(), 2u);
    EXPECT_EQ(st.workspaces[0].folder, "folder:3");
    EXPECT_EQ(st.workspaces[1].folder, "folder:3");
  });
}

TEST(RpcImport, ResumeTypesEachAgentsCommand) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  // The only difference from an ordinary import is "resume":true, given through the extra params.
  const std::string answer = h.call(import_line(
      R"({"title":"a","layout":{"type":"pane","tabs":[{"type":"terminal","agent":)"
      R"({"agent":"claude","id":"abc-2","args":["--add-dir","/a b"]}}]}})",
      R"(,"resume":true)"));
  EXPECT_NE(answer.find(R"("command":"claude --resume abc-2 --add-dir '/a b'")"), std::string::npos) << answer;
  // The answer does not wait for the shell to show what was typed, so the screen is polled for up
  // to ten seconds. The argument with a space must appear quoted, or the shell would split it in
  // two.
  EXPECT_TRUE(tarn_test::eventually(
      [&] { return screen_of(h, "surface:1").find("claude --resume abc-2 --add-dir '/a b'") != std::string::npos; },
      std::chrono::seconds(10)))
      << screen_of(h, "surface:1");
}

// A balanced tree of `n` panes, each with one terminal tab.
std::string balanced(std::size_t n) {
  // Needs n to be at least 1: for 0 both halves are 0 again and the recursion would not end.
  if (n == 1) return R"({"type":"pane","tabs":[{"type":"terminal"}]})";
  // The second half takes the odd pane, so the counts add up to n. For 66 that is 33 and 33, then
  // 16 and 17, and so on: 66 panes no more than 7 splits deep, over the pane limit but far from
  // the depth limit.
  return R"({"type":"split","direction":"horizontal","ratio":0.5,"first":)" + balanced(n / 2) +
         R"(,"second":)" + balanced(n - n / 2) + "}";
}

// Each round puts the tree so far on the second side of a new split. The result has `splits`
// nested splits and one pane more than that, so chain(64) has 65 panes.
std::string chain(std::size_t splits) {
  std::string out = R"({"type":"pane","tabs":[{"type":"terminal"}]})";
  for (std::size_t i = 0; i < splits; ++i)
    out = R"({"type":"split","direction":"vertical","ratio":0.5,"first":{"type":"pane","tabs":[{"type":"terminal"}]},"second":)" +
          out + "}";
  return out;
}

// The agent is pasted in as raw JSON, so a case can give one with a bad id or without "args".
std::string with_agent(const std::string& agent) {
  return R"({"title":"w","layout":{"type":"pane","tabs":[{"type":"terminal","agent":)" + agent + "}]}}";
}

TEST(RpcImport, RefusesUnbuildableDescriptionsBeforeCreatingAnything) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  std::string many_tabs = R"({"type":"pane","tabs":[)";
  // 257 tabs, one more than are allowed, in a single pane, so neither the pane limit nor the depth
  // limit can answer first.
  for (int i = 0; i < 257; ++i) many_tabs += std::string(i ? "," : "") + R"({"type":"terminal"})";
  many_tabs += "]}";
  // Plain letters are fine in an id, so only the length of this one can be the reason it is
  // refused.
  const std::string long_id(129, 'a');
  struct Case {
    std::string workspace;
    std::string message;
  };
  // The messages are compared inside the answer's JSON, so a quote in them is written here with
  // its backslash. chain(65) is over two limits, 65 splits deep and 66 panes, and the answer names
  // the depth.
  const std::vector<Case> cases = {
      {"null", "workspace: invalid type: null, expected struct ImportWorkspace"},
      {R"({"title":"w","layout":{"type":"split","direction":"vertical","ratio":0.5,"first":{"type":"pane","tabs":[]}}})",
       "workspace: missing field `second`"},
      {R"({"title":"w","folder":"F","layout":{"type":"pane","tabs":[]}})", "workspace has no tabs"},
      {R"({"title":"w","folder":"F","layout":{"type":"split","direction":"vertical","ratio":0.5,)"
       R"("first":{"type":"pane","tabs":[{"type":"terminal"}]},"second":{"type":"pane","tabs":[]}}})",
       "workspace: pane 2 has no tabs"},
      {with_agent(R"({"agent":"codex","id":"abc"})"), R"(workspace: unknown agent \"codex\" (only \"claude\" can be resumed))"},
      {with_agent(R"({"agent":"claude","id":"a/b"})"), R"(workspace: invalid session id \"a/b\")"},
      {with_agent(R"({"agent":"claude","id":""})"), R"(workspace: invalid session id \"\")"},
      {with_agent(R"({"agent":"claude","id":")" + long_id + R"("})"),
       R"(workspace: invalid session id \")" + long_id + R"(\")"},
      {R"({"title":"w","layout":)" + chain(65) + "}", "workspace: layout nested deeper than 64 splits"},
      {R"({"title":"w","layout":)" + balanced(66) + "}", "workspace: more than 65 panes"},
      {R"({"title":"w","layout":)" + many_tabs + "}", "workspace: more than 256 tabs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.call(import_line(c.workspace)),
              R"({"id":1,"error":{"code":"invalid_params","message":")" + c.message + R"("}})");
  }
  // All the cases ran against the same daemon, so one look at the end covers them. The surface
  // counter still at 0 shows that none was made and then closed again: no id was ever given out.
  h.with_tree([&](tarn_core::tree::SessionState& st) {
    EXPECT_TRUE(st.workspaces.empty());
    EXPECT_TRUE(st.folders.empty());
    EXPECT_EQ(st.counters.surface, 0u);
  });
  // At the limits it builds: 64 splits deep are 65 panes, both limits at
  // once.
  const std::string answer = h.call(import_line(R"({"title":"w","layout":)" + chain(64) + "}"));
  // Only the start of the answer is printed on failure, because a full one lists 65 panes and
  // their surfaces.
  EXPECT_NE(answer.find(R"("result":)"), std::string::npos) << answer.substr(0, 300);
}

TEST(RpcImport, AFailedSplitClosesTheHalfBuiltWorkspace) {
  RpcHarness h;  // no browser engine: a browser pane cannot be made
  ASSERT_TRUE(h.inner);
  // The terminal's workspace comes first and succeeds; the split for the page is the request that
  // fails. Its method is named in the message, and the code is "internal" because the description
  // itself was fine.
  EXPECT_EQ(h.call(import_line(R"({"title":"w","folder":"F","layout":{"type":"split","direction":"vertical","ratio":0.5,)"
                               R"("first":{"type":"pane","tabs":[{"type":"terminal"}]},)"
                               R"("second":{"type":"pane","tabs":[{"type":"browser","url":"http://x/"}]}}})")),
            R"({"id":1,"error":{"code":"internal","message":"pane.split: browser backend not available; )"
            R"(nothing of this import was kept"}})");
  h.with_tree([&](tarn_core::tree::SessionState& st) {
    EXPECT_TRUE(st.workspaces.empty());
    EXPECT_TRUE(st.folders.empty());  // the folder made for it went too
  });
  // The terminal that had been made is closed as well, not left running without a workspace.
  EXPECT_FALSE(h.term("surface:1"));
}

// Tagged windows of the harness's tmux session.
std::vector<std::string> tagged(RpcHarness& h) {
  std::vector<std::string> out;
  // A window that does not carry the option prints as an empty row, which the loop skips.
  std::istringstream rows(h.client.server.tmux({"list-windows", "-t", "tarn", "-F", "#{@tarn_surface}"}));
  for (std::string line; std::getline(rows, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(RpcImport, AFailureOfItsAgentsTakesBackEverythingItMade) {
  // Pages live in the app here; the agent given to one cannot be typed into it.
  RpcHarness h({.app_browser = true});
  ASSERT_TRUE(h.inner);
  // This folder is there before either import, so the second round finds it while the first has to
  // make "New".
  h.with_tree([](tarn_core::tree::SessionState& st) { st.add_folder("Kept", std::nullopt); });
  for (const std::string folder : {"New", "Kept"}) {
    SCOPED_TRACE(folder);
    // With "resume" the agents' commands are typed after the tabs are built. By the time the page
    // refuses its command there are two terminals and a page in two panes to take back, which
    // makes this the latest kind of failure.
    EXPECT_EQ(h.call(import_line(R"({"title":"w","folder":")" + folder +
                                 R"(","layout":{"type":"split","direction":"vertical","ratio":0.5,)"
                                 R"("first":{"type":"pane","tabs":[{"type":"terminal"},{"type":"terminal"}]},)"
                                 R"("second":{"type":"pane","tabs":[{"type":"browser","url":"http://x/",)"
                                 R"("agent":{"agent":"claude","id":"abc-1","args":[]}}]}}})",
                                 R"(,"resume":true)")),
              R"({"id":1,"error":{"code":"internal","message":"term.send: not a terminal surface; )"
              R"(nothing of this import was kept"}})");
    h.with_tree([&](tarn_core::tree::SessionState& st) {
      EXPECT_TRUE(st.workspaces.empty());
      // The folder it made went; the one it found stays.
      ASSERT_EQ(st.folders.size(), 1u);
      // Holds in both rounds for different reasons: "New" was removed again, and "Kept" was never
      // the import's to remove.
      EXPECT_EQ(st.folders[0].name, "Kept");
      EXPECT_TRUE(st.resume.empty());
    });
    // Asks tmux as well, since a window could outlive its entry in the tree.
    EXPECT_EQ(tagged(h), std::vector<std::string>{});
  }
}

// A browser engine whose page for an address holding "hold" is not made
// until the test lets it go on; "refuse" in it is then refused as before.
class HeldBrowser : public tarn_test::FakeBrowser {
 public:
  // Stops in the middle of an import at a known point. `reached` tells the test that the import is
  // waiting, and `released` lets it go on.
  Task<Result> create_surface(std::string surface, std::optional<std::string> url) override {
    if (url && url->find("hold") != std::string::npos) {
      reached = true;
      // Waits at most 6000 times 10 ms, about a minute, so a test that never releases it does not
      // hang for good. It sleeps with co_await and does not block the thread, which leaves other
      // requests free to be served meanwhile.
      for (int i = 0; i < 6000 && !released; ++i) co_await tarn_core::async::sleep(std::chrono::milliseconds(10));
    }
    co_return co_await FakeBrowser::create_surface(std::move(surface), std::move(url));
  }
  // Atomic because the test's thread and the one running the engine both use them.
  std::atomic<bool> reached{false};
  std::atomic<bool> released{false};
};

// Each workspace as "id: surfaces", and each tagged window as "surface in workspace".
std::vector<std::string> workspaces_of(RpcHarness& h) {
  return h.with_tree([](tarn_core::tree::SessionState& st) {
    std::vector<std::string> out;
    for (const auto& w : st.workspaces) {
      std::string line = w.id + ":";
      for (const auto& p : w.panes)
        for (const auto& sf : p.surfaces) line += " " + sf.id;
      out.push_back(line);
    }
    return out;
  });
}
std::vector<std::string> windows_of(RpcHarness& h) {
  std::vector<std::string> out;
  std::istringstream rows(
      h.client.server.tmux({"list-windows", "-t", "tarn", "-F", "#{@tarn_surface} in #{@tarn_workspace}"}));
  // A window with neither tag prints as " in " and is left out. The rows are sorted afterwards, so
  // the order of the windows in tmux does not matter.
  for (std::string line; std::getline(rows, line);)
    if (line != " in ") out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RpcImport, TakingAnImportBackGivesBackWhatItDidNotMake) {
  auto browser = std::make_shared<HeldBrowser>();
  RpcHarness h({.browser = browser});
  ASSERT_TRUE(h.inner);
  // A is workspace:1 with surface:1 and surface:2, B is workspace:2 with surface:3 alone. Moving
  // surface:3 away therefore leaves B with nothing.
  h.script({
      {R"({"id":1,"method":"workspace.new","params":{"name":"A"}})",
       R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":1,"method":"surface.new","params":{"pane":"pane:1"}})", R"({"id":1,"result":{"surface":"surface:2"}})"},
      {R"({"id":1,"method":"workspace.new","params":{"name":"B"}})",
       R"({"id":1,"result":{"pane":"pane:2","surface":"surface:3","workspace":"workspace:2"}})"},
  });
  // The import's last tab waits; meanwhile a terminal of A and B's only one
  // are moved into its workspace, and one is opened in it.
  std::string answer;
  // The import's call does not return until the page is made or refused, so it runs on a thread of
  // its own while this one sends the moves.
  std::thread import([&] {
    answer = h.call(import_line(R"({"title":"w","folder":"New","layout":{"type":"pane","tabs":[{"type":"terminal"},)"
                                R"({"type":"browser","url":"http://x/hold-refuse"}]}})"));
  });
  // The moves name workspace:3 and pane:3, which exist once the import has got as far as its page.
  ASSERT_TRUE(tarn_test::eventually([&] { return browser->reached.load(); }, std::chrono::seconds(20)));
  // The import's terminal and its waiting page have taken surface:4 and surface:5, which is why
  // the tab opened here is surface:6. surface:4 is the only terminal in workspace:3 that the
  // import made.
  h.script({
      {R"({"id":1,"method":"surface.move","params":{"surface":"surface:2","workspace":"workspace:3"}})",
       R"({"id":1,"result":{"pane":"pane:3","surface":"surface:2","workspace":"workspace:3"}})"},
      {R"({"id":1,"method":"surface.move","params":{"surface":"surface:3","workspace":"workspace:3"}})",
       R"({"id":1,"result":{"pane":"pane:3","surface":"surface:3","workspace":"workspace:3"}})"},
      {R"({"id":1,"method":"surface.new","params":{"pane":"pane:3"}})", R"({"id":1,"result":{"surface":"surface:6"}})"},
  });
  browser->released = true;
  import.join();
  // The import is still reported as failed with nothing kept. What was moved into it is dealt with
  // quietly and not mentioned in the answer.
  EXPECT_EQ(answer, R"({"id":1,"error":{"code":"internal","message":"surface.new: browser: no page for you; )"
                    R"(nothing of this import was kept"}})");

  // The terminal of A is back in A; the others, whose workspace is gone or
  // which were made there, have one of their own. Every shell still runs,
  // its window tagged with its workspace; the import's own terminal is gone.
  EXPECT_EQ(workspaces_of(h), (std::vector<std::string>{"workspace:1: surface:1 surface:2", "workspace:4: surface:3 surface:6"}));
  // The tree is right as soon as the import answers, but the tags on the windows may follow a
  // little later, so they are polled.
  EXPECT_TRUE(tarn_test::eventually([&] {
    return windows_of(h) == std::vector<std::string>{"surface:1 in workspace:1", "surface:2 in workspace:1",
                                                     "surface:3 in workspace:4", "surface:6 in workspace:4"};
  })) << testing::PrintToString(windows_of(h));
  // The record of the running import has to go on failure too; a leftover one would still count as
  // an import in progress.
  h.with_tree([](tarn_core::tree::SessionState& st) {
    EXPECT_TRUE(st.folders.empty());
    EXPECT_TRUE(st.imports.empty());
  });
  for (const char* surface : {"surface:2", "surface:3", "surface:6"}) {
    // Looks up each terminal's window and asks tmux for it, so a tab that is in the tree but whose
    // shell was killed would be caught.
    auto term = h.term(surface);
    ASSERT_TRUE(term) << surface;
    EXPECT_TRUE(h.window_exists(term->window)) << surface;
  }
}

// An engine whose page for an address holding "unreachable" is made but
// cannot load it, as Chromium does for a refused port or an unknown name.
class UnreachableBrowser : public tarn_test::FakeBrowser {
 public:
  // The result has three outcomes: an unexpected error means no page was made, an error as the
  // value means it was made but did not load, and no value means it loaded. An import fails on the
  // first and keeps the tab on the second.
  Task<tarn_proto::Result<std::optional<tarn_proto::RpcError>>> open_surface(std::string surface,
                                                                             std::optional<std::string> url) override {
    // `url` is passed as a copy because it is looked at again below; `surface` is not needed after
    // this and is moved.
    auto made = co_await create_surface(std::move(surface), url);
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (url && url->find("unreachable") != std::string::npos)
      co_return tarn_proto::RpcError{tarn_proto::RpcErrorCode::NotFound,
                                     "could not load " + *url + ": net::ERR_CONNECTION_REFUSED"};
    co_return std::nullopt;
  }
};

TEST(RpcImport, AWorkspaceOfKelpIsMadeOnceWhileItIsThere) {
  RpcHarness h;
  ASSERT_TRUE(h.inner);
  const std::string two_tabs =
      R"({"title":"api","folder":"Work","layout":{"type":"pane","tabs":[{"type":"terminal"},{"type":"terminal"}]}})";
  // Builds the extra param that names the workspace in kelp, with the leading comma import_line
  // needs.
  const auto kelp = [](const std::string& id) { return R"(,"kelp_workspace":")" + id + '"'; };
  const std::string made_first =
      R"({"id":1,"result":{"agents":[],"folder":"folder:1","panes":["pane:1"],)"
      R"("surfaces":["surface:1","surface:2"],"workspace":"workspace:1"}})";
  EXPECT_EQ(h.call(import_line(two_tabs, kelp("K1"))), made_first);
  // The note is saved with the workspace it names.
  h.with_tree([](tarn_core::tree::SessionState& st) {
    const std::string file = tarn_core::tree::write_state_file(st);
    // The note is stored under the id of the workspace here, with kelp's id inside it. The check
    // expects it at the very end of the file's text.
    EXPECT_TRUE(file.ends_with(R"("imported":{"workspace:1":{"kelp":"K1"}}})")) << file;
    // Reading the text back has to give the same notes, or a restart would forget what was
    // imported and make it twice.
    auto back = tarn_core::tree::read_state_file(file);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->imported, st.imported);
  });
  // Again: answered with it as it is now, nothing made. A tab closed since
  // stays closed.
  h.call(R"({"id":1,"method":"surface.close","params":{"surface":"surface:2"}})");
  // Taken after surface:2 is closed, so the comparison below is against the tree the second import
  // finds.
  const std::string before = h.with_tree([](tarn_core::tree::SessionState& st) { return tarn_core::tree::write_state_file(st); });
  // The answer comes from the present tree: surface:2 is missing from it, "imported_before" is
  // set, and there is no "agents" because none was started.
  EXPECT_EQ(h.call(import_line(two_tabs, kelp("K1"))),
            R"({"id":1,"result":{"folder":"folder:1","imported_before":true,"panes":["pane:1"],)"
            R"("surfaces":["surface:1"],"workspace":"workspace:1"}})");
  // Comparing the whole saved state catches any change, not just a second workspace.
  EXPECT_EQ(h.with_tree([](tarn_core::tree::SessionState& st) { return tarn_core::tree::write_state_file(st); }), before);

  // Another of kelp's workspaces, or an import that names none, is made as
  // before; kelp_workspace other than a string names none.
  EXPECT_NE(h.call(import_line(two_tabs, kelp("K2"))).find(R"("workspace":"workspace:2")"), std::string::npos);
  EXPECT_NE(h.call(import_line(two_tabs)).find(R"("workspace":"workspace:3")"), std::string::npos);
  // A number here is not refused as a bad param. The import goes ahead as one without a name and
  // leaves no note, so it can be repeated.
  EXPECT_NE(h.call(import_line(two_tabs, R"(,"kelp_workspace":2)")).find(R"("workspace":"workspace:4")"),
            std::string::npos);

  // Closed, it is missing: the next import of it makes it again.
  h.call(R"({"id":1,"method":"workspace.close","params":{"workspace":"workspace:1"}})");
  // Closing workspace:1 dropped its note as well, so K1 counts as not imported and gets the next
  // id, workspace:5.
  EXPECT_NE(h.call(import_line(two_tabs, kelp("K1"))).find(R"("workspace":"workspace:5")"), std::string::npos);
  h.with_tree([](tarn_core::tree::SessionState& st) {
    ASSERT_TRUE(st.imported);
    // workspace:3 and workspace:4 are absent because their imports named no workspace of kelp.
    EXPECT_EQ(*st.imported, (tarn_core::tree::TextMap<tarn_core::tree::ImportedFrom>{{"workspace:2", {"K2"}},
                                                                                     {"workspace:5", {"K1"}}}));
    EXPECT_EQ(st.imported_from_kelp("K1"), "workspace:5");
  });

  // While another import of it is still building, it is refused.
  h.with_tree([](tarn_core::tree::SessionState& st) { st.imports[99].kelp = "K3"; });
  // An entry put in by hand under 99 plays the running import. No workspace has a note for K3 yet,
  // so the refusal comes from the imports in progress and not from the notes.
  EXPECT_EQ(h.call(import_line(two_tabs, kelp("K3"))),
            R"({"id":1,"error":{"code":"busy","message":"kelp's workspace \"K3\" is being imported already"}})");
  h.with_tree([](tarn_core::tree::SessionState& st) {
    // Takes the made-up entry out again. The four workspaces left are 2, 3, 4 and 5, so the
    // refused import added none.
    st.imports.erase(99);
    EXPECT_EQ(st.workspaces.size(), 4u);
  });
}

TEST(RpcImport, ATabThatCannotLoadIsKeptAndNamedAndOneThatRunsAScriptIsLeftOut) {
  auto browser = std::make_shared<UnreachableBrowser>();
  RpcHarness h({.browser = browser});
  ASSERT_TRUE(h.inner);
  // The last part of the description uses the raw string delimiter "j", because the address ends
  // in a parenthesis followed by a quote, which would close a plain raw string there.
  const std::string line = import_line(
      R"({"title":"web","layout":{"type":"split","direction":"vertical","ratio":0.5,)"
      R"("first":{"type":"pane","tabs":[{"type":"browser","url":"http://unreachable-1/"},{"type":"terminal"}]},)"
      R"("second":{"type":"pane","selected":2,"tabs":[{"type":"browser","url":"http://127.0.0.1:9/ok"},)"
      R"j({"type":"browser","url":"javascript:alert(1)"},{"type":"browser","url":"http://unreachable-2/"}]}}})j");
  // Still a result and not an error. surface:1 was the placeholder for the first page, so the tabs
  // are surface:2 to surface:5, and the script's tab has used up no id. "left_out" names an
  // address, since that tab has no surface, while "not_loaded" names the surface as well.
  EXPECT_EQ(h.call(line),
            R"({"id":1,"result":{"agents":[],"folder":null,)"
            R"("left_out":[{"message":"left out a tab that runs a script instead of opening a page )"
            R"j((javascript:alert(1))","url":"javascript:alert(1)"}],)j"
            R"("not_loaded":[{"message":"surface:2 opened, but could not load http://unreachable-1/: )"
            R"(net::ERR_CONNECTION_REFUSED","surface":"surface:2"},)"
            R"({"message":"surface:5 opened, but could not load http://unreachable-2/: net::ERR_CONNECTION_REFUSED",)"
            R"("surface":"surface:5"}],"panes":["pane:1","pane:2"],)"
            R"("surfaces":["surface:2","surface:3","surface:4","surface:5"],"workspace":"workspace:1"}})");
  // The tabs that did not load are there with their addresses, the one
  // selected in kelp shown.
  h.with_tree([](tarn_core::tree::SessionState& st) {
    const auto* w = st.workspace("workspace:1");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->panes.size(), 2u);
    for (const auto& [surface, url] : {std::pair{"surface:2", "http://unreachable-1/"}, {"surface:5", "http://unreachable-2/"}}) {
      const auto* sf = st.surface(surface);
      ASSERT_TRUE(sf) << surface;
      const auto* page = std::get_if<tarn_proto::surface_kind::Browser>(&sf->kind);
      ASSERT_TRUE(page) << surface;
      // The tab keeps the address it was given even though nothing was loaded from it, so it can
      // be tried again from the tab.
      EXPECT_EQ(page->url, url);
    }
    // Selected 2 in the description counts the script's tab. Without it the same page is at index
    // 1 of the pane, which is surface:5.
    EXPECT_EQ(w->panes[1].active_surface, "surface:5");
    EXPECT_TRUE(st.imports.empty());
  });
  // A page that could not load must not be closed as part of some cleanup; no close reached the
  // engine at all.
  EXPECT_TRUE(browser->calls("close").empty());
  // Three pages were made for four browser tabs: the script's address was dropped before the
  // engine was asked for anything.
  EXPECT_TRUE(browser->calls("create surface:").size() == 3u) << testing::PrintToString(browser->calls());
}

}  // namespace
