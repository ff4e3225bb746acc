// The "workspace.import" request: check and plan the description, then
// build it out of nested requests and a few direct edits of the tree, or
// take back what was built when a step fails.

#include "tarn_core/rpc/import.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "rpc/internal.hpp"
#include "tarn_core/text/text.hpp"

namespace tarn_core::rpc {

using tarn_proto::kelp::ImportAgent;
using tarn_proto::kelp::ImportLayout;
using tarn_proto::kelp::ImportTab;
using tarn_proto::kelp::ImportWorkspace;
using Json = nlohmann::json;

namespace {

using Built = std::expected<Json, tarn_proto::RpcError>;
using tarn_proto::RpcErrorCode;

Built failed(std::string message) {
  return std::unexpected(tarn_proto::RpcError{RpcErrorCode::Internal, std::move(message)});
}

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

bool runs_script(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < url.size() && scheme.size() < 11; ++i) {
    const char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return scheme == "javascript:";
}

namespace {

// The layout without the tabs that run a script, each noted in `out`; none
// when no tab is left. Only for a layout check_import has let through, so
// the recursion is bounded by the nesting limit.
std::optional<ImportLayout> without_scripts(ImportLayout node, std::vector<ImportLeftOut>& out) {
  if (auto* split = std::get_if<ImportLayout::Split>(&node)) {
    auto first = without_scripts(std::move(*split->first), out);
    auto second = without_scripts(std::move(*split->second), out);
    if (!first || !second) return first ? std::move(first) : std::move(second);
    *split->first = std::move(*first);
    *split->second = std::move(*second);
    return node;
  }
  auto& pane = std::get<ImportLayout::Pane>(node);
  std::vector<ImportTab> kept;
  std::optional<std::uint64_t> selected;
  for (std::size_t t = 0; t < pane.tabs.size(); ++t) {
    ImportTab& tab = pane.tabs[t];
    if (tab.type == "browser" && tab.url && runs_script(*tab.url)) {
      constexpr std::size_t kShown = 60;
      std::string shown = tab.url->size() > kShown ? tab.url->substr(0, kShown) + "…" : *tab.url;
      out.push_back({*tab.url, "left out a tab that runs a script instead of opening a page (" + shown + ")"});
      continue;
    }
    if (t == pane.selected) selected = kept.size();
    kept.push_back(std::move(tab));
  }
  if (kept.empty()) return std::nullopt;
  // The same tab stays selected; one that is left out gives way to the first.
  if (pane.selected < pane.tabs.size()) pane.selected = selected.value_or(0);
  pane.tabs = std::move(kept);
  return node;
}

}  // namespace

std::expected<ImportPlan, std::string> plan_import(ImportWorkspace ws) {
  if (auto checked = check_import(ws); !checked) return std::unexpected(checked.error());
  std::vector<ImportLeftOut> left_out;
  auto kept = without_scripts(std::move(ws.layout), left_out);
  if (!kept) return std::unexpected("workspace has no tabs");
  ws.layout = std::move(*kept);
  std::vector<ImportLeaf> all;
  leaves(ws.layout, all);
  ImportPlan plan;
  plan.folder = ws.folder;
  plan.left_out = std::move(left_out);
  const ImportTab& first_tab = all.front().tabs->front();
  // A workspace always starts with a terminal: when the first tab is not
  // one, that terminal only holds the place until the tabs are made.
  plan.placeholder = first_tab.type != "terminal";
  Json made = {{"name", ws.title}};
  if (!plan.placeholder) {
    if (first_tab.cwd) made["cwd"] = *first_tab.cwd;
    if (first_tab.command) made["command"] = *first_tab.command;
  }
  plan.steps.push_back({ImportStep::Make::workspace, 0,
                        plan.placeholder ? std::nullopt : std::optional<std::size_t>(0), std::move(made)});
  bool focus_found = false;
  for (std::size_t leaf = 0; leaf < all.size(); ++leaf) {
    const auto& tabs = *all[leaf].tabs;
    std::size_t from = 0;
    if (leaf > 0) {
      Json split = tab_params(tabs.front());
      split["side"] = "right";
      plan.steps.push_back({ImportStep::Make::pane, leaf, 0, std::move(split)});
      from = 1;
    } else if (!plan.placeholder) {
      from = 1;
    }
    for (std::size_t t = from; t < tabs.size(); ++t)
      plan.steps.push_back({ImportStep::Make::tab, leaf, t, tab_params(tabs[t])});
    plan.selected.push_back(all[leaf].selected);
    if (all[leaf].focused && !focus_found) {
      plan.focused = leaf;
      focus_found = true;
    }
    for (std::size_t t = 0; t < tabs.size(); ++t) {
      if (!tabs[t].agent) continue;
      const ImportAgent& agent = *tabs[t].agent;
      Json session = {{"agent", agent.agent}, {"id", agent.id}};
      if (tabs[t].cwd) session["cwd"] = *tabs[t].cwd;
      plan.agents.push_back({leaf, t, std::move(session), agent.resume_command()});
    }
  }
  plan.layout = std::move(ws.layout);
  return plan;
}

std::vector<std::string> give_back(tree::SessionState& st, const tree::ImportInProgress& imp) {
  std::vector<std::string> moved;
  const tarn_proto::Workspace* w = imp.workspace ? st.workspace(*imp.workspace) : nullptr;
  if (!w) return moved;
  const std::string workspace = w->id;
  std::vector<std::string> foreign;
  for (const auto& pane : w->panes)
    for (const auto& sf : pane.surfaces)
      if (!imp.made.contains(sf.id)) foreign.push_back(sf.id);
  // A workspace of their own stays beside the import's in a folder that was
  // there, never in the folder the import made, which goes with it.
  std::optional<std::string> folder = w->folder == imp.folder ? std::nullopt : w->folder;
  const std::string cwd = w->cwd;
  std::optional<std::string> own_pane;
  for (const auto& id : foreign) {
    std::optional<std::string> pane;
    if (auto from = imp.arrived.find(id); from != imp.arrived.end() && from->second != workspace) {
      if (const auto* back = st.workspace(from->second); back && !back->panes.empty()) {
        pane = back->panes.front().id;
        for (const auto& p : back->panes)
          if (p.id == back->focused_pane) pane = p.id;
      }
    }
    if (!pane) pane = own_pane;
    if (pane) {
      if (!st.transfer_surface(id, *pane, std::nullopt)) continue;
    } else {
      auto surface = st.surface_cloned(id);
      if (!surface) continue;
      st.remove_surface(id);
      own_pane = st.next_pane();
      const std::string title = surface->title;
      st.add_workspace(tree::one_pane_workspace({.id = st.next_workspace(),
                                                 .title = title,
                                                 .folder = folder,
                                                 .cwd = cwd,
                                                 .pane = *own_pane,
                                                 .surface = std::move(*surface)}));
    }
    moved.push_back(id);
  }
  return moved;
}

namespace {

// Takes the import's tag off the windows of the terminals it made that stay
// (kImportTag): from now on they are the tree's like any other.
async::Task<void> untag(ServicesPtr svc, tree::TextSet made) {
  std::vector<tmux::Meant> windows;
  {
    auto st = co_await svc->session.lock();
    for (const auto& surface : made)
      if (const auto* term = st->term(surface); term && st->surface(surface)) windows.push_back({term->window, surface});
  }
  for (auto& window : windows) {
    // Named: g++ 12 destroys temporaries inside an awaited expression twice.
    std::string line = "set-option -u -w -t " + window.target + " " + std::string(kImportTag);
    (void)co_await svc->tmux.if_meant(std::move(window), std::move(line));
  }
}

// Takes back what the import made: what came into its workspace from
// elsewhere goes out again first (give_back) and keeps running; then its
// workspace goes with the surfaces it made (terminals killed, pages closed),
// and the folder it made, unless something else has come into that.
async::Task<void> undo_import(ServicesPtr svc, std::uint64_t import) {
  std::vector<std::string> moved;
  std::vector<detail::Teardown> teardown;
  tree::TextSet made;
  {
    auto st = co_await svc->session.lock();
    auto it = st->imports.find(import);
    if (it == st->imports.end()) co_return;
    const tree::ImportInProgress imp = std::move(it->second);
    made = imp.made;
    st->imports.erase(it);
    if (imp.workspace) spdlog::info("taking back an import that failed workspace={}", *imp.workspace);
    moved = give_back(*st, imp);
    // Out of the tree in the same hold of the lock: nothing can be moved
    // into the workspace between the giving back and its end.
    if (imp.workspace)
      if (auto gone = st->remove_workspace(*imp.workspace)) teardown = detail::surfaces_of(*gone);
    // The agent sessions recorded for its surfaces go with them.
    st->prune_resume();
    if (imp.folder) {
      const std::string& id = *imp.folder;
      const bool used =
          std::any_of(st->workspaces.begin(), st->workspaces.end(), [&](const auto& w) { return w.folder == id; }) ||
          std::any_of(st->folders.begin(), st->folders.end(), [&](const auto& f) { return f.parent == id; });
      if (!used) (void)st->close_folder(id);
    }
  }
  for (auto& surface : moved) co_await detail::retag_workspace(svc, std::move(surface));
  co_await detail::tear_down(svc, std::move(teardown));
  // What the user moved out of the import's workspace stays theirs.
  co_await untag(svc, std::move(made));
  svc->tree_changed();
  svc->mark_dirty();
}

// What an import answers for a workspace made before: it as it is now.
// Under the tree lock.
Json as_it_is(const tree::SessionState& st, const std::string& workspace) {
  const tarn_proto::Workspace* w = st.workspace(workspace);
  Json panes = Json::array(), surfaces = Json::array();
  if (w)
    for (const auto& pane : w->panes) {
      panes.push_back(pane.id);
      for (const auto& sf : pane.surfaces) surfaces.push_back(sf.id);
    }
  return Json{{"workspace", workspace},
              {"folder", w && w->folder ? Json(*w->folder) : Json(nullptr)},
              {"panes", std::move(panes)},
              {"surfaces", std::move(surfaces)},
              {"imported_before", true}};
}

}  // namespace

async::Task<Built> apply_import(ServicesPtr svc, ImportPlan plan, bool resume) {
  std::optional<std::string> failure;

  // The import is known as one before anything of it exists, so no save
  // holds part of it and what comes into it from elsewhere is noted.
  std::uint64_t import = 0;
  std::optional<std::string> folder;
  {
    auto st = co_await svc->session.lock();
    // Made before (its importer may never have had the answer): it is not
    // made beside itself. Looked for in the same hold that registers this
    // import, so two imports of it at once cannot both miss the other.
    if (plan.kelp) {
      if (auto there = st->imported_from_kelp(*plan.kelp)) co_return as_it_is(*st, *there);
      for (const auto& [n, other] : st->imports)
        if (other.kelp == plan.kelp)
          co_return std::unexpected(tarn_proto::RpcError{
              RpcErrorCode::Busy, "kelp's workspace " + text::debug_quote(*plan.kelp) + " is being imported already"});
    }
    import = ++st->imports_begun;
    tree::ImportInProgress& imp = st->imports[import];
    imp.kelp = plan.kelp;
    if (plan.folder) {
      const std::size_t before = st->folders.size();
      folder = top_level_folder(*st, *plan.folder);
      if (st->folders.size() != before) imp.folder = folder;
    }
  }

  // The references of what each step made: per pane of the import, its
  // pane and its tabs' surfaces in tab order.
  std::vector<Made> panes_made(plan.selected.size());
  std::optional<std::string> placeholder;
  std::string workspace;
  Json not_loaded = Json::array();
  for (auto& step : plan.steps) {
    Json params = std::move(step.params);
    Made& target = panes_made[step.leaf];
    const std::string* method = &kSurfaceNew;
    switch (step.make) {
      case ImportStep::Make::workspace:
        method = &kWorkspaceNew;
        if (folder) params["folder"] = *folder;
        break;
      case ImportStep::Make::pane:
        method = &kPaneSplit;
        params["pane"] = panes_made[step.leaf - 1].pane;
        break;
      case ImportStep::Make::tab:
        params["pane"] = target.pane;
        break;
    }
    auto result = co_await sub_call(svc, *method, std::move(params), import);
    if (!result) {
      failure = std::move(result.error());
      break;
    }
    if (step.make == ImportStep::Make::workspace) {
      workspace = ref(*result, "workspace");
      target.pane = ref(*result, "pane");
    } else if (step.make == ImportStep::Make::pane) {
      target.pane = ref(*result, "pane");
    }
    if (step.tab)
      target.surfaces.push_back(ref(*result, "surface"));
    else
      placeholder = ref(*result, "surface");
    if (auto message = ref(*result, "not_loaded"); !message.empty())
      not_loaded.push_back({{"surface", ref(*result, "surface")}, {"message", std::move(message)}});
  }
  if (failure) {
    co_await undo_import(svc, import);
    co_return failed(*failure + "; nothing of this import was kept");
  }
  if (placeholder) co_await close_surface(svc, *placeholder);

  std::vector<std::string> panes;
  for (const auto& m : panes_made) panes.push_back(m.pane);
  {
    auto st = co_await svc->session.lock();
    tarn_proto::Layout layout = tree(plan.layout, panes);
    for (std::size_t i = 0; i < panes_made.size(); ++i) {
      const auto& list = panes_made[i].surfaces;
      if (list.empty()) continue;
      const std::uint64_t sel = plan.selected[i];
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
        w->focused_pane = panes[plan.focused];
      }
    }
  }

