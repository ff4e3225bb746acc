/*
 * Checks the bookkeeping that SessionState keeps beside its workspace tree: notifications, the
 * log, terminal bindings and resume records. A binding ties a surface to a tmux window and pane,
 * and is stored in terms with one index by window and one by pane. The binding tests drive
 * set_term, remove_term and remove_window through reuse of ids and then compare all three tables.
 * Resume records are keyed by surface and outlive it until prune_resume runs.
 */
#include <gtest/gtest.h>

#include "tarn_core/tree/session_state.hpp"
#include "tree/test_util.hpp"

namespace tarn_core::tree {
namespace {

using testing::workspace;

// Shared starting tree: surface:1 and surface:2 sit in workspace:1, surface:3 alone in pane:2 of
// workspace:2. Each call builds a new state, so a test may change it freely.
SessionState two_workspaces() {
  SessionState st("h");
  st.add_workspace(workspace("workspace:1", {"pane:1[surface:1*,surface:2]"}, "pane:1"));
  st.add_workspace(workspace("workspace:2", {"pane:2[surface:3*]"}, "pane:2"));
  return st;
}

TEST(TreeNotifications, IdsCountFromZeroAndUnreadCountsRise) {
  auto st = two_workspaces();
  tarn_proto::Notification n{.id = "ignored", .title = "done", .workspace = "workspace:2", .created_at = 1700,
                             .read = true};
  auto first = st.add_notification(n);
  // The id is built from created_at and a running counter, and the caller's own id is dropped. The
  // counter belongs to the whole state and does not restart for a new timestamp: 1700 gives
  // n1700-0 and n1700-1, then 5 gives n5-2.
  EXPECT_EQ(first.id, "n1700-0");
  EXPECT_EQ(first.title, "done");
  auto second = st.add_notification(n);
  EXPECT_EQ(second.id, "n1700-1");
  // No such workspace exists. The notification is still stored and uses up a number, but raises no
  // unread count; the same holds below when no workspace is set.
  n.workspace = "workspace:9";
  n.created_at = 5;
  EXPECT_EQ(st.add_notification(n).id, "n5-2");
  n.workspace.reset();
  st.add_notification(n);

  EXPECT_EQ(st.counters.notification, 4u);
  EXPECT_EQ(st.workspaces[0].unread_notifications, 0u);
  EXPECT_EQ(st.workspaces[1].unread_notifications, 2u);  // read or not
  ASSERT_EQ(st.notifications.size(), 4u);
  EXPECT_EQ(st.notifications[0], first);
  EXPECT_EQ(st.notifications[2].workspace, "workspace:9");
}

TEST(TreeLog, KeepsTheNewest2000) {
  SessionState st("h");
  // Messages 0 to 2000 make one entry too many, so "0" falls off the front. One more push then
  // drops "1".
  for (std::uint64_t i = 0; i < 2001; ++i) st.push_log({.message = std::to_string(i), .created_at = i});
  ASSERT_EQ(st.logs.size(), 2000u);
  EXPECT_EQ(st.logs.front().message, "1");
  EXPECT_EQ(st.logs.back().message, "2000");
  st.push_log({.message = "next"});
  EXPECT_EQ(st.logs.size(), 2000u);
  EXPECT_EQ(st.logs.front().message, "2");
}

// The three tables must always mirror each other exactly.
void expect_indexes_consistent(const SessionState& st) {
  // Equal sizes matter as much as the lookups below: the loop proves that each term is indexed,
  // and the sizes prove that no index holds an extra, stale entry. A failed ASSERT leaves only
  // this helper, and the calling test goes on.
  EXPECT_EQ(st.term_by_window.size(), st.terms.size());
  EXPECT_EQ(st.term_by_pane.size(), st.terms.size());
  for (const auto& [surface, meta] : st.terms) {
    auto w = st.term_by_window.find(meta.window);
    auto p = st.term_by_pane.find(meta.pane);
    ASSERT_NE(w, st.term_by_window.end()) << surface;
    ASSERT_NE(p, st.term_by_pane.end()) << surface;
    EXPECT_EQ(w->second, surface);
    EXPECT_EQ(p->second, surface);
  }
}

TEST(TreeBindings, SetAndRemove) {
  SessionState st("h");
  st.set_term("surface:1", "@1", "%1");
  st.set_term("surface:2", "@2", "%2");
  EXPECT_EQ(st.term_cloned("surface:1"), (TermMeta{"@1", "%1"}));
  ASSERT_NE(st.term("surface:2"), nullptr);
  EXPECT_EQ(st.term("surface:2")->pane, "%2");
  EXPECT_EQ(st.surface_of_pane("%2"), "surface:2");
  EXPECT_EQ(st.surface_of_pane("%9"), std::nullopt);
  expect_indexes_consistent(st);

  // Removal hands back the old binding, so a second call has nothing to return. remove_window does
  // the same from the window's side and names the surface it unbound.
  EXPECT_EQ(st.remove_term("surface:1"), (TermMeta{"@1", "%1"}));
  EXPECT_EQ(st.remove_term("surface:1"), std::nullopt);
  EXPECT_EQ(st.surface_of_pane("%1"), std::nullopt);
  EXPECT_EQ(st.remove_window("@2"), "surface:2");
  EXPECT_EQ(st.remove_window("@2"), std::nullopt);
  EXPECT_TRUE(st.terms.empty() && st.term_by_window.empty() && st.term_by_pane.empty());
}

// tmux hands out window and pane ids again after its server restarts.
TEST(TreeBindings, RebindingLeavesNoStaleEntries) {
  SessionState st("h");
  st.set_term("surface:1", "@1", "%1");
  // Binding a surface again must first take its old window and pane out of both indexes, or %1
  // would still lead to surface:1.
  st.set_term("surface:1", "@2", "%2");
  EXPECT_EQ(st.surface_of_pane("%1"), std::nullopt);
  EXPECT_EQ(st.surface_of_pane("%2"), "surface:1");
  // The old window closing must not unbind the live terminal.
  EXPECT_EQ(st.remove_window("@1"), std::nullopt);
  EXPECT_EQ(st.term_cloned("surface:1"), (TermMeta{"@2", "%2"}));
  expect_indexes_consistent(st);

  // Another surface given surface:1's window and pane takes them over.
  st.set_term("surface:2", "@2", "%2");
  EXPECT_EQ(st.term("surface:1"), nullptr);
  EXPECT_EQ(st.surface_of_pane("%2"), "surface:2");
  expect_indexes_consistent(st);

  // A window id reused with a fresh pane id: the older owner is unbound too.
  st.set_term("surface:3", "@3", "%3");
  // Only the window collides here, as %4 is new. Unbinding surface:3 must therefore also clear its
  // own pane %3, which the new binding does not overwrite.
  st.set_term("surface:4", "@3", "%4");
  EXPECT_EQ(st.term("surface:3"), nullptr);
  EXPECT_EQ(st.surface_of_pane("%3"), std::nullopt);
  EXPECT_EQ(st.remove_window("@3"), "surface:4");
  expect_indexes_consistent(st);
}

TEST(TreeBindings, RemoveWindowIgnoresAStaleIndexEntry) {
  SessionState st("h");
  st.set_term("surface:1", "@2", "%2");
  // Planted by hand, since set_term would not leave it: the index sends @1 to surface:1, whose
  // binding names @2. remove_window has to compare the two, drop the index entry and keep the
  // binding.
  st.term_by_window.emplace("@1", "surface:1");  // as left by an older model
  EXPECT_EQ(st.remove_window("@1"), std::nullopt);
  EXPECT_EQ(st.term_cloned("surface:1"), (TermMeta{"@2", "%2"}));
  EXPECT_FALSE(st.term_by_window.contains("@1"));
}

TEST(TreeBindings, SurfaceFieldsChangeOnlyForTerminals) {
  auto st = two_workspaces();
  st.add_surface("pane:2", testing::browser("surface:4", "https://a.example/"));
  // A copy, not a reference, so that the comparison after the setters can show a change.
  const auto browser = *st.surface("surface:4");

  auto* t = st.set_surface_tmux("surface:3", "%7");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::get<tarn_proto::surface_kind::Terminal>(t->kind).tmux_pane, "%7");
  t = st.set_pane_surface_size("surface:3", 120, 40);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::get<tarn_proto::surface_kind::Terminal>(t->kind).cols, 120);
  EXPECT_EQ(std::get<tarn_proto::surface_kind::Terminal>(t->kind).rows, 40);

