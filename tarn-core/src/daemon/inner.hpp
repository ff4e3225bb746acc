#pragma once
// Private to the daemon: nothing outside tarn-core includes this (its own
// tests may); others reach the state through tarn_core/daemon/testing.hpp.
//
// The daemon's shared state and the records through which its tasks reach
// WebSocket clients. One Inner exists per daemon, shared by reference count
// among every task; see run() in daemon.hpp.
//
// Locks: every guarded value is an async::AsyncLocked (`session`, `streaming`,
// `paused`: may be held across awaits) or an async::Locked (held for a few
// instructions, never across an await). Lock order: `paused`, then `clients`,
// then a sink's queue; `reconciling` (a whole reconciliation), `save_` (a
// whole save) or `kept_ids_` (a whole write of "ids.json"), then `session`
// (the tree), then `respawn` or `promised_ids_` (read or changed under the
// tree lock, where ids are taken). The tree lock is
// never taken while `clients` is held; no other two are ever held together.

#include "daemon/dir_lock.hpp"
#include "daemon/plan.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/gate.hpp"
#include "tarn_core/async/locked.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"
#include "tarn_core/browser/backend.hpp"
#include "tarn_core/daemon/config.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "tarn_core/rpc/services.hpp"
#include "tarn_core/probe/probe.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_core/tree/session_state.hpp"
#include "tarn_proto/messages.hpp"
#include "tarn_proto/rpc.hpp"
#include "tarn_proto/tree.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace tarn_core::daemon {

// One item of a client's outbound queue. Copies share the bytes: a message
// is written as JSON once however many clients receive it, and a frame's
// buffer is shared by every subscriber.
struct Out {
  using Bytes = std::shared_ptr<const std::string>;
  std::variant<tarn_proto::SharedServerMsg, Bytes> item;

  static Out msg(tarn_proto::ServerMsg m) { return Out{tarn_proto::SharedServerMsg(std::move(m))}; }
  static Out binary(std::string bytes) { return Out{std::make_shared<const std::string>(std::move(bytes))}; }
  bool is_binary() const { return item.index() == 1; }
};

// One client's bounded outbound queue, drained by its writer task. A push
// never waits for the client: a full queue loses the item instead.
class ClientSink {
 public:
  static constexpr std::size_t kCap = 512;

  explicit ClientSink(std::size_t cap = kCap) : cap_(cap) {}
  static std::shared_ptr<ClientSink> create(std::size_t cap = kCap) { return std::make_shared<ClientSink>(cap); }

  // True when queued, or when the sink is closed (the item is dropped);
  // false when the queue was full (dropped; the caller should resync).
  bool push(Out item);
  void clear();
  // Marks the sink closed for good and wakes the writer.
  void close();
  std::vector<Out> take_all();

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::size_t size() const;
  async::Notify& notify() { return notify_; }

  // True while a resnapshot task runs for this client.
  std::atomic<bool> resync_pending{false};

 private:
  async::Notify notify_;
  async::Locked<std::deque<Out>> queue_;
  const std::size_t cap_;
  std::atomic<bool> closed_{false};
};

// The longest surface id a client message may name; a frame carries at
// most 255 bytes of one.
inline constexpr std::size_t kMaxSurfaceId = 255;

// The registry of WebSocket clients.
struct Clients {
  // Surfaces one client may be subscribed to at once.
  static constexpr std::size_t kMaxSubscriptions = 1024;
  std::unordered_map<std::uint64_t, std::shared_ptr<ClientSink>> sinks;
  std::vector<std::uint64_t> app_clients;  // in the order of their newest hellos; each client once
  std::unordered_map<std::string, std::unordered_set<std::uint64_t>> subs;  // surface -> clients; never an empty set
  std::uint64_t next_id = 0;  // the last id handed out
};

