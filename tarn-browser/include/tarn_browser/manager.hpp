#pragma once
// The Chromium engine: one supervised headless Chromium, reached over one
// DevTools connection, shared by the daemon's browser surfaces.
//
//   auto engine = co_await BrowserManager::launch(BrowserConfig::defaults());
//   auto rx = engine->events();          // screen images, page state, closed pages
//   ...
//   co_await engine->shutdown();         // Chromium's whole group stops
//
// A supervision task restarts Chromium when it exits (five attempts per
// exit, 300 ms times the attempt apart). Until a restart has installed its
// new connection, the old, closed one stays in place and every DevTools call
// fails with "CDP connection closed".
//
// The engine writes its diagnostics to standard error as lines beginning
// "tarn-browser: ".

#include "tarn_browser/cdp/connection.hpp"
#include "tarn_browser/chromium/config.hpp"
#include "tarn_browser/chromium/launch.hpp"
#include "tarn_browser/surface/state.hpp"
#include "tarn_core/async/broadcast.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/gate.hpp"
#include "tarn_core/async/locked.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_proto/browser.hpp"
#include "tarn_proto/error.hpp"
#include "tarn_proto/rpc.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tarn_browser {

using tarn_proto::BrowserEvent;

inline constexpr std::size_t kEventCapacity = 256;

// How long a request waits for a surface's page that is being made (first,
// or again after a crash of its renderer or of Chromium) before it fails
// with "busy".
inline constexpr std::chrono::seconds kPageWait{30};

// The engine's shared record, one per engine. Locks are taken one at a time
// and held only for a copy or a swap, except `pid`, which the shutdown holds
// while it stops the group, and `child`, which it holds while it reaps.
struct Inner {
  explicit Inner(chromium::BrowserConfig c)
      : config(std::move(c)), event_sender(tarn_core::async::broadcast<BrowserEvent>(kEventCapacity)) {}

  const chromium::BrowserConfig config;
  // Every screen image, page state and closed page goes out here.
  tarn_core::async::BroadcastSender<BrowserEvent> event_sender;

  tarn_core::async::AsyncLocked<std::map<std::string, std::shared_ptr<surface::SurfaceState>>> surfaces;

  tarn_core::async::Locked<std::optional<cdp::CdpConnection>> connection;

  // Holds the newest Chromium only until the launch or the supervision task
  // takes it to watch.
  tarn_core::async::AsyncLocked<std::optional<tarn_core::process::Child>> child;

  tarn_core::async::AsyncLocked<std::optional<pid_t>> pid;  // also the id of Chromium's group

  std::atomic<bool> shutting_down{false};
  std::atomic<std::size_t> input_pages{0};  // surfaces whose input is being delivered

  // Shut from the moment Chromium is lost until a new one has the pages
  // back (or the engine gave them up): new surfaces wait for it.
  tarn_core::async::Gate restart;
  // The holds of one restart: the engine's gate and each surface's page,
  // each let go as soon as what it waits for is there.
  struct RestartHolds {
    tarn_core::async::Gate::Hold engine;
    std::map<std::string, tarn_core::async::Gate::Hold> pages;
  };
  tarn_core::async::Locked<std::optional<RestartHolds>> restart_holds;
  // Shuts the gates of a restart, once per loss of Chromium.
  tarn_core::async::Task<void> begin_restart();
  // The surface's page is back (or given up).
  void page_back(const std::string& surface);
  // Opens every gate the restart still holds.
  void end_restart();

  // The installed connection: none before the first start and after the
  // shutdown; after a crash, the old closed one until a restart replaces it.
  std::optional<cdp::CdpConnection> conn();

  // Sets `shutting_down` and wakes the supervision task wherever it waits,
  // so a pause or a start under way ends at once.
  void request_stop();
  // Completes once a stop has been requested.
  tarn_core::async::Task<void> stop_requested() const;
  // Completes once the supervision task has ended.
  tarn_core::async::Task<void> supervisor_ended() const;

  // Set when a stop is requested / when the supervision task ends.
  tarn_core::async::WatchSender<bool> stop_flag{false};
  tarn_core::async::WatchSender<bool> supervisor_done{false};
};

class BrowserManager {
 public:
  // Starts Chromium and its supervision. Errors: those of start_process,
  // "chromium child missing after launch".
  static tarn_core::async::Task<tarn_proto::Result<BrowserManager>> launch(chromium::BrowserConfig config);

