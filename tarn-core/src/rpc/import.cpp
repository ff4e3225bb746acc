// The "workspace.import" request: check the description, then build it out
// of nested requests and a few direct edits of the tree.

#include "tarn_core/rpc/import.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "rpc/internal.hpp"
#include "tarn_core/text/text.hpp"

namespace tarn_core::rpc {

using tarn_proto::kelp::ImportAgent;
using tarn_proto::kelp::ImportLayout;
using tarn_proto::kelp::ImportTab;
using tarn_proto::kelp::ImportWorkspace;
using Json = nlohmann::json;

namespace {

using Built = std::expected<Json, std::string>;

// A member of a nested request's result read as text; missing or another
// kind reads as empty, which the next request then refuses.
std::string ref(const Json& result, const char* key) {
  if (!result.is_object()) return {};
  auto it = result.find(key);
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

float clamp_ratio(float r) {
  if (std::isnan(r)) return 0.5f;
  return std::clamp(r, 0.05f, 0.95f);
}

// The reference of the top-level folder with exactly this name, made when
// there is none. Run under the tree lock.
std::string top_level_folder(tree::SessionState& st, const std::string& name) {
  for (const auto& f : st.folders)
    if (!f.parent && f.name == name) return f.id;
  return st.add_folder(name, std::nullopt).id;
}

// gcc 12 cannot keep a string literal inside an awaited expression (it
// fails with "array used as initializer"); the nested requests' names are
// named texts instead.
const std::string kWorkspaceNew = "workspace.new";
const std::string kPaneSplit = "pane.split";
const std::string kSurfaceNew = "surface.new";
const std::string kAgentSession = "agent.session";
const std::string kTermSend = "term.send";

struct Made {
  std::string pane;
  std::vector<std::string> surfaces;  // in tab order
};

}  // namespace

std::expected<void, std::string> check_import(const ImportWorkspace& ws) {
  // Shape first, without recursion: the description may come from anyone.
  std::size_t panes = 0, tabs = 0;
  std::vector<std::pair<const ImportLayout*, std::size_t>> todo{{&ws.layout, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (const auto* split = std::get_if<ImportLayout::Split>(node)) {
      if (depth + 1 > tarn_proto::kMaxSplitDepth)
        return std::unexpected("workspace: layout nested deeper than " + std::to_string(tarn_proto::kMaxSplitDepth) +
                               " splits");
      todo.emplace_back(&*split->second, depth + 1);
      todo.emplace_back(&*split->first, depth + 1);
      continue;
    }
    if (++panes > kMaxImportPanes)
      return std::unexpected("workspace: more than " + std::to_string(kMaxImportPanes) + " panes");
    tabs += std::get<ImportLayout::Pane>(*node).tabs.size();
  }
  if (tabs > kMaxImportTabs) return std::unexpected("workspace: more than " + std::to_string(kMaxImportTabs) + " tabs");

  std::vector<ImportLeaf> all;
  leaves(ws.layout, all);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].tabs->empty()) continue;
    // A later pane is made by splitting with its first tab; without one it
    // cannot be made at all.
    if (i == 0) return std::unexpected("workspace has no tabs");
    return std::unexpected("workspace: pane " + std::to_string(i + 1) + " has no tabs");
  }
  for (const auto& leaf : all) {
    for (const auto& tab : *leaf.tabs) {
      if (!tab.agent) continue;
      if (tab.agent->agent != "claude")
        return std::unexpected("workspace: unknown agent " + text::debug_quote(tab.agent->agent) +
                               " (only \"claude\" can be resumed)");
      if (!tree::valid_agent_session_id(tab.agent->id))
        return std::unexpected("workspace: invalid session id " + text::debug_quote(tab.agent->id));
    }
  }
  return {};
}

Json tab_params(const ImportTab& tab) {
  Json p = {{"type", tab.type}, {"focus", false}};
  if (tab.url) p["url"] = *tab.url;
  if (tab.cwd) p["cwd"] = *tab.cwd;
  if (tab.command) p["command"] = *tab.command;
  return p;
}

