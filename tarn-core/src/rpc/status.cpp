// status.*, progress.*, log.* and agent.*: what agents and hooks put into a
// workspace's sidebar, the activity log, and the agent sessions that a
// recreated terminal resumes.

#include <algorithm>

#include "rpc/io.hpp"
#include "tarn_proto/codec.hpp"

namespace tarn_core::rpc {

using namespace detail;
using tarn_proto::AgentState;
using tarn_proto::LogLevel;

namespace {

// The default workspace of the request, resolved under the lock.
async::Task<std::optional<std::string>> target_workspace(Call& c) {
  // The id is a copy and the lock is released on return, so the workspace can close before the
  // caller uses it; edit_workspace allows for that.
  auto st = co_await c.svc->session.lock();
  co_return resolve_workspace(*st, c.params);
}

RpcResponse no_workspace(Call& c) { return c.fail(RpcErrorCode::NotFound, "workspace not found"); }

// Applies `edit` to the workspace if it is still there; a workspace closed
// since it was resolved is skipped, not an error.
template <class F>
async::Task<void> edit_workspace(Call& c, const std::string& id, F edit) {
  {
    auto st = co_await c.svc->session.lock();
    if (auto* ws = st->workspace_mut(id)) edit(*ws);
  }
  // Runs after the lock's block has ended, and also when the workspace was gone and nothing was
  // edited.
  c.changed();
}

// A missing level equals none of these strings and ends up as Info, just like an unknown word.
LogLevel parse_level(const std::optional<std::string>& level) {
  if (level == "success") return LogLevel::Success;
  if (level == "warning" || level == "warn") return LogLevel::Warning;
  if (level == "error") return LogLevel::Error;
  return LogLevel::Info;
}

// Any other word, "none" included, resets the state and is not an error.
AgentState parse_agent_state(std::string_view state) {
  if (state == "running") return AgentState::Running;
  if (state == "idle") return AgentState::Idle;
  if (state == "needs_input") return AgentState::NeedsInput;
  return AgentState::None;
}

// Stands in for a "limit" that is missing or no whole number from 0 up, so -1 means 100 as well.
constexpr std::uint64_t kDefaultLogLimit = 100;

}  // namespace

namespace detail {

async::Task<RpcResponse> status_set(Call& c) {
  auto key = s(c.params, "key");
  if (!key) co_return c.fail(RpcErrorCode::InvalidParams, "key required");
  std::string value = s(c.params, "value").value_or("");
  auto ws = co_await target_workspace(c);
  if (!ws) co_return no_workspace(c);
  // The key is copied because the reply still needs it after the pill has been moved into the
  // tree.
  tarn_proto::StatusPill pill{*key, std::move(value), s(c.params, "icon"), s(c.params, "color")};
  // Takes pill by reference and moves from it, so it may run once only. That holds, as
  // edit_workspace calls it at most once, and pill lives in this coroutine until the await is
  // over.
  auto set = [&pill](tarn_proto::Workspace& w) {
    auto it = std::find_if(w.status_pills.begin(), w.status_pills.end(),
                           [&](const tarn_proto::StatusPill& p) { return p.key == pill.key; });
    // The pill keeps its place in the list but is replaced whole: an icon or color not sent again
    // is gone.
    if (it != w.status_pills.end()) *it = std::move(pill);
    else w.status_pills.push_back(std::move(pill));
  };
  co_await edit_workspace(c, *ws, set);
  co_return c.done({{"key", *key}, {"workspace", *ws}});
}

async::Task<RpcResponse> status_list(Call& c) {
  Json result;
  {
    // Resolving and reading share one hold, so the workspace cannot close in between, and the
    // result is complete before the lock goes.
    auto st = co_await c.svc->session.lock();
    auto id = resolve_workspace(*st, c.params);
    const tarn_proto::Workspace* ws = id ? st->workspace(*id) : nullptr;
    if (!ws) co_return no_workspace(c);
    Json pills = Json::array();
    for (const auto& p : ws->status_pills) pills.push_back(tarn_proto::to_value(p));
    Json progress = ws->progress ? tarn_proto::to_value(*ws->progress) : Json(nullptr);
    result = {{"progress", std::move(progress)}, {"status", std::move(pills)}, {"workspace", ws->id}};
  }
  co_return c.done(std::move(result));
}

async::Task<RpcResponse> status_clear(Call& c) {
  auto key = s(c.params, "key");
  if (!key) co_return c.fail(RpcErrorCode::InvalidParams, "key required");
  auto ws = co_await target_workspace(c);
  if (!ws) co_return no_workspace(c);
  auto clear = [&key](tarn_proto::Workspace& w) {
    // A key that is not there removes nothing and still succeeds, so clearing twice is fine.
    std::erase_if(w.status_pills, [&](const tarn_proto::StatusPill& p) { return p.key == *key; });
  };
  co_await edit_workspace(c, *ws, clear);
  co_return c.done({{"key", *key}, {"workspace", *ws}});
}

async::Task<RpcResponse> progress_set(Call& c) {
  // Written so that anything not above 0 (NaN included) becomes 0.
  float value = f(c.params, "value").value_or(0.0f);
  // 1.7 becomes 1, -0.2 becomes 0 and 0.4 stays.
  value = value > 0.0f ? std::min(value, 1.0f) : 0.0f;
  auto ws = co_await target_workspace(c);
  if (!ws) co_return no_workspace(c);
  // Replaces the old progress whole, so a label that is not sent again disappears.
  tarn_proto::Progress progress{value, s(c.params, "label")};
  auto set = [&progress](tarn_proto::Workspace& w) { w.progress = std::move(progress); };
  co_await edit_workspace(c, *ws, set);
  co_return c.done({{"workspace", *ws}});
}

async::Task<RpcResponse> progress_clear(Call& c) {
  auto ws = co_await target_workspace(c);
  if (!ws) co_return no_workspace(c);
  auto clear = [](tarn_proto::Workspace& w) { w.progress.reset(); };
  co_await edit_workspace(c, *ws, clear);
  co_return c.done({{"workspace", *ws}});
}

async::Task<RpcResponse> log_append(Call& c) {
  LogLevel level = parse_level(s(c.params, "level"));
  // May be none, and unlike the status handlers this one goes on: the log belongs to the session,
  // and the workspace only travels with the message sent out.
  auto ws = co_await target_workspace(c);
  tarn_proto::LogEntry entry{level, s(c.params, "source"), s(c.params, "message").value_or(""), now_ms()};
  {
    auto st = co_await c.svc->session.lock();
    // Passed without a move because the entry is still needed for the message below.
    st->push_log(entry);
  }
  auto msg = tarn_proto::ServerMsg{tarn_proto::server_msg::Log{std::move(ws), std::move(entry)}};
  // Awaited with the lock released, so other requests can use the tree while the message goes out.
  co_await c.svc->send_all(std::move(msg));
  c.svc->mark_dirty();
  co_return c.done(Json::object());
}

async::Task<RpcResponse> log_list(Call& c) {
  const std::uint64_t limit = u(c.params, "limit").value_or(kDefaultLogLimit);
  Json entries = Json::array();
  {
    auto st = co_await c.svc->session.lock();
    const auto& logs = st->logs;
    // Limited before the iterator arithmetic, which must not step back past the first entry: a
    // limit of 500 with 30 entries gives 30.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, logs.size()));
    // Takes the newest n but keeps the stored order: with five entries and a limit of 2, the
    // fourth and then the fifth.
    for (auto it = logs.end() - static_cast<std::ptrdiff_t>(n); it != logs.end(); ++it)
      entries.push_back(tarn_proto::to_value(*it));
  }
  co_return c.done({{"entries", std::move(entries)}});
}

async::Task<RpcResponse> log_clear(Call& c) {
  {
    auto st = co_await c.svc->session.lock();
    st->logs.clear();
  }
  c.svc->mark_dirty();
  co_return c.done(Json::object());
}

async::Task<RpcResponse> agent_state(Call& c) {
  auto state = s(c.params, "state");
  if (!state) co_return c.fail(RpcErrorCode::InvalidParams, "state required");
  AgentState agent = parse_agent_state(*state);
  auto ws = co_await target_workspace(c);
  if (!ws) co_return no_workspace(c);
  auto summary = s(c.params, "summary");
  auto set = [&](tarn_proto::Workspace& w) {
    w.agent = agent;
    // A request without a summary changes the state and leaves the earlier summary standing.
    if (summary) w.summary = std::move(summary);
  };
  co_await edit_workspace(c, *ws, set);
  co_return c.done({{"workspace", *ws}});
}

async::Task<RpcResponse> agent_session(Call& c) {
  auto surface = s(c.params, "surface");
  if (!surface) co_return c.fail(RpcErrorCode::InvalidParams, "surface required");
  std::string agent = s(c.params, "agent").value_or("claude");
  // A missing id becomes an empty string and goes through the same check as any other.
  std::string id = s(c.params, "id").value_or("");
  if (agent != "claude") co_return c.fail(RpcErrorCode::InvalidParams, "only agent \"claude\" can be resumed");
  if (!tree::valid_agent_session_id(id)) co_return c.fail(RpcErrorCode::InvalidParams, "invalid session id");
  std::optional<tree::TermMeta> term;
  {
    auto st = co_await c.svc->session.lock();
    // Comes before resume_mut, so nothing is recorded for a surface that is not in the tree.
    if (!st->surface(*surface)) co_return c.fail(RpcErrorCode::NotFound, "surface not found");
    auto& resume = st->resume_mut(*surface);
    // Copies both strings, since they are joined again for the window option below.
    resume.agent = tree::AgentSession{agent, id};
    // A missing or empty "cwd" keeps the directory recorded earlier.
    if (auto cwd = s(c.params, "cwd"); cwd && !cwd->empty()) resume.cwd = std::move(*cwd);
    // Taken out as a value, because the window option is set after the lock is released.
    term = st->term_cloned(*surface);
  }
  // The window option is how a restarted daemon finds the session again;
  // a window that has gone meanwhile keeps only the resume record.
  if (term) {
    std::string option = "@tarn_agent_session";
    // Agent and id joined by a colon, as in "claude:abc" for the id "abc".
    std::string value = agent + ":" + id;
    // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
    tmux::Meant window{term->window, *surface};
    (void)co_await c.svc->tmux.set_window_option(std::move(window), std::move(option), std::move(value));
  }
  // Reached whether or not the window option could be set, since that result is dropped; the
  // resume record has changed either way.
  c.svc->mark_dirty();
  co_return c.done(Json::object());
}

}  // namespace detail
}  // namespace tarn_core::rpc