// Bookkeeping of terminal re-creation.
struct RespawnState {
  // Queued for re-creation, attempt not finished: never queued twice.
  std::unordered_set<std::string> pending;
  // When an agent was last resumed in the surface; a pane still at its
  // shell moments after the resume keeps its agent record.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> recent;
  // Closed by a request: a window still tagged with one is killed, never adopted.
  std::unordered_set<std::string> closed;
  // Surfaces queued so far, counted, and the count at which each was last
  // queued: a request that read `queued` before it failed knows whether its
  // terminal's window has gone since.
  std::uint64_t queued = 0;
  std::unordered_map<std::string, std::uint64_t> queued_at;
};

// Terminals whose scrollback is to be captured again, and what tmux last
// said of each tagged window's activity.
struct ScrollbackState {
  std::unordered_set<std::string> dirty;
  std::unordered_map<std::string, std::uint64_t> window_activity;  // surface -> #{window_activity}
};

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1;
  std::uint64_t client = 0;  // who asked for it; it goes with that client
};
// Viewports one client may set.
inline constexpr std::size_t kMaxViewports = 1024;

// What one WebSocket client has running beside its message loop, so that
// no message it sends waits on a page: each request in a task of its own,
// and per surface one task that brings the surface's screencast to what the
// client last asked (a viewport, or stopped after its last unsubscribe).
// Requests are bounded: one past kMaxRequests is answered "busy" at once and
// not run. Screencast asks fold: a newer ask stops the step its surface's
// task is running and takes its place, so a client holds one task per
// surface it named, and it can name at most kMaxViewports.
class ClientWork {
 public:
  static constexpr std::size_t kMaxRequests = 64;

  struct Request {
    std::uint64_t id = 0;
    std::optional<async::Notify> stop;  // set when the request ends with its client
  };
  // A place for one more request; nothing when kMaxRequests run already or
  // the client is leaving.
  std::optional<Request> begin_request(bool ends_with_client);
  void end_request(const Request& r);

  // Records what the surface's screencast is to become (nothing: stopped).
  // True when the caller is to start the surface's task; false when one
  // runs already (it takes the ask next) or the client is leaving.
  bool ask_screencast(const std::string& surface, std::optional<Viewport> viewport);
  struct Step {
    std::optional<Viewport> viewport;
    async::Notify stop;  // notified when a newer ask comes, or the client leaves
  };
  // The surface's next step; nothing when no ask is left, and the task ends.
  std::optional<Step> next_screencast(const std::string& surface);
  // Ends the surface's task without taking what was asked of it.
  void drop_screencast(const std::string& surface);

  // Stops every request that ends with its client and every screencast
  // task, and waits until they are over; nothing new starts afterwards. One
  // caller at a time (the connection, once its loop is over).
  async::Task<void> stop();

 private:
  struct Lane {
    std::optional<std::optional<Viewport>> next;  // the ask not taken yet
    async::Notify step;                           // stops the step running
  };
  struct State {
    bool leaving = false;
    std::uint64_t next_id = 0;
    std::size_t requests = 0;   // running, whether they end with the client or not
    std::size_t stoppable = 0;  // requests that end with the client, and screencast tasks
    std::unordered_map<std::uint64_t, async::Notify> stops;  // of the requests that end with the client
    std::unordered_map<std::string, Lane> lanes;             // surface -> its screencast task
  };
  async::Locked<State> state_;  // guards everything above; never held across an await
  async::Notify ended_;         // a stoppable request or task ended; only stop() waits
};

using rpc::WsListening;

// The control socket's file as this daemon made it.
struct SocketFile {
  dev_t dev = 0;
  ino_t ino = 0;
};

// A regular file as a look at it finds it: another has taken its name, or
// it was written into or had its mode or owner changed, when any of these
// changes.
struct FileSeen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileSeen&, const FileSeen&) = default;
};

// What is at the control socket's path (no file touched).
struct SocketLook;
SocketLook look_at_socket_path(const std::filesystem::path& path);

