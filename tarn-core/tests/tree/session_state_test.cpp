/*
 * Exercises the in-memory session model: numbering of ids, lookup by id, choice of the focused
 * surface, adding folders and workspaces, and the snapshot. The tests fill a SessionState either
 * through its add calls, which also move the counters and the focus, or by pushing straight into
 * its lists, which allows duplicate ids. Pane specs such as "pane:1[surface:1*,surface:2]" mark
 * the active surface with a star, and a string such as "H(pane:1,pane:2)" gives the layout.
 */
#include "tarn_core/tree/session_state.hpp"

#include <gtest/gtest.h>

#include "tree/test_util.hpp"

namespace tarn_core::tree {
namespace {

using testing::show;
using testing::workspace;

TEST(TreeState, FreshModelIsEmptyAndCountsEachKindFromOne) {
  SessionState st("host-a");
  EXPECT_EQ(st.host, "host-a");
  EXPECT_TRUE(st.folders.empty());
  EXPECT_TRUE(st.workspaces.empty());
  EXPECT_EQ(st.selected_workspace, std::nullopt);
  EXPECT_EQ(st.counters, Counters{});
  EXPECT_TRUE(st.resume.empty() && st.terms.empty() && st.term_by_window.empty() &&
              st.term_by_pane.empty() && st.branch_cache.empty());

  EXPECT_EQ(st.next_folder(), "folder:1");
  EXPECT_EQ(st.next_workspace(), "workspace:1");
  EXPECT_EQ(st.next_pane(), "pane:1");
  EXPECT_EQ(st.next_pane(), "pane:2");
  EXPECT_EQ(st.next_surface(), "surface:1");
  // A counter holds the last number handed out, not the next one, so two next_pane calls from 0
  // leave pane at 2.
  EXPECT_EQ(st.counters, (Counters{.folder = 1, .workspace = 1, .pane = 2, .surface = 1}));
}

// The kind stands before the first colon and the number after the last, so "pane:x:7" raises pane
// to 7. Leading zeros and a single plus sign are accepted; 18446744073709551616 is 2^64, one more
// than 64 bits hold, and is ignored like other text that gives no number.
TEST(TreeState, ObserveRefRaisesOnlyItsOwnCounter) {
  struct Case {
    const char* id;
    Counters after;  // starting from surface 10, all else 0
  };
  // Starting at 10 shows that a lower number does not pull a counter back: "surface:3" leaves 10.
  const Counters start{.surface = 10};
  const Case cases[] = {
      {"surface:41", {.surface = 41}},
      {"surface:3", start},
      {"surface:+15", {.surface = 15}},
      {"workspace:007", {.workspace = 7, .surface = 10}},
      {"pane:x:7", {.pane = 7, .surface = 10}},
      {"folder:18446744073709551615", {.folder = 18446744073709551615u, .surface = 10}},
      {"folder:18446744073709551616", start},
      {"surface:", start},
      {"surface:-1", start},
      {"surface:+", start},
      {"surface:++5", start},
      {"Surface:90", start},
      {"tab:30", start},
      {"notification:99", start},
      {"workspace", start},
      {"workspace:1.5", start},
      {"workspace: 3", start},
      {"workspace:3 ", start},
      {"", start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    SessionState st("h");
    st.counters = start;
    st.observe_ref(c.id);
    EXPECT_EQ(st.counters, c.after);
  }

  SessionState st("h");
  st.observe_ref("surface:41");
  EXPECT_EQ(st.next_surface(), "surface:42");
  // A late sighting of a low id must not rewind the counter, or ids already handed out would be
  // given again.
  st.observe_ref("surface:3");
  EXPECT_EQ(st.next_surface(), "surface:43");
}

TEST(TreeState, LookupsServeTheFirstMatchInListOrder) {
  SessionState st("h");
  st.workspaces.push_back(workspace("workspace:1", {"pane:1[surface:1*,surface:2]", "pane:2[surface:3*]"},
                                    "H(pane:1,pane:2)", "pane:1"));
  st.workspaces.push_back(workspace("workspace:2", {"pane:3[surface:2*,surface:4]"}, "pane:3", "pane:3"));
  st.workspaces.push_back(workspace("workspace:1", {"pane:2[surface:5*]"}, "pane:2"));
  // Both workspaces share an id, and the first has that id as its title, so the changed title
  // tells which one a lookup returned.
  st.workspaces[2].title = "duplicate";
  st.folders.push_back({.id = "folder:1", .name = "a"});
  st.folders.push_back({.id = "folder:1", .name = "b"});

  ASSERT_NE(st.workspace("workspace:1"), nullptr);
  EXPECT_EQ(st.workspace("workspace:1")->title, "workspace:1");
  EXPECT_EQ(st.workspace_mut("workspace:2"), &st.workspaces[1]);
  EXPECT_EQ(st.workspace("workspace:9"), nullptr);
  EXPECT_EQ(st.workspace_index("workspace:2"), 1u);
  EXPECT_EQ(st.workspace_index("workspace:9"), std::nullopt);
  EXPECT_EQ(st.folder("folder:1")->name, "a");
  EXPECT_EQ(st.folder("folder:2"), nullptr);

  // Comparing addresses shows that the lookup gives the element in the model itself, so a change
  // made through the mutable variant lands in the model.
  EXPECT_EQ(st.surface("surface:2"), &st.workspaces[0].panes[0].surfaces[1]);
  EXPECT_EQ(st.surface_mut("surface:4"), &st.workspaces[1].panes[0].surfaces[1]);
  EXPECT_EQ(st.surface("surface:9"), nullptr);
  EXPECT_EQ(st.surface_cloned("surface:3"), st.workspaces[0].panes[1].surfaces[0]);
  EXPECT_EQ(st.surface_cloned("surface:9"), std::nullopt);
  EXPECT_EQ(st.workspace_of_surface("surface:4"), "workspace:2");
  EXPECT_EQ(st.pane_of_surface("surface:2"), "pane:1");
  EXPECT_EQ(st.pane_of_surface("surface:9"), std::nullopt);
  // The location is the workspace index, then the pane index, both from 0. The third workspace
  // also holds a pane:2, but the first match wins.
  EXPECT_EQ(st.locate_pane("pane:2"), (PaneLocation{0, 1}));
  EXPECT_EQ(st.locate_pane("pane:3"), (PaneLocation{1, 0}));
  EXPECT_EQ(st.locate_pane("pane:9"), std::nullopt);
  // Duplicates stay in: surface:2 is listed once for each workspace that holds it.
  EXPECT_EQ(st.all_surface_refs(), (std::vector<std::string>{"surface:1", "surface:2", "surface:3", "surface:2",
                                                            "surface:4", "surface:5"}));
}

// The choice falls back in steps: the focused pane's active surface, then its first surface, then
// the same choice in the first listed pane that has any surface, and at last no value.
TEST(TreeState, FocusedSurface) {
  struct Case {
    const char* name;
    tarn_proto::Workspace ws;
    std::optional<std::string> expected;
  };
  auto dangling = workspace("workspace:1", {"pane:1[surface:1]", "pane:2[surface:2,surface:3]"},
                            "H(pane:1,pane:2)", "pane:2");
  dangling.panes[1].active_surface = "surface:99";
  const Case cases[] = {
      {"active of the focused pane",
       workspace("workspace:1", {"pane:1[surface:1*]", "pane:2[surface:2,surface:3*]"}, "H(pane:1,pane:2)",
                 "pane:2"),
       "surface:3"},
      {"first surface when the focused pane has no active one",
       workspace("workspace:1", {"pane:1[surface:1*]", "pane:2[surface:2,surface:3]"}, "H(pane:1,pane:2)",
                 "pane:2"),
       "surface:2"},
      {"an active surface no longer in the pane is returned as it stands", dangling, "surface:99"},
      {"empty focused pane: first pane in list order with a surface",
       workspace("workspace:1", {"pane:1[]", "pane:2[surface:2,surface:3*]", "pane:3[surface:4*]"},
                 "H(pane:1,H(pane:2,pane:3))", "pane:1"),
       "surface:3"},
      {"focus naming no pane",
       workspace("workspace:1", {"pane:1[surface:1,surface:2]"}, "pane:1", "pane:9"), "surface:1"},
      {"no focus", workspace("workspace:1", {"pane:1[]", "pane:2[surface:5]"}, "H(pane:1,pane:2)"),
       "surface:5"},
      {"no surfaces at all", workspace("workspace:1", {"pane:1[]"}, "pane:1", "pane:1"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState st("h");
    st.workspaces.push_back(c.ws);
    EXPECT_EQ(st.focused_surface("workspace:1"), c.expected);
  }
  EXPECT_EQ(SessionState("h").focused_surface("workspace:1"), std::nullopt);
}

// The parent is stored as given, and its number is not observed: after "folder:77" the folder
// counter is still 2.
TEST(TreeState, AddFolderAppendsWithoutCheckingTheParent) {
  SessionState st("h");
  auto a = st.add_folder("a", std::nullopt);
  auto b = st.add_folder("b", "folder:77");
  EXPECT_EQ(a, (tarn_proto::Folder{.id = "folder:1", .name = "a", .parent = std::nullopt, .collapsed = false}));
  EXPECT_EQ(b.id, "folder:2");
  EXPECT_EQ(b.parent, "folder:77");
  EXPECT_EQ(st.folders, (std::vector{a, b}));
  EXPECT_EQ(st.counters.folder, 2u);
}

TEST(TreeState, AddWorkspaceObservesItsIdsAndFocusesItsFirstPane) {
  SessionState st("h");
  st.selected_workspace = "workspace:5";
  // The higher pane id comes first, so focus on pane:9 shows that list order decides, while the
  // counters take the largest ids, 9 and 30. The folder reference does not move the folder
  // counter, and the selection stays put.
  auto ws = workspace("workspace:2", {"pane:9[surface:30*]", "pane:4[surface:7*]"}, "H(pane:9,pane:4)");
  ws.folder = "folder:12";
  EXPECT_EQ(st.add_workspace(ws), "workspace:2");
  EXPECT_EQ(st.counters, (Counters{.folder = 0, .workspace = 2, .pane = 9, .surface = 30}));
  EXPECT_EQ(st.workspaces.back().focused_pane, "pane:9");
  EXPECT_EQ(st.selected_workspace, "workspace:5");

  // A set focus is kept, a duplicate id is appended all the same.
  auto again = workspace("workspace:2", {"pane:1[surface:1*]"}, "pane:1", "pane:other");
  st.add_workspace(again);
  ASSERT_EQ(st.workspaces.size(), 2u);
  EXPECT_EQ(st.workspaces[1].focused_pane, "pane:other");
  EXPECT_EQ(st.counters.pane, 9u);

  // A workspace without panes stays unfocused.
  tarn_proto::Workspace empty;
  empty.id = "workspace:1";
  st.add_workspace(empty);
  EXPECT_EQ(st.workspaces[2].focused_pane, std::nullopt);
  EXPECT_EQ(show(st.workspaces[2].layout), "");
}

TEST(TreeState, TreeSnapshotCopiesTheVisibleFields) {
  SessionState st("host-b");
  st.add_folder("f", std::nullopt);
  st.add_workspace(workspace("workspace:1", {"pane:1[surface:1*]"}, "pane:1"));
  st.selected_workspace = "workspace:1";
  // Resume and log records are put in the model but not in the expected tree, which has just the
  // host, folders, workspaces and selection.
  st.resume_mut("surface:1").cwd = "/x";
  st.push_log({.message = "hi"});
  const auto tree = st.to_tree();
  EXPECT_EQ(tree, (tarn_proto::Tree{.host = "host-b", .folders = st.folders, .workspaces = st.workspaces,
                                    .selected_workspace = "workspace:1"}));
}

}  // namespace
}  // namespace tarn_core::tree
