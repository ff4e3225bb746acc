#pragma once
// One Chromium browser surface as the engine keeps it: its page targets
// (tabs, one of them shown), the page state the daemon is told about, its
// console and error logs, its screencast and pacing, and the sender of its
// DevTools event channel. Shared by reference count between the engine's
// surface table, the surface's event task and whatever request works on it.
//
//   auto s = std::make_shared<SurfaceState>("surface:3", 1280, 800);
//   auto [tx, rx] = async::unbounded_channel<cdp::CdpEvent>();
//   s->session_sender.set(tx);
//   spawn_event_loop(s, conn, events, std::move(rx));   // before the first tab
//   co_await create_tab(conn, s, "https://example.org/", tx);
//
// Every field behind a lock is held only for a copy or a swap, never across
// an await, and no two of them are ever held together. What the surface
// shows (its tabs, which one is shown, that page's address, title and
// loading state) is one record behind one lock, so a reader never sees a
// tab list and a shown index, or an address and a title, of two moments.

#include "tarn_browser/cdp/close.hpp"
#include "tarn_browser/cdp/connection.hpp"
#include "tarn_browser/cdp/session.hpp"
#include "tarn_browser/surface/navigation.hpp"
#include "tarn_browser/surface/yield.hpp"
#include "tarn_core/async/broadcast.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/gate.hpp"
#include "tarn_core/async/locked.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_proto/browser.hpp"
#include "tarn_proto/error.hpp"
#include "tarn_proto/rpc.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn_browser::surface {

using tarn_core::async::Locked;

// The engine's own world in a tab's document (see
// tarn_proto::browser_js::kOwnWorld), as Chromium reported making it, or
// as it answered when asked for it.
struct OwnWorld {
  std::int64_t id = 0;
  std::string unique_id;  // system-unique, where Chromium gives one
  // Asked for, not reported: the tab's count of documents then. It is that
  // document's only, and no report says when it goes.
  std::optional<std::uint64_t> answered_in;
  friend bool operator==(const OwnWorld&, const OwnWorld&) = default;
};

// One page target of a surface.
struct Tab {
  std::string target_id;   // for closing the target
  std::string session_id;  // flat session of every page call and event of the tab
  std::string url;         // as last learnt
  std::string title;
  std::optional<std::string> main_frame_id;  // learnt from the first main-frame navigation
  Navigation navigation;                     // where its document stands
  std::optional<OwnWorld> own_world;         // of its main frame's document, once reported or answered
  std::optional<OwnWorld> page_world;        // the main world of that document (its scripts'), once reported
  friend bool operator==(const Tab&, const Tab&) = default;

  // The id of its main frame: a page target's is the target's.
  const std::string& frame_id() const { return main_frame_id ? *main_frame_id : target_id; }

  // The address it shows: the one learnt, else (a page another page opened,
  // not yet at its first address) where it is going, else about:blank.
  std::string address() const {
    if (!url.empty()) return url;
    std::string to = navigation.heading_to();
    return to.empty() ? std::string("about:blank") : to;
  }
};

// The crashes of one surface's pages that came close together.
struct CrashStreak {
  std::optional<tarn_core::async::Clock::time_point> last;
  std::size_t count = 0;
};

// The popups of one surface: how many are being made tabs (or closed) and
// how many were settled so, numbered from 1 in that order; the latest few
// settled with the target each became a tab as, none for one closed; and
// the latest few downloads its tabs' pages began in their main frames, by
// target, with the address (Chromium closes a popup whose page was one).
struct PopupLog {
  std::uint64_t begun = 0;
  std::uint64_t settled = 0;
  // When the last was settled. While one is being made a tab, the page
  // that opened it may wait inside window.open for it.
  std::optional<tarn_core::async::Clock::time_point> last_settled;
  std::deque<std::pair<std::uint64_t, std::optional<std::string>>> recent;
  std::deque<std::pair<std::string, std::string>> downloads;
};

