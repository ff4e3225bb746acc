// Terminal creation and the busy test: the tmux side of the request methods.

#include <algorithm>
#include <array>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "rpc/internal.hpp"
#include "tarn_core/probe/probe.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn_core::rpc {

using namespace detail;
using tmux::format_quote;
using tmux::shell_quote;

namespace {

using namespace std::chrono_literals;

// How long a new shell may take to enter its directory and say so: a
// directory on a mount that hangs must not hang the request for good.
constexpr auto kStartLimit = 10s;

// What a tmux client prints when no server answers at the socket's path.
// The daemon's own client may still be attached to one there: a server
// started while the one before was still going away can be left with its
// path taken from it.
bool no_server_at_path(std::string_view err) {
  constexpr std::string_view kSaid[] = {"no server running on ", "error connecting to ", "server exited unexpectedly",
                                        "lost server"};
  return std::ranges::any_of(kSaid, [&](std::string_view said) { return err.find(said) != std::string_view::npos; });
}

// What the wait for a new terminal's start script (StartCheck) saw. When no
// server could be asked, the window was made all the same; when its server
// is gone, the terminal is made again with the others.
enum class ShellStart { in_its_directory, directory_refused, unseen };

// The wait runs as a tmux client of its own: tmux's wait-for holds up every
// later command of the client that asks it.
async::Task<tarn_proto::Result<ShellStart>> shell_started(std::string socket, StartCheck check) {
  std::vector<std::string> argv{"tmux",         "-L",   std::move(socket), "wait-for",  check.channel, ";",
                                "show-options", "-sqv", check.mark,        ";",         "set-option",  "-squ",
                                check.mark};
  process::Options opts;
  opts.out = process::Stdio::pipe;
  opts.err = process::Stdio::pipe;
  opts.die_with_parent = true;
  auto run = co_await process::run(std::move(argv), opts, kStartLimit);
  if (!run) co_return tarn_proto::fail(std::move(run).error().context("waiting for the terminal's shell"));
  if (!run->status.success()) {
    const std::string err(tarn_proto::utf8::trim(tarn_proto::utf8::repair(run->err)));
    if (no_server_at_path(err)) {
      spdlog::warn("a new terminal's start was not seen: {}", err);
      co_return ShellStart::unseen;
    }
    co_return tarn_proto::fail("waiting for the terminal's shell: " + err);
  }
  co_return tarn_proto::utf8::trim(run->out) == "1" ? ShellStart::directory_refused : ShellStart::in_its_directory;
}

SpawnError spawn_error(tarn_proto::Error e, bool cwd = false) { return SpawnError{std::move(e), cwd}; }

}  // namespace

async::Task<std::expected<TermIds, SpawnError>> spawn_terminal_env(ServicesPtr svc, TerminalSpec spec) {
  const tmux::Tmux& tm = svc->tmux;
  // tmux would read a relative one from the daemon's own directory.
  if (spec.cwd.empty() || spec.cwd.front() != '/')
    co_return std::unexpected(spawn_error(tarn_proto::Error("cwd is not an absolute path: " + spec.cwd), true));
  {
    auto st = co_await svc->session.lock();
    spec.importing = st->made_by_import(spec.surface);
  }
  const StartCheck check = start_check();
  auto commands = new_window_commands(tm.session_name(), svc->config.socket_path().string(), spec, check);
  const std::size_t count = commands.size();
  auto replies = co_await tm.sequence(std::move(commands));
  if (replies.empty()) co_return std::unexpected(spawn_error(tarn_proto::Error("tmux command reply dropped")));
  if (!replies.front()) co_return std::unexpected(spawn_error(std::move(replies.front()).error()));
  auto w = tarn_proto::utf8::split_fields(*replies.front());
  if (w.empty() || !tmux::valid_window_id(w[0]))
    co_return std::unexpected(spawn_error(tarn_proto::Error("new-window: no window id")));
  TermIds ids{std::string(w[0]), w.size() > 1 ? std::string(w[1]) : std::string()};
  // The window exists from here on: a terminal that cannot be set up
  // completely, or whose shell is not where it was asked to be, is closed
  // again.
  std::optional<SpawnError> failed;
  if (!replies.back()) failed = spawn_error(std::move(replies.back()).error());
  else if (replies.size() < count) failed = spawn_error(tarn_proto::Error("tmux: the new window's set-up did not finish"));
  else if (!tmux::valid_pane_id(ids.pane)) failed = spawn_error(tarn_proto::Error("new-window: no pane id"));
  if (!failed) {
    // Bound before its shell has said where it is, so that the first output
    // of the shell is the surface's (its scrollback, its viewers).
    {
      auto st = co_await svc->session.lock();
      st->set_term(spec.surface, ids.window, ids.pane);
      st->set_surface_tmux(spec.surface, ids.pane);
    }
    auto started = co_await shell_started(tm.config().socket, check);
    if (!started) failed = spawn_error(std::move(started).error());
    else if (*started == ShellStart::directory_refused)
      failed = spawn_error(tarn_proto::Error("cwd could not be entered as the terminal started: " + spec.cwd), true);
    if (failed) {
      auto st = co_await svc->session.lock();
      (void)st->remove_window(ids.window);
    }
  }
  if (failed) {
    // Only while it is still this surface's: tmux may have started again
    // since it answered, and numbered another window the same.
    tmux::Meant window{ids.window, spec.surface};
    (void)co_await tm.kill_window(std::move(window));
    co_return std::unexpected(std::move(*failed));
  }
  co_return ids;
}

async::Task<std::expected<TermIds, SpawnError>> spawn_terminal(ServicesPtr svc, TerminalSpec spec) {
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
  auto withdraw = [&]() -> async::Task<void> {
    auto st = co_await c.svc->session.lock();
    st->remove_surface(surface);
  };
  // Looked at before tmux is asked, so that what cannot work is said as such.
  auto start = start_directory(spec.cwd, s(c.params, "cwd").has_value(), c.nested, text::home_dir());
  if (!start) {
    co_await withdraw();
    co_return c.fail(RpcErrorCode::InvalidParams, std::move(start.error()));
  }
  if (*start != spec.cwd)
    spdlog::info("starting a terminal of an import in {}: {} is not a directory here surface={}", *start, spec.cwd,
                 surface);
  spec.cwd = std::move(*start);
  auto spawned = co_await spawn_terminal(c.svc, std::move(spec));
  if (spawned) co_return std::nullopt;
  co_await withdraw();
  // tmux may have started again while the terminal was being made, and the
  // surface, bound to its first window by then, been made again on the new
  // server: that window goes with the surface, or it would run on unseen.
  co_await c.svc->kill_closed_terminal(surface, std::string());
  {
    auto st = co_await c.svc->session.lock();
    (void)st->remove_term(surface);
  }
  if (spawned.error().cwd) co_return c.fail(RpcErrorCode::InvalidParams, spawned.error().error.message());
  co_return c.fail(RpcErrorCode::Internal, "tmux: " + spawned.error().error.message());
}

// The daemon core owns both: the closed mark that keeps reconciliation from
// adopting the window again, and the branch cache.

async::Task<void> send_term_exited(ServicesPtr svc, std::string surface) { co_await svc->surface_ended(surface); }

}  // namespace detail
}  // namespace tarn_core::rpc
