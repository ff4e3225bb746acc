#pragma once
// "workspace.import": one whole workspace, described by an ImportWorkspace,
// built in the daemon's tree, in two steps. plan_import decides, from the
// description alone, everything the import will create and in which order;
// apply_import carries the plan out. Every step that an ordinary request can
// take (new workspace, split, new tab, agent session, typed input) is issued
// as a nested request through dispatch(), so terminals, pages, tmux windows
// and notices come out exactly as for a client. The tree is edited directly
// only for what no request offers: the folder, the final layout, the
// selected tabs and the focused pane.
//
// The description is checked whole before anything is created: a pane
// without tabs, an agent that cannot be resumed or a layout beyond what the
// model holds is refused with invalid_params and changes nothing. An import
// that fails once it has begun to create is undone: what it made goes again,
// its folder too, and the answer says so; what it did not make (a terminal
// moved into its workspace meanwhile) is given back first and keeps running.
//
// While it builds, the import is a tree::ImportInProgress in the tree: its
// nested requests note what they make there, and a surface moved into its
// workspace notes where it came from.
//
// An importer that names kelp's id of the workspace ("kelp_workspace") gets
// it made once: the finished workspace is noted with that id in the state
// file, in the same save that first holds it, and importing it again while
// that workspace is there answers with it ("imported_before") and makes
// nothing; while another import of it is still building, the answer is busy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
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

// The request: params "workspace" (the description), "resume" (only true
// counts: type each agent's resume command into its terminal) and
// "kelp_workspace" (kelp's id of it, a string).
async::Task<tarn_proto::RpcResponse> import_workspace(ServicesPtr svc, nlohmann::json params, std::uint64_t id);

// What makes a description unbuildable, as a message for invalid_params; the
// layout is walked without recursion, so any depth is safe to check.
std::expected<void, std::string> check_import(const tarn_proto::kelp::ImportWorkspace& ws);

// One request that makes part of the workspace, in the order they run.
struct ImportStep {
  enum class Make {
    workspace,  // "workspace.new": the workspace with its first pane and a terminal
    pane,       // "pane.split": a later pane with its first tab, beside the pane made before
    tab,        // "surface.new": a further tab of a pane
  };
  Make make = Make::workspace;
  std::size_t leaf = 0;             // the pane of the import (its place in leaf order)
  std::optional<std::size_t> tab;   // the tab it makes; none: the workspace's placeholder terminal
  nlohmann::json params;            // without the folder and pane references, known only when applied

  friend bool operator==(const ImportStep&, const ImportStep&) = default;
};

// An agent session recorded for a tab, and its resume command.
struct ImportAgentStep {
  std::size_t leaf = 0;
  std::size_t tab = 0;
  nlohmann::json session;  // "agent.session" params without the surface
  std::string command;     // the command line that resumes it

  friend bool operator==(const ImportAgentStep&, const ImportAgentStep&) = default;
};

// A tab the import leaves out, and what it tells about it.
struct ImportLeftOut {
  std::string url;
  std::string message;

  friend bool operator==(const ImportLeftOut&, const ImportLeftOut&) = default;
};

// Everything one import creates, decided without a daemon.
struct ImportPlan {
  std::optional<std::string> folder;  // the name of the top-level folder that takes the workspace
  std::vector<ImportStep> steps;
  // The workspace's first terminal holds no tab (the first tab is not a
  // terminal): it is closed once every tab is made.
  bool placeholder = false;
  std::vector<std::uint64_t> selected;  // per pane: its tab to show (the first when out of range)
  std::size_t focused = 0;              // the pane with the focus
  tarn_proto::kelp::ImportLayout layout;  // the split tree; its panes are named in leaf order
  std::vector<ImportAgentStep> agents;
  // Browser tabs whose address runs a script when opened ("javascript:"):
  // they open no page and are not made; a pane left without tabs goes, the
  // other side of its split taking its place.
  std::vector<ImportLeftOut> left_out;
  // kelp's id of the workspace, when the importer names it.
  std::optional<std::string> kelp;
};

// The plan of a description, or why it cannot be built (check_import; "workspace
// has no tabs" when every tab is left out).
std::expected<ImportPlan, std::string> plan_import(tarn_proto::kelp::ImportWorkspace ws);

// Whether opening the address would run a script rather than load a page:
// its scheme, as a browser reads it (leading blanks and controls skipped,
// tabs and line breaks dropped, any case), is "javascript".
bool runs_script(std::string_view url);

// Creates what the plan says. The result: {"agents", "folder", "panes",
// "surfaces", "workspace"}, and when there are any, "left_out" (the plan's
// left-out tabs as {"message", "url"}) and "not_loaded" (the browser tabs
// made whose page could not load, as {"message", "surface"}; such a tab is
// kept, showing what the browser shows for it). On a failure everything this import created is
// removed again (its folder too, unless something else has moved into it),
// anything else in its workspace is given back (give_back), and the error
// (internal) is the failed step's text followed by "; nothing of this
// import was kept". With `resume` each agent's command is typed into its
// terminal. A plan with kelp's id of a workspace an import made before,
// which is still there, makes nothing: the result is {"folder", "panes",
// "surfaces", "workspace"} of that workspace as it is now, with
// "imported_before" true; one that another import is still making is
// refused busy.
async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> apply_import(ServicesPtr svc, ImportPlan plan,
                                                                              bool resume);

// Moves out of the import's workspace every surface the import did not
// make: to the focused pane of the workspace it was moved in from, when that
// still exists; the rest together into one new workspace (in the import's
// folder only when the import did not make that folder). Gives the surfaces
// moved, in tree order. Under the tree lock.
std::vector<std::string> give_back(tree::SessionState& st, const tree::ImportInProgress& imp);

// plan_import, then apply_import; a description that cannot be built is
// refused invalid_params.
async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> build_import(ServicesPtr svc,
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
