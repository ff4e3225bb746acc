#pragma once
// Reading request parameters and choosing a request's target, plus the small
// pieces every request method shares (error responses, the focus guard's
// snapshot). Everything here is synchronous; what looks at the tree runs
// while the caller holds the tree lock and never changes the tree, apart from
// restore_focus, whose job that is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn_core/tree/session_state.hpp"
#include "tarn_proto/rpc.hpp"

namespace tarn_core::rpc {

using Params = nlohmann::json;

// ---- Readers. A key is looked up only in an object; a value of another
// JSON kind reads as absent, never as an error.

// A string (the empty string counts).
std::optional<std::string> s(const Params& p, std::string_view key);
inline std::optional<std::string> v_str(const Params& p, std::string_view key) { return s(p, key); }
// true or false; anything else is absent.
std::optional<bool> b(const Params& p, std::string_view key);
// A number written as a non-negative integer; 5.0, -1 and "5" are absent.
std::optional<std::uint64_t> u(const Params& p, std::string_view key);
// Any number, narrowed to single precision (beyond its range: an infinity).
std::optional<float> f(const Params& p, std::string_view key);
// True only for the JSON value true.
inline bool is_true(const Params& p, std::string_view key) { return b(p, key) == true; }
// A cell count for a terminal size: saturates at 65535 instead of wrapping.
std::optional<std::uint16_t> u16_saturated(const Params& p, std::string_view key);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// ---- Responses

tarn_proto::RpcResponse err(std::uint64_t id, tarn_proto::RpcErrorCode code, std::string message);
inline tarn_proto::RpcResponse ok(std::uint64_t id, nlohmann::json result) {
  return tarn_proto::RpcResponse::success(id, std::move(result));
}
tarn_proto::RpcError move_err(tree::MoveError e);

// ---- Targets

// Rewrites "surface" and "pane" given as digits into ids, and "workspace"
// given as digits or a title into the workspace's id. Fails for a workspace
// reference that matches nothing or several titles.
std::expected<void, tarn_proto::RpcError> normalize_targets(const tree::SessionState& st, Params& p);

// The default targets: an explicit key that names nothing gives none; else
// the caller's surface, the caller's workspace, the selection, the first
// workspace.
std::optional<std::string> resolve_workspace(const tree::SessionState& st, const Params& p);
std::optional<std::string> resolve_surface(const tree::SessionState& st, const Params& p);
std::optional<std::string> resolve_pane(const tree::SessionState& st, const Params& p);
// The workspace whose pane list holds the pane.
std::optional<std::string> workspace_of_pane(const tree::SessionState& st, std::string_view pane);

// "left", "up", "down"; anything else, or nothing, is right.
tree::SplitSide parse_side(const Params& p);

// ---- Focus guard

struct FocusSnapshot {
  std::string workspace;
  std::optional<std::string> focused_pane;
  std::vector<std::pair<std::string, std::optional<std::string>>> active;  // pane -> active surface
};
std::optional<FocusSnapshot> focus_snapshot(const tree::SessionState& st, std::string_view workspace);
// Puts back what still exists of the recorded focus.
void restore_focus(tree::SessionState& st, const FocusSnapshot& snap);

}  // namespace tarn_core::rpc
