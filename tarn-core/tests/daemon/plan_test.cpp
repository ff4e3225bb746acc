// What reconciliation, re-creation and scrollback capture decide, from
// tables of trees and window lists: no tmux, no daemon.

#include "daemon/plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tarn_core;
using daemon::Respawn;
using tmux::WinInfo;
using Set = std::unordered_set<std::string>;

// Fills just the four fields that tie a window to a terminal. The others, such as `activity` and
// `import`, keep their defaults until a caller sets them. A nullopt `surface` is a window with no
// tag, and leaving `workspace` out gives a window whose tag names no workspace.
WinInfo row(std::string window, std::string pane, std::optional<std::string> surface,
            std::optional<std::string> workspace = std::nullopt) {
  WinInfo r;
  r.window_id = std::move(window);
  r.pane_id = std::move(pane);
  r.surface = std::move(surface);
  r.workspace = std::move(workspace);
  return r;
}

// The same row, tagged as made by an import that was still building.
WinInfo of_import(WinInfo r) {
  // Takes the row's own workspace if it has one, else workspace:7, which the sample tree does not
  // hold. The row comes in by value, so the mark lands on this copy alone.
  r.import = r.workspace.value_or("workspace:7");
  return r;
}

// workspace:1 with one pane: surface:1 on pane %1, surface:2 on pane %2,
// surface:3 not bound, and the browser surface:4. surface:1 has a resume record.
tree::SessionState sample_tree() {
  // Ids come from the tree's own counters, so the order of the calls below is what makes the
  // tables true: the three terminals take surface:1 to surface:3, and the browser, added after
  // them, takes surface:4. A surface added ahead of these would shift the ids the tables name.
  tree::SessionState st;
  tarn_proto::Workspace ws;
  ws.id = st.next_workspace();
  ws.title = "ws";
  ws.cwd = "/ws";
  tarn_proto::Pane pane;
  pane.id = st.next_pane();
  for (const char* pane_id : {"%1", "%2", ""}) {
    // For the last entry `*pane_id` is the terminator, so `p` stays nullopt and surface:3 has no
    // pane at all, rather than a pane with an empty id.
    std::optional<std::string> p;
    if (*pane_id) p = pane_id;
    pane.surfaces.push_back(
        tarn_proto::Surface{st.next_surface(), "term", tarn_proto::surface_kind::Terminal{p, 100, 30}});
  }
  pane.surfaces.push_back(
      tarn_proto::Surface{st.next_surface(), "page", tarn_proto::surface_kind::Browser{.url = "about:blank"}});
  // `front()` needs the surfaces pushed first, and this and the two reads of `pane.id` below must
  // come before `pane` is moved into the workspace.
  pane.active_surface = pane.surfaces.front().id;
  ws.layout = tarn_proto::layout::Pane{pane.id};
  ws.focused_pane = pane.id;
  ws.panes.push_back(std::move(pane));
  st.add_workspace(std::move(ws));
  // The surfaces above were given a pane id but no window id; these calls record both, by surface
  // id, once the workspace is in the tree. surface:3 gets no call and so stays unbound.
  st.set_term("surface:1", "@1", "%1");
  st.set_term("surface:2", "@2", "%2");
  // The directory differs from the workspace's "/ws", so a test can tell which of the two was
  // picked. The other terminals have no record and therefore no agent.
  st.resume_mut("surface:1") = tree::TermResume{"/cwd", tree::AgentSession{"claude", "abc-1"}};
  return st;
}

// Turns a list from a plan into plain strings so that a table can spell it out. The order is kept,
// so comparing the result checks the order of the plan's decisions as well as their content.
template <class T, class F>
std::vector<std::string> names(const std::vector<T>& v, F f) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(f(x));
  return out;
}