  // A receiver of the events sent from now on.
  tarn_core::async::BroadcastReceiver<BrowserEvent> events() const;

  // Stops Chromium for good: no restart follows; SIGTERM to its group, up
  // to 1.5 s, then SIGKILL and up to 2 s more; then the connection and the
  // surfaces are let go (flagged closed, no event sent). Never fails.
  tarn_core::async::Task<void> shutdown() const;

  // ---- browser surfaces, one page target each (more with tabs)

  // Opens a page for the surface (about:blank without a url); a surface of
  // the same id is closed first. An address typed without a scheme gets
  // http:// (surface::with_scheme). Errors: "chromium not running",
  // "create target: {}".
  tarn_core::async::Task<tarn_proto::Result<void>> create_surface(std::string id,
                                                                  std::optional<std::string> url) const;
  // The same, telling why the page's navigation failed when Chromium
  // refused or could not load the address (invalid_params, not_found); the
  // surface is made all the same, showing about:blank or Chromium's error
  // page.
  tarn_core::async::Task<tarn_proto::Result<std::optional<tarn_proto::RpcError>>> open_surface(
      std::string id, std::optional<std::string> url) const;
  // Forgets the surface and closes its targets; reports PageClosed when it
  // was known. Never fails.
  tarn_core::async::Task<void> close_surface(std::string id) const;
  // (Re)starts the surface's screencast at this viewport. Errors: "unknown
  // surface {}", "chromium not running", "surface has no page", DevTools.
  tarn_core::async::Task<tarn_proto::Result<void>> start_screencast(std::string id, std::uint32_t width,
                                                                    std::uint32_t height, float scale) const;
  tarn_core::async::Task<tarn_proto::Result<void>> stop_screencast(std::string id) const;
  // A client has shown frame `seq`: the held frame follows, and the pacing
  // adapts.
  tarn_core::async::Task<tarn_proto::Result<void>> ack_frame(std::string id, std::uint32_t seq) const;
  // Moves the quality level and frame divisor after the acknowledgement
  // times, at most once a second, restarting a running screencast when
  // either changed.
  tarn_core::async::Task<void> maybe_adapt(std::shared_ptr<surface::SurfaceState> s) const;
  // One DevTools input call on the shown page; `translate` gets the
  // surface's zoom factor (1.0 when not above 0) and gives method and params.
  // The call is queued for the page and made by a task of the page's own,
  // in order, so a page that does not answer holds up neither the caller
  // nor other pages. At most kMaxInputEvents wait per page and
  // kMaxInputPages pages have input waiting; more is dropped (debug log).
  // Errors: "unknown surface {}"; a failed call is logged.
  using InputTranslation = surface::InputTranslation;
  static constexpr std::size_t kMaxInputEvents = 256;
  static constexpr std::size_t kMaxInputPages = 1024;
  tarn_core::async::Task<tarn_proto::Result<void>> input(std::string id, InputTranslation translate) const;

  // The surface, or "unknown surface {}".
  tarn_core::async::Task<tarn_proto::Result<std::shared_ptr<surface::SurfaceState>>> surface_a(
      const std::string& id) const;
  // One DevTools call on the session of the surface's shown page. Errors:
  // "chromium not running", "surface has no page", the DevTools error's text.
  tarn_core::async::Task<tarn_proto::Result<nlohmann::json>> page_call_a(std::shared_ptr<surface::SurfaceState> s,
                                                                         std::string method,
                                                                         nlohmann::json params) const;
  // page_call_a, made again for a few seconds while the page is between
  // renderers (a new page's first navigation).
  tarn_core::async::Task<tarn_proto::Result<nlohmann::json>> page_call_settled(
      std::shared_ptr<surface::SurfaceState> s, std::string method, nlohmann::json params) const;

  // ---- "browser.*" requests (tarn_browser/methods/methods.hpp)