// The control socket as start-up binds it, before anything of the daemon
// that others can see starts. Until it is handed over, a start that fails
// closes it and removes its file.
class ControlSocket {
 public:
  // Whether a start could bind at the path, as far as a look tells: an
  // error naming the path and why not. `folder_made`: the start makes the
  // path's folder.
  static tarn_proto::Result<void> check(const std::filesystem::path& path, bool folder_made);
  // Fails when something listens at the path (a running daemon's socket is
  // never taken, nor one this user cannot connect to, which may be one),
  // when anything but a socket is there (left as it is), when the path is
  // too long or its folder missing, and when the bind fails. A socket
  // nothing listens at any more is replaced.
  static tarn_proto::Result<ControlSocket> bind(const std::filesystem::path& path);
  ControlSocket(ControlSocket&& o) noexcept;
  ControlSocket& operator=(ControlSocket&&) = delete;
  ~ControlSocket();

  // The file bound, which the daemon removes at its stop from now on.
  std::optional<SocketFile> hand_over_file() { return std::exchange(file_, std::nullopt); }
  // The listening descriptor.
  int take_fd() { return std::exchange(fd_, -1); }

 private:
  explicit ControlSocket(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  int fd_ = -1;
  std::optional<SocketFile> file_;
};

// Removes the socket file at `path` when it is still `made`: another daemon
// may have replaced it since.
void remove_socket_file(const std::filesystem::path& path, const SocketFile& made);

// The deadline of the tree broadcaster's window.
struct Coalescer {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  Clock::duration window;

  explicit Coalescer(Clock::duration w) : window(w) {}
  // Opens a window unless one is open; an open deadline never moves.
  void arm(Clock::time_point now = Clock::now());
  std::optional<Clock::duration> remaining(Clock::time_point now = Clock::now()) const;
  // True once the open window has ended, closing it.
  bool fire(Clock::time_point now = Clock::now());
};

// The request layer's view of the daemon (rpc::Services: the tree, tmux,
// the engine, the configuration) is the first part of this state.
class Inner final : public rpc::Services, public std::enable_shared_from_this<Inner> {
 public:
  // A null `engine` is a daemon without a browser engine.
  Inner(Config config, tree::SessionState state, tmux::Tmux tmux, std::shared_ptr<browser::EngineSlot> engine);

  // Browser surfaces of the loaded tree whose pages the engine has not made
  // again yet: each shut gate opens once its page is back (or refused), and
  // requests to the surface wait for it rather than find no page. Made
  // before the tree, from it, so it is shut before any request can come.
  using Reopening = std::unordered_map<std::string, std::pair<async::Gate, async::Gate::Hold>>;
  async::Locked<Reopening> reopening;
  async::AsyncLocked<std::unordered_set<std::string>> streaming;  // browser surfaces being screencast
  async::Locked<std::unordered_map<std::string, Viewport>> viewports;
  async::Locked<Clients> clients;
  async::Notify dirty;        // woken by mark_dirty
  async::Notify tree_notify;  // woken by tree_changed
  async::Locked<RespawnState> respawn;
  async::Locked<ScrollbackState> scrollback;
  async::AsyncLocked<std::unordered_set<std::string>> paused;  // tmux panes whose output we paused
  probe::PrCache pr_cache;  // locks itself
  async::Locked<WsListening> ws_listening;
  // Set once the control socket is bound; a clean exit removes that file
  // unless it has been replaced since.
  async::Locked<std::optional<SocketFile>> socket_file;
  async::Task<void> until_reopened(const std::string& surface) override;

  // ---- The request layer's ways to the clients
  async::Task<void> send_all(tarn_proto::ServerMsg msg) override;
  std::optional<rpc::AppClient> newest_app_client() override;
  WsListening websocket() override { return ws_listening.get(); }