TEST(PlanReconcile, DecidesBindAdoptKillAndRespawnFromTheSnapshot) {
  using V = std::vector<std::string>;
  // `bind`, `respawn`, `adopt` and `drop` list surface ids, while `kill`, `refused`, `unfinished`
  // and `finished` list window ids. The last two default to empty because only the import case
  // fills them.
  struct Case {
    const char* name;
    std::vector<WinInfo> rows;
    // `pending` holds surfaces already queued to be made again, which must not be queued twice.
    // `closed` holds surfaces closed while their window may still be there: surface:20 on @7 is
    // killed, where the same row without this entry would be a candidate for adoption.
    Set pending, closed;
    bool keep_browsers;
    V bind, respawn, adopt, kill, refused, drop;
    V unfinished = {};
    V finished = {};
  };
  // 2^53 is 9007199254740992, so this is the first whole number a double cannot hold exactly.
  // `substr(8)` below cuts off "surface:" and puts the same number in a workspace tag, which shows
  // that one bad tag is enough: @9 is refused although surface:10 is fine.
  const std::string big = "surface:9007199254740993";  // past 2^53
  const std::vector<Case> cases = {
      {"every window alive", {row("@1", "%1", "surface:1"), row("@2", "%2", "surface:2")}, {}, {}, true,
       {"surface:1", "surface:2"}, {"surface:3"}, {}, {}, {}, {}},
      {"no windows: every terminal respawns", {}, {}, {}, true,
       {}, {"surface:1", "surface:2", "surface:3"}, {}, {}, {}, {}},
      {"a reused pane id under another tag binds nothing and is adopted", {row("@5", "%1", "surface:9")}, {}, {}, true,
       {}, {"surface:1", "surface:2", "surface:3"}, {"surface:9"}, {}, {}, {}},
      {"queued terminals are not queued twice", {}, {"surface:1", "surface:3"}, {}, true,
       {}, {"surface:2"}, {}, {}, {}, {}},
      {"a closed surface's window is killed, never adopted", {row("@7", "%7", "surface:20")}, {}, {"surface:20"}, true,
       {}, {"surface:1", "surface:2", "surface:3"}, {}, {"@7"}, {}, {}},
      {"a tag past 2^53 is refused", {row("@8", "%8", big), row("@9", "%9", "surface:10", "workspace:" + big.substr(8))},
       {}, {}, true, {}, {"surface:1", "surface:2", "surface:3"}, {}, {}, {"@8", "@9"}, {}},
      {"one surface tagged on two windows is adopted once", {row("@5", "%5", "surface:30"), row("@6", "%6", "surface:30")},
       {}, {}, true, {}, {"surface:1", "surface:2", "surface:3"}, {"surface:30"}, {}, {}, {}},
      {"untagged windows are left alone", {row("@5", "%5", std::nullopt)}, {}, {}, true,
       {}, {"surface:1", "surface:2", "surface:3"}, {}, {}, {}, {}},
      {"without an engine or the app, browser surfaces go", {row("@1", "%1", "surface:1")}, {}, {}, false,
       {"surface:1"}, {"surface:2", "surface:3"}, {}, {}, {}, {"surface:4"}},
      {"an unfinished import's windows are killed, never adopted; its finished terminals bind",
       {of_import(row("@1", "%1", "surface:1")), of_import(row("@5", "%5", "surface:40", "workspace:7")),
        of_import(row("@6", "%6", "surface:41")), of_import(row("@7", "%7", "surface:20"))},
       {}, {"surface:20"}, true,
       {"surface:1"}, {"surface:2", "surface:3"}, {}, {}, {}, {}, {"@5", "@6", "@7"}, {"@1"}},
  };
  const auto st = sample_tree();
  // Every list is compared in every case, so a window that ends up in a second list fails the test
  // too. The checks are EXPECTs, so one failing list does not hide the others, and the trace names
  // the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = daemon::plan_reconcile(st, c.rows, c.pending, c.closed, c.keep_browsers);
    EXPECT_EQ(names(plan.bind, [](const auto& b) { return b.first; }), c.bind);
    EXPECT_EQ(names(plan.respawn, [](const Respawn& r) { return r.surface; }), c.respawn);
    EXPECT_EQ(names(plan.adopt, [](const WinInfo& r) { return *r.surface; }), c.adopt);
    EXPECT_EQ(names(plan.kill, [](const WinInfo& r) { return r.window_id; }), c.kill);
    EXPECT_EQ(names(plan.refused, [](const WinInfo& r) { return r.window_id; }), c.refused);
    EXPECT_EQ(plan.drop, c.drop);
    EXPECT_EQ(names(plan.unfinished, [](const WinInfo& r) { return r.window_id; }), c.unfinished);
    EXPECT_EQ(names(plan.finished, [](const WinInfo& r) { return r.window_id; }), c.finished);
  }
}