  // One request on the surface, looked up first: "unknown surface {}"
  // (not_found) before the method name is looked at.
  tarn_core::async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> handle_rpc(std::string id,
                                                                                       std::string method,
                                                                                       nlohmann::json params) const;
  // The surface, or "unknown surface {}" (not_found).
  tarn_core::async::Task<std::expected<std::shared_ptr<surface::SurfaceState>, tarn_proto::RpcError>> surface(
      const std::string& id) const;
  // One DevTools call on the session of the surface's shown page: "chromium
  // not running" (internal), "surface has no page" (not_found), or the
  // DevTools error as a request error. An evaluation still waiting when its
  // page goes away (the surface or its tab closed) ends "surface has no
  // page" instead of waiting for good.
  tarn_core::async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> page_call(
      std::shared_ptr<surface::SurfaceState> s, std::string method, nlohmann::json params) const;
  // "browser.tabs": list, new, switch and close the surface's tabs.
  tarn_core::async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> handle_tabs(
      std::shared_ptr<surface::SurfaceState> s, nlohmann::json params) const;
  // The surface shows its active tab's address and title (about:blank when
  // it has none), not loading, and says so in page meta.
  void sync_active_meta(surface::SurfaceState& s) const;

  const std::shared_ptr<Inner>& inner() const { return inner_; }

  // A manager over a record made elsewhere (tests drive one without a
  // Chromium, on a connection of their own).
  explicit BrowserManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<Inner> inner_;
};

// One start of Chromium: the process, its connection with target discovery
// switched on, and the browser-level event task; on success the connection,
// pid and child are installed in `inner`. Chromium must answer that first
// command within `ready_limit`. On failure nothing is left running and
// `inner` is as it was. Errors: those of chromium::launch, "connect to
// DevTools: {}", "chromium exited before answering on the DevTools pipe",
// "timed out waiting for chromium to answer on the DevTools pipe".
tarn_core::async::Task<tarn_proto::Result<void>> start_process(
    std::shared_ptr<Inner> inner, std::chrono::milliseconds ready_limit = chromium::kReadyLimit);

// Watches Chromium and starts it again when it exits; ends at the shutdown,
// after five failed attempts for one exit, or when no child is found after
// a restart.
tarn_core::async::Task<void> supervise(std::shared_ptr<Inner> inner, tarn_core::process::Child child);

// BrowserManager::shutdown on the shared record. It returns once the
// supervision task has ended too, so no Chromium that the engine started
// outlives it: a restart under way is cancelled, which stops its process.
tarn_core::async::Task<void> shutdown_engine(std::shared_ptr<Inner> inner);

// The process half of the shutdown: Chromium's group stopped, the child
// reaped, pid, connection and surfaces let go.
tarn_core::async::Task<void> stop_chromium(std::shared_ptr<Inner> inner);

// After a restart: every open surface gets its page back on the new
// connection, all side by side, each at its last address with the
// screencast its viewers had.
tarn_core::async::Task<void> rebuild_surfaces(std::shared_ptr<Inner> inner);

// Removes every surface and reports each closed.
tarn_core::async::Task<void> emit_all_closed(std::shared_ptr<Inner> inner);

// Consumes the browser-level DevTools events of one connection until it
// ends. When the connection ends while Chromium `pid` is still the engine's
// and no shutdown is under way, Chromium's group is killed: nothing could
// reach it any more, and the supervisor starts a fresh one.
tarn_core::async::Task<void> browser_events_loop(std::shared_ptr<Inner> inner,
                                                 tarn_core::async::Receiver<cdp::CdpEvent> events,
                                                 std::optional<pid_t> pid = std::nullopt);

// A page target changed its url or title.
tarn_core::async::Task<void> on_target_info(std::shared_ptr<Inner> inner, std::string target_id,
                                            std::optional<std::string> url, std::optional<std::string> title);
// A page target crashed or was destroyed: its tab is made again or dropped
// (surface/lifecycle.hpp); the surface stays.
tarn_core::async::Task<void> on_target_gone(std::shared_ptr<Inner> inner, std::string target_id, bool crashed);

// The surface was given up while something was added to it: every tab it
// holds now is closed.
tarn_core::async::Task<void> close_if_closed(cdp::CdpConnection conn, std::shared_ptr<surface::SurfaceState> s);
// A surface's shown page was made again: loading, page meta sent, and the
// screencast its viewers had asked for started again.
tarn_core::async::Task<void> resume_page(std::shared_ptr<Inner> inner, std::shared_ptr<surface::SurfaceState> s);

// Forgets a surface: out of the table, flagged closed, its sessions
// unregistered and its targets closed, PageClosed sent. Nothing when the id
// is unknown.
tarn_core::async::Task<void> close_surface(std::shared_ptr<Inner> inner, std::string id);

// One "tarn-browser: " line on standard error.
void diagnostic(std::string_view text);

}  // namespace tarn_browser