struct PendingFrame {
  std::string data;  // JPEG bytes
  std::uint32_t seq = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

struct InFlight {
  tarn_core::async::Clock::time_point sent_at;
  std::uint32_t seq = 0;
};

// Screencast pacing: at most one image on its way to the daemon, the newest
// one held back, and the quality level and frame divisor chosen from how
// fast the clients acknowledge.
struct Pacing {
  std::optional<PendingFrame> pending;
  std::optional<InFlight> in_flight;
  std::optional<tarn_core::async::Clock::time_point> last_adapt;
  float ack_ms = 0.0f;  // smoothed acknowledgement time; 0 means no sample yet
  std::uint32_t level = 0;  // 0..2
  std::uint32_t every_nth = 1;  // 1..30

  void reset() { *this = Pacing{}; }
};

struct Screencast {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0f;
  friend bool operator==(const Screencast&, const Screencast&) = default;
};

using EventSender = tarn_core::async::Sender<cdp::CdpEvent>;
using Broadcast = tarn_core::async::BroadcastSender<tarn_proto::BrowserEvent>;

inline constexpr std::size_t kMaxLogEntries = 1000;

// One input event for the shown page: given the surface's zoom factor, the
// DevTools method and params.
using InputTranslation = std::function<std::pair<std::string, nlohmann::json>(double zoom)>;

// Input waiting for a page, in arrival order. While `delivering`, one task
// hands the events to the page one after another; it clears the flag when
// it finds the queue empty, under the same lock that adds events, so no
// event waits in a queue nobody delivers.
struct InputQueue {
  std::deque<InputTranslation> events;
  bool delivering = false;
};

// What a surface shows, as one record.
struct Shown {
  std::vector<Tab> tabs;
  // Index in `tabs` of the page the surface shows; at or past the end the
  // surface has no page.
  std::size_t active = 0;
  // The shown page's address, title and loading state as the daemon is told.
  std::string url = "about:blank";
  std::string title;
  bool loading = false;
};

struct SurfaceState {
  SurfaceState(std::string surface_id, std::uint32_t w = 1280, std::uint32_t h = 800)
      : id(std::move(surface_id)), width(w), height(h) {}

  const std::string id;  // "surface:{}"
  Locked<Shown> shown;
  Locked<std::deque<nlohmann::json>> console;
  Locked<std::deque<nlohmann::json>> errors;
  Locked<std::optional<Screencast>> screencast;  // absent while no screencast runs
  Locked<Pacing> pacing;
  // Held across the calls that start or stop the screencast, so two
  // changes do not interleave; never while another lock is held.
  tarn_core::async::Mutex casting;
  // Registered for each page session of the surface; replacing it (with the
  // connection's registrations gone) ends the surface's event task.
  Locked<std::optional<EventSender>> session_sender;
  std::atomic<double> zoom_factor{1.0};
  std::atomic<std::uint32_t> frame_seq{0};  // the last sequence number handed out
  const std::uint32_t width;   // viewport, fixed for the surface's life
  const std::uint32_t height;
  // Set once the engine has given the surface up; tasks still holding it
  // stop touching its page.
  std::atomic<bool> closed{false};
  std::atomic<bool> can_go_back{false};
  std::atomic<bool> can_go_forward{false};
  Locked<InputQueue> input;
  // Shut while the surface's page is being made: first made, or made
  // again after a crash of its renderer or of Chromium. Requests wait for
  // it rather than find no page.
  tarn_core::async::Gate page;
  Locked<CrashStreak> crashes;

  // ---- Where the shown page's document stands. Each tab keeps its own
  // Navigation, fed by the surface's event task as the events arrive (not
  // after the events before them were handled, which may wait on the page).
  // Each change is counted on `page_changes`; whoever waits for a page to
  // land or for a load state wakes on it.
  tarn_core::async::WatchSender<std::uint64_t> page_changes{0};
  std::atomic<std::uint64_t> page_change_count{0};
  // A mark travels the surface's event channel behind every event already
  // in it; once the event task has seen mark n, `marks_seen` reaches n and
  // every earlier event of the page has been taken into account.
  tarn_core::async::WatchSender<std::uint64_t> marks{0};
  std::atomic<std::uint64_t> marks_sent{0};
  std::atomic<std::uint64_t> marks_seen{0};
  // Input reached the page since a read last made sure it saw its effects.
  std::atomic<bool> input_unsettled{false};

