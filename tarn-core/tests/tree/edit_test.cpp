/*
 * Edits small hand-built session trees through SessionState and compares what comes out with a
 * one-line text form. Many of the tests begin with a fresh sample(), apply an edit, check its
 * return value, and then read one workspace back through ws_of(), which gives the layout, the
 * listed panes with the active surface starred, and the focus. Refused edits are mostly checked by
 * comparing a Snapshot taken before the call with one taken after it. Because an edit changes the
 * tree in place, steps that share one SessionState build on each other, and their expected texts
 * depend on the order of the calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarn_core/tree/layout.hpp"
#include "tarn_core/tree/session_state.hpp"
#include "tree/test_util.hpp"

namespace tarn_core::tree {
namespace {

using testing::Snapshot;
using tarn_proto::kMaxSplitDepth;
using testing::ids;
using testing::show;
using testing::workspace;

// workspace:1  H(pane:1,pane:2)  pane:1[surface:1,surface:2*,surface:3] pane:2[surface:4*]  focus pane:1
// workspace:2  pane:3            pane:3[surface:5*]                                         focus pane:3
// workspace:3  V(pane:4,pane:5)  pane:4[surface:6*] pane:5[surface:7*,surface:8]            focus pane:5
// selected: workspace:2
SessionState sample() {
  // Adding workspaces also moves the id counters up to the highest ids they contain. After this
  // setup the pane counter stands at 5 and the surface counter at 8, so the first pane created by
  // an edit is pane:6.
  SessionState st("h");
  st.add_workspace(workspace("workspace:1", {"pane:1[surface:1,surface:2*,surface:3]", "pane:2[surface:4*]"},
                             "H(pane:1,pane:2)", "pane:1"));
  st.add_workspace(workspace("workspace:2", {"pane:3[surface:5*]"}, "pane:3", "pane:3"));
  st.add_workspace(workspace("workspace:3", {"pane:4[surface:6*]", "pane:5[surface:7*,surface:8]"},
                             "V(pane:4,pane:5)", "pane:5"));
  // The selected workspace holds a single pane with a single surface. Taking surface:5 out
  // therefore removes the workspace as well and forces a new selection, which several tests below
  // rely on.
  st.selected_workspace = "workspace:2";
  return st;
}

// Returning "gone" for an unknown id lets a table row expect a removed workspace with the same
// string comparison as a surviving one, without a null check at the call.
std::string ws_of(const SessionState& st, std::string_view id) {
  const auto* ws = st.workspace(id);
  return ws ? show(*ws) : "gone";
}

// A split adds a leaf for the new pane but neither lists the pane nor moves the focus: pane:9
// shows up in the layout and nowhere else. The caller has to add the pane to the list afterwards,
// or layout and list disagree.
TEST(TreeEdit, SplitPaneSplitsTheLayoutOnly) {
  auto st = sample();
  // Up makes a vertical split with the new pane first, which is why pane:9 precedes pane:2 in the
  // expected text.
  EXPECT_TRUE(st.split_pane("workspace:1", "pane:2", SplitSide::Up, "pane:9"));
  EXPECT_EQ(ws_of(st, "workspace:1"),
            "H(pane:1,V(pane:9,pane:2)) | pane:1[surface:1,surface:2*,surface:3] pane:2[surface:4*] | focus=pane:1");

  const Snapshot before(st);
  EXPECT_FALSE(st.split_pane("workspace:9", "pane:1", SplitSide::Left, "pane:10"));
  // pane:3 does exist, but in workspace:2. The target is looked up in the named workspace only, so
  // this is refused like an unknown pane.
  EXPECT_FALSE(st.split_pane("workspace:1", "pane:3", SplitSide::Left, "pane:10"));
  EXPECT_EQ(Snapshot(st), before);
}

// Swapping exchanges the two names in the layout and leaves the pane list and the focus alone, so
// pane:1 keeps its focus when it moves to the other side.
TEST(TreeEdit, SwapPanes) {
  struct Case {
    const char* ws;
    const char* a;
    const char* b;
    bool ok;
    const char* layout;
  };
  const Case cases[] = {
      {"workspace:1", "pane:1", "pane:2", true, "H(pane:2,pane:1)"},
      {"workspace:1", "pane:2", "pane:2", true, "H(pane:1,pane:2)"},
      {"workspace:1", "pane:1", "pane:3", false, "H(pane:1,pane:2)"},
      {"workspace:9", "pane:1", "pane:2", false, "H(pane:1,pane:2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ws) + " " + c.a + " " + c.b);
    auto st = sample();
    // A pane swapped with itself counts as success although nothing changes. A pane of another
    // workspace, such as pane:3, is a failure.
    EXPECT_EQ(st.swap_panes(c.ws, c.a, c.b), c.ok);
    // The first workspace is inspected even in the row that names workspace:9, to show that a
    // failed lookup does not touch a neighbour.
    EXPECT_EQ(show(st.workspaces[0].layout), c.layout);
    EXPECT_EQ(st.workspaces[0].focused_pane, "pane:1");
    EXPECT_EQ(st.workspaces[0].panes[0].id, "pane:1");
  }
}

// The ratio goes to the split directly above the named pane and is clamped to 0.05 through 0.95.
// It is stored as given whichever child is named: pane:4 is the second child, yet 0.01 becomes
// 0.05 and not 0.95.
TEST(TreeEdit, ResizePaneClampsAndRefusesNonFiniteRatios) {
  struct Case {
    const char* pane;
    float ratio;
    bool ok;
    const char* layout;
  };
  // NaN compares false with both bounds, so clamping alone would let it through into the layout.
  // Infinities could be clamped, but they have to be refused as well.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const char* start = "H(pane:1,V(pane:2,H(pane:3,pane:4)))";
  const Case cases[] = {
      {"pane:1", 0.3f, true, "H0.3(pane:1,V(pane:2,H(pane:3,pane:4)))"},
      {"pane:2", 1.7f, true, "H(pane:1,V0.95(pane:2,H(pane:3,pane:4)))"},
      {"pane:4", 0.01f, true, "H(pane:1,V(pane:2,H0.05(pane:3,pane:4)))"},
      {"pane:3", -2.0f, true, "H(pane:1,V(pane:2,H0.05(pane:3,pane:4)))"},
      {"pane:9", 0.3f, false, start},
      {"pane:1", nan, false, start},
      {"pane:1", inf, false, start},
      {"pane:1", -inf, false, start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pane) + " " + std::to_string(c.ratio));
    SessionState st("h");
    // The panes are listed without surfaces, since resizing depends on the layout only. Each case
    // gets a new state, so one row's ratio cannot leak into the next.
    st.add_workspace(workspace("workspace:1", {"pane:1[]", "pane:2[]", "pane:3[]", "pane:4[]"}, start));
    EXPECT_EQ(st.resize_pane("workspace:1", c.pane, c.ratio), c.ok);
    EXPECT_EQ(show(st.workspaces[0].layout), c.layout);
  }
  auto st = sample();
  EXPECT_FALSE(st.resize_pane("workspace:2", "pane:3", 0.3f));  // a single leaf
  EXPECT_FALSE(st.resize_pane("workspace:9", "pane:1", 0.3f));
}

// A new surface goes to the end of its pane, becomes the active one there and pulls the focus to
// that pane. The selected workspace stays as it was, even though the change happened in a
// different one.
TEST(TreeEdit, AddSurfaceActivatesAndFocuses) {
  auto st = sample();
  EXPECT_TRUE(st.add_surface("pane:2", testing::terminal("surface:20")));
  EXPECT_EQ(ws_of(st, "workspace:1"),
            "H(pane:1,pane:2) | pane:1[surface:1,surface:2*,surface:3] pane:2[surface:4,surface:20*] | focus=pane:2");
  EXPECT_EQ(st.selected_workspace, "workspace:2");
  // The counter jumps from 8 to the number in the given id. Without that, a later generated id
  // could collide with surface:20.
  EXPECT_EQ(st.counters.surface, 20u);

  // The id is observed even when the pane is missing.
  const auto tree = st.to_tree();
  EXPECT_FALSE(st.add_surface("pane:9", testing::terminal("surface:30")));
  // The tree compares equal while the counter moves on to 30, so the counters are not part of what
  // to_tree() returns.
  EXPECT_EQ(st.to_tree(), tree);
  EXPECT_EQ(st.counters.surface, 30u);
}

// Activating a surface does two things: it marks the surface in its own pane and focuses that
// pane. Active marks in other panes stay, because each pane remembers its own.
TEST(TreeEdit, SetActiveSurface) {
  auto st = sample();
  // surface:4 is already active in pane:2, so the only visible effect is the focus moving there.
  // The call still reports success.
  EXPECT_TRUE(st.set_active_surface("surface:4"));
  EXPECT_EQ(ws_of(st, "workspace:1"),
            "H(pane:1,pane:2) | pane:1[surface:1,surface:2*,surface:3] pane:2[surface:4*] | focus=pane:2");
  EXPECT_TRUE(st.set_active_surface("surface:3"));
  EXPECT_EQ(ws_of(st, "workspace:1"),
            "H(pane:1,pane:2) | pane:1[surface:1,surface:2,surface:3*] pane:2[surface:4*] | focus=pane:1");
  EXPECT_EQ(st.selected_workspace, "workspace:2");
  EXPECT_FALSE(st.set_active_surface("surface:99"));
}

// Removal works its way up the tree: a pane without surfaces goes, and a workspace without panes
// goes too. When the active surface is removed, the first remaining one takes over rather than a
// neighbour on a particular side.
TEST(TreeEdit, RemoveSurface) {
  struct Case {
    const char* name;
    const char* surface;
    // The first member lists the removed surfaces, and the second names the workspace that went
    // with them, if one did. An unknown surface gives a value with both empty.
    Removed removed;
    const char* ws;      // the workspace to look at afterwards
    const char* after;   // its state, or "gone"
    // The selection changes only in the row where the selected workspace itself disappears. It
    // then falls to workspace:1, the first one left.
    std::optional<std::string> selected;
  };
  const Case cases[] = {
      {"active middle tab: the first remaining tab becomes active", "surface:2", {{"surface:2"}, {}},
       "workspace:1",
       "H(pane:1,pane:2) | pane:1[surface:1*,surface:3] pane:2[surface:4*] | focus=pane:1", "workspace:2"},
      {"inactive tab", "surface:3", {{"surface:3"}, {}}, "workspace:1",
       "H(pane:1,pane:2) | pane:1[surface:1,surface:2*] pane:2[surface:4*] | focus=pane:1", "workspace:2"},
      {"last surface of the focused pane", "surface:7", {{"surface:7"}, {}}, "workspace:3",
       "V(pane:4,pane:5) | pane:4[surface:6*] pane:5[surface:8*] | focus=pane:5", "workspace:2"},
      {"last surface of an unfocused pane", "surface:4", {{"surface:4"}, {}}, "workspace:1",
       "pane:1 | pane:1[surface:1,surface:2*,surface:3] | focus=pane:1", "workspace:2"},
      {"last surface of the selected workspace", "surface:5", {{"surface:5"}, "workspace:2"}, "workspace:2",
       "gone", "workspace:1"},
      {"unknown surface", "surface:99", {}, "workspace:1",
       "H(pane:1,pane:2) | pane:1[surface:1,surface:2*,surface:3] pane:2[surface:4*] | focus=pane:1",
       "workspace:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = sample();
    EXPECT_EQ(st.remove_surface(c.surface), c.removed);
    EXPECT_EQ(ws_of(st, c.ws), c.after);
    EXPECT_EQ(st.selected_workspace, c.selected);
  }

  // Emptying the focused pane of a two-pane workspace leaves the other pane
  // as the whole layout and the focus.
  auto st = sample();
  // pane:5 holds two surfaces in the sample, so surface:8 has to go first. Only then does removing
  // surface:7 empty the pane.
  st.remove_surface("surface:8");
  EXPECT_EQ(st.remove_surface("surface:7"), (Removed{{"surface:7"}, {}}));
  EXPECT_EQ(ws_of(st, "workspace:3"), "pane:4 | pane:4[surface:6*] | focus=pane:4");
}

// With no workspace left to fall back on, the selection must become empty rather than keep the id
// of the removed one.
TEST(TreeEdit, RemovingTheLastWorkspaceClearsTheSelection) {
  SessionState st("h");
  st.add_workspace(workspace("workspace:1", {"pane:1[surface:1*]"}, "pane:1"));
  st.selected_workspace = "workspace:1";
  EXPECT_EQ(st.remove_surface("surface:1"), (Removed{{"surface:1"}, "workspace:1"}));
  EXPECT_TRUE(st.workspaces.empty());
  EXPECT_EQ(st.selected_workspace, std::nullopt);
}

// The removed workspace is handed back to the caller. The selection moves only if it pointed at
// that workspace.
TEST(TreeEdit, RemoveWorkspaceMovesTheSelectionToTheFirst) {
  auto st = sample();
  st.selected_workspace = "workspace:1";
  auto gone = st.remove_workspace("workspace:1");
  // Stops the test here if nothing came back, since the next line dereferences the result.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->id, "workspace:1");
  EXPECT_EQ(st.selected_workspace, "workspace:2");
  // workspace:3 is not selected, so this removal leaves the selection on workspace:2. Asking for
  // it again below yields nullopt.
  EXPECT_EQ(st.remove_workspace("workspace:3")->id, "workspace:3");
  EXPECT_EQ(st.selected_workspace, "workspace:2");
  EXPECT_EQ(st.remove_workspace("workspace:3"), std::nullopt);
}

// Moving stays inside one workspace. The moved surface becomes active in the target pane, and that
// pane gets the focus, even when the surface was inactive before or only changes its place within
// the same pane.
TEST(TreeEdit, MoveSurface) {
  struct Case {
    const char* name;
    const char* surface;
    const char* target;
    // An index past the end is clamped, so 7 in a pane of three puts the surface last. No index
    // also means the end.
    std::optional<std::size_t> index;
    // Success carries the id of the pane that now holds the surface; failure carries the reason.
    std::expected<std::string, MoveError> result;
    const char* after;  // workspace:1 afterwards
  };
  const char* unchanged =
      "H(pane:1,pane:2) | pane:1[surface:1,surface:2*,surface:3] pane:2[surface:4*] | focus=pane:1";
  const Case cases[] = {
      {"reorder to the front", "surface:3", "pane:1", 0, "pane:1",
       "H(pane:1,pane:2) | pane:1[surface:3*,surface:1,surface:2] pane:2[surface:4*] | focus=pane:1"},
      {"reorder beyond the end", "surface:1", "pane:1", 7, "pane:1",
       "H(pane:1,pane:2) | pane:1[surface:2,surface:3,surface:1*] pane:2[surface:4*] | focus=pane:1"},
      {"into another pane first", "surface:2", "pane:2", 0, "pane:2",
       "H(pane:1,pane:2) | pane:1[surface:1*,surface:3] pane:2[surface:2*,surface:4] | focus=pane:2"},
      {"into another pane at the end", "surface:3", "pane:2", std::nullopt, "pane:2",
       "H(pane:1,pane:2) | pane:1[surface:1,surface:2*] pane:2[surface:4,surface:3*] | focus=pane:2"},
      {"the last surface of a pane takes the pane away", "surface:4", "pane:1", 1, "pane:1",
       "pane:1 | pane:1[surface:1,surface:4*,surface:2,surface:3] | focus=pane:1"},
      {"surface not found", "surface:99", "pane:1", 0, std::unexpected(MoveError::SurfaceNotFound), unchanged},
      {"pane not found", "surface:1", "pane:99", 0, std::unexpected(MoveError::PaneNotFound), unchanged},
      {"another workspace", "surface:1", "pane:3", 0, std::unexpected(MoveError::DifferentWorkspaces),
       unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = sample();
    const Snapshot before(st);
    EXPECT_EQ(st.move_surface(c.surface, c.target, c.index), c.result);
    EXPECT_EQ(ws_of(st, "workspace:1"), c.after);
    if (!c.result) {
      // A refused move must leave the whole model alone, not just the workspace whose text was
      // compared above.
      EXPECT_EQ(Snapshot(st), before);
    }
  }
}

TEST(TreeEdit, MoveSurfaceOutOfAPaneThatWasTheWholeLayout) {
  // pane:2 is listed but missing from the layout; emptying pane:1, the whole
  // layout, leaves pane:2 as the layout and pane:1 out of the list as well.
  SessionState st("h");
  st.add_workspace(workspace("workspace:1", {"pane:1[surface:1*]", "pane:2[surface:2*]"}, "pane:1", "pane:1"));
  // pane:2 is accepted as a target although no leaf names it. With no index given, surface:1 lands
  // behind surface:2.
  EXPECT_EQ(st.move_surface("surface:1", "pane:2", std::nullopt), "pane:2");
  EXPECT_EQ(ws_of(st, "workspace:1"), "pane:2 | pane:2[surface:2,surface:1*] | focus=pane:2");
}

// Unlike move_surface, this may cross workspaces. The steps share one state, so each expected text
// includes the effects of the earlier transfers.
TEST(TreeEdit, TransferSurface) {
  auto st = sample();
  st.selected_workspace = "workspace:2";
  // Across workspaces; the emptied source workspace goes and the selection falls back.
  EXPECT_EQ(st.transfer_surface("surface:5", "pane:4", 0),
            (Transferred{.pane = "pane:4", .removed_workspace = "workspace:2"}));
  // surface:5 was all that workspace:2 held, so its pane and then the workspace itself disappear.
  // The selection had pointed there and now falls to the first remaining workspace.
  EXPECT_EQ(ids(st.workspaces), (std::vector<std::string>{"workspace:1", "workspace:3"}));
  EXPECT_EQ(st.selected_workspace, "workspace:1");
  EXPECT_EQ(ws_of(st, "workspace:3"),
            "V(pane:4,pane:5) | pane:4[surface:5*,surface:6] pane:5[surface:7*,surface:8] | focus=pane:4");

  // A surface keeps all its fields on the way.
  st.surface_mut("surface:4")->title = "build";
  EXPECT_EQ(st.transfer_surface("surface:4", "pane:5", std::nullopt),
            (Transferred{.pane = "pane:5", .removed_workspace = std::nullopt}));
  // pane:2 lost its only surface and its leaf, which leaves pane:1 as the whole layout. The
  // workspace survives because it still has a pane, so removed_workspace above is empty.
  EXPECT_EQ(ws_of(st, "workspace:1"), "pane:1 | pane:1[surface:1,surface:2*,surface:3] | focus=pane:1");
  EXPECT_EQ(st.surface("surface:4")->title, "build");
  EXPECT_EQ(st.pane_of_surface("surface:4"), "pane:5");
  EXPECT_EQ(st.selected_workspace, "workspace:1");

  // Within one workspace it is a move.
  EXPECT_EQ(st.transfer_surface("surface:8", "pane:4", 1),
            (Transferred{.pane = "pane:4", .removed_workspace = std::nullopt}));
  // Index 1 puts surface:8 between surface:5 and surface:6. In pane:5, surface:4 had become active
  // on arrival and stays so, since the surface leaving was not the active one.
  EXPECT_EQ(ws_of(st, "workspace:3"),
            "V(pane:4,pane:5) | pane:4[surface:5,surface:8*,surface:6] pane:5[surface:7,surface:4*] | focus=pane:4");

  // Both lookups have to succeed before anything is taken out of its pane; otherwise a missing
  // target would lose surface:1.
  const Snapshot before(st);
  EXPECT_EQ(st.transfer_surface("surface:99", "pane:4", 0), std::unexpected(MoveError::SurfaceNotFound));
  EXPECT_EQ(st.transfer_surface("surface:1", "pane:99", 0), std::unexpected(MoveError::PaneNotFound));
  EXPECT_EQ(Snapshot(st), before);
}

// Splitting a surface moves it out of its pane into a new pane next to it, so the old pane needs
// at least one other surface to survive.
TEST(TreeEdit, SplitSurface) {
  auto st = sample();
  // A pane's only surface stays where it is and uses no id.
  EXPECT_EQ(st.split_surface("surface:4", SplitSide::Left), "pane:2");
  // The pane counter still reads 5, so the real split that follows gets pane:6 and no number is
  // skipped.
  EXPECT_EQ(st.counters.pane, 5u);

  // Down places the new pane second in a vertical split. Its leaf sits right beside pane:1, while
  // in the pane list it is appended at the end. pane:1 loses its active surface:2 and falls back
  // to surface:1.
  EXPECT_EQ(st.split_surface("surface:2", SplitSide::Down), "pane:6");
  EXPECT_EQ(ws_of(st, "workspace:1"),
            "H(V(pane:1,pane:6),pane:2) | pane:1[surface:1*,surface:3] pane:2[surface:4*] pane:6[surface:2*] | "
            "focus=pane:6");
  EXPECT_EQ(st.split_surface("surface:99", SplitSide::Down), std::unexpected(MoveError::SurfaceNotFound));
}

// Here the new pane is placed beside a chosen target, which need not be the pane the surface comes
// from.
TEST(TreeEdit, SplitSurfaceInto) {
  struct Case {
    const char* name;
    const char* surface;
    const char* target;
    // On success this is the new pane's id, except where the surface is alone in the target
    // already. Then nothing is split, the pane's own id comes back and the pane is merely focused.
    std::expected<std::string, MoveError> result;
    const char* after;
  };
  const Case cases[] = {
      {"beside another pane", "surface:1", "pane:2", "pane:6",
       "H(pane:1,H(pane:6,pane:2)) | pane:1[surface:2*,surface:3] pane:2[surface:4*] pane:6[surface:1*] | "
       "focus=pane:6"},
      {"the source pane's only surface: the source pane goes", "surface:4", "pane:1", "pane:6",
       "H(pane:6,pane:1) | pane:1[surface:1*,surface:2,surface:3] pane:6[surface:4*] | focus=pane:6"},
      {"its own pane", "surface:1", "pane:1", "pane:6",
       "H(H(pane:6,pane:1),pane:2) | pane:1[surface:2*,surface:3] pane:2[surface:4*] pane:6[surface:1*] | "
       "focus=pane:6"},
      {"its own pane, alone there", "surface:4", "pane:2", "pane:2",
       "H(pane:1,pane:2) | pane:1[surface:1,surface:2*,surface:3] pane:2[surface:4*] | focus=pane:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = sample();
    EXPECT_EQ(st.split_surface_into(c.surface, c.target, SplitSide::Left), c.result);
    EXPECT_EQ(ws_of(st, "workspace:1"), c.after);
  }

  // The three refusals share one state, because none of them may change it. pane:4 exists, but in
  // workspace:3, and this operation does not cross workspaces.
  auto st = sample();
  const Snapshot before(st);
  EXPECT_EQ(st.split_surface_into("surface:99", "pane:1", SplitSide::Up), std::unexpected(MoveError::SurfaceNotFound));
  EXPECT_EQ(st.split_surface_into("surface:1", "pane:99", SplitSide::Up), std::unexpected(MoveError::PaneNotFound));
  EXPECT_EQ(st.split_surface_into("surface:1", "pane:4", SplitSide::Up),
            std::unexpected(MoveError::DifferentWorkspaces));
  EXPECT_EQ(Snapshot(st), before);
}

// A workspace whose pane:0 lies `depth` splits deep, with two surfaces in it.
SessionState deep_workspace(std::size_t depth) {
  // Each round splits pane:0 again, so pane:0 and the newest pane always lie deepest, while pane:1
  // stays one split below the root.
  SessionState st("h");
  auto ws = workspace("workspace:1", {"pane:0[surface:1*,surface:2]"}, "pane:0", "pane:0");
  for (std::size_t i = 1; i <= depth; ++i) {
    std::string id = "pane:" + std::to_string(i);
    EXPECT_TRUE(split_layout(ws.layout, "pane:0", id, SplitSide::Right));
    // split_layout() changes the layout alone, so the pane has to be listed by hand. Its surface
    // number starts at 101 to keep clear of surface:1 and surface:2 in pane:0.
    ws.panes.push_back(testing::pane(id + "[surface:" + std::to_string(100 + i) + "*]"));
  }
  st.add_workspace(ws);
  return st;
}

// Depth is judged on the layout as it will be after the surface has left its old pane, not on the
// layout at the time of the call. That is why the same kind of split is refused for surface:101
// but allowed for the deepest sibling's surface.
TEST(TreeEdit, SplitsBeyondTheDepthLimitAreRefused) {
  auto st = deep_workspace(kMaxSplitDepth);
  // pane:1 keeps a surface when surface:101 leaves it, so pane:0 stays as deep.
  st.add_surface("pane:1", testing::terminal("surface:200"));
  const Snapshot before(st);
  EXPECT_FALSE(st.split_pane("workspace:1", "pane:0", SplitSide::Up, "pane:x"));
  // pane:0 holds two surfaces, so this is a real split and not the case where a lone surface
  // simply stays.
  EXPECT_EQ(st.split_surface("surface:1", SplitSide::Up), std::unexpected(MoveError::TooDeep));
  EXPECT_EQ(st.split_surface_into("surface:1", "pane:0", SplitSide::Up), std::unexpected(MoveError::TooDeep));
  EXPECT_EQ(st.split_surface_into("surface:101", "pane:0", SplitSide::Up), std::unexpected(MoveError::TooDeep));
  EXPECT_EQ(Snapshot(st), before);

  // Moving in the last surface of pane:64, pane:0's sibling, lifts pane:0 one
  // level, so that split fits.
  const std::string last = "surface:" + std::to_string(100 + kMaxSplitDepth);
  auto into = st.split_surface_into(last, "pane:0", SplitSide::Up);
  ASSERT_TRUE(into);
  // With its sibling gone, pane:0 rises to one below the limit, and splitting it puts the new pane
  // exactly at the limit.
  EXPECT_EQ(layout_leaf_depth(st.workspaces[0].layout, *into), kMaxSplitDepth);

  // One level less is enough: the split brings both leaves to the limit itself, which is still
  // allowed.
  auto shallower = deep_workspace(kMaxSplitDepth - 1);
  EXPECT_TRUE(shallower.split_surface("surface:1", SplitSide::Up));
}

// The rows vary the optional folder, empty texts and the kind of surface, so that a value dropped
// or replaced by a default would show.
TEST(TreeEdit, OnePaneWorkspaceHoldsOnlyItsSurface) {
  struct Case {
    OnePaneWorkspace parts;
    std::string shown;
  };
  const Case cases[] = {
      {{.id = "workspace:1", .title = "sh", .folder = std::nullopt, .cwd = "/home/u", .pane = "pane:1",
        .surface = testing::terminal("surface:1")},
       "pane:1 | pane:1[surface:1*] | focus=pane:1"},
      {{.id = "workspace:7", .title = "browser", .folder = "folder:2", .cwd = "/", .pane = "pane:9",
        .surface = testing::browser("surface:4")},
       "pane:9 | pane:9[surface:4*] | focus=pane:9"},
      {{.id = "workspace:3", .title = "", .folder = std::nullopt, .cwd = "", .pane = "pane:3",
        .surface = testing::terminal("surface:12", "")},
       "pane:3 | pane:3[surface:12*] | focus=pane:3"},
  };
  for (const auto& c : cases) {
    tarn_proto::Workspace ws = one_pane_workspace(c.parts);
    EXPECT_EQ(show(ws), c.shown) << c.parts.id;
    EXPECT_EQ(ws.id, c.parts.id);
    EXPECT_EQ(ws.title, c.parts.title);
    EXPECT_EQ(ws.folder, c.parts.folder);
    EXPECT_EQ(ws.cwd, c.parts.cwd);
    ASSERT_EQ(ws.panes.size(), 1u);
    EXPECT_EQ(ws.panes[0].surfaces, std::vector<tarn_proto::Surface>{c.parts.surface}) << c.parts.id;

    // Nothing else is set: agent state, counts, pills, ports and the rest
    // start as in any new workspace.
    tarn_proto::Workspace rest = ws;
    // Resets the fields checked above, so that what remains can be compared with a default
    // workspace. A further field filled in by one_pane_workspace() would make that comparison
    // fail.
    rest.id = rest.title = rest.cwd = "";
    rest.folder.reset();
    rest.layout = {};
    rest.panes.clear();
    rest.focused_pane.reset();
    EXPECT_EQ(rest, tarn_proto::Workspace{}) << c.parts.id;
  }
}

TEST(TreeEdit, SurfaceToNewWorkspace) {
  SessionState st("h");
  // Five workspaces bring the workspace and pane counters to 5 each, which is why the first new
  // pair below is workspace:6 and pane:6.
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    st.add_workspace(workspace("workspace:" + n, {"pane:" + n + "[surface:" + n + "*]"}, "pane:" + n));
  }
  st.add_surface("pane:3", testing::terminal("surface:6", "vim"));
  st.workspaces[2].folder = "folder:1";
  st.workspaces[2].cwd = "/src";
  st.selected_workspace = "workspace:1";

  // A title made up only of white space, the no-break space included, counts as none. The
  // surface's own title, "vim", is used instead.
  EXPECT_EQ(st.surface_to_new_workspace("surface:6", " \t\u00a0"),
            (NewWorkspace{.workspace = "workspace:6", .pane = "pane:6"}));
  // The new workspace goes directly behind the one the surface came from, not to the end of the
  // list.
  EXPECT_EQ(ids(st.workspaces), (std::vector<std::string>{"workspace:1", "workspace:2", "workspace:3",
                                                         "workspace:6", "workspace:4", "workspace:5"}));
  // This reference points into the workspace list, so it may only be read before the next edit
  // that inserts a workspace.
  const auto& added = st.workspaces[3];
  EXPECT_EQ(added.title, "vim");
  // Folder and working directory are taken over from the source workspace, workspace:3.
  EXPECT_EQ(added.folder, "folder:1");
  EXPECT_EQ(added.cwd, "/src");
  EXPECT_EQ(added.agent, tarn_proto::AgentState::None);
  EXPECT_EQ(show(added), "pane:6 | pane:6[surface:6*] | focus=pane:6");
  EXPECT_EQ(ws_of(st, "workspace:3"), "pane:3 | pane:3[surface:3*] | focus=pane:3");
  EXPECT_EQ(st.selected_workspace, "workspace:1");

  const Snapshot before(st);
  // surface:6 is now alone in workspace:6. Moving it out would only replace that workspace with an
  // equal one, so it is refused.
  EXPECT_EQ(st.surface_to_new_workspace("surface:6", "x"), std::unexpected(MoveError::OnlySurface));
  EXPECT_EQ(st.surface_to_new_workspace("surface:99", "x"), std::unexpected(MoveError::SurfaceNotFound));
  EXPECT_EQ(Snapshot(st), before);

  // A given title is kept untrimmed.
  st.add_surface("pane:1", testing::terminal("surface:7"));
  // surface:7 leaves pane:1 of the first workspace, so the new workspace appears at index 1.
  ASSERT_TRUE(st.surface_to_new_workspace("surface:7", " logs "));
  EXPECT_EQ(st.workspaces[1].title, " logs ");

  // A space encoded in two bytes is not white space but a broken sequence.
  st.add_surface("pane:1", testing::terminal("surface:8"));
  // The payload bits of the two bytes add up to 0x20, but such an overlong form is not valid
  // UTF-8. A decoder that accepted it would see a blank title and replace it with the surface's
  // own.
  ASSERT_TRUE(st.surface_to_new_workspace("surface:8", "\xC0\xA0"));
  EXPECT_EQ(st.workspaces[1].title, "\xC0\xA0");
}

// The index counts positions in the list without the moved workspace. For workspace:1 and index 2
// the others are workspace:2 and workspace:3, so it ends up last; counted in the full list it
// would land before workspace:3.
TEST(TreeEdit, MoveWorkspace) {
  struct Case {
    std::optional<std::size_t> index;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {0, {"workspace:3", "workspace:1", "workspace:2"}},
      {1, {"workspace:1", "workspace:3", "workspace:2"}},
      {99, {"workspace:1", "workspace:2", "workspace:3"}},
      {std::nullopt, {"workspace:1", "workspace:2", "workspace:3"}},
  };
  for (const auto& c : cases) {
    auto st = sample();
    EXPECT_TRUE(st.move_workspace("workspace:3", "folder:1", c.index));
    EXPECT_EQ(ids(st.workspaces), c.order);
    // The sample has no folders at all, yet the move succeeds and stores the id. Callers have to
    // pass a folder that exists.
    EXPECT_EQ(st.workspace("workspace:3")->folder, "folder:1");
  }
  auto st = sample();
  EXPECT_TRUE(st.move_workspace("workspace:1", std::nullopt, 2));
  EXPECT_EQ(ids(st.workspaces), (std::vector<std::string>{"workspace:2", "workspace:3", "workspace:1"}));
  EXPECT_FALSE(st.move_workspace("workspace:9", "folder:1", 0));
}

// Folders form a tree through their parent ids but are kept in one flat list, and siblings are
// ordered by their place in that list. A move may therefore reorder the list as well as change the
// parent.
TEST(TreeEdit, MoveFolder) {
  // A, B, C at the top; A1 inside A; A1a inside A1.
  auto make = [] {
    SessionState st("h");
    st.folders = {{.id = "A"}, {.id = "B"}, {.id = "A1", .parent = "A"}, {.id = "C"},
                  {.id = "A1a", .parent = "A1"}};
    return st;
  };
  // Prints the flat list in order, each folder followed by its parent if it has one, so "A1<A" is
  // A1 inside A.
  auto order = [](const SessionState& st) {
    std::string out;
    for (const auto& f : st.folders) out += f.id + (f.parent ? "<" + *f.parent : "") + " ";
    return out;
  };
  struct Case {
    const char* folder;
    std::optional<std::string> parent;
    // Counts among the new siblings, leaving out the moved folder. At the top, A with index 1 has
    // siblings B and C and lands right before C; index 3 is beyond them and puts it at the end of
    // the whole list.
    std::optional<std::size_t> index;
    FolderMove result;
    const char* after;
  };
  const char* start = "A B A1<A C A1a<A1 ";
  const Case cases[] = {
      {"A", "A1a", 0, FolderMove::Cycle, start},
      {"A", "A", 0, FolderMove::Cycle, start},
      {"A", "Z", 0, FolderMove::ParentNotFound, start},
      {"Z", std::nullopt, 0, FolderMove::FolderNotFound, start},
      {"A1", std::nullopt, 0, FolderMove::Moved, "A1 A B C A1a<A1 "},
      {"A", std::nullopt, 1, FolderMove::Moved, "B A1<A A C A1a<A1 "},
      {"A", std::nullopt, 3, FolderMove::Moved, "B A1<A C A1a<A1 A "},
      {"C", "A", 0, FolderMove::Moved, "A B C<A A1<A A1a<A1 "},
      {"C", "A", std::nullopt, FolderMove::Moved, "A B A1<A A1a<A1 C<A "},
      {"A1a", "B", 5, FolderMove::Moved, "A B A1<A C A1a<B "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " under " + c.parent.value_or("top"));
    auto st = make();
    // A cycle is found by walking up from the new parent: A1a leads to A1 and then to A, so A
    // cannot go below it.
    EXPECT_EQ(st.move_folder(c.folder, c.parent, c.index), c.result);
    EXPECT_EQ(order(st), c.after);
  }

  // Siblings B, C: index 0 puts A right before B; index 2 at the very end.
  auto st = make();
  st.folders = {{.id = "X"}, {.id = "B", .parent = "P"}, {.id = "A"}, {.id = "C", .parent = "P"}, {.id = "P"}};
  EXPECT_EQ(st.move_folder("A", "P", 0), FolderMove::Moved);
  EXPECT_EQ(order(st), "X A<P B<P C<P P ");
  // A is already under P here and is not counted, so index 2 is past B and C. It goes to the end
  // of the list, behind P, and not just behind C.
  EXPECT_EQ(st.move_folder("A", "P", 2), FolderMove::Moved);
  EXPECT_EQ(order(st), "X B<P C<P P A<P ");

  // A loop among other folders' parents does not hang the walk.
  st.folders = {{.id = "L1", .parent = "L2"}, {.id = "L2", .parent = "L1"}, {.id = "M"}};
  // Going up from L1 alternates between L1 and L2 and reaches neither M nor a top folder, so the
  // walk needs a bound of its own.
  EXPECT_EQ(st.move_folder("M", "L1", std::nullopt), FolderMove::Moved);
}

// Closing a folder deletes nothing inside it: direct subfolders and workspaces move up one level,
// and deeper ones keep their own parent.
TEST(TreeEdit, CloseFolderHandsItsContentsToItsParent) {
  auto st = sample();
  st.folders = {{.id = "A"}, {.id = "A1", .parent = "A"}, {.id = "A1a", .parent = "A1"}, {.id = "B"}};
  st.workspaces[0].folder = "A1";
  st.workspaces[1].folder = "A1a";
  st.workspaces[2].folder = "B";
  EXPECT_TRUE(st.close_folder("A1"));
  ASSERT_EQ(st.folders.size(), 3u);
  EXPECT_EQ(st.folders[1].id, "A1a");
  EXPECT_EQ(st.folders[1].parent, "A");
  EXPECT_EQ(st.workspaces[0].folder, "A");
  EXPECT_EQ(st.workspaces[1].folder, "A1a");

  // A has no parent, so what it held moves to the top level and ends with no folder. The second
  // close of A finds nothing.
  EXPECT_TRUE(st.close_folder("A"));
  EXPECT_EQ(st.workspaces[0].folder, std::nullopt);
  EXPECT_EQ(st.folders[0].parent, std::nullopt);
  EXPECT_FALSE(st.close_folder("A"));
  EXPECT_EQ(ids(st.workspaces), (std::vector<std::string>{"workspace:1", "workspace:2", "workspace:3"}));
}

// The edits take ids that may refer to strings inside the tree they are changing. An id that is
// still needed after the change has to be copied first, or it would be read after its owner was
// erased or moved.
TEST(TreeEdit, ArgumentsMayViewTheModelsOwnStrings) {
  auto st = sample();
  const std::string& id = st.workspaces[0].panes[0].surfaces[1].id;
  // The argument is the id of the very surface being erased, and it also has to appear in the
  // result.
  EXPECT_EQ(st.remove_surface(id), (Removed{{"surface:2"}, {}}));

  st = sample();
  const std::string& moved = st.workspaces[0].panes[0].surfaces[0].id;
  EXPECT_EQ(st.split_surface_into(moved, st.workspaces[0].panes[1].id, SplitSide::Right), "pane:6");
  EXPECT_EQ(st.pane_of_surface("surface:1"), "pane:6");

  st = sample();
  // Removing the emptied workspace:2 shifts workspace:3 down in the list, so this reference no
  // longer names the same pane's id by the time the result is built.
  const std::string& target = st.workspaces[2].panes[0].id;
  EXPECT_EQ(st.transfer_surface("surface:5", target, 0),
            (Transferred{.pane = "pane:4", .removed_workspace = "workspace:2"}));
}

}  // namespace
}  // namespace tarn_core::tree