  // ---- State saving
  void mark_dirty() override {
    marked_.fetch_add(1, std::memory_order_acq_rel);
    dirty.notify();
  }
  std::uint64_t changes_marked() const override { return marked_.load(std::memory_order_acquire); }
  async::Task<std::optional<std::string>> save_now() override;
  bool saves_failing() const override { return failing_.load(std::memory_order_acquire); }
  async::Task<std::optional<std::string>> save_if_failing(std::uint64_t marked) override;
  std::optional<rpc::SaveTrouble> save_trouble() const override { return trouble_.get(); }
  void tree_changed() override { tree_notify.notify(); }
  // One save: serialise under the tree lock, write "state.json.tmp" and
  // rename it over "state.json". The failure when it could not be made: it
  // is logged, and the first of a streak and its end are notified.
  // `text_took`, when given, receives how long writing the tree as text took.
  async::Task<std::optional<std::string>> persist(std::chrono::steady_clock::duration* text_took = nullptr);
  // What a save made now would write that "state.json" does not hold, one
  // item each: for a stop whose save failed.
  async::Task<std::vector<std::string>> not_on_disk();
  // The daemon is stopping: saves tell the user nothing more (a notice would
  // only be one more change that goes with it).
  void stopping() { stopping_.store(true, std::memory_order_release); }
  // The lock of the state directory, given by start(); its holder decides
  // how long it lasts (Started::lock). A daemon made without one (a test's)
  // writes where its Config says.
  void use_dir_lock(const std::shared_ptr<StateDirLock>& lock) {
    dir_lock_ = lock;
    dir_locked_ = true;
  }
  // Whether files may be written into the state directory now
  // (StateDirLock::keep): never once the daemon has let its lock go. For
  // the blocking pool.
  tarn_proto::Result<void> keep_state_dir() const;
  // The same, from a task: false when files may not be written there.
  async::Task<bool> may_write_state_dir() const;
  // The state directory has become another daemon's.
  bool state_dir_lost() const;
  async::Task<tarn_proto::Tree> tree() override;

  // ---- Ids kept on disk ("ids.json", plan_ids)
  async::Task<tarn_proto::Result<rpc::IdRoom>> room_for_ids() override;
  async::Task<void> keep_ids_shown() override;
  // At start, once the tree is reconciled: the margin written ahead of the
  // ids in use. A failure is logged.
  async::Task<void> keep_ids_ahead();
  // At a stop: the marks brought down to the ids in use, so that the next
  // start goes on from there rather than past the margin.
  async::Task<void> lower_kept_ids();

  // ---- Clients
  std::pair<std::uint64_t, std::shared_ptr<ClientSink>> register_client();
  async::Task<void> unregister_client(std::uint64_t id);
  async::Task<void> broadcast(Out item);
  async::Task<void> send_to_surface(const std::string& surface, Out item);
  void push_to_client(std::uint64_t id, Out item);
  bool has_subscribers(const std::string& surface);
  async::Task<void> recover_client(std::uint64_t id, std::optional<std::string> surface);
  // The surface's subscriber count with the client among them; nothing
  // when the client holds Clients::kMaxSubscriptions others already.
  std::optional<std::size_t> add_subscription(const std::string& surface, std::uint64_t id);
  // The surface has left the tree: its subscribers are told (term_exited)
  // and let go of it, and its viewport and streaming mark go too.
  async::Task<void> surface_ended(const std::string& surface) override;
  // Lets go of every subscription, viewport and streaming mark of a
  // surface the tree no longer holds (whichever way it went).
  async::Task<void> forget_gone_surfaces(const tarn_proto::Tree& tree);
  // A notification from the daemon itself.
  async::Task<void> tell_user(std::string body);

  // ---- Client messages
  // With `work`, what may wait on a page runs beside the caller (see
  // ClientWork); without, every message is handled to its end here.
  async::Task<void> handle_client_msg(std::uint64_t id, std::shared_ptr<ClientSink> sink,
                                      tarn_proto::ClientMsg msg, std::shared_ptr<ClientWork> work = nullptr);
  async::Task<std::optional<tree::TermMeta>> surface_term(const std::string& surface) override;
  async::Task<std::expected<tree::TermMeta, Unbound>> bound_term(const std::string& surface) override;
  std::uint64_t remake_mark() override { return respawn.lock()->queued; }
  async::Task<bool> remade_since(const std::string& surface, std::uint64_t mark) override;