  // ---- Pages the surface's pages open (popups), so that the action that
  // opened one answers once it is a tab. `windows_opened` counts the pages
  // its pages announce with a user's gesture (Page.windowOpen, taken as it
  // arrives; one without a gesture is blocked and opens nothing); each
  // popup begun and settled goes into `popups` and wakes `popups_changed`.
  std::atomic<std::uint64_t> windows_opened{0};
  // JavaScript dialogs its pages opened and closed (Page.javascriptDialog
  // Opening and Closed, taken as they arrive): Chromium drops input to a
  // page unsaid while it shows one.
  std::atomic<std::uint64_t> dialogs_opened{0};
  std::atomic<std::uint64_t> dialogs_closed{0};
  // Frames its pages attached (Page.frameAttached, taken as it arrives):
  // input landing in one is not counted by the document around it.
  std::atomic<std::uint64_t> frames_attached{0};
  // Navigations of its pages' own given up for a dialog that held them up
  // for good (Navigation::way_out): how many, and what the latest is said as.
  Locked<std::pair<std::uint64_t, std::string>> given_up;
  Locked<PopupLog> popups;
  tarn_core::async::WatchSender<std::uint64_t> popups_changed{0};

  // ---- Whether the shown page's scripts yield (see yield.hpp): the
  // question asked of it and not yet answered, none once it was.
  Locked<std::optional<YieldProbe>> yield_probe;
  std::atomic<std::uint64_t> yield_probes{0};  // numbers the questions

  // Since when the page shown has left the question unanswered (see
  // unanswered_since); nothing when it answered or was not asked.
  std::optional<YieldClock::time_point> not_yielding_since() const;
  // A new question for the page shown, counted as sent at `sent`; nothing
  // when one outstanding speaks for that page already, or while the page is
  // between two documents, where the question would be held whatever its
  // scripts do. The caller sends it.
  std::optional<YieldProbe> ask_yield(YieldClock::time_point sent);
  // The page answered question `id`.
  void yield_answered(std::uint64_t id);
  // Chromium answered while question `id` was outstanding.
  void chromium_answered(std::uint64_t id);
  // Whether question `id` is still the one outstanding.
  bool yield_asked(std::uint64_t id) const;
  // Whether a question to the page shown is outstanding, answered by
  // Chromium or not.
  bool yield_outstanding() const;
  // A call into the page on `session`, sent at `sent`, answered: its
  // scripts yield, and tarn's own work that ran there before is over.
  void page_answered(const std::string& session, YieldClock::time_point sent);

  // ---- tarn's own work in the pages (see OwnWork): evaluations of its
  // own and what their evaluators said.
  Locked<OwnWork> own_work;
  // A mark for the next evaluation of tarn's own, drawn at random: a page
  // can call its evaluator with any mark it likes, and must not hit one of
  // an evaluation under way (below 2^53, which a script holds exactly).
  static std::uint64_t own_work_mark();
  // The own work running in the page shown, if any.
  std::optional<OwnWork::Running> own_work_running() const;

  // ---- The engine's own world in the shown document, and the guard of a
  // typed text there. `focus_lost` counts what the guards of the surface's
  // pages said (a key stopped: the element typed into lost the focus), and
  // the documents they were in rewritten by document.open(), which takes
  // the guards' listeners off.
  std::atomic<std::uint64_t> focus_lost{0};
  // Takes a Runtime.executionContext* event of a tab's session in: the
  // own world or the main world of its main frame's document made, gone,
  // or all cleared.
  void note_context(const std::string& session, std::string_view method, const nlohmann::json& params);
  // The shown tab's session, main frame, count of documents, whether the
  // document shown is parsed, and its own world (none until reported or
  // answered) and main world (none until reported).
  struct OwnWorldAt {
    std::string session;
    std::string frame_id;
    std::uint64_t documents = 0;
    std::optional<OwnWorld> world;
    bool parsed = true;
    std::optional<OwnWorld> page_world;
  };
  std::optional<OwnWorldAt> own_world_shown() const;
  // The own world Chromium answered with when asked for it in `at`: kept
  // for the calls after, while that document is shown and no world was
  // reported for it, so that they need not ask again. A world made before
  // its tab was listed (a tab's first, blank document's) is never reported.
  void own_world_answered(const OwnWorldAt& at, std::int64_t id);
  // A call found `world` (its own world or its main world) gone in the tab
  // with this session: forgotten, unless another has taken its place.
  void own_world_gone(const std::string& session, const OwnWorld& world);

