#include "tarn_core/daemon/daemon.hpp"

#include "daemon/dir_lock.hpp"
#include "daemon/internal.hpp"
#include "daemon/net.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/browser/backend.hpp"
#include "daemon/inner.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_proto/frame.hpp"

#include <boost/asio/as_tuple.hpp>

#include <boost/asio/signal_set.hpp>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace tarn_core::daemon {

using namespace std::chrono_literals;
using tarn_proto::Error;
using tarn_proto::Result;
using tarn_proto::fail;

std::string kv(std::string_view key, std::string_view value) {
  bool quote = value.empty();
  for (unsigned char c : value)
    if (c <= 0x20 || c == '"' || c == '\\' || c == '=' || c == 0x7F) quote = true;
  std::string out(key);
  out.push_back('=');
  if (!quote) return out.append(value);
  out.push_back('"');
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string kv(std::string_view key, std::uint64_t value) { return fmt::format("{}={}", key, value); }

namespace {

bool known_level(std::string_view l) {
  static constexpr std::string_view kLevels[] = {"trace", "debug", "info", "warning", "warn",
                                                 "error", "err",   "critical", "off"};
  for (std::string_view k : kLevels)
    if (l == k) return true;
  return false;
}

// "debug" or "tarn=debug,info": every directive must name a level we know,
// or the whole filter falls back to "info".
bool filter_parses(std::string_view spec) {
  if (spec.empty()) return false;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    std::string_view d =
        spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto eq = d.find('='); eq != std::string_view::npos) {
      if (eq == 0) return false;
      d = d.substr(eq + 1);
    }
    if (!known_level(d)) return false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

void init_logging() {
  auto logger = spdlog::get("tarn");
  if (!logger) {
    logger = spdlog::stdout_logger_mt("tarn");
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc);
    // Lines reach a pipe at once; the output path logs only at trace level,
    // which is filtered out before it costs a write.
    logger->flush_on(spdlog::level::trace);
  }
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
  const char* spec = std::getenv("SPDLOG_LEVEL");
  if (spec != nullptr && filter_parses(spec)) spdlog::cfg::helpers::load_levels(spec);
}

namespace {

using text::env_text;

std::string trim_ws(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

async::Task<void> reopen_browsers_task(std::shared_ptr<Inner> inner) { co_await inner->reopen_browsers(); }

// The engine's events go to the browser event loop from here on.
async::Task<void> follow_engine_events(std::shared_ptr<Inner> inner) {
  auto engine = inner->browser();
  if (!engine) co_return;
  auto rx = co_await engine->subscribe_events();
  if (!rx)
    spdlog::warn("browser subscribe_events failed: {}", rx.error().message());
  else
    async::spawn(inner->executor, browser_event_loop(inner, std::move(*rx)), "browser event loop");
}

// An engine that comes up after the daemon: its events, then the saved pages.
async::Task<void> await_engine(std::shared_ptr<Inner> inner) {
  co_await inner->engine->wait();
  co_await follow_engine_events(inner);
  co_await inner->reopen_browsers();
}

async::Task<void> serve_unix_task(std::shared_ptr<Inner> inner, ControlSocket socket) {
  auto err = co_await serve_unix(std::move(inner), std::move(socket));
  spdlog::error("unix socket server stopped: {}", err.message());
}

// What a started daemon holds: its state directory and its tmux server.
struct Held {
  std::shared_ptr<StateDirLock> state_dir;
  std::shared_ptr<tmux::ServerClaim> tmux;
};

async::Task<void> serve_ws_task(std::shared_ptr<Inner> inner) {
  auto err = co_await serve_ws(std::move(inner));
  spdlog::error("websocket server stopped: {}", err.message());
}

}  // namespace

std::string hostname() {
  std::ifstream f("/etc/hostname", std::ios::binary);
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    auto t = trim_ws(ss.str());
    if (!t.empty()) return t;
  }
  if (auto h = env_text("HOSTNAME")) return *h;
  return "localhost";
}

std::filesystem::path from_folder(const std::filesystem::path& p, const std::filesystem::path& cwd) {
  if (p.empty() || p.is_absolute()) return p;
  std::filesystem::path out;
  for (const auto& part : cwd / p)
    if (part != ".") out /= part;
  return out;
}

namespace {

std::optional<std::filesystem::path> first_relative_path(const Config& c) {
  auto relative = [](const std::filesystem::path& p) { return !p.empty() && p.is_relative(); };
  if (relative(c.state_dir)) return c.state_dir;
  if (c.socket && relative(*c.socket)) return c.socket;
  return std::nullopt;
}

}  // namespace

Config absolute_paths(Config config, const std::filesystem::path& cwd) {
  config.state_dir = from_folder(config.state_dir, cwd);
  if (config.socket) config.socket = from_folder(*config.socket, cwd);
  return config;
}

namespace {

// Whether the start makes `folder` (the state directory, or a folder above it).
bool made_with_state_dir(const std::filesystem::path& folder, const std::filesystem::path& state_dir) {
  const std::filesystem::path f(state_dir_name(folder.empty() ? std::filesystem::path(".") : folder));
  const std::filesystem::path d(state_dir_name(state_dir));
  return std::mismatch(f.begin(), f.end(), d.begin(), d.end()).first == f.end();
}

}  // namespace

async::Task<Result<Started>> start(Config config, std::shared_ptr<browser::EngineSlot> engine,
                                   std::function<void()> held) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A write to a vanished client or to the pipe of a tmux client that died
  // with its server is an error, not the end of the process the daemon runs
  // in, whatever that process had chosen for the signal: a pipe cannot be
  // told not to raise it.
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  // 0. The paths as from the folder the daemon starts in, once: from here on
  // every message, terminal and answer names the same files.
  if (auto relative = first_relative_path(config)) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) co_return fail(Error(ec.message()).context(fmt::format("making {} absolute", relative->string())));
    config = absolute_paths(std::move(config), cwd);
  }
  // 1. What would refuse this start refuses it here, before it makes or
  // starts anything: another daemon's state directory (its lock is taken
  // when it is there, and a start that goes on keeps it), and a control
  // socket path that cannot be this daemon's.
  auto lock = StateDirLock::take_existing(config.state_dir);
  if (!lock) co_return fail(lock.error());
  const auto socket_path = config.socket_path();
  if (auto usable = ControlSocket::check(socket_path, made_with_state_dir(socket_path.parent_path(), config.state_dir));
      !usable)
    co_return fail(usable.error());
  // The right to drive the tmux server, before any tmux command runs and
  // before anything is made on disk: one daemon drives it. Named, not a
  // temporary in the co_await: gcc 12 destroys such temporaries twice.
  tmux::TmuxConfig tmux_config{config.tmux_socket, "tarn", state_dir_name(config.state_dir)};
  auto claim = co_await tmux::claim_server(tmux_config);
  if (!claim) co_return fail(std::move(claim.error()));
  // The state directory, and the right to use it.
  if (auto r = create_state_dir(config.state_dir); !r) co_return fail(r.error());
  if (!*lock) lock = StateDirLock::take(config.state_dir);
  if (!lock) co_return fail(lock.error());
  // The control socket, before anything else starts: a path a running
  // daemon answers at is that one's, and this start ends here. Clients
  // that come while the rest starts wait for it.
  auto control = ControlSocket::bind(socket_path);
  if (!control) co_return fail(control.error());
  (*lock)->announce();

  // 2. The tree, with the current host name.
  auto loaded = load_state(config);
  tree::SessionState state = loaded ? std::move(*loaded) : tree::SessionState(config.host);
  state.host = config.host;
  // Past the ids handed out since the state file's last save, which a kill
  // left out of it (and past those of a state that could not be read).
  take_kept_ids(config, state);
  if (auto none = no_id_left(state.counters))
    spdlog::warn("{}: what would take such an id is refused {}", *none, kv("path", config.state_path().string()));

  // 3-4. tmux.
  auto [events_tx, events_rx] = async::unbounded_channel<tmux::TmuxEvent>();
  // The supervisor takes the claim again before it makes the server again.
  std::optional<std::weak_ptr<tmux::ServerClaim>> kept_claim(*claim);
  auto tmux = co_await tmux::Tmux::spawn(std::move(tmux_config), std::move(events_tx), std::move(kept_claim));
  if (!tmux) co_return fail(std::move(tmux.error()).context("starting tmux backend"));
  // The server is this daemon's now: its session is made with this daemon
  // recorded, and its control client attached. Up to here a daemon recorded
  // there meanwhile still refuses the start, so only from here on may what
  // goes beside the daemon (its browser engine) start, and at once: the
  // browser takes far longer to come up than the rest of the start.
  if (held) held();

  // 5-6.
  auto inner = std::make_shared<Inner>(config, std::move(state), std::move(*tmux), std::move(engine));
  inner->executor = ex;
  inner->use_dir_lock(*lock);
  inner->socket_file.set(control->hand_over_file());
  async::spawn(ex, tmux_event_loop(inner, std::move(events_rx)), "tmux event loop");

  // 7.
  co_await inner->reconcile();
  // A margin of ids kept ahead before any request comes: most that make
  // something then find their ids kept, and the directory may stop taking
  // files for a while without any being refused.
  co_await inner->keep_ids_ahead();
  // 8 and 12. An engine that is up has its events followed before the
  // servers start and its pages reopened beside them; one still starting
  // holds up nothing: terminals are served meanwhile.
  const bool engine_settled = inner->engine->is_settled();
  if (engine_settled)
    async::spawn(ex, reopen_browsers_task(inner), "browser reopen");
  else
    async::spawn(ex, await_engine(inner), "browser engine start");
  // 9.
  inner->mark_dirty();
  // 10. Every bound terminal gets its scrollback captured once.
  std::vector<std::string> bound;
  {
    auto tree = co_await inner->session.lock();
    for (auto& id : tree->all_surface_refs())
      if (tree->term(id)) bound.push_back(std::move(id));
  }
  {
    auto sb = inner->scrollback.lock();
    for (auto& id : bound) sb->dirty.insert(std::move(id));
  }
  // 11. Periodic tasks.
  async::spawn(ex, state_persister(inner), "state persister");
  async::spawn(ex, tree_broadcaster(inner), "tree broadcaster");
  async::spawn(ex, resume_refresher(inner), "agent-resume refresher");
  async::spawn(ex, scrollback_capturer(inner), "scrollback capture");
  async::spawn(ex, probe_refresher(inner), "probes");
  async::spawn(ex, branch_refresher(inner), "branches");
  if (engine_settled) co_await follow_engine_events(inner);
  // 13. Servers.
  async::spawn(ex, serve_unix_task(inner, std::move(*control)), "unix socket server");
  async::spawn(ex, serve_ws_task(inner), "websocket server");
  // 14.
  spdlog::info("zezov ready {} {} {}", kv("socket", config.socket_path().string()), kv("ws", config.ws_addr),
               kv("tmux", config.tmux_socket));
  // The daemon runs while it holds both.
  auto holding = std::make_shared<Held>(Held{std::move(*lock), std::move(*claim)});
  co_return Started{inner, std::move(holding)};
}