// A terminal is the window that carries its tag, whatever pane id was
// saved for it; of several such windows the saved pane's, else the one
// made first, and the others are kept as terminals of their own.
TEST(PlanReconcile, ATerminalIsTheWindowCarryingItsTag) {
  using V = std::vector<std::string>;
  // In `second`, "surface:1 @3 @1" reads: window @3 also carries the tag surface:1, and @1 is the
  // window that was kept for it.
  struct Case {
    const char* name;
    std::vector<WinInfo> rows;
    Set pending;
    V bind;    // "surface window"
    V second;  // "surface window kept"
    V respawn;
    V adopt = {};
  };
  // For a terminal of the tree, "made first" goes by the number in the window id, not by text or
  // row order: of @12, @7 and @30 it is @7, though "@12" sorts first as text and is listed first.
  // For a tag the tree does not hold, the first row listed wins: @6 is adopted and @5 kept beside
  // it. A pending terminal binds only to its saved pane, and its other windows are neither bound
  // nor listed as second.
  const std::vector<Case> cases = {
      {"a stale saved pane id: the window carrying the tag",
       {row("@5", "%5", "surface:1"), row("@2", "%2", "surface:2")}, {},
       {"surface:1 @5", "surface:2 @2"}, {}, {"surface:3"}},
      {"no saved pane id: the window carrying the tag", {row("@6", "%6", "surface:3")}, {},
       {"surface:3 @6"}, {}, {"surface:1", "surface:2"}},
      {"the saved pane is another window's: the tagged one",
       {row("@9", "%1", std::nullopt), row("@5", "%5", "surface:1")}, {},
       {"surface:1 @5"}, {}, {"surface:2", "surface:3"}},
      {"two windows of one tag: the saved pane's, the other kept beside",
       {row("@3", "%3", "surface:1"), row("@1", "%1", "surface:1")}, {},
       {"surface:1 @1"}, {"surface:1 @3 @1"}, {"surface:2", "surface:3"}},
      {"two windows of one tag, neither the saved pane's: the one made first",
       {row("@12", "%12", "surface:1"), row("@7", "%7", "surface:1"), row("@30", "%30", "surface:1")}, {},
       {"surface:1 @7"}, {"surface:1 @12 @7", "surface:1 @30 @7"}, {"surface:2", "surface:3"}},
      {"a terminal being made again is its re-creation's to bind",
       {row("@6", "%6", "surface:3"), row("@7", "%7", "surface:3")}, {"surface:3"},
       {}, {}, {"surface:1", "surface:2"}},
      {"a terminal being made again whose new pane is saved binds, second windows left alone",
       {row("@2", "%2", "surface:2"), row("@8", "%8", "surface:2")}, {"surface:2"},
       {"surface:2 @2"}, {}, {"surface:1", "surface:3"}},
      {"two windows of one tag the tree does not hold: the first adopted, the other kept beside",
       {row("@6", "%6", "surface:30"), row("@5", "%5", "surface:30")}, {},
       {}, {"surface:30 @5 @6"}, {"surface:1", "surface:2", "surface:3"}, {"surface:30"}},
  };
  const auto st = sample_tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No closed surfaces and browsers kept, so nothing but the tags, the saved panes and `pending`
    // decides here.
    const auto plan = daemon::plan_reconcile(st, c.rows, c.pending, {}, true);
    EXPECT_EQ(names(plan.bind, [](const auto& b) { return b.first + " " + b.second.window_id; }), c.bind);
    EXPECT_EQ(names(plan.second,
                    [](const daemon::SecondWindow& w) { return w.surface + " " + w.row.window_id + " " + w.kept; }),
              c.second);
    EXPECT_EQ(names(plan.respawn, [](const Respawn& r) { return r.surface; }), c.respawn);
    EXPECT_EQ(names(plan.adopt, [](const WinInfo& r) { return *r.surface; }), c.adopt);
  }
}