  // ---- Terminal output
  async::Task<void> pause_output(const std::string& pane, const std::string& surface);
  async::Task<void> resume_output(const std::string& pane);
  async::Task<void> handle_window_closed(const std::string& window);
  void note_output(const std::string& surface);

  // ---- Browser streaming
  async::Task<bool> is_streaming(const std::string& surface);
  async::Task<void> clear_streaming(const std::string& surface);
  void maybe_start_fallback_screencast(const std::string& surface);

  // The runtime's executor for the detached tasks that synchronous members
  // (observe_live, maybe_start_fallback_screencast) start; set by start()
  // before any task runs. Without one those tasks are not started.
  async::Executor executor;

  // ---- Reconciliation with tmux and closing terminals
  async::Task<void> reconcile();
  // Held by a reconciliation from its listing of tmux's windows to its last
  // change, which the next one's listing must show.
  async::Mutex reconciling;
  // The newest control client (Tmux::clients_ready) a reconciliation has
  // listed tmux's windows through, or tried to.
  async::WatchSender<std::uint64_t> reconciled_on{0};
  // How long remade_since waits for that look.
  static constexpr std::chrono::seconds kRemadeWait{10};
  // Makes a second window of a terminal (reconcile) a terminal of its own,
  // under the surface id `own`.
  async::Task<void> keep_second_window(SecondWindow w, std::string own, std::string home);
  // Marks the surface closed and kills its window; failures are logged.
  async::Task<void> kill_closed_terminal(std::string surface, std::string window) override;
  // Kills every window tagged with the surface (a closed one).
  async::Task<void> kill_tagged(std::string surface);
  async::Task<void> forget_scrollback(const std::string& surface) override;

  // ---- Re-creation (see respawn_terminals)
  // Repaints a recreated terminal for every client subscribed to it.
  async::Task<void> resnapshot_subscribers(std::string surface);

  // ---- Agent sessions
  async::Task<void> refresh_resume();
  // Brings the surface's resume record in line with its live window. The
  // caller holds the tree lock; takes `respawn` inside.
  void observe_live(tree::SessionState& state, const std::string& surface, const tmux::WinInfo& row);

  // ---- Scrollback
  async::Task<void> capture_scrollback();

  // ---- Probes
  async::Task<void> refresh_probes();
  async::Task<void> refresh_branches();
  async::Task<void> refresh_branch_of(std::string workspace) override;
  async::Task<std::optional<std::string>> detect_branch(std::string dir);

  // ---- Browser surfaces at start-up
  async::Task<void> reopen_browsers();
  static async::Task<void> reopen_page(std::shared_ptr<Inner> self, std::shared_ptr<browser::BrowserBackend> engine,
                                       std::string surface, std::string url);
  static constexpr std::chrono::seconds kReopenWait{30};

 private:
  // The delegate of the public constructor: `reopening` is read from the
  // tree before the tree moves into the daemon.
  Inner(Reopening reopening, tree::Counters kept_ids, Config config, tree::SessionState&& state, tmux::Tmux tmux,
        std::shared_ptr<browser::EngineSlot> engine);

  async::Task<void> resync_surface(std::uint64_t id, std::shared_ptr<ClientSink> sink, std::string surface);

  // The last save; held for a whole save, so one save at a time writes
  // "state.json.tmp".
  struct LastSave {
    std::uint64_t held = 0;            // changes_marked() as it read the tree
    std::optional<std::string> error;  // why it failed
    std::size_t failures = 0;          // failed saves in a row
    std::chrono::steady_clock::time_point logged;  // when a failure was last logged
  };
  async::AsyncLocked<LastSave> save_;
  async::Task<std::optional<std::string>> save_under(async::AsyncLocked<LastSave>::Guard last,
                                                     std::chrono::steady_clock::duration* text_took);
  std::atomic<std::uint64_t> marked_{0};
  std::atomic<bool> failing_{false};
  std::atomic<bool> stopping_{false};  // LastSave::error is set; read without waiting for a save
  async::Locked<std::optional<rpc::SaveTrouble>> trouble_;
  std::weak_ptr<StateDirLock> dir_lock_;
  bool dir_locked_ = false;