namespace {

tarn_proto::Layout tree_from(const ImportLayout& node, const std::vector<std::string>& panes, std::size_t& next) {
  if (const auto* split = std::get_if<ImportLayout::Split>(&node)) {
    tarn_proto::Layout first = tree_from(*split->first, panes, next);
    tarn_proto::Layout second = tree_from(*split->second, panes, next);
    return tarn_proto::Layout{
        tarn_proto::layout::Split{split->direction, clamp_ratio(split->ratio), std::move(first), std::move(second)}};
  }
  std::string pane = next < panes.size() ? panes[next] : std::string();
  ++next;
  return tarn_proto::Layout{tarn_proto::layout::Pane{std::move(pane)}};
}

}  // namespace

tarn_proto::Layout tree(const ImportLayout& layout, const std::vector<std::string>& panes) {
  std::size_t next = 0;
  return tree_from(layout, panes, next);
}

void leaves(const ImportLayout& layout, std::vector<ImportLeaf>& out) {
  std::vector<const ImportLayout*> todo{&layout};
  while (!todo.empty()) {
    const ImportLayout* node = todo.back();
    todo.pop_back();
    if (const auto* split = std::get_if<ImportLayout::Split>(node)) {
      todo.push_back(&*split->second);
      todo.push_back(&*split->first);
    } else {
      const auto& pane = std::get<ImportLayout::Pane>(*node);
      out.push_back(ImportLeaf{&pane.tabs, pane.selected, pane.focused});
    }
  }
}

