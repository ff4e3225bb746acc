// The dispatcher: reference rewriting, the method table, the focus guard and
// the system.* methods.

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "rpc/internal.hpp"
#include "rpc/io.hpp"
#include "tarn_core/rpc/method_table.hpp"

namespace tarn_core::rpc {

using namespace detail;
using tarn_proto::RpcRequest;

namespace {

struct Method {
  std::string_view name;
  Handler run;
};

// One line per method, in name order. Names outside the table that begin
// with "browser." go to the browser routing.
constexpr auto kMethods = std::to_array<Method>({
    {"agent.session", agent_session},
    {"agent.state", agent_state},
    {"browser.open", browser_open},
    {"browser.report", browser_report},
    {"file.put", file_put},
    {"folder.close", folder_close},
    {"folder.move", folder_move},
    {"folder.new", folder_new},
    {"folder.rename", folder_rename},
    {"log.append", log_append},
    {"log.clear", log_clear},
    {"log.list", log_list},
    {"notify.clear", notify_clear},
    {"notify.create", notify_create},
    {"notify.jump_to_unread", notify_jump_to_unread},
    {"notify.list", notify_list},
    {"notify.mark_read", notify_mark_read},
    {"pane.focus", pane_focus},
    {"pane.list", pane_list},
    {"pane.resize", pane_resize},
    {"pane.split", pane_split},
    {"pane.surfaces", pane_surfaces},
    {"pane.swap", pane_swap},
    {"progress.clear", progress_clear},
    {"progress.set", progress_set},
    {"status.clear", status_clear},
    {"status.list", status_list},
    {"status.set", status_set},
    {"surface.close", surface_close},
    {"surface.move", surface_move},
    {"surface.move_to_new_workspace", surface_move_to_new_workspace},
    {"surface.new", surface_new},
    {"surface.rename", surface_rename},
    {"surface.split", surface_split},
    {"system.identify", system_identify},
    {"system.ping", system_ping},
    {"system.tree", system_tree},
    {"term.clear_history", term_clear_history},
    {"term.read_screen", term_read_screen},
    {"term.send", term_send},
    {"term.send_key", term_send_key},
    {"workspace.close", workspace_close},
    {"workspace.current", workspace_current},
    {"workspace.import", workspace_import},
    {"workspace.list", workspace_list},
    {"workspace.move", workspace_move},
    {"workspace.new", workspace_new},
    {"workspace.rename", workspace_rename},
    {"workspace.select", workspace_select},
});

static_assert(in_name_order(kMethods), "keep the method table in name order");

const Method* find_method(std::string_view name) { return find_by_name(kMethods, name); }

// Requests whose "focus": false keeps the workspace's focus where it was.
bool focus_guarded(std::string_view method) {
  return method == "pane.split" || method == "surface.new" || method == "browser.open";
}

// Requests that may hand out new ids: they make a folder, a workspace, a
// pane, a surface or a notification (an import makes the rest of its
// workspace through nested requests, which are on this list themselves).
bool takes_ids(std::string_view method) {
  static constexpr std::string_view kTaking[] = {
      "browser.open", "folder.new",    "notify.create",    "pane.split",    "surface.move_to_new_workspace",
      "surface.new",  "surface.split", "workspace.import", "workspace.new",
  };
  return std::find(std::begin(kTaking), std::end(kTaking), method) != std::end(kTaking);
}

// A target named by anything but a string would read as no target at all,
// and the request would act on the caller's or the selected workspace's
// surface: another agent's page. null stays "none given": the command line
// sends absent targets so.
std::optional<tarn_proto::RpcError> misnamed_target(const Params& p, std::string_view method) {
  if (!p.is_object()) return std::nullopt;
  for (const char* key : {"surface", "workspace", "pane"}) {
    // The import carries the workspace it builds as an object.
    if (method == "workspace.import" && std::string_view(key) == "workspace") continue;
    auto it = p.find(key);
    if (it == p.end() || it->is_string() || it->is_null()) continue;
    return tarn_proto::RpcError{RpcErrorCode::InvalidParams,
                                fmt::format("`{}` must be a string such as \"{}:3\", not {} {}", key, key,
                                            it->is_array() || it->is_object() ? "an" : "a", it->type_name())};
  }
  return std::nullopt;
}

async::Task<RpcResponse> dispatch_inner(Call& c) {
  if (const Method* m = find_method(c.method)) co_return co_await m->run(c);
  if (c.method.starts_with("browser."))
    co_return co_await route_browser(c.svc, c.id, c.method, c.params);
  co_return c.fail(RpcErrorCode::UnknownMethod, "unknown method: " + c.method);
}

}  // namespace

void Call::changed() const {
  svc->tree_changed();
  svc->mark_dirty();
}

tree::ImportInProgress* Call::import_of(tree::SessionState& st) const {
  if (!import) return nullptr;
  auto it = st.imports.find(*import);
  return it == st.imports.end() ? nullptr : &it->second;
}

async::Task<std::optional<std::string>> Call::resolve(
    std::optional<std::string> (*find)(const tree::SessionState&, const Params&)) const {
  auto st = co_await svc->session.lock();
  co_return find(*st, params);
}

namespace {

async::Task<void> tell_unsaved(const Call& c, RpcResponse& response) {
  // The import saves before it answers and says so itself.
  if (response.result && response.result->is_object() && response.result->contains("not_saved")) co_return;
  auto failure = co_await c.svc->save_if_failing(c.svc->changes_marked());
  if (!failure || !response.result || !response.result->is_object()) co_return;
  // One member more: a caller that does not know it reads the answer as before.
  (*response.result)["not_saved"] = {{"error", *failure}, {"path", c.svc->config.state_path().string()}};
}

async::Task<RpcResponse> run_call(Call c) {
  if (auto bad = misnamed_target(c.params, c.method)) co_return c.fail(*bad);
  {
    auto st = co_await c.svc->session.lock();
    if (auto r = normalize_targets(*st, c.params); !r) co_return c.fail(r.error());
  }
  std::optional<FocusSnapshot> snap;
  if (focus_guarded(c.method) && b(c.params, "focus") == false) {
    auto st = co_await c.svc->session.lock();
    std::optional<std::string> ws;
    if (auto pane = resolve_pane(*st, c.params)) ws = workspace_of_pane(*st, *pane);
    if (!ws) ws = resolve_workspace(*st, c.params);
    if (ws) snap = focus_snapshot(*st, *ws);
  }
  // Given back once the request is over, when its ids are in the tree.
  rpc::IdRoom room;
  if (takes_ids(c.method)) {
    auto r = co_await c.svc->room_for_ids();
    if (!r) co_return c.fail(RpcErrorCode::Internal, "nothing made: " + r.error().message());
    room = std::move(*r);
  }
  const std::uint64_t marked = c.svc->changes_marked();
  RpcResponse response = co_await dispatch_inner(c);
  if (snap && !response.error) {
    {
      auto st = co_await c.svc->session.lock();
      restore_focus(*st, *snap);
    }
    c.svc->tree_changed();
  }
  // While saving works a change is answered at once and saved a moment
  // later. Once a save has failed, a client's change is saved before its
  // answer, and an answer says when it could not be: the caller learns
  // that it is live but goes with the daemon.
  if (!c.nested && !response.error && c.svc->saves_failing() && c.svc->changes_marked() != marked)
    co_await tell_unsaved(c, response);
  // An answer names only ids that no later daemon hands out again.
  if (!c.nested) co_await c.svc->keep_ids_shown();
  co_return response;
}

}  // namespace

// Not a coroutine itself: every request would pay for a second frame.
async::Task<RpcResponse> dispatch(ServicesPtr svc, RpcRequest request) {
  return run_call(Call{std::move(svc), request.id, std::move(request.method), std::move(request.params)});
}

async::Task<std::expected<nlohmann::json, std::string>> sub_call(ServicesPtr svc, std::string method,
                                                                 nlohmann::json params,
                                                                 std::optional<std::uint64_t> import) {
  Call c{std::move(svc), 0, method, std::move(params), true, import};
  RpcResponse response = co_await run_call(std::move(c));
  if (response.error) co_return std::unexpected(method + ": " + response.error->message);
  co_return response.result ? std::move(*response.result) : nlohmann::json(nullptr);
}

namespace detail {

async::Task<RpcResponse> system_ping(Call& c) {
  Json result = {{"pong", true}};
  // Only a WebSocket server that gave up is named: viewers cannot reach
  // this daemon, and a script asking whether it is alive should see that.
  auto ws = c.svc->websocket();
  if (ws.error) result["websocket"] = {{"addr", ws.addr}, {"listening", false}, {"error", *ws.error}};
  // Likewise a tree that is not on disk: every change since goes with the
  // daemon.
  if (auto trouble = c.svc->save_trouble())
    result["state"] = {{"saved", false},
                       {"error", trouble->error},
                       {"path", c.svc->config.state_path().string()},
                       {"since", trouble->since}};
  co_return c.done(std::move(result));
}

async::Task<RpcResponse> system_tree(Call& c) {
  tarn_proto::Tree tree = co_await c.svc->tree();
  co_return c.done(tarn_proto::to_value(tree));
}

async::Task<RpcResponse> system_identify(Call& c) {
  Json pane = nullptr, surface = nullptr, workspace = nullptr;
  {
    auto st = co_await c.svc->session.lock();
    if (auto sf = resolve_surface(*st, c.params)) {
      if (auto p = st->pane_of_surface(*sf)) pane = *p;
      if (auto w = st->workspace_of_surface(*sf)) workspace = *w;
      surface = *sf;
    }
  }
  co_return c.done({{"pane", pane}, {"surface", surface}, {"workspace", workspace}});
}

}  // namespace detail
}  // namespace tarn_core::rpc
