#pragma once
// "workspace.import": one whole workspace, described by an ImportWorkspace,
// built in the daemon's tree. Every step that an ordinary request can take
// (new workspace, split, new tab, agent session, typed input) is issued as a
// nested request through dispatch(), so terminals, pages, tmux windows and
// notices come out exactly as for a client. The tree is edited directly only
// for what no request offers: the folder, the final layout, the selected tabs
// and the focused pane.
//
// The description is checked whole before anything is created: a pane
// without tabs, an agent that cannot be resumed or a layout beyond what the
// model holds is refused with invalid_params and changes nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn_core/rpc/rpc.hpp"
#include "tarn_proto/kelp/records.hpp"
#include "tarn_proto/tree.hpp"

namespace tarn_core::rpc {

// Beyond these an import is refused. The panes are made as a chain of
// splits, each beside the one made before, so the chain, like the final
// layout, must stay within the model's nesting limit.
inline constexpr std::size_t kMaxImportPanes = tarn_proto::kMaxSplitDepth + 1;
inline constexpr std::size_t kMaxImportTabs = 256;

// One pane of an import layout, in the order the panes are made.
struct ImportLeaf {
  const std::vector<tarn_proto::kelp::ImportTab>* tabs = nullptr;
  std::uint64_t selected = 0;
  bool focused = false;
};

// The request: params "workspace" (the description) and "resume" (only true
// counts: type each agent's resume command into its terminal).
async::Task<tarn_proto::RpcResponse> import_workspace(InnerPtr inner, nlohmann::json params, std::uint64_t id);

// What makes a description unbuildable, as a message for invalid_params; the
// layout is walked without recursion, so any depth is safe to check.
std::expected<void, std::string> check_import(const tarn_proto::kelp::ImportWorkspace& ws);

// Builds a checked description. The result: {"agents", "folder", "panes",
// "surfaces", "workspace"}; the error: the failed step's text.
async::Task<std::expected<nlohmann::json, std::string>> build_import(InnerPtr inner,
                                                                     tarn_proto::kelp::ImportWorkspace ws,
                                                                     bool resume);

// The params of the request that makes a tab's surface.
nlohmann::json tab_params(const tarn_proto::kelp::ImportTab& tab);

// The workspace layout of an import layout, the panes named in leaf order
// from `panes` (the empty text once it runs out); ratios kept in 0.05..0.95.
tarn_proto::Layout tree(const tarn_proto::kelp::ImportLayout& layout, const std::vector<std::string>& panes);

// Appends the layout's panes, depth first, first side before second.
void leaves(const tarn_proto::kelp::ImportLayout& layout, std::vector<ImportLeaf>& out);

}  // namespace tarn_core::rpc
