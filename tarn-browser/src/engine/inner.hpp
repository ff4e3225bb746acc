#pragma once
// The Chromium engine's shared record, private to tarn-browser: what the
// engine's parts (chromium/ keeps the process running, surface/ keeps the
// pages, methods/ answers requests on them) hold in common, and the
// operations each part offers the others. Nothing outside tarn-browser and
// its tests includes this; the daemon sees tarn_browser/engine.hpp.
//
// Each part keeps its own lock and no two are held together:
//   process      chromium::Process: pid and child (held across a stop and a reap)
//   connection   the installed DevTools connection (held for a copy or a swap)
//   surfaces     the table of surfaces (held for a look-up or a swap); each
//                surface keeps its own state behind its own lock
//   restart      the gates of one restart (held for a swap)

#include "tarn_browser/cdp/connection.hpp"
#include "tarn_browser/chromium/config.hpp"
#include "tarn_browser/chromium/launch.hpp"
#include "tarn_browser/methods/methods.hpp"
#include "tarn_browser/surface/state.hpp"
#include "tarn_core/async/broadcast.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/gate.hpp"
#include "tarn_core/async/locked.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"
#include "tarn_core/async/turns.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_proto/browser.hpp"
#include "tarn_proto/error.hpp"
#include "tarn_proto/rpc.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_browser {

using tarn_proto::BrowserEvent;

inline constexpr std::size_t kEventCapacity = 256;

// How long a request waits for a surface's page that is being made (first,
// or again after a crash of its renderer or of Chromium) before it fails
// with "busy".
inline constexpr std::chrono::seconds kPageWait{30};

namespace chromium {

// The engine's Chromium process and what its supervision task needs to
// hear. `pid` is held while the shutdown stops the group, `child` while it
// reaps; each at most for that.
struct Process {
  // Holds the newest Chromium only until the launch or the supervision task
  // takes it to watch.
  tarn_core::async::AsyncLocked<std::optional<tarn_core::process::Child>> child;
  tarn_core::async::AsyncLocked<std::optional<pid_t>> pid;  // also the id of Chromium's group

  std::atomic<bool> shutting_down{false};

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
  // Counts the Chromiums whose connection has been installed; only
  // start_process sends (one runs at a time).
  tarn_core::async::WatchSender<std::uint64_t> starts{0};
};

}  // namespace chromium

struct Inner {
  explicit Inner(chromium::BrowserConfig c)
      : config(std::move(c)), event_sender(tarn_core::async::broadcast<BrowserEvent>(kEventCapacity)) {}

  const chromium::BrowserConfig config;
  // Every screen image, page state and closed page goes out here.
  tarn_core::async::BroadcastSender<BrowserEvent> event_sender;

  chromium::Process process;

  tarn_core::async::Locked<std::optional<cdp::CdpConnection>> connection;

  tarn_core::async::AsyncLocked<std::map<std::string, std::shared_ptr<surface::SurfaceState>>> surfaces;
  std::atomic<std::size_t> input_pages{0};  // surfaces whose input is being delivered
  // Input to a surface, by surface id: one request's or viewer's input at a
  // time, in the order asked for (see methods::handle and surface::input).
  tarn_core::async::Turns input_turns;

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

  // The last start's error once the supervision gave Chromium up (every
  // start after its loss failed); empty until then.
  tarn_core::async::Locked<std::string> given_up;
  // What a request that needs Chromium is told once it was given up:
  // "chromium stopped and could not be started again: {}; terminals still
  // work"; nothing before.
  std::optional<std::string> given_up_text() const;
};

// One "tarn-browser: " line on standard error.
void diagnostic(std::string_view text);

// ---- chromium/: the process and its supervision