namespace {

// The items of a list, as many as a log line holds well.
std::string listed(const std::vector<std::string>& items) {
  constexpr std::size_t kShown = 20;
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kShown; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > kShown) out += fmt::format(" and {} more", items.size() - kShown);
  return out;
}

}  // namespace

async::Task<Result<void>> shutdown(std::shared_ptr<Inner> inner) {
  // First of all: nothing may start tmux again, or make terminals, behind
  // a daemon that is going away.
  inner->tmux.stop_supervising();
  // A re-creation of the session that was under way is cut short, its tmux
  // commands killed, before the daemon says it is going.
  auto settled = inner->tmux.until_not_recreating();
  const bool settled_in_time = co_await async::timeout(5s, std::move(settled));
  if (!settled_in_time) spdlog::warn("tmux session re-creation did not stop in time");
  spdlog::info("shutting down");
  inner->stopping();
  auto capture = inner->capture_scrollback();
  const bool captured = co_await async::timeout(5s, std::move(capture));
  if (!captured)
    spdlog::warn("final scrollback capture timed out");
  auto failure = co_await inner->persist();
  // The margin goes: the next start hands out the ids that follow those in
  // use, as if the daemon had never stopped.
  co_await inner->lower_kept_ids();
  // The tmux server names this daemon as its driver no more. Its process
  // may live on (tests and benchmarks run daemons inside their own): a
  // daemon started on the server after this stop is not refused for it.
  auto unrecorded = inner->tmux.command(fmt::format("set-option -su {}", tmux::kDaemonOption));
  (void)co_await async::timeout(2s, std::move(unrecorded));
  remove_socket_file(*inner);
  if (!failure) co_return Result<void>();
  if (inner->state_dir_lost()) {
    // What is on disk there is the other daemon's tree, not a version of this one's.
    spdlog::error("state not saved at stop: {}", *failure);
    co_return fail(fmt::format("the state could not be saved at stop ({}); none of this daemon's tree is on disk",
                               *failure));
  }
  // The file on disk is what the next start has: say what of the tree it
  // lacks, which goes with this process.
  const auto lost = co_await inner->not_on_disk();
  const auto path = inner->config.state_path().string();
  if (lost.empty()) {
    spdlog::warn("state not saved at stop ({}), but the file on disk holds the tree as it stands {}", *failure,
                 kv("path", path));
    co_return Result<void>();
  }
  spdlog::error("state not saved at stop: {}; not on disk: {} {}", *failure, listed(lost), kv("path", path));
  co_return fail(fmt::format("the state could not be saved at stop ({}); not on disk, so gone: {}", *failure,
                             listed(lost)));
}

