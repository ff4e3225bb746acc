// Re-creation of terminals whose tmux window is gone: each gets a new window
// with its id, title, size and directory, then either its saved scrollback
// printed back or its agent's resume command typed in (plan_respawn picks
// which). One notification sums the batch up.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_core/scrollback/scrollback.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/utf8.hpp"

#include <cstdlib>
#include <filesystem>

namespace tarn_core::daemon {

using namespace std::chrono_literals;

namespace {

// A directory a shell can be started in.
bool is_dir(const std::string& path) { return rpc::dir_state(path) == rpc::DirState::usable; }

}  // namespace

std::optional<std::string> resume_command(const tree::AgentSession& session) {
  // The id is typed into a shell: only ids of plain letters, digits and
  // dashes ever get there.
  if (!tree::valid_agent_session_id(session.id)) return std::nullopt;
  if (session.agent == "claude") return fmt::format("claude --resume {}\r", session.id);
  if (session.agent == "codex") return fmt::format("codex resume {}\r", session.id);
  return std::nullopt;
}

async::Task<void> Inner::resnapshot_subscribers(std::string surface) {
  std::vector<std::uint64_t> ids;
  {
    auto cl = clients.lock();
    if (auto it = cl->subs.find(surface); it != cl->subs.end()) ids.assign(it->second.begin(), it->second.end());
  }
  if (ids.empty()) co_return;
  std::optional<tree::TermMeta> term;
  {
    auto tree = co_await session.lock();
    term = tree->term_cloned(surface);
  }
  if (!term) co_return;
  auto snap = co_await tmux.snapshot(term->pane);
  if (!snap) co_return;
  auto msg = Out::msg(tarn_proto::server_msg::TermSnapshot{surface, snap->cols, snap->rows, std::move(snap->data)});
  for (auto id : ids) push_to_client(id, msg);
}

async::Task<void> respawn_terminals(std::shared_ptr<Inner> inner, std::vector<Respawn> list) {
  const std::string home = text::home_dir();
  std::unordered_set<std::string> chosen;  // one session resumes in one terminal only
  std::size_t resumed = 0;
  std::vector<std::string> gone_titles, elsewhere_titles;
  auto release = [&](const std::string& surface) {
    auto rs = inner->respawn.lock();
    rs->pending.erase(surface);
  };

  for (auto& r : list) {
    // A daemon that is stopping makes no terminals; the next start does.
    if (inner->tmux.supervision_stopped()) {
      release(r.surface);
      continue;
    }
    bool closed_meanwhile = false;
    {
      auto tree = co_await inner->session.lock();
      closed_meanwhile = tree->surface(r.surface) == nullptr;
    }
    if (closed_meanwhile) {
      release(r.surface);
      continue;
    }
    // A directory that goes between the look and the shell's start fails
    // the start: looked at again, the terminal starts in the next one.
    const std::unordered_set<std::string> chosen_before = chosen;
    RespawnStart start;
    std::optional<std::filesystem::path> staged;
    std::expected<rpc::TermIds, rpc::SpawnError> created = std::unexpected(rpc::SpawnError{});
    for (int attempt = 0; attempt < 3; ++attempt) {
      chosen = chosen_before;
      start = plan_respawn(r, home, chosen, is_dir);
      rpc::TerminalSpec spec;
      spec.workspace = r.workspace;
      spec.surface = r.surface;
      spec.title = r.title;
      spec.cwd = start.dir;
      spec.cols = r.cols;
      spec.rows = r.rows;
      staged.reset();
      if (!start.resume && co_await inner->may_write_state_dir()) {
        staged = co_await scrollback::stage_restore(inner->config.state_dir, r.surface);
        if (staged) {
          spec.command = std::string(scrollback::restore_command());
          spec.env.emplace_back("TARN_RESTORE_FILE", tarn_proto::utf8::repair(staged->string()));
        }
      }
      created = co_await rpc::spawn_terminal_env(inner, std::move(spec));
      if (created) break;
      if (staged) {
        auto remove = [path = *staged] {
          std::error_code ec;
          std::filesystem::remove(path, ec);
        };
        (void)co_await async::blocking(std::move(remove));
      }
      if (!created.error().cwd) break;
    }
    const std::optional<std::string>& resume = start.resume;
    if (!created) {
      spdlog::warn("respawn failed: {} {}", created.error().error.message(), kv("surface", r.surface));
      release(r.surface);
      continue;
    }

    // A request may have closed the surface while its window was being made
    // (or be closing it: its workspace stays in the tree until all its
    // terminals are closed): the new window must not bring it back.
    bool still_there = false;
    {
      auto tree = co_await inner->session.lock();
      still_there = tree->surface(r.surface) != nullptr && !inner->respawn.lock()->closed.contains(r.surface);
      if (!still_there) (void)tree->remove_term(r.surface);
      else if (!resume) {
        tree->resume_mut(r.surface).agent.reset();
      }
    }
    if (!still_there) {
      co_await inner->kill_closed_terminal(r.surface, created->window);
      release(r.surface);
      continue;
    }

    if (!resume) {
      if (start.dir_gone) gone_titles.push_back(r.title);
      if (start.elsewhere) {
        elsewhere_titles.push_back(r.title);
        spdlog::info("terminal started outside its directory, which is gone {} {}", kv("surface", r.surface),
                     kv("path", start.dir));
      }
    } else {
      // Keys typed before the new shell has read its startup files are lost.
      co_await async::sleep(400ms);
      // tmux may have started again meanwhile: the resume goes only into
      // this surface's own window.
      // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
      tmux::Meant pane{created->pane, r.surface}, window{created->window, r.surface};
      auto typed = co_await inner->tmux.send_bytes(std::move(pane), *resume);
      if (!typed) spdlog::warn("typing resume failed: {} {}", typed.error().message(), kv("surface", r.surface));
      (void)co_await inner->tmux.set_window_option(std::move(window), "@tarn_agent_session",
                                                   probe::session_tag(r.agent->agent, r.agent->id));
      {
        auto rs = inner->respawn.lock();
        rs->recent[r.surface] = std::chrono::steady_clock::now();
      }
      ++resumed;
      spdlog::info("resumed agent {} {}", kv("surface", r.surface), kv("session", r.agent->id));
      // The agent draws its first screen before subscribers are repainted,
      // and the next one starts only then: agents start one at a time.
      co_await async::sleep(750ms);
    }
    release(r.surface);
    co_await inner->resnapshot_subscribers(r.surface);
    inner->tree_changed();
  }
  inner->mark_dirty();

  auto summary = respawn_summary(resumed, gone_titles, elsewhere_titles);
  if (!summary) co_return;
  tarn_proto::RpcRequest request;
  request.id = 0;
  request.method = "notify.create";
  request.params = {{"title", "tarn"}, {"body", std::move(*summary)}};
  (void)co_await rpc::dispatch(inner, request);
}

}  // namespace tarn_core::daemon