namespace chromium {

// One start of Chromium: the process, its connection with target discovery
// switched on, and the browser-level event task; on success the connection,
// pid and child are installed in `inner`. Chromium must answer that first
// command within `ready_limit`. On failure nothing is left running and
// `inner` is as it was. Errors: those of chromium::launch, "connect to
// DevTools: {}", and how Chromium failed to answer: "chromium exited with
// status {} before answering on the DevTools pipe" ("was killed by signal
// {}"), "chromium did not answer on the DevTools pipe within {} s and was
// ended", "chromium closed the DevTools pipe without answering, and was
// ended".
tarn_core::async::Task<tarn_proto::Result<void>> start_process(std::shared_ptr<Inner> inner,
                                                               std::chrono::milliseconds ready_limit = kReadyLimit);

// Starts Chromium again after it was lost or failed to start: up to
// kRestarts starts, 300 ms times the attempt apart, each failure reported
// on standard error and to `failed` (the attempt, 1 to kRestarts, and its
// error). Success, or the last start's error; nullopt when a stop came
// first (a start under way is cancelled, which stops its Chromium).
inline constexpr int kRestarts = 5;
using FailedStart = std::function<void(int attempt, const tarn_proto::Error& error)>;
tarn_core::async::Task<std::optional<tarn_proto::Result<void>>> start_again(std::shared_ptr<Inner> inner,
                                                                            FailedStart failed = {});

// After the installed connection was lost: completes with true once the
// supervision task has installed a running Chromium's connection, false
// when the engine stops, the supervision gave up, or `limit` passed.
tarn_core::async::Task<bool> until_running_again(std::shared_ptr<Inner> inner,
                                                 tarn_core::async::Clock::duration limit);

// Watches Chromium and starts it again when it exits; ends at the shutdown,
// after five failed attempts for one exit, or when no child is found after
// a restart.
tarn_core::async::Task<void> supervise(std::shared_ptr<Inner> inner, tarn_core::process::Child child);

// Stops Chromium for good: no restart follows; SIGTERM to its group, up to
// 1.5 s, then SIGKILL and up to 2 s more; then the connection and the
// surfaces are let go (flagged closed, no event sent). It returns once the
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

}  // namespace chromium

// ---- surface/: the engine's table of surfaces, their pages and screencasts

namespace surface {

// The surface, or "unknown surface {}".
tarn_core::async::Task<tarn_proto::Result<std::shared_ptr<SurfaceState>>> find_surface(Inner& inner, const std::string& id);

// Opens a page for the surface (about:blank without a url); a surface of
// the same id is closed first. An address typed without a scheme gets
// http:// (with_scheme). The result tells why the page's navigation failed
// when Chromium refused or could not load the address (invalid_params,
// not_found); the surface is made all the same, showing about:blank or
// Chromium's error page. Errors: "chromium not running", "create target: {}",
// Inner::given_up_text.
tarn_core::async::Task<tarn_proto::Result<std::optional<tarn_proto::RpcError>>> open_surface(
    std::shared_ptr<Inner> inner, std::string id, std::optional<std::string> url);

// Forgets a surface: out of the table, flagged closed, its sessions
// unregistered and its targets closed, PageClosed sent. Nothing when the id
// is unknown.
tarn_core::async::Task<void> close_surface(std::shared_ptr<Inner> inner, std::string id);

// (Re)starts the surface's screencast at this viewport. Errors: "unknown
// surface {}", "chromium not running", "surface has no page", DevTools.
tarn_core::async::Task<tarn_proto::Result<void>> start_screencast(std::shared_ptr<Inner> inner, std::string id,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  float scale);
tarn_core::async::Task<tarn_proto::Result<void>> stop_screencast(std::shared_ptr<Inner> inner, std::string id);
// A client has shown frame `seq`: the held frame follows, and the pacing
// adapts.
tarn_core::async::Task<tarn_proto::Result<void>> ack_frame(std::shared_ptr<Inner> inner, std::string id,
                                                           std::uint32_t seq);

// One DevTools input call on the shown page; `translate` gets the surface's
// zoom factor (1.0 when not above 0) and gives method and params. The call
// is queued for the page and made by a task of the page's own, in order,
// each in its turn among the surface's input (Inner::input_turns), so a
// page that does not answer holds up neither the caller nor other pages,
// and the surface's other input for a second per event at most.
// At most kMaxInputEvents wait per page and kMaxInputPages pages have input
// waiting; more is dropped (debug log). Errors: "unknown surface {}"; a
// failed call is logged.
inline constexpr std::size_t kMaxInputEvents = 256;
inline constexpr std::size_t kMaxInputPages = 1024;
tarn_core::async::Task<tarn_proto::Result<void>> input(std::shared_ptr<Inner> inner, std::string id,
                                                       InputTranslation translate);

// One DevTools call on the session of the surface's shown page, for the
// engine's own use (screencast, input). Errors: "chromium not running",
// "surface has no page", the DevTools error's text.
tarn_core::async::Task<tarn_proto::Result<nlohmann::json>> call_page(Inner& inner, std::shared_ptr<SurfaceState> s,
                                                                     std::string method, nlohmann::json params);

// The surface shows its active tab's address and title (about:blank when it
// has none), not loading, and says so in page meta.
void sync_active_meta(Inner& inner, SurfaceState& s);

// Consumes the browser-level DevTools events of one connection until it
// ends. When the connection ends while Chromium `pid` is still the engine's
// and no shutdown is under way, Chromium's group is killed: nothing could
// reach it any more, and the supervisor starts a fresh one.
// `pages_held`: Chromium attaches the engine to every page it makes and
// holds it until the engine lets it run (Target.setAutoAttach with
// waitForDebuggerOnStart). A popup is then made a tab on that attach and
// prepared before it runs; any other page is let run and left to whoever
// made it. Otherwise a popup is attached once Chromium reports it made.
tarn_core::async::Task<void> browser_events_loop(std::shared_ptr<Inner> inner,
                                                 tarn_core::async::Receiver<cdp::CdpEvent> events,
                                                 std::optional<pid_t> pid = std::nullopt, bool pages_held = false);

// A page target changed its url or title.
tarn_core::async::Task<void> on_target_info(std::shared_ptr<Inner> inner, std::string target_id,
                                            std::optional<std::string> url, std::optional<std::string> title);
// A page target crashed or was destroyed: its tab is made again or dropped
// (surface/lifecycle.hpp); the surface stays.
tarn_core::async::Task<void> on_target_gone(std::shared_ptr<Inner> inner, std::string target_id, bool crashed);

// The surface was given up while something was added to it: every tab it
// holds now is closed.
tarn_core::async::Task<void> close_if_closed(cdp::CdpConnection conn, std::shared_ptr<SurfaceState> s);
// A surface's shown page was made again (set loading before it was made):
// page meta sent, and the screencast its viewers had asked for started
// again.
tarn_core::async::Task<void> resume_page(std::shared_ptr<Inner> inner, std::shared_ptr<SurfaceState> s);

}  // namespace surface

