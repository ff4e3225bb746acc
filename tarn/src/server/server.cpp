// `tarn server`: log, configuration, engine choice, daemon.

#include "tarn/server/server.hpp"

#include <malloc.h>

#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "tarn_browser/chromium/config.hpp"
#include "tarn_core/async/sync.hpp"
#include "tarn_core/browser/backend.hpp"
#include "tarn_core/text/text.hpp"

namespace tarn::server {

namespace async = tarn_core::async;

Config make_config(const cli::ServerArgs& args, const std::optional<std::string>& socket) {
  Config c;
  c.state_dir = args.state_dir ? *args.state_dir : tarn_core::default_state_dir();
  if (socket) c.socket = std::filesystem::path(*socket);
  c.tmux_socket = args.tmux_socket;
  c.ws_addr = args.ws_addr;
  c.host = tarn_core::daemon::hostname();
  c.app_browser = args.app_browser;
  return c;
}

std::filesystem::path chromium_profile(const cli::ServerArgs& args) {
  std::optional<std::filesystem::path> chosen = args.state_dir;
  if (auto v = tarn_core::text::env_text("TARN_STATE_DIR"); !chosen && v && !v->empty()) chosen = std::filesystem::path(*v);
  return tarn_browser::chromium::user_data_dir_for(chosen, tarn_browser::chromium::home_text());
}

std::optional<std::filesystem::path> webkit_helper_path(const cli::ServerArgs& args) {
  if (args.webkit_helper) return args.webkit_helper;
  const char* home = std::getenv("HOME");
  if (home == nullptr || args.chromium || args.chromium_path) return std::nullopt;
  if (!std::filesystem::path(home).is_absolute()) return std::nullopt;
  std::filesystem::path p = std::filesystem::path(home) / ".local/libexec/tarn/tarn-webkit";
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

namespace {

// A program's path with a folder in it, as from the folder the server starts
// in, like the daemon's own paths: the log names the program that runs. A
// bare name is looked up in PATH and stays one.
std::optional<std::filesystem::path> program_path(std::optional<std::filesystem::path> p) {
  if (!p || p->is_absolute() || !p->has_parent_path()) return p;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return p;  // run from where it is, as it was given
  return tarn_core::daemon::from_folder(*p, cwd);
}

template <class T>
Task<void> store(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

Task<void> notified(async::Notify n) { co_await n.wait(); }

// The launch, unless a shutdown signal or the daemon's end comes first:
// then the launch is cancelled, which stops the Chromium or the helper it
// may have started, and nothing is given.
template <class E>
Task<std::optional<Result<E>>> launch_or_stop(Task<Result<E>> launch, std::shared_ptr<SignalListener> signals,
                                              async::Notify daemon_done) {
  std::optional<Result<E>> launched;
  co_await async::first_of(store(std::move(launch), launched),
                           async::first_of(shutdown_signal(signals), notified(std::move(daemon_done))));
  co_return launched;
}

Task<void> browser_watcher(std::shared_ptr<SignalListener> signals, std::function<Task<void>()> shutdown,
                           async::Notify done) {
  co_await shutdown_signal(signals);
  spdlog::info("shutting down browser");
  co_await shutdown();
  done.notify();
}

// The engine a server runs with, launched beside the daemon.
struct Launch {
  bool begun = false;             // the daemon's start holds, and the launch was started
  std::optional<ChromiumEngine> chromium;
  std::optional<WebKitEngine> webkit;
  async::Notify browser_stopped;  // the watcher has stopped Chromium
  async::Notify daemon_done;      // the daemon has returned: a launch still going is stopped
  async::Notify ended;            // the launch is over, whatever its outcome
};

// Launches the engine the arguments choose and settles the daemon's slot
// with it. A launch that fails, or that a shutdown signal stops, settles it
// without an engine but as one that was wanted: the daemon keeps its
// browser surfaces for a start that has one.
Task<void> launch_engine(cli::ServerArgs args, std::optional<std::filesystem::path> helper, Services svc,
                         std::shared_ptr<SignalListener> signals, std::shared_ptr<tarn_core::browser::EngineSlot> slot,
                         std::shared_ptr<Launch> launch) {
  auto log = spdlog::default_logger();
  Engine engine;
  std::string why;  // why there is none, for the requests that needed it
  if (helper) {
    // Nothing comes back when a shutdown signal came first: the daemon then
    // starts only to shut down again.
    auto launched = co_await launch_or_stop(svc.launch_webkit(*helper), signals, launch->daemon_done);
    if (launched && *launched) {
      launch->webkit = std::move(**launched);
      engine = launch->webkit->backend;
      log->info("browser backend ready (WebKit) helper={}", helper->string());
    } else if (launched) {
      log->warn("WebKit helper unavailable ({}); terminals only", launched->error().message());
      why = "the WebKit helper could not be started: " + launched->error().message();
    }
  } else {
    auto note = [slot](std::string text) { slot->note_start(std::move(text)); };
    auto launched = co_await launch_or_stop(svc.launch_chromium(args.chromium_path, chromium_profile(args), note),
                                            signals, launch->daemon_done);
    if (!launched) {
      if (signals->received()) log->info("shutting down browser");
    } else if (*launched) {
      launch->chromium = std::move(**launched);
      engine = launch->chromium->backend;
      async::spawn(co_await boost::asio::this_coro::executor,
                   browser_watcher(signals, launch->chromium->shutdown, launch->browser_stopped),
                   "browser shutdown watcher");
      log->info("browser backend ready");
    } else {
      log->warn("browser backend unavailable ({}); terminals only", launched->error().message());
      why = "the browser engine could not be started: " + launched->error().message();
    }
  }
  if (engine)
    slot->settle(std::move(engine));
  else
    slot->settle_unavailable(std::move(why));
  launch->ended.notify();
}

}  // namespace

Task<Result<void>> serve(cli::ServerArgs args, std::optional<std::string> socket, Services svc,
                         std::shared_ptr<SignalListener> signals) {
  Config config = make_config(args, socket);
  args.chromium_path = program_path(std::move(args.chromium_path));
  const auto helper = program_path(webkit_helper_path(args));
  auto log = spdlog::default_logger();

  // The daemon serves terminals while the engine starts: Chromium takes far
  // longer to come up than tmux. It starts once the daemon's start can no
  // longer be refused: a refused start would have started a browser on
  // another daemon's profile, and leave one behind.
  auto slot = tarn_core::browser::EngineSlot::starting();
  auto launch = std::make_shared<Launch>();
  const bool engine_wanted = !args.no_browser && !args.app_browser;
  std::function<void()> held = [] {};
  if (engine_wanted) {
    auto ex = co_await boost::asio::this_coro::executor;
    held = [ex, args, helper, svc, signals, slot, launch] {
      if (std::exchange(launch->begun, true)) return;
      async::spawn(ex, launch_engine(args, helper, svc, signals, slot, launch), "browser launch");
    };
  } else {
    log->info("no browser engine here (--no-browser or --app-browser)");
    slot->settle(nullptr);
  }

  tarn_core::daemon::StopSignal stop = [signals] { return shutdown_signal(signals); };
  auto result = co_await svc.run_daemon(std::move(config), slot, std::move(stop), std::move(held));
  if (launch->begun) {
    launch->daemon_done.notify();
    co_await launch->ended.wait();
  }
  // The helper would outlive the process that supervised it.
  if (launch->webkit) co_await launch->webkit->shutdown();
  if (launch->chromium) {
    // The process ends when this returns: Chromium's group must be gone by
    // then, whether the watcher is stopping it or the daemon failed to start.
    if (signals->received())
      co_await launch->browser_stopped.wait();
    else
      co_await launch->chromium->shutdown();
  }
  co_return result;
}

void tune_allocator() {
  // Every thread would hold a malloc arena of its own (glibc gives each
  // thread one, up to eight per core); the daemon runs one worker and a
  // blocking pool. Set before any thread exists.
  ::mallopt(M_ARENA_MAX, 2);
  // A paste is a request of up to 16 MiB, held a few times over while it is
  // read, parsed and typed. glibc serves blocks that large from mmap and
  // unmaps them when freed, but each one freed also raises its threshold to
  // that block's size: the next paste is then served from the heap, whose
  // freed pages the process keeps for good. A threshold set once stays
  // where it is, so whatever a paste held goes back once it is typed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

Result<void> start(const cli::ServerArgs& args, const std::optional<std::string>& socket, const Services& svc) {
  // The daemon is idle most of its life and its work is short hand-offs
  // between sockets (the disk's work goes to the blocking pool). One
  // worker keeps up with a flood to ten viewers, and it answers a keystroke
  // sooner than two: with two, each hand-off between coroutines tends to
  // wake the other thread, a few more sleeps and wake-ups per keystroke.
  tune_allocator();
  async::Runtime runtime{1};
  auto signals = SignalListener::install(runtime.executor());
  return runtime.block_on(serve(args, socket, svc, std::move(signals)));
}

}  // namespace tarn::server