  // Takes one event of a tab's session into its Navigation; wakes waiters
  // when it changed something. The number of the navigation to another
  // document that the event started there, if it did.
  std::optional<std::uint64_t> note_navigation(const std::string& session, std::string_view method,
                                               const nlohmann::json& params);
  // Chromium answered a call into the tab with this session, sent while
  // its navigation number `start` was under way, naming the document of
  // `loader` as the one shown, and the event task has taken in every event
  // sent before the answer (see Navigation::not_under_way).
  void navigation_answered(const std::string& session, std::uint64_t start, const std::string& loader);
  // Until the event task has taken in every event in the channel now, at
  // most until `deadline`; false when the deadline came first.
  tarn_core::async::Task<bool> events_taken_in(tarn_core::async::Clock::time_point deadline);
  // Counts a change of the shown page and wakes whoever waits for one.
  void page_changed();
  // The event task has reached mark n.
  void mark_seen(std::uint64_t n);
  // A copy of the active tab's Navigation; none without an active tab.
  std::optional<Navigation> active_navigation() const;
  // Chromium said the shown tab's navigation with this loader is over
  // without a document (see Navigation::ended).
  void navigation_ended(std::string_view loader);
  // Chromium answered a navigation asked for in the shown tab as failed
  // (see Navigation::load_failed).
  void load_failed(Navigation::FailedLoad failed);
  // Where the shown page is on its way to while it is between two
  // documents (a navigation to another document started, none of its
  // documents come): the address it started for, else the one recorded.
  std::optional<std::string> between_documents() const;
  // What to ask for in the tab with this session when the navigation to
  // another document under way there is held up for good (see
  // Navigation::way_out); nothing without one.
  std::optional<Navigation::WayOut> way_out(const std::string& session) const;
  // Since when the navigation to another document under way in the tab with
  // this session has been on its way; none without one.
  std::optional<Navigation::Clock::time_point> under_way_since(const std::string& session) const;

  // ---- One hold of `shown` each.
  template <class F>
  auto with_tabs(F&& f) {
    return shown.with([&](Shown& v) { return f(v.tabs); });
  }
  template <class F>
  auto with_tabs(F&& f) const {
    return shown.with([&](const Shown& v) { return f(v.tabs); });
  }
  std::vector<Tab> tabs() const { return with_tabs([](const std::vector<Tab>& t) { return t; }); }
  std::size_t active_tab() const { return shown.with([](const Shown& v) { return v.active; }); }
  void set_active_tab(std::size_t i) { shown.with([&](Shown& v) { v.active = i; }); }
  std::string url() const { return shown.with([](const Shown& v) { return v.url; }); }
  void set_url(std::string u) { shown.with([&](Shown& v) { v.url = std::move(u); }); }
  std::string title() const { return shown.with([](const Shown& v) { return v.title; }); }
  void set_title(std::string t) { shown.with([&](Shown& v) { v.title = std::move(t); }); }
  bool loading() const { return shown.with([](const Shown& v) { return v.loading; }); }
  void set_loading(bool on) { shown.with([&](Shown& v) { v.loading = on; }); }

  tarn_proto::browser_event::PageMeta meta(std::string page_url, std::string page_title, bool page_loading) const;
  double zoom() const { return zoom_factor.load(); }
  void set_zoom(double z) { zoom_factor.store(z); }