// ---- methods/: "browser.*" requests on a surface

namespace methods {

// One request on the surface, looked up first: "unknown surface {}"
// (not_found) before the method name is looked at. A request that finds
// Chromium lost, or loses it as it goes, waits for the next Chromium and
// the surface's page there (up to kPageWait each), as one that comes once
// the restart has begun does; cut off, it is made again there when it only
// reads or none of it reached the old Chromium (methods::repeatable), else
// it fails busy saying the page is back and what it did may be in part.
// No Chromium back: "chromium stopped and could not be started again",
// with why once the supervision gave it up (Inner::given_up_text).
Task<Answer> handle_rpc(std::shared_ptr<Inner> inner, std::string id, std::string method, Json params);

// One DevTools call on the session of the surface's shown page: "chromium
// not running" (internal), "surface has no page" (not_found), or the
// DevTools error as a request error. A call still waiting when its page
// goes away (the surface or its tab closed, the page crashed) ends at once;
// one Chromium does not answer within `limit` fails "page did not answer
// within {} s" (internal). A reply past `max_reply` bytes fails the call
// and is not read. With `bounds`, a call into the page's document (not
// one Chromium answers itself, such as its history) gives up on a page
// whose scripts do not yield (busy, see not_yielding), or at the bounds'
// end; and an evaluation that outlasts `limit` on a page that yields
// says what it waited for (see evaluation_outlasted). Time that
// tarn's own work held the page (surface::OwnWork) does not count against
// `limit`; past surface::kOwnWorkLimit of it the call gives up, naming
// that work (busy). With `own_mark`, the call is such work, an evaluation
// whose evaluator says when it runs; `own_what` names it, and is held by
// the caller until the call ends.
// With `session`, the call goes to that tab of the surface's, shown or not,
// and fails once that tab's page is gone.
Task<Answer> page_call(Inner& inner, std::shared_ptr<surface::SurfaceState> s, std::string method, Json params,
                       std::chrono::milliseconds limit = cdp::CdpConnection::kCallLimit,
                       std::size_t max_reply = cdp::kMaxMessage, std::optional<CallBounds> bounds = std::nullopt,
                       std::uint64_t own_mark = 0, std::string_view own_what = {},
                       std::optional<std::string> session = std::nullopt);

// "browser.tabs": list, new, switch and close the surface's tabs.
Task<Answer> handle_tabs(std::shared_ptr<Inner> inner, std::shared_ptr<surface::SurfaceState> s, Json params);

}  // namespace methods

}  // namespace tarn_browser
