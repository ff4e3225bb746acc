// What an import will create, decided from its description alone: the
// nested requests in their order, the placeholder, the selection, the focus
// and the agents. No daemon, no tmux.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_core/rpc/import.hpp"
#include "tarn_core/tree/session_state.hpp"
#include "tarn_proto/codec.hpp"
#include "tarn_proto/json.hpp"

namespace {

using tarn_core::rpc::ImportPlan;
using tarn_core::rpc::ImportStep;

// One step as "make pane tab params", the tab "-" for the placeholder.
std::string step_line(const ImportStep& s) {
  const char* make = s.make == ImportStep::Make::workspace ? "workspace" : s.make == ImportStep::Make::pane ? "pane" : "tab";
  // The tab is optional, and a step without one is the terminal that only holds the place. The
  // dumped params list their keys alphabetically, so the expected strings must too: "cwd" comes
  // before "focus", and "focus" before "type".
  return std::string(make) + " " + std::to_string(s.leaf) + " " + (s.tab ? std::to_string(*s.tab) : "-") + " " +
         s.params.dump();
}

// Parses and plans in one go. A failure is recorded with EXPECT, since ASSERT needs a function
// returning void, and an empty plan comes back, so the caller's comparisons run on harmlessly and
// fail as well.
ImportPlan plan_of(const std::string& description) {
  auto ws = tarn_proto::from_value<tarn_proto::kelp::ImportWorkspace>(nlohmann::json::parse(description));
  EXPECT_TRUE(ws) << description;
  if (!ws) return {};
  auto plan = tarn_core::rpc::plan_import(std::move(*ws));
  // error() may be read only when there is no plan, hence the choice inside the message.
  EXPECT_TRUE(plan) << (plan ? "" : plan.error());
  return plan ? std::move(*plan) : ImportPlan{};
}

// `extra` lands right after the tabs array, inside the pane object, so it has to bring its own
// leading comma, as in `,"selected":1`.
std::string pane(const std::string& tabs, const std::string& extra = "") {
  return R"({"type":"pane","tabs":[)" + tabs + "]" + extra + "}";
}
// The direction is fixed to horizontal, which is why the pane steps expected below have
// "side":"right".
std::string split(const std::string& a, const std::string& b) {
  return R"({"type":"split","direction":"horizontal","ratio":0.5,"first":)" + a + R"(,"second":)" + b + "}";
}

// `selected` has one entry per pane in leaf order, each an index into that pane's tabs; `focused`
// is an index into the panes. Both count from 0, like the numbers in the steps.
struct PlanCase {
  std::string name;
  std::string description;
  std::vector<std::string> steps;
  bool placeholder = false;
  std::vector<std::uint64_t> selected;
  std::size_t focused = 0;
  std::vector<std::string> agents;  // "pane tab session command"
};

TEST(ImportPlan, DecidesEveryRequestBeforeAnyRuns) {
  const std::string term = R"({"type":"terminal"})";
  const std::string page = R"({"type":"browser","url":"http://127.0.0.1:9/a","title":"never passed on"})";
  // The three-pane case shows the order: workspace with tab 0 of pane 0, tab 1 of pane 0, then
  // pane 1 with its first tab, pane 2 with its first tab, and tab 1 of pane 2. A pane's tabs are
  // thus finished before the next pane is split off. Requests after the first carry "focus":false,
  // so building does not move the focus; selection and focus are kept apart in the plan.
  const std::vector<PlanCase> cases = {
      {"one terminal: only the workspace",
       R"({"title":"api","folder":"Work","layout":)" +
           pane(R"({"type":"terminal","cwd":"/tmp","command":"make watch"})") + "}",
       {R"(workspace 0 0 {"command":"make watch","cwd":"/tmp","name":"api"})"},
       false,
       {0},
       0,
       {}},
      {"a first tab that is a page: the terminal holds its place",
       R"({"title":"web","layout":)" + pane(page + "," + term, R"(,"selected":1)") + "}",
       {R"(workspace 0 - {"name":"web"})", R"(tab 0 0 {"focus":false,"type":"browser","url":"http://127.0.0.1:9/a"})",
        R"(tab 0 1 {"focus":false,"type":"terminal"})"},
       true,
       {1},
       0,
       {}},
      {"three panes: a chain of splits, each with its first tab, then the rest of its tabs",
       R"({"title":"w","layout":)" +
           split(pane(term + "," + term), split(pane(page), pane(term + "," + term, R"(,"focused":true)"))) + "}",
       {R"(workspace 0 0 {"name":"w"})", R"(tab 0 1 {"focus":false,"type":"terminal"})",
        R"(pane 1 0 {"focus":false,"side":"right","type":"browser","url":"http://127.0.0.1:9/a"})",
        R"(pane 2 0 {"focus":false,"side":"right","type":"terminal"})", R"(tab 2 1 {"focus":false,"type":"terminal"})"},
       false,
       {0, 0, 0},
       2,
       {}},
      {"two panes marked focused: the first wins",
       R"({"title":"w","layout":)" + split(pane(term, R"(,"focused":true)"), pane(term, R"(,"focused":true)")) + "}",
       {R"(workspace 0 0 {"name":"w"})", R"(pane 1 0 {"focus":false,"side":"right","type":"terminal"})"},
       false,
       {0, 0},
       0,
       {}},
      {"agents: their sessions and resume commands, in tab order",
       R"({"title":"w","layout":)" +
           split(pane(term), pane(term + R"(,{"type":"terminal","cwd":"/src","agent":{"agent":"claude","id":"abc-1","args":["--add-dir","/a b"]}})")) +
           "}",
       {R"(workspace 0 0 {"name":"w"})", R"(pane 1 0 {"focus":false,"side":"right","type":"terminal"})",
        R"(tab 1 1 {"cwd":"/src","focus":false,"type":"terminal"})"},
       false,
       {0, 0},
       0,
       {R"(1 1 {"agent":"claude","cwd":"/src","id":"abc-1"} claude --resume abc-1 --add-dir '/a b')"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportPlan plan = plan_of(c.description);
    std::vector<std::string> steps;
    for (const auto& s : plan.steps) steps.push_back(step_line(s));
    // Whole lines are compared, so a param too many fails as surely as a missing one. That is how
    // the page's title is shown to be dropped.
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(plan.placeholder, c.placeholder);
    EXPECT_EQ(plan.selected, c.selected);
    EXPECT_EQ(plan.focused, c.focused);
    std::vector<std::string> agents;
    // An agent is tied to its place by pane and tab index because no surface ids exist at planning
    // time.
    for (const auto& a : plan.agents)
      agents.push_back(std::to_string(a.leaf) + " " + std::to_string(a.tab) + " " + a.session.dump() + " " + a.command);
    EXPECT_EQ(agents, c.agents);
  }
  // The folder travels beside the steps and not in the workspace request: the first case names
  // "Work", yet its params hold only command, cwd and name.
  EXPECT_EQ(plan_of(R"({"title":"w","folder":"F","layout":)" + pane(term) + "}").folder, "F");
}

// A pane without tabs is well-formed JSON for the type, so parsing lets it through and it is
// plan_import that refuses it. The message counts panes from 1: "pane 2" is the leaf with index 1.
TEST(ImportPlan, AnUnbuildableDescriptionHasNoPlan) {
  auto ws = tarn_proto::from_value<tarn_proto::kelp::ImportWorkspace>(
      nlohmann::json::parse(R"({"title":"w","layout":)" + split(pane(R"({"type":"terminal"})"), pane("")) + "}"));
  ASSERT_TRUE(ws);
  auto plan = tarn_core::rpc::plan_import(std::move(*ws));
  // Must stop here if there is a plan, because the next line reads error(), which a successful
  // result does not have.
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "workspace: pane 2 has no tabs");
}

TEST(ImportPlan, TabsThatRunAScriptAreLeftOutAndTheirPanesGiveWay) {
  const std::string term = R"({"type":"terminal"})";
  // The address is pasted into the JSON unescaped. A caller wanting a control character has to
  // write the JSON escape itself: "java\\tscript:x" reaches the parser as backslash and t and is
  // decoded to a tab.
  auto page = [](const std::string& url) { return R"({"type":"browser","url":")" + url + R"("})"; };
  const std::string js = page("javascript:alert(1)");
  const std::string left = "left out a tab that runs a script instead of opening a page (javascript:alert(1))";
  // `left_out` is the number of tabs dropped; `steps`, `selected` and `focused` all use the
  // numbering after the drop.
  struct Case {
    std::string name;
    std::string layout;
    std::vector<std::string> steps;
    std::vector<std::uint64_t> selected;
    std::size_t focused = 0;
    std::size_t left_out = 0;
  };
  // Indexes shift with what is dropped. In the first case tab 1 of three goes, so selected 2
  // becomes 1 and still means the same page. In the third the focused pane loses both its tabs and
  // vanishes, so the last pane moves from leaf 2 to leaf 1 and the focus falls back to 0.
  const std::vector<Case> cases = {
      {"one of a pane's tabs: the same tab stays selected",
       pane(term + "," + js + "," + page("http://127.0.0.1:9/"), R"(,"selected":2)"),
       {R"(workspace 0 0 {"name":"w"})", R"(tab 0 1 {"focus":false,"type":"browser","url":"http://127.0.0.1:9/"})"},
       {1}, 0, 1},
      {"the selected one: the first tab is shown", pane(term + "," + js, R"(,"selected":1)"),
       {R"(workspace 0 0 {"name":"w"})"}, {0}, 0, 1},
      {"a pane of nothing else goes; its split gives way to the other side",
       split(pane(term), split(pane(js + "," + page(" JavaScript:x"), R"(,"focused":true)"), pane(term))),
       {R"(workspace 0 0 {"name":"w"})", R"(pane 1 0 {"focus":false,"side":"right","type":"terminal"})"}, {0, 0}, 0, 2},
      {"a first tab that runs a script: the next one is first", pane(page("java\\tscript:x") + "," + term),
       {R"(workspace 0 0 {"name":"w"})"}, {0}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportPlan plan = plan_of(R"({"title":"w","layout":)" + c.layout + "}");
    std::vector<std::string> steps;
    for (const auto& s : plan.steps) steps.push_back(step_line(s));
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(plan.selected, c.selected);
    EXPECT_EQ(plan.focused, c.focused);
    ASSERT_EQ(plan.left_out.size(), c.left_out);
  }
  // The record keeps the address and a ready message about it, so whoever reports it need not
  // build the wording again.
  EXPECT_EQ(plan_of(R"({"title":"w","layout":)" + pane(term + "," + js) + "}").left_out,
            (std::vector<tarn_core::rpc::ImportLeftOut>{{"javascript:alert(1)", left}}));
  // Nothing but such tabs: nothing to build.
  auto ws = tarn_proto::from_value<tarn_proto::kelp::ImportWorkspace>(
      nlohmann::json::parse(R"({"title":"w","layout":)" + split(pane(js), pane(js)) + "}"));
  ASSERT_TRUE(ws);
  auto none = tarn_core::rpc::plan_import(std::move(*ws));
  ASSERT_FALSE(none);
  // Both sides of the split give way, so the error is the one for a workspace without tabs and not
  // the "pane N has no tabs" of a pane that was empty in the description.
  EXPECT_EQ(none.error(), "workspace has no tabs");

  // Case, leading blanks or control characters, and a line break or carriage return inside the
  // scheme do not hide it. The escape \x01 ends before the "j", which is not a hex digit.
  for (const char* url : {"javascript:x", "  JAVASCRIPT:x", "\x01javascript:x", "java\nscript:x", "jav\rascript:"})
    EXPECT_TRUE(tarn_core::rpc::runs_script(url)) << url;
  // The whole scheme up to its colon has to match: a host of that name, a longer scheme or the
  // bare word without a colon does not count.
  for (const char* url : {"http://javascript:80/", "javascripts:x", "javascript", "about:blank", "", "data:text/html,x"})
    EXPECT_FALSE(tarn_core::rpc::runs_script(url)) << url;
}

// Each workspace as "id[folder]: surfaces of each pane, | between panes".
std::vector<std::string> shape(const tarn_core::tree::SessionState& st) {
  std::vector<std::string> out;
  for (const auto& w : st.workspaces) {
    std::string line = w.id + "[" + w.folder.value_or("-") + "]:";
    for (std::size_t p = 0; p < w.panes.size(); ++p) {
      // The bar goes before each pane but the first, so a workspace of one pane has none.
      line += p ? " |" : "";
      for (const auto& sf : w.panes[p].surfaces) line += " " + sf.id;
    }
    out.push_back(line);
  }
  return out;
}

TEST(ImportGiveBack, OnlyWhatTheImportMadeStaysInItsWorkspace) {
  using tarn_core::tree::ImportInProgress;
  using tarn_core::tree::SessionState;
  auto term = [](std::string id) {
    return tarn_proto::Surface{std::move(id), "t", tarn_proto::surface_kind::Terminal{}};
  };
  // workspace:1 (pane:1, pane:2 focused) and workspace:3 were there; the
  // import builds workspace:2 in folder:1 and made surface:3 and surface:4.
  auto tree = [&] {
    // Built by hand so that give_back runs on the tree alone. workspace:2, the import's, sits in
    // folder:2; the two others are in no folder.
    SessionState st("h");
    st.add_folder("mine", std::nullopt);
    st.add_folder("made", std::nullopt);
    st.add_workspace(tarn_core::tree::one_pane_workspace(
        {.id = "workspace:1", .title = "a", .folder = std::nullopt, .cwd = "/", .pane = "pane:1", .surface = term("surface:1")}));
    // A pane added directly to the list is not in the layout yet, so the layout below is replaced
    // by a split naming both panes.
    st.workspaces[0].panes.push_back({"pane:2", {term("surface:2")}, "surface:2"});
    st.workspaces[0].layout = tarn_proto::Layout{tarn_proto::layout::Split{
        tarn_proto::SplitDirection::Horizontal, 0.5f, tarn_proto::Layout{tarn_proto::layout::Pane{"pane:1"}},
        tarn_proto::Layout{tarn_proto::layout::Pane{"pane:2"}}}};
    // The focus is on the second pane, so a tab given back to workspace:1 shows whether it went to
    // the focused pane or merely to the first.
    st.workspaces[0].focused_pane = "pane:2";
    st.add_workspace(tarn_core::tree::one_pane_workspace({.id = "workspace:2", .title = "w", .folder = "folder:2",
                                                          .cwd = "/src", .pane = "pane:3", .surface = term("surface:3")}));
    // pane:3 ends up with surface:3 to surface:7. The import made 3 and 4; 5, 6 and 7 are the ones
    // that must leave.
    for (const char* id : {"surface:4", "surface:5", "surface:6", "surface:7"}) st.add_surface("pane:3", term(id));
    st.add_workspace(tarn_core::tree::one_pane_workspace(
        {.id = "workspace:3", .title = "b", .folder = std::nullopt, .cwd = "/", .pane = "pane:4", .surface = term("surface:8")}));
    return st;
  };
  // `arrived` pairs a surface with the workspace it was moved from. `moved` is what give_back
  // returns, and `shape` is the tree it leaves.
  struct Case {
    std::string name;
    std::optional<std::string> made_folder;
    std::vector<std::pair<std::string, std::string>> arrived;
    std::vector<std::string> moved;
    std::vector<std::string> shape;
  };
  // In the second case surface:5 names a workspace that does not exist and surface:7 has no entry
  // at all, so both share the new workspace:4. It stays out of folder:2 there because the import
  // made that folder; with no folder made, as in the third case, it goes into it.
  const std::vector<Case> cases = {
      {"each back where it came from, into the focused pane",
       "folder:2",
       {{"surface:5", "workspace:1"}, {"surface:6", "workspace:3"}, {"surface:7", "workspace:3"}},
       {"surface:5", "surface:6", "surface:7"},
       {"workspace:1[-]: surface:1 | surface:2 surface:5", "workspace:2[folder:2]: surface:3 surface:4",
        "workspace:3[-]: surface:8 surface:6 surface:7"}},
      {"from a workspace that is gone, or made in it: one new workspace, outside the folder the import made",
       "folder:2",
       {{"surface:5", "workspace:9"}, {"surface:6", "workspace:1"}},
       {"surface:5", "surface:6", "surface:7"},
       {"workspace:1[-]: surface:1 | surface:2 surface:6", "workspace:2[folder:2]: surface:3 surface:4",
        "workspace:3[-]: surface:8", "workspace:4[-]: surface:5 surface:7"}},
      {"a folder that was there keeps the new workspace",
       std::nullopt,
       {},
       {"surface:5", "surface:6", "surface:7"},
       {"workspace:1[-]: surface:1 | surface:2", "workspace:2[folder:2]: surface:3 surface:4", "workspace:3[-]: surface:8",
        "workspace:4[folder:2]: surface:5 surface:6 surface:7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // give_back changes the tree, so each case starts from a fresh one.
    SessionState st = tree();
    ImportInProgress imp;
    imp.workspace = "workspace:2";
    imp.folder = c.made_folder;
    imp.made = {"surface:3", "surface:4"};
    for (const auto& [surface, from] : c.arrived) imp.arrived.emplace(surface, from);
    EXPECT_EQ(tarn_core::rpc::give_back(st, imp), c.moved);
    // workspace:2 is still there with surface:3 and surface:4: give_back only empties it of the
    // others and leaves closing it to its caller.
    EXPECT_EQ(shape(st), c.shape);
  }
  // Nothing to give back without a workspace, or from one that is gone.
  SessionState st = tree();
  // A default ImportInProgress names no workspace, the state of an import that failed before its
  // first request was answered.
  ImportInProgress none;
  EXPECT_TRUE(tarn_core::rpc::give_back(st, none).empty());
  none.workspace = "workspace:7";
  EXPECT_TRUE(tarn_core::rpc::give_back(st, none).empty());
}

}  // namespace