async::Task<Result<void>> run(Config config, std::shared_ptr<browser::EngineSlot> engine, StopSignal stop,
                              std::function<void()> held) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Listening from the first moment: a signal during start-up is kept and
  // ends the daemon, with a save, as soon as it is up.
  boost::asio::signal_set signals(ex);
  if (!stop) {
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    signals.add(SIGTERM, ec);
    if (ec) spdlog::warn("installing SIGTERM handler: {}", ec.message());
  }

  auto started = co_await start(std::move(config), std::move(engine), std::move(held));
  if (!started) co_return fail(std::move(started.error()));
  if (stop)
    co_await stop();
  else  // a failed wait ends it as well
    (void)co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return co_await shutdown(started->inner);
}

}  // namespace tarn_core::daemon

namespace tarn_core {

std::filesystem::path default_state_dir() {
  // An unset variable, or one that is not UTF-8, counts as absent.
  using text::env_text;
  if (auto v = env_text("TARN_STATE_DIR"); v && !v->empty()) return *v;
  if (auto v = env_text("XDG_STATE_HOME"); v && !v->empty()) return std::filesystem::path(*v) / "tarn";
  if (auto home = env_text("HOME")) return std::filesystem::path(*home) / ".local/state/tarn";
  return std::filesystem::path(".") / ".local/state/tarn";
}

}  // namespace tarn_core
