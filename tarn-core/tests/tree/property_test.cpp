// Random edit sequences, checked after every step against the invariants the
// daemon and its clients rely on, and saved and loaded again.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "tarn_core/tree/layout.hpp"
#include "tarn_core/tree/session_state.hpp"
#include "tarn_core/tree/state_file.hpp"
#include "tree/test_util.hpp"

namespace tarn_core::tree {
namespace {

using testing::Snapshot;
using tarn_proto::kMaxSplitDepth;
using tarn_proto::Layout;
using LayoutPane = tarn_proto::layout::Pane;
using LayoutSplit = tarn_proto::layout::Split;

// Walks the tree depth first, where depth is the number of splits above the current node. Names
// are appended and the maximum is only raised, so the caller passes in an empty list and zero.
void collect_leaves(const Layout& l, std::size_t depth, std::vector<std::string>& leaves, std::size_t& max_depth) {
  max_depth = std::max(max_depth, depth);
  if (const auto* leaf = std::get_if<LayoutPane>(&l)) {
    leaves.push_back(leaf->pane);
    return;
  }
  const auto& s = std::get<LayoutSplit>(l);
  // These are the bounds resize_pane() clamps to, and a NaN or infinite ratio fails here as well.
  EXPECT_TRUE(std::isfinite(s.ratio) && s.ratio >= 0.05f && s.ratio <= 0.95f) << s.ratio;
  collect_leaves(*s.first, depth + 1, leaves, max_depth);
  collect_leaves(*s.second, depth + 1, leaves, max_depth);
}

// Takes the digits after the last colon, so "pane:12" gives 12. If there are none, the result
// stays 0.
std::uint64_t number_of(const std::string& id) {
  std::uint64_t n = 0;
  std::from_chars(id.data() + id.rfind(':') + 1, id.data() + id.size(), n);
  return n;
}

// The id sets cover the whole session, so a pane or surface that appears in two workspaces is
// reported as a duplicate too.
void check_invariants(const SessionState& st) {
  std::set<std::string> workspaces, panes, surfaces, folders;
  for (const auto& f : st.folders) {
    EXPECT_TRUE(folders.insert(f.id).second) << "duplicate " << f.id;
    // A counter below an id in use would sooner or later hand out that id a second time.
    EXPECT_LE(number_of(f.id), st.counters.folder);
  }
  // Needs a second pass, because a folder may be listed before its parent and the set has to be
  // complete first.
  for (const auto& f : st.folders) {
    if (f.parent) {
      EXPECT_TRUE(folders.contains(*f.parent)) << f.id << " in missing " << *f.parent;
    }
    // No folder lies inside itself.
    std::optional<std::string> up = f.parent;
    // The step limit ends the walk when it runs into a loop that does not include this folder.
    // Such a loop is reported when its own members are checked.
    for (std::size_t i = 0; up && i <= st.folders.size(); ++i) {
      ASSERT_NE(*up, f.id) << "folder cycle through " << f.id;
      up = st.folder(*up)->parent;
    }
  }
  for (const auto& ws : st.workspaces) {
    EXPECT_TRUE(workspaces.insert(ws.id).second) << "duplicate " << ws.id;
    EXPECT_LE(number_of(ws.id), st.counters.workspace);
    if (ws.folder) {
      EXPECT_TRUE(folders.contains(*ws.folder)) << ws.id;
    }

    std::vector<std::string> leaves;
    std::size_t depth = 0;
    collect_leaves(ws.layout, 0, leaves, depth);
    EXPECT_LE(depth, kMaxSplitDepth);
    std::vector<std::string> listed;
    for (const auto& p : ws.panes) listed.push_back(p.id);
    // The two orders may differ, since swapping panes changes the layout only. Comparing sorted
    // lists instead of sets also catches a pane that has two leaves.
    std::sort(leaves.begin(), leaves.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(leaves, listed) << "layout and pane list of " << ws.id << ": " << testing::show(ws);
    EXPECT_FALSE(ws.panes.empty()) << ws.id;

    // A workspace may have no focus, as those built by new_workspace() do at first. If one is set,
    // it must name a listed pane.
    if (ws.focused_pane) {
      EXPECT_TRUE(std::any_of(ws.panes.begin(), ws.panes.end(),
                              [&](const auto& p) { return p.id == *ws.focused_pane; }))
          << testing::show(ws);
    }
    for (const auto& p : ws.panes) {
      EXPECT_TRUE(panes.insert(p.id).second) << "duplicate " << p.id;
      EXPECT_LE(number_of(p.id), st.counters.pane);
      // The editor never leaves a pane without surfaces, so neither may the model.
      EXPECT_FALSE(p.surfaces.empty()) << testing::show(ws);
      EXPECT_TRUE(p.active_surface.has_value()) << testing::show(p);
      bool active_found = false;
      for (const auto& s : p.surfaces) {
        EXPECT_TRUE(surfaces.insert(s.id).second) << "duplicate " << s.id;
        EXPECT_LE(number_of(s.id), st.counters.surface);
        // An empty active_surface equals none of the ids, so the flag stays false in that case.
        active_found |= p.active_surface == s.id;
      }
      if (p.active_surface) {
        EXPECT_TRUE(active_found) << testing::show(p);
      }
    }
  }
  if (st.selected_workspace) {
    EXPECT_TRUE(workspaces.contains(*st.selected_workspace));
  }

  // Equal sizes together with the lookups below make the three maps one-to-one. A stale window or
  // pane entry left over from an old binding would make an index larger than terms.
  EXPECT_EQ(st.term_by_window.size(), st.terms.size());
  EXPECT_EQ(st.term_by_pane.size(), st.terms.size());
  for (const auto& [surface, meta] : st.terms) {
    auto w = st.term_by_window.find(meta.window);
    auto p = st.term_by_pane.find(meta.pane);
    EXPECT_TRUE(w != st.term_by_window.end() && w->second == surface) << surface;
    EXPECT_TRUE(p != st.term_by_pane.end() && p->second == surface) << surface;
  }
}

// Applies random edits to one session. The random numbers come from the seed alone, so a failing
// seed can be run again with the same steps.
class Editor {
 public:
  // Successes and failures per operation, so the test can tell that it
  // reached both outcomes of each.
  using Tally = std::map<std::string, std::pair<int, int>>;

  Editor(std::uint32_t seed, Tally& tally) : rng_(seed), st_("h"), tally_(tally) {}

  void run(int steps) {
    for (int i = 0; i < steps; ++i) {
      step();
      check_invariants(st_);
      check_save_load();
      // Stops at the first broken step, so that last_ still names the operation behind it and
      // later steps do not bury the message.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "after step " << i << ": " << last_;
        return;
      }
    }
  }

 private:
  // What is saved reads back as it was.
  void check_save_load() {
    // The state goes through the file format and back after each step, so shapes that only arise
    // from a series of edits are covered too.
    auto loaded = read_state_file(write_state_file(st_));
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(testing::Saved(*loaded), testing::Saved(st_));
  }

  // n must not be 0, since n - 1 would wrap around to the largest value. Callers with a list that
  // may be empty check it first.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::vector<std::string> surface_ids() const { return st_.all_surface_refs(); }
  std::vector<std::string> pane_ids() const {
    std::vector<std::string> out;
    for (const auto& ws : st_.workspaces)
      for (const auto& p : ws.panes) out.push_back(p.id);
    return out;
  }
  std::vector<std::string> folder_ids() const {
    std::vector<std::string> out;
    for (const auto& f : st_.folders) out.push_back(f.id);
    return out;
  }
  // An existing id most of the time, else one that names nothing.
  std::string any(const std::vector<std::string>& ids, const char* kind) {
    // The counters stay far below 999999 in a run of this length, so the id really is unknown. An
    // empty list gives it as well, which keeps pick() from being called with 0.
    if (ids.empty() || chance(8)) return std::string(kind) + ":999999";
    return ids[pick(ids.size())];
  }
  std::optional<std::size_t> index() {
    // Values from 0 to 5 often exceed the length of the list, so clamping gets exercised along
    // with ordinary positions.
    if (chance(30)) return std::nullopt;
    return pick(6);
  }
  SplitSide side() { return static_cast<SplitSide>(pick(4)); }

  void new_workspace() {
    tarn_proto::Workspace ws;
    ws.id = st_.next_workspace();
    ws.title = "w";
    // The ids are drawn once and kept, because the pane, its active surface and the layout leaf
    // must all agree.
    const std::string pane = st_.next_pane();
    const std::string surface = st_.next_surface();
    ws.panes.push_back({.id = pane, .surfaces = {testing::terminal(surface)}, .active_surface = surface});
    ws.layout = Layout{LayoutPane{pane}};
    st_.add_workspace(std::move(ws));
    if (chance(50)) st_.selected_workspace = st_.workspaces.back().id;
  }

  // Runs an operation that reports failure through `ok`; a failure must leave
  // the model exactly as it was.
  template <class F>
  void attempt(const char* what, F&& op) {
    last_ = what;
    // Taken before the operation runs, as the edits work in place and there is nothing to compare
    // with later.
    const Snapshot before(st_);
    const bool ok = op();
    if (!ok) {
      EXPECT_EQ(Snapshot(st_), before) << what << " failed but changed the model";
    }
    // The first use of a name creates its entry with both counts at zero.
    auto& [succeeded, failed] = tally_[what];
    ++(ok ? succeeded : failed);
  }

  void step() {
    // The other operations choose from existing workspaces, so an emptied session has to be
    // refilled first.
    if (st_.workspaces.empty()) return new_workspace();
    switch (pick(18)) {
      case 0:
        last_ = "new workspace";
        return new_workspace();
      case 1: {
        // As the request method does: split the layout, then list the pane.
        const auto& ws = st_.workspaces[pick(st_.workspaces.size())];
        const std::string ws_id = ws.id;
        // The usual choice is a pane of this workspace. The other one can be unknown or belong
        // elsewhere, which makes the split fail.
        const std::string target = chance(15) ? any(pane_ids(), "pane") : ws.panes[pick(ws.panes.size())].id;
        // The id is only predicted here, and next_pane() claims the number after the split has
        // succeeded. Claiming it first would use up an id on a refused split.
        const std::string fresh = "pane:" + std::to_string(st_.counters.pane + 1);
        attempt("split_pane", [&] {
          if (!st_.split_pane(ws_id, target, side(), fresh)) return false;
          st_.next_pane();
          const std::string surface = st_.next_surface();
          // The pane must be listed before add_surface(), which refuses a pane it cannot find.
          // That call then fills the pane and makes the surface active, so the pane is not left
          // empty.
          st_.workspace_mut(ws_id)->panes.push_back({.id = fresh, .surfaces = {}, .active_surface = {}});
          st_.add_surface(fresh, testing::terminal(surface));
          return true;
        });
        return;
      }
      case 2: {
        const std::string pane = any(pane_ids(), "pane");
        last_ = "add_surface";
        // This does not go through attempt(), because the surface counter advances even when the
        // pane is missing, and an unchanged model cannot be expected.
        const std::string id = st_.next_surface();
        st_.add_surface(pane, chance(20) ? testing::browser(id) : testing::terminal(id));
        return;
      }
      case 3:
        return attempt("set_active_surface", [&] { return st_.set_active_surface(any(surface_ids(), "surface")); });
      case 4:
        return attempt("remove_surface", [&] {
          // remove_surface() has no separate error value; an empty list means that the surface was
          // not found.
          return !st_.remove_surface(any(surface_ids(), "surface")).surfaces.empty();
        });
      case 5:
        return attempt("move_surface", [&] {
          return st_.move_surface(any(surface_ids(), "surface"), any(pane_ids(), "pane"), index()).has_value();
        });
      case 6:
        return attempt("transfer_surface", [&] {
          return st_.transfer_surface(any(surface_ids(), "surface"), any(pane_ids(), "pane"), index()).has_value();
        });
      case 7:
        return attempt("split_surface", [&] {
          return st_.split_surface(any(surface_ids(), "surface"), side()).has_value();
        });
      case 8:
        return attempt("split_surface_into", [&] {
          return st_.split_surface_into(any(surface_ids(), "surface"), any(pane_ids(), "pane"), side())
              .has_value();
        });
      case 9:
        return attempt("surface_to_new_workspace", [&] {
          std::optional<std::string> title;
          // The title is missing, blank or real, which covers the fallback to the surface's title
          // as well as a title that is kept.
          if (chance(50)) title = chance(50) ? "  " : "t";
          return st_.surface_to_new_workspace(any(surface_ids(), "surface"), title).has_value();
        });
      case 10: {
        const auto& ws = st_.workspaces[pick(st_.workspaces.size())];
        // One pane may come from anywhere, while the other belongs to this workspace, so the swap
        // fails when they are not together.
        const std::string ws_id = ws.id, a = any(pane_ids(), "pane"), b = ws.panes[pick(ws.panes.size())].id;
        return attempt("swap_panes", [&] { return st_.swap_panes(ws_id, a, b); });
      }
      case 11: {
        const auto& ws = st_.workspaces[pick(st_.workspaces.size())];
        const std::string ws_id = ws.id, p = ws.panes[pick(ws.panes.size())].id;
        // The finite values outside the range are clamped and succeed; NaN and infinity are the
        // ones that must be refused.
        const float ratios[] = {0.0f, 0.3f, 0.5f, 2.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity()};
        const float r = ratios[pick(std::size(ratios))];
        return attempt("resize_pane", [&] { return st_.resize_pane(ws_id, p, r); });
      }
      case 12: {
        const auto folders = folder_ids();
        std::optional<std::string> folder;
        // Only existing folders are chosen, because move_workspace() stores the id without looking
        // it up, and an unknown one would break the folder invariant.
        if (!folders.empty() && chance(60)) folder = folders[pick(folders.size())];
        return attempt("move_workspace", [&] {
          return st_.move_workspace(any(ids(st_.workspaces), "workspace"), folder, index());
        });
      }
      case 13: {
        last_ = "add_folder";
        const auto folders = folder_ids();
        std::optional<std::string> parent;
        if (!folders.empty() && chance(50)) parent = folders[pick(folders.size())];
        st_.add_folder("f", parent);
        return;
      }
      case 14: {
        const auto folders = folder_ids();
        std::optional<std::string> parent;
        // An unknown parent is fine here, since move_folder() looks it up and refuses.
        if (chance(70)) parent = any(folders, "folder");
        return attempt("move_folder", [&] {
          return st_.move_folder(any(folders, "folder"), parent, index()) == FolderMove::Moved;
        });
      }
      case 15:
        return attempt("close_folder", [&] { return st_.close_folder(any(folder_ids(), "folder")); });
      case 16: {
        last_ = "bindings";
        // The small ranges make surfaces, windows and panes collide often, so bindings keep being
        // replaced. The surface need not exist in the tree.
        const std::string surface = "surface:" + std::to_string(pick(6));
        const std::string window = "@" + std::to_string(pick(4)), pane = "%" + std::to_string(pick(4));
        switch (pick(3)) {
          case 0: st_.set_term(surface, window, pane); break;
          case 1: st_.remove_term(surface); break;
          default: st_.remove_window(window); break;
        }
        return;
      }
      case 17: {
        last_ = "records";
        const auto created = static_cast<std::uint64_t>(pick(1000));
        switch (pick(4)) {
          case 0:
            st_.add_notification({.title = "n", .body = "b", .workspace = any(ids(st_.workspaces), "workspace"),
                                  .created_at = created, .read = chance(30)});
            break;
          case 1:
            st_.push_log({.level = static_cast<tarn_proto::LogLevel>(pick(4)), .message = "m", .created_at = created});
            break;
          case 2: {
            TermResume& r = st_.resume_mut(any(surface_ids(), "surface"));
            if (chance(50)) r.cwd = "/w";
            if (chance(50)) r.agent = AgentSession{.agent = "claude", .id = "id-" + std::to_string(created)};
            break;
          }
          default: st_.prune_resume(); break;
        }
        return;
      }
    }
  }

  static std::vector<std::string> ids(const std::vector<tarn_proto::Workspace>& list) {
    return testing::ids(list);
  }

  std::mt19937 rng_;
  SessionState st_;
  std::string last_;
  // Shared by the editors of all seeds, so it has to outlive each of them.
  Tally& tally_;
};

TEST(TreeProperty, RandomEditsKeepTheInvariants) {
  Editor::Tally tally;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Forty seeds of 400 steps make 16000 steps, and with 18 equally likely choices each operation
    // comes up nearly 900 times.
    Editor(seed, tally).run(400);
    if (HasFailure()) return;
  }
  // This is the number of different names passed to attempt(), so it has to change when an
  // operation is added there or removed.
  EXPECT_EQ(tally.size(), 13u);
  for (const auto& [what, counts] : tally) {
    // Guards the test itself: an operation that hardly ever succeeded or failed would leave one of
    // its paths practically unchecked.
    EXPECT_GT(counts.first, 10) << what << " rarely succeeded";
    EXPECT_GT(counts.second, 10) << what << " rarely failed";
  }
}

}  // namespace
}  // namespace tarn_core::tree