  Json agents = Json::array();
  for (auto& a : plan.agents) {
    const auto& list = panes_made[a.leaf].surfaces;
    if (a.tab >= list.size()) continue;
    const std::string& surface = list[a.tab];
    Json session = a.session;
    session["surface"] = surface;
    auto recorded = co_await sub_call(svc, kAgentSession, std::move(session), import);
    if (!recorded) {
      failure = std::move(recorded.error());
      break;
    }
    if (resume) {
      Json typed = {{"surface", surface}, {"text", a.command + "\n"}};
      auto sent = co_await sub_call(svc, kTermSend, std::move(typed), import);
      if (!sent) {
        failure = std::move(sent.error());
        break;
      }
    }
    agents.push_back({{"surface", surface}, {"agent", a.session["agent"]}, {"id", a.session["id"]},
                      {"command", std::move(a.command)}});
  }
  if (failure) {
    co_await undo_import(svc, import);
    co_return failed(*failure + "; nothing of this import was kept");
  }

  tree::TextSet made;
  {
    auto st = co_await svc->session.lock();
    if (auto it = st->imports.find(import); it != st->imports.end()) {
      made = std::move(it->second.made);
      // Whole from here on, and saved with its note.
      if (it->second.kelp && st->workspace(workspace)) st->note_imported(workspace, std::move(*it->second.kelp));
      st->imports.erase(it);
    }
  }
  // Written whole before the answer goes: a daemon that stops from here on
  // comes back with the whole workspace, one that stopped before with none
  // of it; either way the importer's answer, or its lack, is true.
  auto not_saved = co_await svc->save_now();
  co_await untag(svc, std::move(made));
  svc->tree_changed();
  svc->mark_dirty();