  // A surface that is not a terminal is returned unchanged; nullptr means that no such surface
  // exists. A caller can't tell from a non-null result that anything was set.
  EXPECT_EQ(st.set_surface_tmux("surface:4", "%8"), st.surface_mut("surface:4"));
  EXPECT_EQ(st.set_pane_surface_size("surface:4", 1, 2), st.surface_mut("surface:4"));
  EXPECT_EQ(*st.surface("surface:4"), browser);
  EXPECT_EQ(st.set_surface_tmux("surface:9", "%8"), nullptr);
  EXPECT_EQ(st.set_pane_surface_size("surface:9", 1, 2), nullptr);
}

TEST(TreeResume, RecordsAreCreatedOnDemandAndPrunedWithTheirSurface) {
  auto st = two_workspaces();
  // The lookup itself creates the empty record, which is why surface:1 counts among the four
  // below.
  EXPECT_EQ(st.resume_mut("surface:1"), TermResume{});
  st.resume_mut("surface:2").agent = AgentSession{"claude", "abc-1"};
  st.resume_mut("surface:3").cwd = "/src";
  st.resume_mut("surface:77").cwd = "/gone";
  EXPECT_EQ(st.resume.size(), 4u);

  st.remove_surface("surface:2");
  // Removes the records of surface:2, just removed, and surface:77, which was never in the tree,
  // leaving two of four.
  st.prune_resume();
  EXPECT_EQ(st.resume.size(), 2u);
  EXPECT_TRUE(st.resume.contains("surface:1"));  // empty, but its surface lives
  EXPECT_EQ(st.resume.at("surface:3").cwd, "/src");
}

TEST(TreeResume, ValidAgentSessionIds) {
  // Accepted are 1 to 128 ASCII letters, digits and hyphens. The last case gives its length
  // explicitly: without it the string would end at the zero byte and be the valid id "a".
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"a", true},
      {"3f9a-B2c0-1d", true},
      {std::string(128, '-'), true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a;rm -rf", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(valid_agent_session_id(id), ok) << id;
}

}  // namespace
}  // namespace tarn_core::tree