  // Sends the surface's page meta; nobody listening is fine.
  void emit_meta(Broadcast& events) const;
  // When active: takes the url and title of the session's tab into the
  // surface, then sends page meta (also when no tab has the session).
  void emit_meta_active(Broadcast& events, const std::string& session, bool active);
  std::optional<EventSender> event_sender() const { return session_sender.get(); }
  // The active tab's session, if the surface shows a page.
  std::optional<std::string> current_session() const;
  // The same as a page session on `conn`: what calls into the shown page go through.
  std::optional<cdp::PageSession> shown_page(cdp::CdpConnection conn) const;
  // Appends one entry, keeping the latest kMaxLogEntries.
  void push_console(nlohmann::json entry);
  void push_error(nlohmann::json entry);
  // Whether the event's session is the active tab's.
  bool is_active_session(const std::string& session) const;
};

// The method of the mark the engine itself puts in a surface's event
// channel (see SurfaceState::marks); its params are the mark's number.
inline constexpr std::string_view kMarkEvent = "tarn.mark";

// Creates, attaches and prepares one page target and appends its tab. The
// target opens on about:blank in a window of its own (background targets of
// a headless Chromium do not paint) and is then sent to `url` once. The tab
// is in the list before its navigation starts, so its Navigation sees every
// event of it; with `replaces`, it takes the place of the tab of that target
// (made again after a crash) instead of being appended, and fails when that
// tab is gone meanwhile; `made_target`, when given, is set to the new
// page's target id as soon as there is one (also when it fails later). A navigation Chromium refuses (an invalid address)
// or fails (no connection, an unknown host) still leaves the tab, on
// about:blank or Chromium's error page, and is the success value: the
// failure a caller is told (invalid_params or not_found). When the target
// cannot be made, it is closed again and its session forgotten. Errors: the
// DevTools error's text, "createTarget returned no targetId",
// "attachToTarget returned no sessionId", "its tab was closed meanwhile",
// "its page crashed as it was made".
tarn_core::async::Task<tarn_proto::Result<std::optional<tarn_proto::RpcError>>> create_tab(
    cdp::CdpConnection conn, std::shared_ptr<SurfaceState> state, std::string url, EventSender sender,
    std::optional<std::string> replaces = std::nullopt, std::string* made_target = nullptr);
// The page domains a tab's events need, the surface's viewport, and the
// evaluator every document of the page gets before its own scripts run
// (tarn_proto::browser_js::evaluator_script), named by evaluator_name.
tarn_core::async::Task<void> prepare_page(cdp::CdpConnection conn, const SurfaceState& state, std::string session);
// The same for a page Chromium holds before any script of its own has run
// (a page it made while the engine's attach to new pages holds them), then
// let run: each document it shows, its first included, has the evaluator
// before the page, or a page that opened it, can reach that document.
tarn_core::async::Task<void> prepare_held_page(cdp::CdpConnection conn, const SurfaceState& state,
                                               std::string session);

// The global the evaluator of the page on `session` is kept in: made of
// the session's id, which Chromium draws at random and no page ever sees,
// so a page cannot put a function of its own there first in a window it
// opens (it reaches one before the engine does).
std::string evaluator_name(std::string_view session);

// Closes a page target until Chromium reports it destroyed (see
// cdp/close.hpp), saying so at error level when it will not close, then
// ends and forgets its session. `owner` names the surface in that report.
tarn_core::async::Task<void> close_page(cdp::CdpConnection conn, std::string target_id,
                                        std::optional<std::string> session, std::string owner,
                                        std::span<const cdp::CloseStep> steps = cdp::kCloseSteps);

// Starts the surface's event task: each event handled to its end before the
// next. It ends once every sender of the channel is gone.
void spawn_event_loop(tarn_core::async::Executor ex, std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn,
                      Broadcast events, tarn_core::async::Receiver<cdp::CdpEvent> receiver);

// Re-reads url, title and history flags of the active page when `session`
// is the active tab's, and sends page meta. They are Chromium's own (the
// current history entry's), never the page's: Chromium answers them while
// the page's scripts run, and no script of the page's replaces them; Chromium's
// error page counts as the address that failed. A history longer than
// kMaxHistoryReply is not read: the address and title stay as the page's
// events left them.
tarn_core::async::Task<void> refresh_state(std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn,
                                           Broadcast events, std::string session);

// Whether params "frameId" is the main frame of the session's tab.
bool has_main_frame(const SurfaceState& state, const std::string& session, const nlohmann::json& params);

}  // namespace tarn_browser::surface
