// notify.*: posting, listing, marking, removing and jumping to
// notifications, and the unread counts of the workspaces.

#include <unordered_map>

#include "rpc/io.hpp"
#include "tarn_proto/codec.hpp"

namespace tarn_core::rpc {

using namespace detail;
using tarn_proto::Notification;

// Turns request parameters into edits of the session's notification list and recomputes the
// workspaces' unread counts from the read flags. Clearing and marking read build a selector and
// apply it under one hold of the tree lock, then recount before letting go, because the counts are
// derived and not adjusted entry by entry. Posting hands the new entry to the tree and sends the
// stored copy out once the lock is released. The jump picks under one hold and edits under a
// second, so the second looks everything up again by id.
NotifySelector NotifySelector::from_params(const tree::SessionState& st, const Params& p, std::string_view flag) {
  // An id outranks the flag, and the flag outranks a workspace: an id sent together with a true
  // flag means that one notification.
  if (auto id = s(p, "id")) return {Id{std::move(*id)}};
  if (is_true(p, flag)) {
    if (flag == "all_read") return {AllRead{}};
    return {All{}};
  }
  // Unlike the default workspace, never the selected or the first one:
  // from outside any workspace a request that names nothing means all.
  std::optional<std::string> ws = s(p, "workspace");
  if (!ws) {
    if (auto caller = s(p, "caller_surface")) ws = st.workspace_of_surface(*caller);
  }
  if (!ws) ws = s(p, "caller_workspace");
  if (ws) return {Workspace{std::move(*ws), s(p, "surface")}};
  return {All{}};
}

bool NotifySelector::matches(const Notification& n) const {
  struct Visit {
    const Notification& n;
    bool operator()(const Id& s) const { return n.id == s.id; }
    bool operator()(const All&) const { return true; }
    bool operator()(const AllRead&) const { return n.read; }
    bool operator()(const Workspace& s) const {
      if (n.workspace != s.workspace) return false;
      return !s.surface || n.surface == s.surface;
    }
  };
  return std::visit(Visit{n}, kind);
}

void recount_unread(tree::SessionState& st) {
  // The keys are views of strings inside st.notifications, so that list must not change while the
  // map is in use.
  std::unordered_map<std::string_view, std::uint32_t> unread;
  for (const auto& n : st.notifications)
    if (!n.read && n.workspace) ++unread[*n.workspace];
  for (auto& ws : st.workspaces) {
    auto it = unread.find(ws.id);
    // A workspace missing from the map has to be set to 0, or its count from before a clear would
    // stay.
    ws.unread_notifications = it == unread.end() ? 0 : it->second;
  }
}

const Notification* newest_unread(const tree::SessionState& st) {
  const Notification* best = nullptr;
  for (const auto& n : st.notifications) {
    if (n.read || !n.workspace || !st.workspace(*n.workspace)) continue;
    // With >= the later list entry wins a tie: of the times 5, 9, 9 the third is chosen.
    if (!best || n.created_at >= best->created_at) best = &n;
  }
  return best;
}

namespace detail {

async::Task<RpcResponse> notify_create(Call& c) {
  std::string title = s(c.params, "title").value_or("tarn");
  auto ws = co_await c.resolve(resolve_workspace);
  Notification stored;
  {
    auto st = co_await c.svc->session.lock();
    Notification n;
    n.title = std::move(title);
    n.subtitle = s(c.params, "subtitle");
    n.body = s(c.params, "body");
    n.workspace = std::move(ws);
    n.surface = s(c.params, "surface");
    n.created_at = now_ms();
    n.read = false;
    // No id is set above, so the one in the broadcast and in the reply is taken from the entry
    // that add_notification returns.
    stored = st->add_notification(std::move(n));
  }
  auto msg = tarn_proto::ServerMsg{tarn_proto::server_msg::Notification{stored}};
  co_await c.svc->send_all(std::move(msg));
  c.changed();
  co_return c.done({{"id", stored.id}});
}

async::Task<RpcResponse> notify_list(Call& c) {
  Json list = Json::array();
  {
    auto st = co_await c.svc->session.lock();
    for (const auto& n : st->notifications) list.push_back(tarn_proto::to_value(n));
  }
  co_return c.done({{"notifications", std::move(list)}});
}

async::Task<RpcResponse> notify_clear(Call& c) {
  std::size_t removed = 0;
  {
    auto st = co_await c.svc->session.lock();
    auto sel = NotifySelector::from_params(*st, c.params, "all_read");
    removed = std::erase_if(st->notifications, [&](const Notification& n) { return sel.matches(n); });
    recount_unread(*st);
  }
  c.changed();
  co_return c.done({{"count", removed}});
}

async::Task<RpcResponse> notify_mark_read(Call& c) {
  std::size_t count = 0;
  {
    auto st = co_await c.svc->session.lock();
    auto sel = NotifySelector::from_params(*st, c.params, "all");
    for (auto& n : st->notifications) {
      if (!sel.matches(n)) continue;
      n.read = true;
      // Counts matches, not changes: three matches of which one was unread give 3.
      ++count;
    }
    recount_unread(*st);
  }
  c.changed();
  co_return c.done({{"count", count}});
}

async::Task<RpcResponse> notify_jump_to_unread(Call& c) {
  std::optional<Notification> chosen;
  {
    auto st = co_await c.svc->session.lock();
    if (auto id = s(c.params, "id")) {
      auto it = std::find_if(st->notifications.begin(), st->notifications.end(),
                             [&](const Notification& n) { return n.id == *id; });
      if (it == st->notifications.end())
        co_return c.fail(RpcErrorCode::NotFound, "notification " + *id + " not found");
      chosen = *it;
    } else if (const Notification* n = newest_unread(*st)) {
      chosen = *n;
    }
  }
  // Nothing unread is answered with an empty object, not an error; an unknown id has already
  // failed above.
  if (!chosen) co_return c.done(Json::object());
  {
    auto st = co_await c.svc->session.lock();
    // The workspace may have closed since the pick.
    if (chosen->workspace && st->workspace(*chosen->workspace)) {
      st->selected_workspace = *chosen->workspace;
      for (auto& n : st->notifications)
        if (n.workspace == chosen->workspace) n.read = true;
    }
    // The loop above passes over the chosen one when it has no workspace or its workspace has
    // closed, so it is marked by id as well. If it was removed since the pick, nothing matches.
    for (auto& n : st->notifications) {
      if (n.id != chosen->id) continue;
      n.read = true;
      break;
    }
    if (chosen->surface) (void)st->set_active_surface(*chosen->surface);
    recount_unread(*st);
  }
  c.changed();
  Json surface = chosen->surface ? Json(*chosen->surface) : Json(nullptr);
  Json workspace = chosen->workspace ? Json(*chosen->workspace) : Json(nullptr);
  co_return c.done({{"id", chosen->id}, {"surface", surface}, {"workspace", workspace}});
}

}  // namespace detail
}  // namespace tarn_core::rpc