async::Task<Built> build_import(InnerPtr inner, ImportWorkspace ws, bool resume) {
  std::vector<ImportLeaf> all;
  leaves(ws.layout, all);
  if (all.empty() || all.front().tabs->empty()) co_return std::unexpected(std::string("workspace has no tabs"));
  const ImportTab& first_tab = all.front().tabs->front();
  const bool first_is_terminal = first_tab.type == "terminal";

  std::optional<std::string> folder;
  if (ws.folder) {
    auto st = co_await inner->session.lock();
    folder = top_level_folder(*st, *ws.folder);
  }

  Json params = {{"name", ws.title}};
  if (folder) params["folder"] = *folder;
  if (first_is_terminal) {
    if (first_tab.cwd) params["cwd"] = *first_tab.cwd;
    if (first_tab.command) params["command"] = *first_tab.command;
  }
  auto created = co_await sub_call(inner, kWorkspaceNew, std::move(params));
  if (!created) co_return std::unexpected(std::move(created.error()));
  const std::string workspace = ref(*created, "workspace");
  const std::string first_pane = ref(*created, "pane");
  const std::string first_surface = ref(*created, "surface");
  std::optional<std::string> placeholder;
  if (!first_is_terminal) placeholder = first_surface;

  std::vector<Made> made;
  made.reserve(all.size());
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < all.size() && !failure; ++i) {
    const auto& tabs = *all[i].tabs;
    Made m;
    std::size_t from = 0;
    if (i == 0) {
      m.pane = first_pane;
      if (!placeholder) {
        m.surfaces.push_back(first_surface);
        from = 1;
      }
    } else {
      Json p = tab_params(tabs.front());
      p["pane"] = made.back().pane;
      p["side"] = "right";
      auto split = co_await sub_call(inner, kPaneSplit, std::move(p));
      if (!split) {
        failure = std::move(split.error());
        break;
      }
      m.surfaces.push_back(ref(*split, "surface"));
      m.pane = ref(*split, "pane");
      from = 1;
    }
    for (std::size_t t = from; t < tabs.size(); ++t) {
      Json p = tab_params(tabs[t]);
      p["pane"] = m.pane;
      auto added = co_await sub_call(inner, kSurfaceNew, std::move(p));
      if (!added) {
        failure = std::move(added.error());
        break;
      }
      m.surfaces.push_back(ref(*added, "surface"));
    }
    made.push_back(std::move(m));
  }
  if (failure) {
    co_await close_workspace(inner, workspace);
    co_return std::unexpected(std::move(*failure));
  }
  if (placeholder) co_await close_surface(inner, *placeholder);

  std::vector<std::string> panes;
  for (const auto& m : made) panes.push_back(m.pane);
  {
    auto st = co_await inner->session.lock();
    tarn_proto::Layout layout = tree(ws.layout, panes);
    std::size_t focused = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].focused) {
        focused = i;
        break;
      }
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
      const auto& list = made[i].surfaces;
      if (list.empty()) continue;
      const std::uint64_t sel = all[i].selected;
      st->set_active_surface(sel < list.size() ? list[sel] : list.front());
    }
    if (auto* w = st->workspace_mut(workspace)) {
      // Another request may have split or closed a pane of the new
      // workspace between the steps; the rebuilt layout then no longer
      // names exactly its panes, and the one the splits left stays.
      std::set<std::string> have, want(panes.begin(), panes.end());
      for (const auto& p : w->panes) have.insert(p.id);
      if (have == want && want.size() == panes.size()) {
        w->layout = std::move(layout);
        w->focused_pane = panes[focused];
      }
    }
  }

  Json agents = Json::array();
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto& tabs = *all[i].tabs;
    for (std::size_t t = 0; t < tabs.size() && t < made[i].surfaces.size(); ++t) {
      if (!tabs[t].agent) continue;
      const ImportAgent& agent = *tabs[t].agent;
      const std::string& surface = made[i].surfaces[t];
      Json p = {{"surface", surface}, {"agent", agent.agent}, {"id", agent.id}};
      if (tabs[t].cwd) p["cwd"] = *tabs[t].cwd;
      auto recorded = co_await sub_call(inner, kAgentSession, std::move(p));
      if (!recorded) co_return std::unexpected(std::move(recorded.error()));
      std::string command = agent.resume_command();
      if (resume) {
        Json typed = {{"surface", surface}, {"text", command + "\n"}};
        auto sent = co_await sub_call(inner, kTermSend, std::move(typed));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
      }
      agents.push_back({{"surface", surface}, {"agent", agent.agent}, {"id", agent.id}, {"command", std::move(command)}});
    }
  }

  inner->tree_changed();
  inner->mark_dirty();

  Json all_surfaces = Json::array();
  for (const auto& m : made)
    for (const auto& s : m.surfaces) all_surfaces.push_back(s);
  co_return Json{{"workspace", workspace},
                 {"folder", folder ? Json(*folder) : Json(nullptr)},
                 {"panes", panes},
                 {"surfaces", std::move(all_surfaces)},
                 {"agents", std::move(agents)}};
}

async::Task<tarn_proto::RpcResponse> import_workspace(InnerPtr inner, Json params, std::uint64_t id) {
  using tarn_proto::RpcErrorCode;
  Json description = nullptr;
  if (params.is_object())
    if (auto it = params.find("workspace"); it != params.end()) description = *it;
  auto ws = tarn_proto::from_value<ImportWorkspace>(description);
  if (!ws) co_return err(id, RpcErrorCode::InvalidParams, "workspace: " + ws.error().full());
  if (auto checked = check_import(*ws); !checked) co_return err(id, RpcErrorCode::InvalidParams, checked.error());
  const bool resume = is_true(params, "resume");
  auto built = co_await build_import(std::move(inner), std::move(*ws), resume);
  if (!built) co_return err(id, RpcErrorCode::Internal, std::move(built.error()));
  co_return ok(id, std::move(*built));
}

namespace detail {

async::Task<RpcResponse> workspace_import(Call& c) { co_return co_await import_workspace(c.inner, c.params, c.id); }

}  // namespace detail
}  // namespace tarn_core::rpc