// Taking a window in takes ids: a pane, and a workspace when its tag names
// none; a second window a surface and a pane. A window whose id is used up,
// or promised to a request under way, is left as it is rather than given
// one that starts again from 0.
TEST(PlanReconcile, AWindowWhoseIdIsUsedUpIsLeftAsItIs) {
  using V = std::vector<std::string>;
  using tree::Counters;
  constexpr std::uint64_t kTop = daemon::kLastId;
  struct Case {
    const char* name;
    // The order is folder, workspace, pane, surface, notification. A counter holds the last number
    // given out, so one at `kTop - 1` has a single id left. The value 10 lies clear of the ids the
    // sample tree uses and leaves plenty.
    Counters counters;  // over those of the sample tree
    std::vector<WinInfo> rows;
    V adopt;
    V second;  // window ids
    // Windows to adopt come before second windows of terminals in the tree: with no pane left the
    // list is @5, @6, @9, although the row of @9 stands ahead of both.
    V no_id;   // window ids
    // Ids set aside for requests under way count as spent. With the pane counter at `kTop - 1` and
    // one pane promised, the sum is `kTop`, so @5 gets none, while the case before it adopts @5
    // from the same counters.
    Counters promised = {};
  };
  // The plan counts the ids it spends as it goes, not just those in the tree. With the surface
  // counter at `kTop - 9` there are nine ids left; @20 to @28 take one each and the tenth second
  // window, @29, is left as it is. A second window needs both a surface and a pane, so either
  // counter at the top stops it.
  const std::vector<Case> cases = {
      {"ids left: adopted and kept beside", {0, 10, 10, 10, 0},
       {row("@1", "%1", "surface:1"), row("@5", "%5", "surface:30"), row("@6", "%6", "surface:30"),
        row("@7", "%7", "surface:1")},
       {"surface:30"}, {"@7", "@6"}, {}},
      {"the pane counter at the top: nothing taken in", {0, 10, kTop, 10, 0},
       {row("@1", "%1", "surface:1"), row("@9", "%9", "surface:1"), row("@5", "%5", "surface:30", "workspace:1"),
        row("@6", "%6", "surface:31")},
       {}, {}, {"@5", "@6", "@9"}},
      {"one pane left: the first adopted", {0, 10, kTop - 1, 10, 0},
       {row("@5", "%5", "surface:30", "workspace:1"), row("@6", "%6", "surface:31", "workspace:1")},
       {"surface:30"}, {}, {"@6"}},
      {"one pane left, promised to a request: none adopted", {0, 10, kTop - 1, 10, 0},
       {row("@5", "%5", "surface:30", "workspace:1")}, {}, {}, {"@5"}, {1, 1, 1, 1, 1}},
      {"the workspace counter at the top: only a window whose tag names its workspace", {0, kTop, 10, 10, 0},
       {row("@5", "%5", "surface:30"), row("@6", "%6", "surface:31", "workspace:1")}, {"surface:31"}, {}, {"@5"}},
      {"nine surfaces left of 2^64-10: nine second windows", {0, 10, 10, kTop - 9, 0},
       {row("@1", "%1", "surface:1"), row("@20", "%20", "surface:1"), row("@21", "%21", "surface:1"),
        row("@22", "%22", "surface:1"), row("@23", "%23", "surface:1"), row("@24", "%24", "surface:1"),
        row("@25", "%25", "surface:1"), row("@26", "%26", "surface:1"), row("@27", "%27", "surface:1"),
        row("@28", "%28", "surface:1"), row("@29", "%29", "surface:1")},
       {}, {"@20", "@21", "@22", "@23", "@24", "@25", "@26", "@27", "@28"}, {"@29"}},
      {"the surface counter at the top: no second window", {0, 10, 10, kTop, 0},
       {row("@1", "%1", "surface:1"), row("@9", "%9", "surface:1"), row("@5", "%5", "surface:30", "workspace:1")},
       {"surface:30"}, {}, {"@9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, and the counters replaced only afterwards: building the tree
    // draws ids from those same counters.
    auto st = sample_tree();
    st.counters = c.counters;
    const auto plan = daemon::plan_reconcile(st, c.rows, {}, {}, true, c.promised);
    EXPECT_EQ(names(plan.adopt, [](const WinInfo& r) { return *r.surface; }), c.adopt);
    EXPECT_EQ(names(plan.second, [](const daemon::SecondWindow& w) { return w.row.window_id; }), c.second);
    EXPECT_EQ(names(plan.no_id, [](const WinInfo& r) { return r.window_id; }), c.no_id);
  }
}

TEST(PlanReconcile, AnImportStillBuildingKeepsTheMarkOnItsWindows) {
  // Reconciled while it builds (tmux's client came back): a mark taken off
  // now would leave its windows to be adopted should the daemon die next.
  auto st = sample_tree();
  // What spares a window is its surface being in `made` of an import still in the tree, not the
  // text of the mark, since both rows below carry the same one. Both terminals bind, but only @2,
  // which no running import lists, appears in `finished`.
  st.imports[1].made.insert("surface:1");
  const std::vector<WinInfo> rows = {of_import(row("@1", "%1", "surface:1")), of_import(row("@2", "%2", "surface:2"))};
  const auto plan = daemon::plan_reconcile(st, rows, {}, {}, true);
  EXPECT_EQ(names(plan.bind, [](const auto& b) { return b.first; }), (std::vector<std::string>{"surface:1", "surface:2"}));
  EXPECT_EQ(names(plan.finished, [](const WinInfo& r) { return r.window_id; }), std::vector<std::string>{"@2"});
}

TEST(PlanReconcile, ARespawnCarriesWhatTheNewWindowNeeds) {
  // The tree is a temporary that is gone after this statement, so everything checked below is read
  // from the plan itself.
  const auto plan = daemon::plan_reconcile(sample_tree(), {}, {}, {}, true);
  // An ASSERT, because the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(plan.respawn.size(), 3u);
  const Respawn& r = plan.respawn[0];
  EXPECT_EQ(r.surface, "surface:1");
  EXPECT_EQ(r.workspace, "workspace:1");
  EXPECT_EQ(r.title, "term");
  // The workspace's directory and the terminal's own travel separately, so that `plan_respawn` can
  // fall back from one to the other once it knows which still exist.
  EXPECT_EQ(r.workspace_cwd, "/ws");
  EXPECT_EQ(r.cwd, "/cwd");
  EXPECT_EQ(r.agent, (tree::AgentSession{"claude", "abc-1"}));
  EXPECT_EQ(r.cols, 100);
  EXPECT_EQ(r.rows, 30);
  // surface:2 has no resume record, so the agent of surface:1 must not carry over to it.
  EXPECT_FALSE(plan.respawn[1].agent);
}

TEST(PlanRespawn, ChoosesTheDirectoryAndWhetherTheAgentResumes) {
  // Stands in for the file system. The relative names "cwd" and "ws" are in it on purpose: the
  // case with relative directories then fails to use them because they are relative, not because
  // they are missing. "/gone" is the one that does not exist.
  const Set dirs = {"/home", "/ws", "/cwd", "cwd", "ws"};
  const auto is_dir = [&](const std::string& p) { return dirs.contains(p); };
  using Agent = std::optional<tree::AgentSession>;
  struct Case {
    const char* name;
    std::optional<std::string> cwd;
    std::string workspace_cwd;
    Agent agent;
    // Session ids already resumed in this batch. Two terminals can have the same session on
    // record, and only the first may resume it.
    Set chosen;
    std::string dir;
    // The line for the shell, ending in "\r", the character the Enter key sends; without it the
    // command would sit at the prompt and not run.
    std::optional<std::string> resume;
    // Set when an agent was not resumed because its directory is gone. `elsewhere` covers a
    // terminal without an agent that starts in another directory than the one on record. An empty
    // workspace directory counts as none on record, so falling back to home then sets neither.
    bool dir_gone;
    bool elsewhere = false;
  };
  const tree::AgentSession claude{"claude", "abc-1"};
  const std::vector<Case> cases = {
      {"its own directory first", "/cwd", "/ws", {}, {}, "/cwd", {}, false},
      {"then the workspace's", {}, "/ws", {}, {}, "/ws", {}, false},
      {"then home, and says so", {}, "/gone", {}, {}, "/home", {}, false, true},
      {"an empty workspace directory is none", {}, "", {}, {}, "/home", {}, false},
      {"a gone directory without an agent says so", "/gone", "/ws", {}, {}, "/ws", {}, false, true},
      // Looked at from the daemon's own directory, a relative name would
      // start the shell there.
      {"a relative directory is gone", "cwd", "ws", {}, {}, "/home", {}, false, true},
      {"an agent resumes in its directory", "/cwd", "/ws", claude, {}, "/cwd", "claude --resume abc-1\r", false},
      {"codex has its own command", "/cwd", "/ws", tree::AgentSession{"codex", "x1"}, {}, "/cwd", "codex resume x1\r",
       false},
      {"an agent whose directory is gone is not resumed", "/gone", "/ws", claude, {}, "/ws", {}, true},
      {"a session already resumed in the batch is not resumed again", "/cwd", "/ws", claude, {"abc-1"}, "/cwd", {},
       false},
      {"an id that is not plain never reaches the shell", "/cwd", "/ws", tree::AgentSession{"claude", "a;rm -rf"}, {},
       "/cwd", {}, false},
      {"an unknown agent is not resumed", "/cwd", "/ws", tree::AgentSession{"vi", "abc"}, {}, "/cwd", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Respawn r;
    r.surface = "surface:1";
    r.cwd = c.cwd;
    r.workspace_cwd = c.workspace_cwd;
    r.agent = c.agent;
    // A copy, because the table is const and `plan_respawn` adds to the set it is given.
    Set chosen = c.chosen;
    const auto start = daemon::plan_respawn(r, "/home", chosen, is_dir);
    EXPECT_EQ(start.dir, c.dir);
    EXPECT_EQ(start.resume, c.resume);
    EXPECT_EQ(start.dir_gone, c.dir_gone);
    EXPECT_EQ(start.elsewhere, c.elsewhere);
    // A resumed session must have joined the set, or the next terminal of the batch with the same
    // id would resume it again. The guard also makes `c.agent->id` valid, since every case with a
    // resume line has an agent.
    if (c.resume) {
      EXPECT_TRUE(chosen.contains(c.agent->id));
    }
  }
}

TEST(PlanRespawn, OneNotificationSumsTheBatchUp) {
  // Nothing resumed and nothing out of place gives nullopt, not an empty text, so there is no
  // notification to show. Otherwise each part that has something to report adds its sentence, in
  // the order resumed, not resumed, started elsewhere.
  EXPECT_EQ(daemon::respawn_summary(0, {}), std::nullopt);
  EXPECT_EQ(daemon::respawn_summary(1, {}), "Resumed 1 Claude session after tmux restarted.");
  EXPECT_EQ(daemon::respawn_summary(2, {"a", "b"}),
            "Resumed 2 Claude sessions after tmux restarted. Could not resume in a, b: saved directory is gone.");
  EXPECT_EQ(daemon::respawn_summary(0, {"a"}), "Could not resume in a: saved directory is gone.");
  EXPECT_EQ(daemon::respawn_summary(1, {"a"}, {"b", "c"}),
            "Resumed 1 Claude session after tmux restarted. Could not resume in a: saved directory is gone. "
            "Started b, c in another directory: saved directory is gone.");
}

TEST(PlanCapture, WindowActivityMarksSurfacesDirty) {
  std::unordered_map<std::string, std::uint64_t> activity;
  Set dirty;
  // Every row made here has the same window and pane, so the test shows that activity is kept by
  // surface tag and not by window id.
  auto at = [](std::string surface, std::uint64_t a) {
    auto r = row("@1", "%1", std::move(surface));
    r.activity = a;
    return r;
  };
  // First look: nothing is dirty yet.
  daemon::note_activity(activity, dirty, {at("surface:1", 10), at("surface:2", 10), row("@3", "%3", std::nullopt)});
  EXPECT_TRUE(dirty.empty());
  // Three rows but two entries: the window without a tag has no surface to be kept under.
  EXPECT_EQ(activity.size(), 2u);
  // surface:1 changed, surface:2 did not, surface:2's window went away.
  daemon::note_activity(activity, dirty, {at("surface:1", 11)});
  EXPECT_EQ(dirty, Set{"surface:1"});
  // The map is cut down to the surfaces seen this time, so surface:2 loses its entry along with
  // its window.
  EXPECT_EQ(activity, (std::unordered_map<std::string, std::uint64_t>{{"surface:1", 11}}));
  // Back again: a first look once more.
  daemon::note_activity(activity, dirty, {at("surface:1", 11), at("surface:2", 12)});
  // surface:1 is still dirty from the pass before, as `note_activity` adds to the set and does not
  // empty it. surface:2 went from 10 to 12 while away, but its entry was dropped, so there is
  // nothing to compare 12 with.
  EXPECT_EQ(dirty, Set{"surface:1"});
}

TEST(PlanCapture, CapturesOnlyPanesStillTaggedWithTheirSurface) {
  using Targets = std::vector<std::pair<std::string, std::string>>;
  using V = std::vector<std::string>;
  // `taken` is the set of dirty surfaces handed to the capture. Each ends up in `targets` with the
  // pane to read, in `later` to be tried again, or, if the tree no longer has it, in neither. When
  // %2 carries the tag surface:9, reading it for surface:2 would save another terminal's text
  // under that name, so surface:2 waits.
  struct Case {
    const char* name;
    std::vector<WinInfo> rows;
    Set taken;
    Targets targets;
    V later;
  };
  const std::vector<Case> cases = {
      {"dirty and tagged", {row("@1", "%1", "surface:1"), row("@2", "%2", "surface:2")}, {"surface:1"},
       {{"surface:1", "%1"}}, {}},
      {"clean terminals are not captured", {row("@1", "%1", "surface:1")}, {}, {}, {}},
      {"a pane id now under another tag waits", {row("@2", "%2", "surface:9")}, {"surface:2"}, {}, {"surface:2"}},
      // Also one queued for re-creation: reconciliation unbinds it.
      {"an unbound terminal waits", {}, {"surface:3"}, {}, {"surface:3"}},
      {"a surface gone from the tree is forgotten", {}, {"surface:77"}, {}, {}},
  };
  const auto st = sample_tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = daemon::plan_capture(st, c.rows, c.taken);
    // The same in every case: all terminals of the tree, bound or not and dirty or not, without
    // the browser surface:4.
    EXPECT_EQ(plan.terminals, (V{"surface:1", "surface:2", "surface:3"}));
    EXPECT_EQ(plan.targets, c.targets);
    EXPECT_EQ(plan.later, c.later);
  }
}

TEST(PlanClientGone, OnlyRequestsThatLeaveNothingHalfMadeEndWithTheirClient) {
  struct Case {
    const char* method;
    bool ends;
  };
  // The whole method name has to match. "browser." and "browser.typex" are here to catch a test by
  // prefix, and "browser.open" shows that belonging to the browser group is not enough.
  const Case cases[] = {
      {"browser.type", true},       {"browser.wait", true},      {"browser.fill", true},
      {"browser.eval", true},       {"browser.snapshot", true},  {"browser.goto", true},
      {"browser.screenshot", true}, {"browser.click", true},     {"browser.open", false},
      {"browser.tabs", false},      {"browser.zoom", false},     {"workspace.new", false},
      {"surface.close", false},     {"term.send", false},        {"browser.", false},
      {"browser.typex", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon::ends_with_its_client(c.method), c.ends) << c.method;
}

// What "ids.json" must hold before ids up to `wanted` go out: a write
// only once a kind's margin falls below kIdsLow, that kind then kIdsAhead
// past what is wanted, the others as kept; the ids asked for covered when
// they lie within the marks kept, whatever the write.
TEST(PlanIds, KeepsAMarginAheadAndSaysWhetherTheIdsAreCoveredWithoutAWrite) {
  using tree::Counters;
  using daemon::kIdsAhead;
  using daemon::kIdsLow;
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  const auto all = [](std::uint64_t n) { return Counters{n, n, n, n, n}; };
  struct Case {
    const char* name;
    Counters wanted;
    Counters kept;
    // nullopt means the marks kept are good enough and the file is left alone.
    std::optional<Counters> write;
    // Judged against the marks as they were before any write: 40 wanted with 40 kept is covered
    // even though a write follows, while 41 with 40 kept is not.
    bool covered;
  };
  // The rows with plain numbers depend on the constants. In "only the low kind moves" the
  // workspace margin is 70 - 50 = 20 and must be low, while the surface margin is 100 - 60 = 40
  // and must not be, so `kIdsLow` has to lie above 20 and no higher than 40. At the very top the
  // margin is 0, yet there is no write, because the mark cannot go any higher.
  const Case cases[] = {
      {"nothing kept yet: a first margin", all(0), all(0), all(kIdsAhead), true},
      {"a first request with nothing kept", all(1), all(0), all(1 + kIdsAhead), false},
      {"the whole margin left", all(1), all(1 + kIdsAhead), std::nullopt, true},
      {"exactly kIdsLow left", all(10), all(10 + kIdsLow), std::nullopt, true},
      {"one short of kIdsLow: topped up", all(10), all(10 + kIdsLow - 1), all(10 + kIdsAhead), true},
      {"the last kept id", all(40), all(40), all(40 + kIdsAhead), true},
      {"past the marks (ids shown unkept)", all(41), all(40), all(41 + kIdsAhead), false},
      {"only the low kind moves",
       Counters{1, 50, 1, 60, 0}, Counters{100, 70, 100, 100, 100},
       Counters{100, 50 + kIdsAhead, 100, 100, 100}, true},
      {"one kind past its mark is not covered",
       Counters{1, 1, 1, 101, 1}, Counters{100, 100, 100, 100, 100},
       Counters{100, 100, 100, 101 + kIdsAhead, 100}, false},
      {"a mark above the margin stays", Counters{5, 5, 5, 5, 5}, Counters{500, 500, 500, 500, 500}, std::nullopt,
       true},
      {"near the top: stops there", all(kTop - 3), all(kTop - 10), all(kTop), false},
      {"at the top: nothing to write", all(kTop), all(kTop), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = daemon::plan_ids(c.wanted, c.kept);
    EXPECT_EQ(plan.write, c.write);
    EXPECT_EQ(plan.covered, c.covered);
  }
  // The sums never wrap.
  EXPECT_EQ(daemon::counters_plus(all(kTop - 1), all(5)), all(kTop));
  // Subtraction stops at 0 in each kind by itself: 2 - 3 and 2 - 5 both give 0 instead of wrapping
  // to a huge number, while 2 - 1 and 2 - 0 come out as usual.
  EXPECT_EQ(daemon::counters_minus(all(2), Counters{1, 2, 3, 0, 5}), (Counters{1, 0, 0, 2, 0}));
}

// A counter at the largest number it holds has no id left (one more would
// start again from 0, at ids in use), and what would take one is refused
// with a reason naming the kinds; below it every kind has one.
TEST(PlanIds, ACounterAtTheLargestNumberLeavesNoIdAndSaysWhich) {
  using tree::Counters;
  constexpr std::uint64_t kTop = daemon::kLastId;
  // The refusals below spell the number out and the cases count down from it, so a change of
  // `kLastId` should stop the build here rather than show up as puzzling text.
  static_assert(kTop == std::numeric_limits<std::uint64_t>::max());
  const auto all = [](std::uint64_t n) { return Counters{n, n, n, n, n}; };
  struct Case {
    const char* name;
    Counters in_use;
    std::optional<std::string> refusal;
  };
  // The wording follows the number of kinds: one gives "the folder counter is", two are joined by
  // "or", and more get commas before the "or". At `kTop - 1` there is still one id to give, so
  // nothing is refused.
  const Case cases[] = {
      {"a fresh tree", all(0), std::nullopt},
      {"2^64-10", all(kTop - 9), std::nullopt},
      {"one id left of each", all(kTop - 1), std::nullopt},
      {"the folder counter at the top", Counters{kTop, 3, 3, 3, 3},
       "no folder id is left: the folder counter is at 18446744073709551615, the largest it holds"},
      {"two kinds at the top", Counters{1, 1, 1, kTop, kTop},
       "no surface or notification id is left: their counters are at 18446744073709551615, the largest they hold"},
      {"every kind at the top", all(kTop),
       "no folder, workspace, pane, surface or notification id is left: their counters are at "
       "18446744073709551615, the largest they hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daemon::no_id_left(c.in_use), c.refusal);
  }
  // From 2^64-10 a kind hands out its last nine ids, each once, and stops.
  tree::SessionState st;
  st.counters = all(kTop - 9);
  // A set, so an id given out twice would leave fewer than nine. The loop asks `used_up_kinds`
  // before each call: the ninth id brings the counter to the top and the loop ends, where one more
  // call would wrap round to folder:0.
  std::set<std::string> taken;
  while (daemon::used_up_kinds(st.counters).empty()) taken.insert(st.next_folder());
  EXPECT_EQ(taken.size(), 9u);
  EXPECT_TRUE(taken.contains("folder:18446744073709551615"));
  EXPECT_FALSE(taken.contains("folder:0"));
  // `next_folder` moves the folder counter alone; the other kinds still stand at `kTop - 9` and
  // are not listed.
  EXPECT_EQ(daemon::used_up_kinds(st.counters), std::vector<std::string_view>{"folder"});
}

}  // namespace

TEST(PlanUnsaved, NamesWhatTheFileOnDiskLacks) {
  using J = nlohmann::json;
  // `git_branch` and `ports` are filled in by the probes and can be found again, so a difference
  // in them is not unsaved work.
  const J ws1 = {{"id", "workspace:1"}, {"title", "api"}, {"cwd", "/a"}, {"git_branch", "main"}, {"ports", {3000}}};
  // nlohmann reads a braced list of pairs that start with a string as an object. The extra level
  // of braces is what makes folders, notifications and logs arrays holding one object.
  const J on_disk = {{"host", "h"},
                     {"folders", {{{"id", "folder:1"}, {"name", "Work"}}}},
                     {"workspaces", {ws1, {{"id", "workspace:2"}, {"title", "old"}}}},
                     {"selected_workspace", "workspace:1"},
                     {"counters", {{"workspace", 2}}},
                     {"notifications", {{{"id", "n1-0"}, {"read", false}}}},
                     {"logs", {{{"message", "a"}}}},
                     {"resume", J::object()}};
  // Edits a copy, so each case starts from the same `on_disk` and states only its own difference.
  auto with = [&](std::function<void(J&)> edit) {
    J now = on_disk;
    edit(now);
    return now;
  };
  struct Case {
    const char* name;
    J disk;
    J now;
    std::vector<std::string> items;
  };
  // The items are compared in order: workspaces, folders, the selected workspace, notifications,
  // the log, then agent sessions. The log is counted by length, so an entry replaced at the same
  // length is reported as "the activity log" without a number. A file of another shape counts as
  // holding nothing, an entry whose id is not a string is skipped, and a missing title is shown as
  // "".
  const std::vector<Case> cases = {
      {"the same", on_disk, on_disk, {}},
      {"only what the probes find", on_disk, with([](J& j) {
         j["workspaces"][0]["git_branch"] = "dev";
         j["workspaces"][0]["ports"] = J::array();
         j["workspaces"][0]["pr"] = {{"number", 3}};
       }),
       {}},
      {"renamed and changed", on_disk, with([](J& j) {
         // The quotes in the title must come out escaped, or the item could not be told apart from
         // its own quoting. A new title is reported with the old one; a change to another field,
         // as in workspace:2, just says so.
         j["workspaces"][0]["title"] = "api \"2\"";
         j["workspaces"][1]["cwd"] = "/b";
       }),
       {R"(workspace:1 "api \"2\"" (renamed from "api"))", R"(workspace:2 "old" (changed))"}},
      {"new and closed, folders too", on_disk, with([](J& j) {
         // After the erase, workspace:3 takes the place workspace:2 had. Entries are matched by id
         // and not by position, so this reads as one new and one closed, not as a rename.
         j["workspaces"].erase(1);
         j["workspaces"].push_back({{"id", "workspace:3"}, {"title", "new"}});
         j["folders"][0]["name"] = "Play";
         j["folders"].push_back({{"id", "folder:2"}, {"name", "F"}});
         j["selected_workspace"] = "workspace:3";
       }),
       {R"(workspace:3 "new" (new))", R"(workspace:2 "old" (closed))", R"(folder:1 "Play" (renamed from "Work"))",
        R"(folder:2 "F" (new))", "the selected workspace"}},
      {"notifications, log and agent sessions", on_disk, with([](J& j) {
         // The same id with another `read` value is a change to an old notification, while the two
         // ids the file lacks count as new; both are reported, the new ones first.
         j["notifications"][0]["read"] = true;
         j["notifications"].push_back({{"id", "n2-1"}});
         j["notifications"].push_back({{"id", "n2-2"}});
         j["logs"].push_back({{"message", "b"}});
         j["resume"]["surface:1"] = {{"cwd", "/a"}};
       }),
       {"2 new notifications", "notifications read or cleared", "1 new log entry",
        "the agent sessions of terminals"}},
      {"a log at its cap", on_disk, with([](J& j) { j["logs"][0]["message"] = "z"; }), {"the activity log"}},
      {"a notification cleared", on_disk, with([](J& j) { j["notifications"] = J::array(); }),
       {"notifications read or cleared"}},
      {"a workspace made and closed again", on_disk, with([](J& j) { j["counters"]["workspace"] = 3; }),
       {"the id counters"}},
      {"no file on disk", nullptr, on_disk,
       {R"(workspace:1 "api" (new))", R"(workspace:2 "old" (new))", R"(folder:1 "Work" (new))",
        "the selected workspace", "1 new notification", "1 new log entry"}},
      {"a file of another shape", J::array({1}), J{{"workspaces", {{{"id", 7}}, {{"id", "workspace:9"}}}}},
       {R"(workspace:9 "" (new))"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daemon::unsaved_changes(c.disk, c.now), c.items);
  }
}
