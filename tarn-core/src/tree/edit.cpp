// Editing operations: panes, surfaces, workspaces and folders.
//
// Each operation does every lookup and test before its first change, so a
// failure leaves the model as it was. After a removal, focus, active surface
// and selection fall back to the first remaining pane, surface or workspace
// in list order.

#include <algorithm>
#include <cmath>

#include "tarn_core/tree/layout.hpp"
#include "tarn_core/tree/session_state.hpp"
#include "tarn_proto/utf8.hpp"
#include "tree/internal.hpp"

namespace tarn_core::tree {

using tarn_proto::Folder;
using tarn_proto::Layout;
using tarn_proto::Pane;
using LayoutPane = tarn_proto::layout::Pane;
using LayoutSplit = tarn_proto::layout::Split;
using tarn_proto::Surface;
using tarn_proto::Workspace;

namespace {

// Bounds for every ratio resize_pane stores, so neither side of a split can shrink to nothing: a
// request of 0 is kept as 0.05, one of 1.2 as 0.95.
constexpr float kMinRatio = 0.05f;
constexpr float kMaxRatio = 0.95f;

// Inserts at `index`, or at the end when absent or beyond the end.
template <class T>
void insert_at(std::vector<T>& list, std::optional<std::size_t> index, T value) {
  // An index counts positions in the list as it is now. Callers that move an item within one list
  // take it out first, so for them it counts without that item.
  const std::size_t at = index ? std::min(*index, list.size()) : list.size();
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
}

// Takes the surface at `pos` out of its pane; when it was the active one, the
// first remaining surface becomes active.
Surface take_surface(Pane& pane, std::size_t pos) {
  // `pos` must be a valid position; it is not checked. The surface is moved out before the erase,
  // which leaves its id readable for the test below.
  Surface s = std::move(pane.surfaces[pos]);
  pane.surfaces.erase(pane.surfaces.begin() + static_cast<std::ptrdiff_t>(pos));
  // Tested after the erase, so front() is a surface that stays: with a, b, c and b active, taking
  // b activates a. An emptied pane has no active surface, and dealing with such a pane is left to
  // the caller.
  if (pane.active_surface == s.id) {
    pane.active_surface = pane.surfaces.empty() ? std::nullopt
                                                : std::optional<std::string>(pane.surfaces.front().id);
  }
  return s;
}

bool has_pane(const Workspace& ws, std::string_view id) {
  return std::any_of(ws.panes.begin(), ws.panes.end(), [&](const Pane& p) { return p.id == id; });
}

}  // namespace

// ---- Panes ----

bool SessionState::split_pane(std::string_view workspace_id, std::string_view pane, SplitSide side,
                              std::string_view new_pane) {
  // Only the layout gains the new leaf. No Pane is added to ws->panes here, so the caller has to
  // keep list and layout in step, as split_surface does for its own split.
  Workspace* ws = workspace_mut(workspace_id);
  return ws && split_layout(ws->layout, pane, new_pane, side);
}

bool SessionState::swap_panes(std::string_view workspace_id, std::string_view a, std::string_view b) {
  Workspace* ws = workspace_mut(workspace_id);
  // Both panes must be in this workspace's list before the layout is touched. Swapping a pane with
  // itself counts as success and changes nothing, and the pane list keeps its order in either
  // case.
  if (!ws || !has_pane(*ws, a) || !has_pane(*ws, b)) return false;
  if (a != b) swap_layout_panes(ws->layout, a, b);
  return true;
}

// Walks down from the root, each time into the child that holds the pane, and sets the ratio of
// the split directly above that pane. In split(A, split(B, C)), resizing C changes the inner split
// and resizing A the outer one. The ratio is stored the same way whether the pane is the first or
// the second child.
bool SessionState::resize_pane(std::string_view workspace_id, std::string_view pane, float ratio) {
  // Clamping cannot repair NaN, and an infinite ratio means nothing on screen.
  if (!std::isfinite(ratio)) return false;
  Workspace* ws = workspace_mut(workspace_id);
  if (!ws) return false;
  // A workspace of a single pane has a leaf as its root and no split to resize, so the loop is
  // skipped and the result is false.
  LayoutSplit* split = std::get_if<LayoutSplit>(&ws->layout);
  while (split) {
    Layout* next = layout_contains(*split->first, pane)    ? &*split->first
                   : layout_contains(*split->second, pane) ? &*split->second
                                                           : nullptr;
    if (!next) return false;
    // The chosen child contains the pane, so if it is a leaf it is the pane itself, and `split` is
    // its direct parent.
    if (std::holds_alternative<LayoutPane>(*next)) {
      split->ratio = std::clamp(ratio, kMinRatio, kMaxRatio);
      return true;
    }
    split = std::get_if<LayoutSplit>(next);
  }
  return false;
}

// ---- Surfaces ----

bool SessionState::add_surface(std::string_view pane, Surface surface) {
  observe_ref(surface.id);
  auto loc = locate_pane(pane);
  if (!loc) return false;
  Workspace& ws = workspaces[loc->workspace];
  Pane& p = ws.panes[loc->pane];
  // The id has to be copied before the next line moves the surface away.
  p.active_surface = surface.id;
  p.surfaces.push_back(std::move(surface));
  ws.focused_pane = p.id;
  return true;
}

// Also focuses the pane that holds the surface. The selected workspace is left as it is, even when
// the surface lies in another one.
bool SessionState::set_active_surface(std::string_view surface) {
  auto pos = find_surface(*this, surface);
  if (!pos) return false;
  Workspace& ws = workspaces[pos->workspace];
  Pane& p = ws.panes[pos->pane];
  p.active_surface = std::string(surface);
  ws.focused_pane = p.id;
  return true;
}

namespace {

// Takes the workspace at `pos` out; a selection of it falls back to the
// workspace now first.
Workspace remove_workspace_at(SessionState& st, std::size_t pos) {
  // Moved out first, so that ws.id can still be compared after the erase. The erase shifts every
  // later workspace down by one: positions and references the caller took earlier no longer hold.
  Workspace ws = std::move(st.workspaces[pos]);
  st.workspaces.erase(st.workspaces.begin() + static_cast<std::ptrdiff_t>(pos));
  // Gone, it is no longer there to be found by an import of the same.
  if (st.imported) {
    st.imported->erase(ws.id);
    // An emptied set is dropped altogether, so `imported` is either absent or names at least one
    // workspace.
    if (st.imported->empty()) st.imported.reset();
  }
  if (st.selected_workspace == ws.id) {
    st.selected_workspace = st.workspaces.empty()
                                ? std::nullopt
                                : std::optional<std::string>(st.workspaces.front().id);
  }
  return ws;
}

// Drops every pane named `id` from the list, except the one at `keep`.
void erase_panes(Workspace& ws, std::string_view id, std::optional<std::size_t> keep = std::nullopt) {
  // `keep` is a position in the list before anything is dropped, which is why the list is rebuilt
  // by index. With p1, p2, p1, dropping p1 and keeping 2 leaves p2, p1. Without `keep` no position
  // matches and every pane of that id goes.
  std::vector<Pane> kept;
  kept.reserve(ws.panes.size());
  for (std::size_t i = 0; i < ws.panes.size(); ++i)
    if (ws.panes[i].id != id || i == keep) kept.push_back(std::move(ws.panes[i]));
  ws.panes = std::move(kept);
}

}  // namespace

// Hands the whole workspace to the caller, panes and surfaces included. The helper looks after the
// selection and the set of imported ids.
std::optional<Workspace> SessionState::remove_workspace(std::string_view workspace_id) {
  auto pos = workspace_index(workspace_id);
  if (!pos) return std::nullopt;
  return remove_workspace_at(*this, *pos);
}

// Removal cascades: a pane left without surfaces goes too, and a workspace left without layout
// goes with it. With s1 in p1 and s2 in p2, removing s1 leaves p2 as the whole layout, and
// removing s2 then takes the workspace out. The result names what went; for an unknown surface it
// is empty.
Removed SessionState::remove_surface(std::string_view surface_arg) {
  // The argument may view a string inside the model, which the edit moves.
  const std::string surface(surface_arg);
  Removed removed;
  auto pos = find_surface(*this, surface);
  if (!pos) return removed;
  removed.surfaces.emplace_back(surface);

  Workspace& ws = workspaces[pos->workspace];
  Pane& pane = ws.panes[pos->pane];
  std::erase_if(pane.surfaces, [&](const Surface& s) { return s.id == surface; });
  if (pane.active_surface == surface) {
    pane.active_surface = pane.surfaces.empty() ? std::nullopt
                                                : std::optional<std::string>(pane.surfaces.front().id);
  }
  if (!pane.surfaces.empty()) return removed;

  // Copied because erase_panes replaces the pane list, after which `pane` refers to nothing.
  const std::string pane_id = pane.id;
  std::optional<Layout> rest = remove_pane_layout(ws.layout, pane_id);
  // No layout remains, so this was the last pane. The workspace list has not changed since the
  // lookup, so the position is still right; `ws` must not be used after this call.
  if (!rest) {
    removed.workspace = remove_workspace_at(*this, pos->workspace).id;
    return removed;
  }
  ws.layout = std::move(*rest);
  // List and layout lose the pane together, before the focus falls back, so the first pane in the
  // list is one that remains.
  erase_panes(ws, pane_id);
  if (ws.focused_pane == pane_id) {
    ws.focused_pane = ws.panes.empty() ? std::nullopt : std::optional<std::string>(ws.panes.front().id);
  }
  return removed;
}

// Works within one workspace only; transfer_surface handles a target in another. The moved surface
// becomes active and its new pane focused. Returns the id of the pane it ends in.
std::expected<std::string, MoveError> SessionState::move_surface(std::string_view surface,
                                                                 std::string_view target_pane,
                                                                 std::optional<std::size_t> index) {
  auto pos = find_surface(*this, surface);
  if (!pos) return std::unexpected(MoveError::SurfaceNotFound);
  auto target = locate_pane(target_pane);
  if (!target) return std::unexpected(MoveError::PaneNotFound);
  if (target->workspace != pos->workspace) return std::unexpected(MoveError::DifferentWorkspaces);

  Workspace& ws = workspaces[pos->workspace];
  // A move within the same pane is a reorder. The surface is out of the list when `index` is
  // applied: with a, b, c, moving a to 1 gives b, a, c. The pane may be empty for a moment but
  // gets its surface back, so no cleanup is needed.
  if (target->pane == pos->pane) {
    Pane& pane = ws.panes[pos->pane];
    Surface s = std::move(pane.surfaces[pos->surface]);
    pane.surfaces.erase(pane.surfaces.begin() + static_cast<std::ptrdiff_t>(pos->surface));
    pane.active_surface = s.id;
    insert_at(pane.surfaces, index, std::move(s));
    ws.focused_pane = pane.id;
    return pane.id;
  }

  Pane& source = ws.panes[pos->pane];
  Pane& dest = ws.panes[target->pane];
  Surface s = take_surface(source, pos->surface);
  dest.active_surface = s.id;
  insert_at(dest.surfaces, index, std::move(s));
  ws.focused_pane = dest.id;
  // Taken before erase_panes rebuilds the list, which leaves both `source` and `dest` dangling.
  const std::string dest_id = dest.id;

  if (source.surfaces.empty()) {
    // An emptied pane leaves both the layout and the pane list, so every
    // listed pane stays a leaf.
    const std::string source_id = source.id;
    std::optional<Layout> rest = remove_pane_layout(ws.layout, source_id);
    // If nothing remains of the layout without the source, the target becomes its only leaf, since
    // it now holds the surface.
    ws.layout = rest ? std::move(*rest) : Layout{LayoutPane{dest_id}};
    // The target's position is kept even if its id equals the source's, so the pane that just
    // received the surface is not dropped.
    erase_panes(ws, source_id, target->pane);
  }
  return dest_id;
}

std::expected<Transferred, MoveError> SessionState::transfer_surface(
    std::string_view surface, std::string_view target_arg, std::optional<std::size_t> index) {
  const std::string target_pane(target_arg);  // may view a string the removal moves
  auto pos = find_surface(*this, surface);
  if (!pos) return std::unexpected(MoveError::SurfaceNotFound);
  auto target = locate_pane(target_pane);
  if (!target) return std::unexpected(MoveError::PaneNotFound);
  if (target->workspace == pos->workspace) {
    auto moved = move_surface(surface, target_pane, index);
    if (!moved) return std::unexpected(moved.error());
    return Transferred{.pane = std::move(*moved), .removed_workspace = std::nullopt};
  }

  // Copied rather than moved out: remove_surface has to find the surface by its id to clear up the
  // pane and workspace it leaves.
  Surface copy = workspaces[pos->workspace].panes[pos->pane].surfaces[pos->surface];
  Removed removed = remove_surface(surface);
  // The removal may have taken a workspace out, shifting positions. The
  // target, the first pane of its id, lay outside the surface's workspace, so
  // it is still there.
  target = locate_pane(target_pane);
  Workspace& ws = workspaces[target->workspace];
  Pane& dest = ws.panes[target->pane];
  dest.active_surface = copy.id;
  insert_at(dest.surfaces, index, std::move(copy));
  ws.focused_pane = dest.id;
  // Names the source workspace when this was its last surface. If that one was selected, the
  // selection has gone to the first workspace in the list, which need not be the target's.
  return Transferred{.pane = dest.id, .removed_workspace = std::move(removed.workspace)};
}

std::expected<std::string, MoveError> SessionState::split_surface(std::string_view surface,
                                                                  SplitSide side) {
  auto pos = find_surface(*this, surface);
  if (!pos) return std::unexpected(MoveError::SurfaceNotFound);
  Workspace& ws = workspaces[pos->workspace];
  // A lone surface already has a pane to itself. The existing pane's id is returned, with no split
  // and no change of focus.
  if (ws.panes[pos->pane].surfaces.size() == 1) return ws.panes[pos->pane].id;
  const std::string pane_id = ws.panes[pos->pane].id;
  // Splitting a leaf puts both halves one level deeper, so a leaf already at the limit is refused.
  // This comes before the first change and before a new pane id is drawn.
  if (auto depth = layout_leaf_depth(ws.layout, pane_id); depth && *depth >= tarn_proto::kMaxSplitDepth)
    return std::unexpected(MoveError::TooDeep);

  std::string new_id = next_pane();
  Surface s = take_surface(ws.panes[pos->pane], pos->surface);
  Pane added{.id = new_id, .surfaces = {}, .active_surface = s.id};
  added.surfaces.push_back(std::move(s));
  // Adding to the list may relocate the panes, which is why the source pane is reached by index
  // above and its id was copied.
  ws.panes.push_back(std::move(added));
  split_layout(ws.layout, pane_id, new_id, side);
  ws.focused_pane = new_id;
  return new_id;
}

std::expected<std::string, MoveError> SessionState::split_surface_into(std::string_view surface_arg,
                                                                       std::string_view target_pane,
                                                                       SplitSide side) {
  const std::string surface(surface_arg);  // may view a string the move relocates
  auto pos = find_surface(*this, surface);
  if (!pos) return std::unexpected(MoveError::SurfaceNotFound);
  auto target = locate_pane(target_pane);
  if (!target) return std::unexpected(MoveError::PaneNotFound);
  if (target->workspace != pos->workspace) return std::unexpected(MoveError::DifferentWorkspaces);

  // Refuse before moving anything when the split that follows the move would
  // be too deep: work out the target's leaf depth in the layout as it will be.
  const Workspace& ws = workspaces[pos->workspace];
  const Pane& source = ws.panes[pos->pane];
  const Pane& dest = ws.panes[target->pane];
  const bool same = target->pane == pos->pane;
  // Surfaces the target will hold after the move: a pane of 2 receiving one from elsewhere counts
  // 3, while a move within a pane of 3 stays at 3. With a count of 1, split_surface returns
  // without splitting, so depth does not matter.
  const std::size_t dest_count = same ? source.surfaces.size() : dest.surfaces.size() + 1;
  if (dest_count > 1) {
    std::optional<std::size_t> depth;
    // Moving the source's only surface removes its pane, which can lift the target. In split(S,
    // split(T, U)), T comes one level up once S is gone, so a split refused today may be allowed
    // then.
    if (!same && source.surfaces.size() == 1) {
      std::optional<Layout> rest = remove_pane_layout(ws.layout, source.id);
      depth = rest ? layout_leaf_depth(*rest, dest.id) : std::optional<std::size_t>(0);
    } else {
      depth = layout_leaf_depth(ws.layout, dest.id);
    }
    if (depth && *depth >= tarn_proto::kMaxSplitDepth) return std::unexpected(MoveError::TooDeep);
  }

  // Replaces strings and possibly the pane list, so `ws`, `source` and `dest` are not used from
  // here on. split_surface looks the surface up afresh and finds it in the target pane.
  auto moved = move_surface(surface, target_pane, std::nullopt);
  if (!moved) return moved;
  return split_surface(surface, side);
}

Workspace one_pane_workspace(OnePaneWorkspace parts) {
  Workspace ws;
  ws.id = std::move(parts.id);
  ws.title = std::move(parts.title);
  ws.folder = std::move(parts.folder);
  ws.cwd = std::move(parts.cwd);
  // The pane id serves as leaf, list entry and focus, so it is copied until its last use below.
  // Likewise the surface's id is read before the surface is moved in.
  ws.layout = Layout{LayoutPane{parts.pane}};
  Pane pane{.id = parts.pane, .surfaces = {}, .active_surface = parts.surface.id};
  pane.surfaces.push_back(std::move(parts.surface));
  ws.panes.push_back(std::move(pane));
  ws.focused_pane = std::move(parts.pane);
  return ws;
}

std::expected<NewWorkspace, MoveError> SessionState::surface_to_new_workspace(
    std::string_view surface, std::optional<std::string> title) {
  auto pos = find_surface(*this, surface);
  if (!pos) return std::unexpected(MoveError::SurfaceNotFound);
  const Workspace& old = workspaces[pos->workspace];
  std::size_t count = 0;
  for (const Pane& p : old.panes) count += p.surfaces.size();
  // The surfaces of all panes are counted, not just those of its own pane. Moving out the only one
  // would merely swap one workspace for another.
  if (count <= 1) return std::unexpected(MoveError::OnlySurface);

  // Everything needed from the old workspace is copied now, since the removal and the added
  // workspace below change the model under `old`.
  const std::string old_id = old.id;
  std::optional<std::string> folder = old.folder;
  std::string cwd = old.cwd;
  Surface moved = old.panes[pos->pane].surfaces[pos->surface];

  remove_surface(surface);
  std::string ws_id = next_workspace();
  std::string pane_id = next_pane();

  // An absent or blank title falls back to the surface's own.
  std::string ws_title = title && !tarn_proto::utf8::is_blank(*title) ? std::move(*title) : moved.title;
  add_workspace(one_pane_workspace({.id = ws_id,
                                    .title = std::move(ws_title),
                                    .folder = std::move(folder),
                                    .cwd = std::move(cwd),
                                    .pane = pane_id,
                                    .surface = std::move(moved)}));

  // Relies on add_workspace having put the new one last, and moves it to just after the workspace
  // it came from: A, B, C, N with A as the old one becomes A, N, B, C. Taking the last one off
  // does not shift the old one's position.
  if (auto k = workspace_index(old_id)) {
    Workspace added = std::move(workspaces.back());
    workspaces.pop_back();
    workspaces.insert(workspaces.begin() + static_cast<std::ptrdiff_t>(*k + 1), std::move(added));
  }
  return NewWorkspace{.workspace = std::move(ws_id), .pane = std::move(pane_id)};
}

// ---- Sidebar order ----

bool SessionState::move_workspace(std::string_view workspace_id, std::optional<std::string> folder,
                                  std::optional<std::size_t> index) {
  // `index` counts through the whole workspace list with this one taken out, not just the
  // workspaces of the folder: with a, b, c, moving a to 1 gives b, a, c. The folder id is stored
  // without a check that it exists.
  auto pos = workspace_index(workspace_id);
  if (!pos) return false;
  Workspace ws = std::move(workspaces[*pos]);
  workspaces.erase(workspaces.begin() + static_cast<std::ptrdiff_t>(*pos));
  ws.folder = std::move(folder);
  insert_at(workspaces, index, std::move(ws));
  return true;
}

FolderMove SessionState::move_folder(std::string_view folder_id, std::optional<std::string> parent,
                                     std::optional<std::size_t> index) {
  auto it = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.id == folder_id; });
  if (it == folders.end()) return FolderMove::FolderNotFound;

  if (parent) {
    const Folder* p = folder(*parent);
    if (!p) return FolderMove::ParentNotFound;
    if (*parent == folder_id) return FolderMove::Cycle;
    // Bounded, so a loop already present among other folders cannot hang it.
    std::optional<std::string> current = p->parent;
    // Climbs from the new parent towards the top; meeting the folder on the way means it would end
    // up beneath itself. With A over B over C, moving A under C visits B, then A, and is refused.
    // A parent id that no folder has ends the climb.
    for (std::size_t step = 0; step <= folders.size() && current; ++step) {
      if (*current == folder_id) return FolderMove::Cycle;
      const Folder* up = folder(*current);
      current = up ? up->parent : std::nullopt;
    }
  }

  Folder moved = std::move(*it);
  folders.erase(it);
  // Stays at the end of the list when no index is given or the new parent has too few children.
  std::size_t at = folders.size();
  if (index) {
    // Here the index counts only folders with the same new parent, the moved one left out. With x
    // in P, y in Q, z in P, index 1 under P stops at z, position 2, and index 2 goes to the end.
    std::size_t sibling = 0;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (folders[i].parent != parent) continue;
      if (sibling++ == *index) {
        at = i;
        break;
      }
    }
  }
  // Moved only now, because the loop above still compares against `parent`.
  moved.parent = std::move(parent);
  folders.insert(folders.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
  return FolderMove::Moved;
}

bool SessionState::close_folder(std::string_view folder_id) {
  const Folder* f = folder(folder_id);
  if (!f) return false;
  // The erase below invalidates `f` and may destroy the string `folder_id` views, so both values
  // are copied first.
  const std::string id(folder_id);
  const std::optional<std::string> parent = f->parent;
  std::erase_if(folders, [&](const Folder& x) { return x.id == id; });
  // What the folder held moves up one level, to its parent or to no folder at all. Workspaces and
  // subfolders keep their places in their lists, and nothing inside is closed.
  for (Workspace& ws : workspaces)
    if (ws.folder == id) ws.folder = parent;
  for (Folder& x : folders)
    if (x.parent == id) x.parent = parent;
  return true;
}

}  // namespace tarn_core::tree
