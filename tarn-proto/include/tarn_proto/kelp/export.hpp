#pragma once
// Reading kelp's session export: the workspaces of every window, each as the
// layout of panes and tabs tarn can rebuild, with the Claude Code session of
// each terminal that runs one.
//
// Contract: pure functions of the value; no input or output, no state, no
// failure. The export is read by key paths, and a key that is missing, a value
// of another JSON type or a parent that is not an object reads as absent.
// Whatever cannot be used is left out silently at the smallest level that
// holds it: an agent (the tab stays), a tab, a pane (its split collapses into
// the sibling), a workspace (no readable pane with a tab in it).
//
// Recursion follows the nesting of layout nodes; values from the protocol's
// own parser are bounded by its nesting limit.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn_proto/kelp/records.hpp"

namespace tarn_proto::kelp {

// What converting one export workspace's layout needs of that workspace.
// Refers into the export value; lives only while the workspace is converted.
struct WorkspaceContext {
  std::vector<const nlohmann::json*> panels;  // "panels", in order, whatever their content
  const std::string* focused_panel = nullptr;      // "focusedPanelId"
  const std::string* current_directory = nullptr;  // "currentDirectory"
  bool remote = false;                             // the workspace has a remote destination
};

// One record per workspace that can be rebuilt: windows in order, each
// window's workspaces in order.
std::vector<KelpWorkspace> from_kelp_export(const nlohmann::json& doc);

// The layout of one layout node, or nothing when no pane in it makes a tab.
// Split ratios come out within 0.05 to 0.95.
std::optional<ImportLayout> layout(const nlohmann::json& node, const WorkspaceContext& ctx);

// The Claude Code session kelp recorded for a terminal: from its resume
// binding when that is a "claude" one, else from the agent record when that
// is; nothing when neither is, or the session id is not one or more of
// A-Z a-z 0-9 "-". Launch arguments that pick or continue a session, or
// settings and MCP files, are dropped; the permission mode is carried over as
// arguments unless the kept ones already set it. Absent values are passed as
// null.
std::optional<ImportAgent> agent(const nlohmann::json& binding, const nlohmann::json& record);

}  // namespace tarn_proto::kelp