  struct KeptIds {
    // The marks "ids.json" holds, or less, never more: those of the tree
    // as it was loaded (the state file and "ids.json" give it at least
    // those at the next start), then those written; none once the file
    // is not the one written (forget_lost_ids).
    tree::Counters marks;
    // "ids.json" as this daemon last made it; nothing before the first
    // write, and once it is not there as made.
    std::optional<FileSeen> file;
    std::optional<std::string> failing;  // why the last write failed
    std::chrono::steady_clock::time_point failed_at;
  };
  // Held across a write of the file.
  async::AsyncLocked<KeptIds> kept_ids_;
  // Counts the marks as none unless "ids.json" is the file last written,
  // unchanged: removed with the directory or alone, replaced, or written
  // into by something else, it may hold fewer (or none), and the ids
  // answered from then on would not be on disk. One look at the file.
  void forget_lost_ids(KeptIds& kept) const;
  // Ids promised to requests under way (rpc::IdRoom); promised under the
  // tree lock, given back without it.
  async::Locked<tree::Counters> promised_ids_;
  // The counters plus the ids promised: what may be handed out before any
  // further request is given room.
  async::Task<tree::Counters> ids_in_use();
  // Writes "ids.json" with `marks` (tmp, flushed to disk, renamed, the
  // directory flushed); the failure when it could not be.
  async::Task<std::optional<std::string>> write_kept_ids(async::AsyncLocked<KeptIds>::Guard& kept,
                                                         tree::Counters marks);
};

// Reads "state.json": nothing when it cannot be read; a file that does not
// parse is logged, moved aside and gives nothing.
std::optional<tree::SessionState> load_state(const Config& config);
// Raises the tree's counters to the marks of "ids.json", past every id a
// daemon of the state directory may have handed out. A file that is
// missing (or a link, or not a file) keeps nothing; one that does not read
// as the marks is logged and keeps nothing.
void take_kept_ids(const Config& config, tree::SessionState& state);

// Long-lived tasks started by run().
async::Task<void> state_persister(std::shared_ptr<Inner> inner);
async::Task<void> tree_broadcaster(std::shared_ptr<Inner> inner);
async::Task<void> tmux_event_loop(std::shared_ptr<Inner> inner, async::Receiver<tmux::TmuxEvent> events);
// Both end only with an error.
async::Task<tarn_proto::Error> serve_unix(std::shared_ptr<Inner> inner, ControlSocket socket);
async::Task<tarn_proto::Error> serve_ws(std::shared_ptr<Inner> inner);
// Removes the control socket's file when it is still the one start-up made.
void remove_socket_file(Inner& inner);

// Creates the queued terminals one after the other, each with its
// scrollback printed back or its agent resumed; every surface must already
// be in RespawnState::pending.
async::Task<void> respawn_terminals(std::shared_ptr<Inner> inner, std::vector<Respawn> list);
async::Task<void> browser_event_loop(std::shared_ptr<Inner> inner, async::Receiver<tarn_proto::BrowserEvent> events);
// The periodic tasks: agent sessions and scrollback every 30 s (first at
// 30 s), probes every 10 s (first at once), branches every 5 s (first at 5 s).
async::Task<void> resume_refresher(std::shared_ptr<Inner> inner);
async::Task<void> scrollback_capturer(std::shared_ptr<Inner> inner);
async::Task<void> probe_refresher(std::shared_ptr<Inner> inner);
async::Task<void> branch_refresher(std::shared_ptr<Inner> inner);

// Answers one request into `response`, which stays empty when the request
// is cancelled first: for callers that race a request against its client's
// going.
async::Task<void> dispatch_into(std::shared_ptr<Inner> inner, const tarn_proto::RpcRequest& request,
                                std::optional<tarn_proto::RpcResponse>& response);

}  // namespace tarn_core::daemon
