// Parameter readers, target resolution and the focus snapshot.

#include "tarn_core/rpc/params.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "tarn_core/text/text.hpp"

namespace tarn_core::rpc {

using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;
using tarn_proto::RpcResponse;

namespace {

// Reads JSON parameters and turns them into ids that exist in the session tree. To the readers a
// missing key, a value of the wrong type and parameters that are no object are all the same, none,
// so the defaults are up to the handlers. normalize_targets rewrites digits and titles into ids,
// and must come before the resolvers, which know ids only. The resolvers go from a named target to
// the caller and then to the selection, but a named target that is unknown gives none. Nothing
// here takes the tree lock; the caller has to hold it.
const nlohmann::json* member(const Params& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

bool all_digits(std::string_view t) {
  // all_of is true for an empty string, so emptiness is tested first; otherwise "" would become a
  // bare "surface:".
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rewrites a string of digits under `key` into "<prefix><digits>".
void number_to_ref(Params& p, const char* key, std::string_view prefix) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return;
  const auto& v = it->get_ref<const std::string&>();
  // "3" becomes "surface:3", which is no longer all digits, so a second run leaves it alone. The
  // new string is complete before it replaces the one v refers to.
  if (all_digits(v)) *it = std::string(prefix) + v;
}

const std::string* str_member(const Params& p, std::string_view key) {
  const auto* v = member(p, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<std::string> s(const Params& p, std::string_view key) {
  if (const auto* v = str_member(p, key)) return *v;
  return std::nullopt;
}

std::optional<bool> b(const Params& p, std::string_view key) {
  const auto* v = member(p, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

// Whole numbers from 0 up; -1, 2.5 and "7" all give none.
std::optional<std::uint64_t> u(const Params& p, std::string_view key) {
  const auto* v = member(p, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Values built in code rather than parsed keep non-negative integers signed.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Integers count as numbers too. The narrowing can turn a large value into infinity, so callers
// have to bound the result, as pane_resize and progress_set do.
std::optional<float> f(const Params& p, std::string_view key) {
  const auto* v = member(p, key);
  if (!v || !v->is_number()) return std::nullopt;
  return static_cast<float>(v->get<double>());
}

std::optional<std::uint16_t> u16_saturated(const Params& p, std::string_view key) {
  auto v = u(p, key);
  if (!v) return std::nullopt;
  // Limited before the narrowing: 70000 gives 65535, where a plain cast would wrap to 4464.
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::uint16_t>::max()));
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 and not a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

RpcResponse err(std::uint64_t id, RpcErrorCode code, std::string message) {
  return RpcResponse::failure(id, code, std::move(message));
}

RpcError move_err(tree::MoveError e) {
  switch (e) {
    case tree::MoveError::SurfaceNotFound: return {RpcErrorCode::NotFound, "surface not found"};
    case tree::MoveError::PaneNotFound: return {RpcErrorCode::NotFound, "pane not found"};
    case tree::MoveError::DifferentWorkspaces:
      return {RpcErrorCode::InvalidParams, "surface and pane are in different workspaces"};
    case tree::MoveError::OnlySurface:
      return {RpcErrorCode::InvalidParams, "the surface is the only one in its workspace"};
    case tree::MoveError::TooDeep: return {RpcErrorCode::InvalidParams, "the pane is split too deeply"};
  }
  // Reached only by a value that matches no case. The switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return {RpcErrorCode::Internal, "unknown move error"};
}

// Changes p in place. "workspace" is tried as an id, then as digits, then as a title: "2" means
// "workspace:2" if that exists, else a workspace titled "2". When the workspace fails, "surface"
// and "pane" may already be rewritten.
std::expected<void, RpcError> normalize_targets(const tree::SessionState& st, Params& p) {
  if (!p.is_object()) return {};
  number_to_ref(p, "surface", "surface:");
  number_to_ref(p, "pane", "pane:");
  auto it = p.find("workspace");
  if (it == p.end() || !it->is_string()) return {};
  const std::string w = it->get<std::string>();
  if (st.workspace(w)) return {};
  if (all_digits(w)) {
    std::string id = "workspace:" + w;
    if (st.workspace(id)) {
      *it = std::move(id);
      return {};
    }
  }
  const tarn_proto::Workspace* first = nullptr;
  std::size_t matches = 0;
  // Walks the whole list even after a match, because a title that two workspaces share is refused
  // and not settled by order.
  for (const auto& ws : st.workspaces) {
    if (ws.title != w) continue;
    if (!first) first = &ws;
    ++matches;
  }
  if (matches == 0) return std::unexpected(RpcError{RpcErrorCode::NotFound, "workspace " + w + " not found"});
  if (matches > 1)
    return std::unexpected(RpcError{RpcErrorCode::InvalidParams,
                                    std::to_string(matches) + " workspaces are named " + text::debug_quote(w) +
                                        "; use a ref like " + first->id});
  *it = first->id;
  return {};
}

std::optional<std::string> resolve_workspace(const tree::SessionState& st, const Params& p) {
  if (const auto* w = str_member(p, "workspace")) {
    if (st.workspace(*w)) return *w;
    // Stops here for an unknown name; going on would act on a workspace the request did not ask
    // for.
    return std::nullopt;
  }
  if (const auto* cs = str_member(p, "caller_surface"))
    if (auto ws = st.workspace_of_surface(*cs)) return ws;
  if (const auto* cw = str_member(p, "caller_workspace"))
    if (st.workspace(*cw)) return *cw;
  // The selection may name a workspace that is no longer in the tree, so it is looked up before
  // use.
  if (st.selected_workspace && st.workspace(*st.selected_workspace)) return st.selected_workspace;
  if (!st.workspaces.empty()) return st.workspaces.front().id;
  return std::nullopt;
}

std::optional<std::string> resolve_surface(const tree::SessionState& st, const Params& p) {
  if (const auto* sf = str_member(p, "surface")) {
    if (st.surface(*sf)) return *sf;
    return std::nullopt;
  }
  // Naming a workspace switches the caller's surface off: a caller in workspace:1 that asks for
  // workspace:2 means the focused surface of workspace:2, not its own.
  if (!str_member(p, "workspace"))
    if (const auto* cs = str_member(p, "caller_surface"); cs && st.surface(*cs)) return *cs;
  auto w = resolve_workspace(st, p);
  if (!w) return std::nullopt;
  return st.focused_surface(*w);
}

std::optional<std::string> resolve_pane(const tree::SessionState& st, const Params& p) {
  if (const auto* pn = str_member(p, "pane")) {
    if (st.locate_pane(*pn)) return *pn;
    return std::nullopt;
  }
  if (auto sf = resolve_surface(st, p))
    if (auto pane = st.pane_of_surface(*sf)) return pane;
  // Needed when no surface was found, as in a workspace whose panes are empty: the focused pane is
  // taken, else the first.
  auto w = resolve_workspace(st, p);
  if (!w) return std::nullopt;
  const auto* ws = st.workspace(*w);
  if (!ws) return std::nullopt;
  if (ws->focused_pane) return ws->focused_pane;
  if (!ws->panes.empty()) return ws->panes.front().id;
  return std::nullopt;
}

std::optional<std::string> workspace_of_pane(const tree::SessionState& st, std::string_view pane) {
  auto loc = st.locate_pane(pane);
  if (!loc) return std::nullopt;
  return st.workspaces[loc->workspace].id;
}

// A missing or unknown side means right.
tree::SplitSide parse_side(const Params& p) {
  const auto* side = str_member(p, "side");
  if (!side) return tree::SplitSide::Right;
  if (*side == "left") return tree::SplitSide::Left;
  if (*side == "up") return tree::SplitSide::Up;
  if (*side == "down") return tree::SplitSide::Down;
  return tree::SplitSide::Right;
}

std::optional<FocusSnapshot> focus_snapshot(const tree::SessionState& st, std::string_view workspace) {
  const auto* ws = st.workspace(workspace);
  if (!ws) return std::nullopt;
  // Holds copies of ids, not pointers, so it stays usable after the lock is released and after
  // panes close.
  FocusSnapshot snap{ws->id, ws->focused_pane, {}};
  snap.active.reserve(ws->panes.size());
  for (const auto& pane : ws->panes) snap.active.emplace_back(pane.id, pane.active_surface);
  return snap;
}

// Puts back only what still exists. A closed pane is skipped, and panes made since the snapshot
// keep their active surface, though the focus may move away from them.
void restore_focus(tree::SessionState& st, const FocusSnapshot& snap) {
  auto* ws = st.workspace_mut(snap.workspace);
  if (!ws) return;
  auto find_pane = [&](std::string_view id) -> tarn_proto::Pane* {
    for (auto& pane : ws->panes)
      if (pane.id == id) return &pane;
    return nullptr;
  };
  if (snap.focused_pane && find_pane(*snap.focused_pane)) ws->focused_pane = snap.focused_pane;
  for (const auto& [pane_id, active] : snap.active) {
    auto* pane = find_pane(pane_id);
    if (!pane || !active) continue;
    // The surface may have closed or moved to another pane since; making it active regardless
    // would name one that the pane does not hold.
    bool holds = std::any_of(pane->surfaces.begin(), pane->surfaces.end(),
                             [&](const tarn_proto::Surface& sf) { return sf.id == *active; });
    if (holds) pane->active_surface = active;
  }
}

}  // namespace tarn_core::rpc
