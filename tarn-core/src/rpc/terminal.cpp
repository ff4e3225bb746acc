// Terminal creation and the busy test: the tmux side of the request methods.

#include <algorithm>
#include <array>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "rpc/internal.hpp"
#include "tarn_core/probe/probe.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn_core::rpc {

using namespace detail;
using tmux::format_quote;
using tmux::shell_quote;

async::Task<tarn_proto::Result<TermIds>> spawn_terminal_env(ServicesPtr svc, TerminalSpec spec) {
  const tmux::Tmux& tm = svc->tmux;
  {
    auto st = co_await svc->session.lock();
    spec.importing = st->made_by_import(spec.surface);
  }
  auto commands = new_window_commands(tm.session_name(), svc->config.socket_path().string(), spec);
  const std::size_t count = commands.size();
  auto replies = co_await tm.sequence(std::move(commands));
  if (replies.empty()) co_return tarn_proto::fail("tmux command reply dropped");
  if (!replies.front()) co_return tarn_proto::fail(std::move(replies.front()).error());
  auto w = tarn_proto::utf8::split_fields(*replies.front());
  if (w.empty() || !tmux::valid_window_id(w[0])) co_return tarn_proto::fail("new-window: no window id");
  TermIds ids{std::string(w[0]), w.size() > 1 ? std::string(w[1]) : std::string()};
  // The window exists from here on: a terminal that cannot be set up
  // completely is closed again.
  std::optional<tarn_proto::Error> failed;
  if (!replies.back()) failed = std::move(replies.back()).error();
  else if (replies.size() < count) failed = tarn_proto::Error("tmux: the new window's set-up did not finish");
  else if (!tmux::valid_pane_id(ids.pane)) failed = tarn_proto::Error("new-window: no pane id");
  if (failed) {
    // Only while it is still this surface's: tmux may have started again
    // since it answered, and numbered another window the same.
    tmux::Meant window{ids.window, spec.surface};
    (void)co_await tm.kill_window(std::move(window));
    co_return tarn_proto::fail(std::move(*failed));
  }
  {
    auto st = co_await svc->session.lock();
    st->set_term(spec.surface, ids.window, ids.pane);
    st->set_surface_tmux(spec.surface, ids.pane);
  }
  co_return ids;
}

async::Task<tarn_proto::Result<TermIds>> spawn_terminal(ServicesPtr svc, TerminalSpec spec) {
  spec.env.clear();
  co_return co_await spawn_terminal_env(std::move(svc), std::move(spec));
}

namespace {

// The program that the pane's shell waits for while it stays in the
// foreground itself. A shell without job control (sh -c "cd x && make",
// Debian's dash running a terminal's command) keeps its own process group in
// the foreground and runs its children in that same group, so tmux names the
// shell while the program runs.
async::Task<std::optional<std::string>> waited_for_program(ServicesPtr svc, std::string pane) {
  auto pid_text = co_await svc->tmux.display(pane, "#{pane_pid}");
  if (!pid_text) co_return std::nullopt;
  auto pid = probe::parse_u32(tarn_proto::utf8::trim(*pid_text));
  if (!pid) co_return std::nullopt;
  // Spelled out: g++ 12 miscompiles braced string lists inside co_await.
  std::vector<std::string> args{"-axo", "pid=,pgid=,tpgid=,comm="};
  auto ps = co_await probe::run("ps", std::move(args), std::nullopt, probe::kQuickLimit);
  if (!ps) co_return std::nullopt;
  co_return probe::other_foreground_process(*ps, *pid);
}

}  // namespace

async::Task<std::optional<std::string>> busy_program(ServicesPtr svc, std::vector<std::string> surfaces) {
  std::vector<std::string> panes;
  {
    auto st = co_await svc->session.lock();
    for (const auto& sf : surfaces)
      if (auto t = st->term_cloned(sf)) panes.push_back(t->pane);
  }
  for (auto& pane : panes) {
    auto r = co_await svc->tmux.display(pane, "#{pane_current_command}");
    if (!r) continue;
    std::string name(tarn_proto::utf8::trim(*r));
    if (!is_idle_shell(name)) co_return name;
    if (auto waited = co_await waited_for_program(svc, pane)) co_return waited;
  }
  co_return std::nullopt;
}

namespace detail {

async::Task<std::optional<RpcResponse>> spawn_or_withdraw(Call& c, TerminalSpec spec) {
  std::string surface = spec.surface;
  auto spawned = co_await spawn_terminal(c.svc, std::move(spec));
  if (spawned) co_return std::nullopt;
  {
    auto st = co_await c.svc->session.lock();
    st->remove_surface(surface);
  }
  co_return c.fail(RpcErrorCode::Internal, "tmux: " + spawned.error().message());
}

// The daemon core owns both: the closed mark that keeps reconciliation from
// adopting the window again, and the branch cache.

async::Task<void> send_term_exited(ServicesPtr svc, std::string surface) { co_await svc->surface_ended(surface); }

}  // namespace detail
}  // namespace tarn_core::rpc