  Json all_surfaces = Json::array();
  for (const auto& m : panes_made)
    for (const auto& sf : m.surfaces) all_surfaces.push_back(sf);
  Json built = {{"workspace", workspace},
                {"folder", folder ? Json(*folder) : Json(nullptr)},
                {"panes", panes},
                {"surfaces", std::move(all_surfaces)},
                {"agents", std::move(agents)}};
  if (!plan.left_out.empty()) {
    Json& left_out = built["left_out"] = Json::array();
    for (auto& l : plan.left_out) left_out.push_back({{"url", std::move(l.url)}, {"message", std::move(l.message)}});
  }
  if (!not_loaded.empty()) built["not_loaded"] = std::move(not_loaded);
  // Live, but not on disk: the importer must not count on it surviving
  // the daemon (nor close the original).
  if (not_saved) built["not_saved"] = {{"error", *not_saved}, {"path", svc->config.state_path().string()}};
  co_return built;
}

async::Task<Built> build_import(ServicesPtr svc, ImportWorkspace ws, bool resume) {
  auto plan = plan_import(std::move(ws));
  if (!plan) co_return std::unexpected(tarn_proto::RpcError{RpcErrorCode::InvalidParams, std::move(plan.error())});
  co_return co_await apply_import(std::move(svc), std::move(*plan), resume);
}

async::Task<tarn_proto::RpcResponse> import_workspace(ServicesPtr svc, Json params, std::uint64_t id) {
  Json description = nullptr;
  if (params.is_object())
    if (auto it = params.find("workspace"); it != params.end()) description = *it;
  auto ws = tarn_proto::from_value<ImportWorkspace>(description);
  if (!ws) co_return err(id, RpcErrorCode::InvalidParams, "workspace: " + ws.error().full());
  auto plan = plan_import(std::move(*ws));
  if (!plan) co_return err(id, RpcErrorCode::InvalidParams, plan.error());
  plan->kelp = s(params, "kelp_workspace");
  const bool resume = is_true(params, "resume");
  auto built = co_await apply_import(std::move(svc), std::move(*plan), resume);
  if (!built) co_return err(id, built.error().code, std::move(built.error().message));
  co_return ok(id, std::move(*built));
}

namespace detail {

async::Task<RpcResponse> workspace_import(Call& c) { co_return co_await import_workspace(c.svc, c.params, c.id); }

}  // namespace detail
}  // namespace tarn_core::rpc
