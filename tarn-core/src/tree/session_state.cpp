// Identifiers, lookups, adding folders and workspaces, and the snapshot.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "tarn_core/tree/session_state.hpp"
#include "tree/internal.hpp"

namespace tarn_core::tree {

using tarn_proto::Folder;
using tarn_proto::Surface;
using tarn_proto::Workspace;

namespace {

std::string make_ref(std::string_view kind, std::uint64_t n) {
  std::string s(kind);
  s += ':';
  s += std::to_string(n);
  return s;
}

// An unsigned 64-bit decimal with an optional "+" before at least one digit.
std::optional<std::uint64_t> parse_ref_number(std::string_view s) {
  // `from_chars` accepts no plus sign, so one is taken off by hand; a second one makes the parse
  // fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text has to be consumed: "12x" stops at the x and is refused, and a number past 64
  // bits sets `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// The counter goes up before it is used, so it holds the last number handed out: at 4, the next
// folder is "folder:5".
std::string SessionState::next_folder() { return make_ref("folder", ++counters.folder); }
std::string SessionState::next_workspace() { return make_ref("workspace", ++counters.workspace); }
std::string SessionState::next_pane() { return make_ref("pane", ++counters.pane); }
std::string SessionState::next_surface() { return make_ref("surface", ++counters.surface); }

// Raises the counter of the id's kind to the id's number, so that the `next_` methods do not hand
// that number out again. Ids of another kind, or without a readable number, change nothing.
void SessionState::observe_ref(std::string_view id) {
  // The kind ends at the first colon and the number starts after the last one, so "pane:x:9"
  // counts as pane 9.
  const std::string_view kind = id.substr(0, id.find(':'));
  const std::size_t last = id.rfind(':');
  const std::string_view number = last == std::string_view::npos ? id : id.substr(last + 1);

  std::uint64_t* counter = nullptr;
  if (kind == "folder") {
    counter = &counters.folder;
  } else if (kind == "workspace") {
    counter = &counters.workspace;
  } else if (kind == "pane") {
    counter = &counters.pane;
  } else if (kind == "surface") {
    counter = &counters.surface;
  } else {
    return;
  }
  // A counter is not lowered: with panes at 4, "pane:9" lifts it to 9 and the next pane is 10,
  // while "pane:3" leaves it at 4.
  if (auto n = parse_ref_number(number); n && *n > *counter) *counter = *n;
}

namespace {

// The number in a notification id "n{created}-{number}", when it is one.
std::optional<std::uint64_t> notification_number(std::string_view id) {
  const std::size_t dash = id.find('-');
  if (id.size() < 2 || id.front() != 'n' || dash == std::string_view::npos) return std::nullopt;
  // The id starts with 'n', so the dash is at position 1 or later and `dash - 1` cannot wrap below
  // zero.
  const std::string_view created = id.substr(1, dash - 1);
  const std::string_view number = id.substr(dash + 1);
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Plain digits are required in both parts, since `parse_ref_number` alone would let the "+" in
  // "n17-+4" through. The value of the first part is not used.
  if (!digits(created) || !digits(number)) return std::nullopt;
  return parse_ref_number(number);
}

}  // namespace

// Lifts counters that lag behind the ids the state already holds, so that new ids do not repeat
// them. `read_state_file` runs it on what it has read and compares the counters before and after
// to report which were raised. A notification "n17-4" found with its counter at 4 lifts that
// counter to 5.
void SessionState::observe_held_ids() {
  // Ids are numbers to every client, exact only up to 2^53; a counter
  // raised past that (by an id edited in by hand) would hand out ids no
  // client reads right, and wrap at the top.
  constexpr std::uint64_t kHighest = std::uint64_t{1} << 53;
  // The limit is checked here because `observe_ref` has none of its own; a number of exactly 2^53
  // still counts.
  auto held = [&](std::string_view id) {
    const std::size_t last = id.rfind(':');
    auto n = parse_ref_number(last == std::string_view::npos ? id : id.substr(last + 1));
    if (n && *n <= kHighest) observe_ref(id);
  };
  for (const auto& f : folders) held(f.id);
  for (const auto& ws : workspaces) {
    held(ws.id);
    for (const auto& pane : ws.panes) {
      held(pane.id);
      for (const Surface& s : pane.surfaces) held(s.id);
    }
  }
  // The number in an id is the counter before it was counted up.
  for (const auto& n : notifications)
    if (auto k = notification_number(n.id); k && *k >= counters.notification && *k < kHighest)
      counters.notification = *k + 1;
  // A note left behind by its workspace would take the next one made under
  // its id for an import.
  if (imported)
    for (const auto& [ws, note] : *imported) held(ws);
}

// The first match in list order. The pointer leads into the `workspaces` vector, so adding a
// workspace can leave it dangling.
const Workspace* SessionState::workspace(std::string_view id) const {
  for (const Workspace& ws : workspaces)
    if (ws.id == id) return &ws;
  return nullptr;
}

Workspace* SessionState::workspace_mut(std::string_view id) {
  // Casting const away is allowed here because this method is itself non-const; it keeps one
  // search for both forms.
  return const_cast<Workspace*>(std::as_const(*this).workspace(id));
}

const Folder* SessionState::folder(std::string_view id) const {
  for (const Folder& f : folders)
    if (f.id == id) return &f;
  return nullptr;
}

// There is no index by id, so this walks the tree. The positions hold until a workspace, pane or
// surface is added, removed or moved.
std::optional<SurfacePos> find_surface(const SessionState& st, std::string_view id) {
  for (std::size_t w = 0; w < st.workspaces.size(); ++w) {
    const auto& panes = st.workspaces[w].panes;
    for (std::size_t p = 0; p < panes.size(); ++p) {
      const auto& surfaces = panes[p].surfaces;
      for (std::size_t s = 0; s < surfaces.size(); ++s)
        if (surfaces[s].id == id) return SurfacePos{w, p, s};
    }
  }
  return std::nullopt;
}

const Surface* SessionState::surface(std::string_view id) const {
  auto pos = find_surface(*this, id);
  if (!pos) return nullptr;
  return &workspaces[pos->workspace].panes[pos->pane].surfaces[pos->surface];
}

Surface* SessionState::surface_mut(std::string_view id) {
  return const_cast<Surface*>(std::as_const(*this).surface(id));
}

// A copy, so unlike the pointer from `surface` it stays usable after the tree changes.
std::optional<Surface> SessionState::surface_cloned(std::string_view id) const {
  if (const Surface* s = surface(id)) return *s;
  return std::nullopt;
}

std::optional<PaneLocation> SessionState::locate_pane(std::string_view pane) const {
  for (std::size_t w = 0; w < workspaces.size(); ++w) {
    const auto& panes = workspaces[w].panes;
    for (std::size_t p = 0; p < panes.size(); ++p)
      if (panes[p].id == pane) return PaneLocation{w, p};
  }
  return std::nullopt;
}

std::optional<std::size_t> SessionState::workspace_index(std::string_view id) const {
  for (std::size_t w = 0; w < workspaces.size(); ++w)
    if (workspaces[w].id == id) return w;
  return std::nullopt;
}

std::optional<std::string> SessionState::workspace_of_surface(std::string_view surface) const {
  auto pos = find_surface(*this, surface);
  if (!pos) return std::nullopt;
  return workspaces[pos->workspace].id;
}

std::optional<std::string> SessionState::pane_of_surface(std::string_view surface) const {
  auto pos = find_surface(*this, surface);
  if (!pos) return std::nullopt;
  return workspaces[pos->workspace].panes[pos->pane].id;
}

// An import that has no workspace yet matches no id, since an empty optional differs from every
// value.
const ImportInProgress* SessionState::import_building(std::string_view workspace) const {
  for (const auto& [n, imp] : imports)
    if (imp.workspace == workspace) return &imp;
  return nullptr;
}

ImportInProgress* SessionState::import_building_mut(std::string_view workspace) {
  return const_cast<ImportInProgress*>(std::as_const(*this).import_building(workspace));
}

bool SessionState::made_by_import(std::string_view surface) const {
  for (const auto& [n, imp] : imports)
    if (imp.made.contains(surface)) return true;
  return false;
}

// Goes through the workspaces rather than the notes, so a note whose workspace has left the tree
// is not found.
std::optional<std::string> SessionState::imported_from_kelp(std::string_view kelp) const {
  if (!imported) return std::nullopt;
  // The first in the tree's order, should a file hold two.
  for (const auto& ws : workspaces)
    if (auto it = imported->find(ws.id); it != imported->end() && it->second.kelp == kelp) return ws.id;
  return std::nullopt;
}

void SessionState::note_imported(std::string_view workspace, std::string kelp) {
  // The map is made with the first note. A later note for the same workspace replaces the earlier
  // one.
  if (!imported) imported.emplace();
  (*imported)[std::string(workspace)] = ImportedFrom{std::move(kelp)};
}

// Same order as `find_surface` searches; an id held twice is listed twice.
std::vector<std::string> SessionState::all_surface_refs() const {
  std::vector<std::string> ids;
  for (const Workspace& ws : workspaces)
    for (const auto& pane : ws.panes)
      for (const Surface& s : pane.surfaces) ids.push_back(s.id);
  return ids;
}

// Tries the focused pane first, then the panes in list order. An unknown workspace, or one whose
// panes have neither an active surface nor a surface at all, gives nothing.
std::optional<std::string> SessionState::focused_surface(std::string_view workspace_id) const {
  const Workspace* ws = workspace(workspace_id);
  if (!ws) return std::nullopt;
  // A pane's active surface is trusted as it stands, even when it names a
  // surface no longer in the pane.
  auto current = [](const tarn_proto::Pane& p) -> std::optional<std::string> {
    if (p.active_surface) return p.active_surface;
    if (!p.surfaces.empty()) return p.surfaces.front().id;
    return std::nullopt;
  };
  if (ws->focused_pane) {
    for (const auto& p : ws->panes) {
      if (p.id != *ws->focused_pane) continue;
      // A focused pane with nothing to show does not end the search: it falls through to the scan
      // of the panes below.
      if (auto s = current(p)) return s;
      break;
    }
  }
  for (const auto& p : ws->panes)
    if (auto s = current(p)) return s;
  return std::nullopt;
}

// The caller gets a copy; changing it does not change the folder in the tree.
Folder SessionState::add_folder(std::string name, std::optional<std::string> parent) {
  Folder f{.id = next_folder(), .name = std::move(name), .parent = std::move(parent), .collapsed = false};
  folders.push_back(f);
  return f;
}

// The workspace arrives with its ids already set, perhaps not from this state's counters, so each
// is observed before it joins the tree.
std::string SessionState::add_workspace(Workspace ws) {
  observe_ref(ws.id);
  for (const auto& pane : ws.panes) {
    observe_ref(pane.id);
    for (const Surface& s : pane.surfaces) observe_ref(s.id);
  }
  // A focus that is already set is kept, and a workspace without panes stays without one.
  if (!ws.focused_pane && !ws.panes.empty()) ws.focused_pane = ws.panes.front().id;
  // Copied out before the move below, which may leave `ws.id` empty.
  std::string id = ws.id;
  workspaces.push_back(std::move(ws));
  return id;
}

// Counters, notifications, logs, resume records and running imports are not part of the snapshot.
tarn_proto::Tree SessionState::to_tree() const {
  return tarn_proto::Tree{
      .host = host, .folders = folders, .workspaces = workspaces, .selected_workspace = selected_workspace};
}

}  // namespace tarn_core::tree
