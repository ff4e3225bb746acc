#pragma once
// The tmux backend: one private tmux server (tmux -L <socket>) holding the
// daemon's session, driven through one supervised control-mode client.
//
//   auto [events_tx, events_rx] = async::unbounded_channel<TmuxEvent>();
//   auto tmux = co_await Tmux::spawn({"tarn", "tarn"}, events_tx);  // ready client
//   auto reply = co_await tmux->command("display-message -p -t %0 '#{pane_id}'");
//
// Every terminal operation is one command line through Tmux::command, which
// waits (up to 30 s per readiness change) while the client restarts. Pane
// output and window closes arrive on the events channel. Handles are cheap
// to copy; a handle must outlive the calls made through it.

#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/locked.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"
#include "tarn_core/async/turns.hpp"
#include "tarn_proto/error.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tarn_core::tmux {

struct TmuxConfig {
  std::string socket;   // tmux's -L name
  std::string session;  // the daemon's session, "tarn"
  // The state directory of the daemon that drives the server (absolute),
  // recorded on the server by ensure_session as "@tarn_state_dir", beside
  // this process as "@tarn_daemon"; empty: nothing is recorded.
  std::string owner;
};

// The server options that record the daemon that drives the server: its
// state directory, and the process itself ("<pid>:<start>", see
// process/identity.hpp), which tells whether it still runs.
inline constexpr std::string_view kOwnerOption = "@tarn_state_dir";
inline constexpr std::string_view kDaemonOption = "@tarn_daemon";

struct TmuxEvent {
  struct Output {
    std::string pane;  // as tmux wrote it, such as %3
    std::string data;  // decoded output bytes, not necessarily UTF-8
    friend bool operator==(const Output&, const Output&) = default;
  };
  struct WindowClosed {
    std::string window;  // such as @5
    friend bool operator==(const WindowClosed&, const WindowClosed&) = default;
  };
  // The current control client has ended; sent once after every run.
  struct ClientExited {
    friend bool operator==(const ClientExited&, const ClientExited&) = default;
  };
  std::variant<Output, WindowClosed, ClientExited> kind;
  friend bool operator==(const TmuxEvent&, const TmuxEvent&) = default;
};

// One row of the window list: a window of the session and its pane.
struct WinInfo {
  std::string window_id;
  std::string pane_id;
  std::optional<std::string> surface;    // @tarn_surface
  std::optional<std::string> workspace;  // @tarn_workspace
  std::optional<std::string> title;      // @tarn_title
  std::uint16_t width = 80;
  std::uint16_t height = 24;
  std::optional<std::string> current_path;
  std::optional<std::string> current_command;
  std::optional<std::string> agent_session;  // @tarn_agent_session
  std::uint64_t activity = 0;
  // @tarn_import: made by an import that was still building its workspace
  // (the workspace's id).
  std::optional<std::string> import;
  friend bool operator==(const WinInfo&, const WinInfo&) = default;
};

// What a new viewer needs to show a pane: its size and the bytes that
// repaint its screen and cursor on an empty terminal of that size.
struct Snapshot {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::string data;
};

// The terminal a command is meant for: the window (@N) or pane (%N) id the
// daemon holds for it and the surface its window is tagged with
// ("@tarn_surface"). A tmux server started again numbers its windows and
// panes from the start again, so an id learnt before may by now name
// another terminal's window, or one the user made by hand.
struct Meant {
  std::string target;
  std::string surface;
};

// One queued command line and the slot its replies go to. A line of
// `commands` commands (a sequence) is answered by tmux with one block per
// command it runs, and it runs none after one that fails: the replies are
// one result per command run, in order, a failure last.
struct TmuxCmd {
  std::string line;
  async::OneshotSender<std::vector<tarn_proto::Result<std::string>>> reply;
  std::size_t commands = 1;
};

class ServerClaim;

// The control client's state shared by every Tmux handle and the supervisor.
struct Shared {
  Shared(TmuxConfig c, async::Sender<TmuxEvent> ev, std::optional<std::weak_ptr<ServerClaim>> cl = std::nullopt)
      : config(std::move(c)), events(std::move(ev)), claim(std::move(cl)) {}

  // Replaces the ready client's command queue (nothing while no client is
  // ready) and wakes commands waiting for readiness.
  void install(std::optional<async::Sender<TmuxCmd>> sender);
  // No client is started again, and no server or session made: a client
  // starting now is given up, the one running is kept to its end, and
  // commands that find none fail at once.
  void stop();
  bool stopped() const { return stopping.subscribe().get(); }

  const TmuxConfig config;
  // Only ever copied or replaced under its lock, never sent on there.
  async::Locked<std::optional<async::Sender<TmuxCmd>>> queue;
  async::WatchSender<bool> ready{false};         // changes on every install
  std::atomic<std::uint64_t> clients_ready{0};   // clients installed so far
  async::Sender<TmuxEvent> events;               // the daemon keeps the receiver
  async::WatchSender<bool> stopping{false};      // set once by stop()
  async::WatchSender<bool> recreating{false};    // the supervisor's pause and session re-creation run
  // The claim the daemon holds on the server, taken again (reclaim_server)
  // before every new control client; none: nothing is claimed (the
  // backend's own tests). One the daemon has let go of makes no client.
  const std::optional<std::weak_ptr<ServerClaim>> claim;
  // Why no client may run now: the server is another daemon's (reclaim_server
  // refused, or the server records another daemon as its driver). Commands
  // fail at once with it; every change wakes `ready`.
  async::Locked<std::optional<std::string>> refused;
  // Why the last client that did not become ready failed, while the first
  // one is waited for.
  async::Locked<std::optional<tarn_proto::Error>> start_failure;
  // Input into a pane, by pane id: one text or key at a time, in the
  // order they were asked for. A text goes in 1 KiB commands, and another
  // task's commands would otherwise land between them.
  async::Turns typing;
};

class Tmux {
 public:
  // Ensures the server and session, starts the supervisor and waits at
  // most 10 s for the first control client to be ready. A client that
  // fails to start meanwhile (the server died under it) is started again as
  // a running daemon's is, its server made again; a spawn that fails stops
  // the supervisor. With a claim, the supervisor takes it again before
  // every client after the first (reclaim_server).
  static async::Task<tarn_proto::Result<Tmux>> spawn(TmuxConfig config, async::Sender<TmuxEvent> events,
                                                     std::optional<std::weak_ptr<ServerClaim>> claim = std::nullopt);

  // Sends one control-mode command line and gives its reply text (the
  // block's lines joined by "\n"), or "tmux: {}" for an %error block. The
  // line must hold one command that answers with one reply block: empty,
  // blank and comment lines, and lines with a CR, LF or NUL, are refused.
  // No limit once queued; wrap the call in async::timeout when needed.
  async::Task<tarn_proto::Result<std::string>> command(std::string line) const;
  // Sends the commands as one line, which tmux runs as a whole before any
  // other client's command: what one makes the next sees, and nothing of
  // the rest happens between them. One result per command tmux ran, in
  // order; a failure is the last (tmux runs none after it). Each command
  // must be one that `command` takes, end where it seems to (no open quote,
  // trailing backslash, comment or brace) and begin with its name; else
  // the one result is that refusal and nothing is sent.
  async::Task<std::vector<tarn_proto::Result<std::string>>> sequence(std::vector<std::string> commands) const;

  // Terminal operations. Pane ids (%N) and window ids (@N) are checked
  // before they go into a command line; free text is quoted.
  template <class T>
  using Reply = async::Task<tarn_proto::Result<T>>;

  // Runs `command` (one command that answers nothing, as `sequence` takes
  // them) only while `meant.target` names a window or pane of this server
  // whose window carries the surface's tag: the check (meant_guard) and the
  // command are one tmux command line, so no restart of tmux comes between
  // them. True when it ran; false when it did not: the terminal is gone, or
  // the id names another window. An empty surface is never meant.
  Reply<bool> if_meant(Meant meant, std::string command) const;
  // `command`'s reply (a command that reads), read in the same tmux command
  // line as the check that its target is still the terminal meant; nothing
  // when it is not.
  Reply<std::optional<std::string>> read_if_meant(Meant meant, std::string command) const;

  // Types the bytes into the pane meant (send-keys -H, 1024 bytes per
  // command), each chunk checked as if_meant
  // does; a pane that is not the terminal meant fails saying so (chunks
  // already typed stay typed). The pane's earlier input goes first, and
  // no other input reaches the pane between the chunks (Shared::typing).
  Reply<void> send_bytes(Meant pane, std::string bytes) const;
  // Closes the window meant, when it still is the surface's: false when it
  // is not (already gone, or the id names another window). Falls back to
  // running tmux directly, with the same check, when the client fails or
  // takes over 5 s; a server that is gone has nothing of the surface.
  Reply<bool> kill_window(Meant window) const;
  // The visible screen (or with scrollback, history from `count` or 2000
  // lines up), without trailing blank lines, at most `count` lines.
  Reply<std::string> read_screen(std::string pane, std::optional<std::uint32_t> count, bool scrollback) const;
  Reply<std::vector<WinInfo>> list_windows() const;
  // capture-pane with -S/-E bounds as given (a line number or "-").
  Reply<std::string> capture_range(std::string pane, std::optional<std::string> start,
                                  std::optional<std::string> end, bool escapes, bool join) const;
  Reply<void> clear_history(Meant pane) const;
  // Sends a key by name (see keys::map_key_name), in its turn as
  // send_bytes does.
  Reply<void> send_named_key(Meant pane, std::string key) const;
  // Resumes (on) or pauses (off) the pane's output to this client.
  Reply<void> set_pane_output(std::string pane, bool on) const;
  // Sets a window option. TAB, CR and LF in the value become blanks so the
  // tab-separated window list stays one row per window.
  Reply<void> set_window_option(std::string window, std::string option, std::string value) const;
  // On the window meant only; fails saying so otherwise.
  Reply<void> set_window_option(Meant window, std::string option, std::string value) const;
  // Sizes the window meant (2 to 10000 cells each way); fails saying so
  // otherwise.
  Reply<void> resize_window(Meant window, std::uint16_t cols, std::uint16_t rows) const;
  Reply<Snapshot> snapshot_with_history(std::string pane, std::uint32_t history) const;
  Reply<Snapshot> snapshot(std::string pane) const;
  Reply<std::string> capture(std::string pane, std::optional<std::int32_t> start, bool escapes) const;
  // display-message -p with a format, for a pane or window id.
  Reply<std::string> display(std::string target, std::string format) const;
  // Process id of every pane of the server, by pane id.
  Reply<std::unordered_map<std::string, std::uint32_t>> pane_pids() const;

  // Ends supervision for good (Shared::stop): the daemon calls it first
  // when it shuts down, so nothing it stops restarts tmux behind it.
  void stop_supervising() const { shared_->stop(); }
  // Completes once no re-creation of the session runs: after
  // stop_supervising(), the tmux commands of one that ran have ended.
  async::Task<void> until_not_recreating() const;
  bool supervision_stopped() const { return shared_->stopped(); }
  // How many control clients have become ready so far: a command answered
  // by a later one than a look at tmux's windows was taken on went to what
  // that look has not seen.
  std::uint64_t clients_ready() const { return shared_->clients_ready.load(std::memory_order_acquire); }
  // Why the server may not be driven now (Shared::refused); nothing while it may.
  std::optional<std::string> refusal() const { return shared_->refused.get(); }
  // Completes once a control client is ready (true) or supervision has
  // stopped (false). Each refusal of the server met meanwhile is handed to
  // `refused` as it comes.
  async::Task<bool> until_ready(std::function<void(const std::string&)> refused = {}) const;

  std::string session_name() const { return session_; }
  const TmuxConfig& config() const { return shared_->config; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

  Tmux(std::shared_ptr<Shared> shared, std::string session)
      : shared_(std::move(shared)), session_(std::move(session)) {}

 private:
  async::Task<std::vector<tarn_proto::Result<std::string>>> send_line(std::string line, std::size_t commands) const;

  std::shared_ptr<Shared> shared_;
  std::string session_;
};

// The window-list format: eleven variables joined by tabs.
extern const std::string_view kWindowListFormat;

// Double-quotes text for a tmux command line: backslash, backquote, double
// quote and dollar get a backslash; LF, CR and TAB are written \n, \r, \t
// and other control bytes \ooo, so the text stays one argument on one line.
std::string shell_quote(std::string_view text);
// As shell_quote, and every "#" doubled, for arguments tmux expands as
// formats (window names, start directories).
std::string format_quote(std::string_view text);
// Text that a tmux format reads as itself, within an argument of a
// conditional such as #{==:a,b}: "#", "," and "}" get a "#" in front.
std::string format_literal(std::string_view text);
// The tmux format that is 1 while `meant.target` names a window or pane of
// the server whose window carries meant.surface as "@tarn_surface", else 0.
// The id itself is compared too: tmux reads the format against its current
// window when the target is not found.
std::string meant_format(const Meant& meant);
// The command that, leading a tmux command line, lets the rest of the line
// run only while meant_format holds: otherwise it fails, and tmux runs
// nothing after it in the line. It runs no command of its own when the
// terminal is the one meant, so it costs tmux nothing that stays.
std::string meant_guard(const Meant& meant);
// What tmux answers when meant_guard stops a line.
inline constexpr std::string_view kNotMeantRefusal = "syntax error";
// Lines of a reply: one final "\n" dropped, then split at "\n".
std::vector<std::string_view> split_lines(std::string_view text);
// The last `count` lines after dropping trailing blank lines, joined by "\n".
std::string last_lines(std::string_view text, std::optional<std::uint32_t> count);
// A -S/-E bound: "-" or a signed 64-bit decimal.
bool valid_capture_line(std::string_view text);
// A window name for a new terminal: TAB, LF, CR, "." and ":" become "_",
// "term" when empty, at most 32 bytes cut on a character boundary.
std::string sanitize_window_name(std::string_view name);
// "%N" and "@N".
bool valid_pane_id(std::string_view id);
bool valid_window_id(std::string_view id);

// What a server holds when a daemon that has claimed it starts: whether
// any window carries a terminal's tag, the state directory recorded as the
// last driver's (none on a server no daemon recorded itself on) and that
// driver's process as recorded.
struct ServerFound {
  bool terminals = false;
  std::optional<std::string> recorded;
  std::optional<std::string> daemon;
};

// What ensure_session leaves: the session there with this daemon recorded
// as the server's driver, or, on a server that records another daemon,
// nothing made or changed (`refused`: what the server records).
struct Ensured {
  std::optional<ServerFound> refused;
};

// Starts the server and the session when missing (with its five options),
// then applies server_defaults. With an owner, the daemon is recorded on
// the server as its driver in the same tmux command line that makes the
// session, and only while the server records no daemon or this one: of two
// daemons making the session at once, one is recorded, and the other is
// refused and changes nothing there.
async::Task<tarn_proto::Result<Ensured>> ensure_session(TmuxConfig config);

// The command that, leading a tmux command line run directly, lets the
// rest of the line run only while the server may be driven by the daemon
// of `config`: it records this process as its driver, or, when `taking`,
// no daemon at all or the one `gone` names (found not running). Otherwise
// it fails saying kNotMeantRefusal, and tmux runs nothing after it. No
// words for a configuration with no owner, which records no driver.
std::vector<std::string> driver_guard(const TmuxConfig& config, bool taking,
                                      const std::optional<std::string>& gone = std::nullopt);

// Records this process as the server's driver behind
// driver_guard(taking, gone), one tmux command line: of two daemons doing
// so at once, one is recorded and the other finds it there.
enum class Recorded { recorded, refused, no_server };
async::Task<Recorded> record_driver(TmuxConfig config, std::optional<std::string> gone);

// Server, session and environment defaults and the idle window
// "_tarn_idle"; failures are ignored.
async::Task<void> server_defaults(TmuxConfig config);

// Whether a global environment variable survives server_defaults.
bool keep_env(std::string_view name);

// Kills this user's control clients of the server (tmux -L <socket> -C,
// with the same socket directory) that a tarn daemon started and that
// outlived it: tmux never lets such a client go while output is queued for
// it, and a server told to exit waits for it. A client that carries no
// daemon's mark, or whose daemon still runs, is left alone. Their number.
// ensure_session calls it.
async::Task<std::size_t> end_orphaned_clients(TmuxConfig config);
// This user's runs of tmux on the server `config` names (the server among
// them), one line each with pid, parent, state, arguments and daemon's
// mark: what keeps a server told to exit from going, said when a start
// gives up on it.
async::Task<std::vector<std::string>> tmux_runs(TmuxConfig config);
// Whether a process's arguments are those of a control client of the
// server named `socket` given with -L.
bool control_client_of(const std::vector<std::string>& argv, std::string_view socket);
// The mark this process gives the control clients it starts, as the
// "NAME=value" entry of their environment: which process started them.
const std::string& control_client_mark();
// Whether a control client's environment names a daemon that is gone: one
// whose mark names no running process, or a process started at another
// time (its pid taken again). Without a mark, or with one that cannot be
// read, the client is not one to end.
bool marked_by_gone_daemon(const std::vector<std::string>& env);

// The directory of the server's socket, as tmux works it out:
// TMUX_TMPDIR when set, not empty and existing, else /tmp, resolved, with
// "tmux-<uid>" below it.
std::filesystem::path socket_directory();

// The right to drive one tmux server: an exclusive lock on a file beside
// the server's socket, held for as long as the daemon runs (the kernel
// drops it with the process, however it ends). The file names the pid and
// the state directory of its holder, for the message a second daemon gives.
class ServerClaim {
 public:
  // Takes the claim for the daemon of `config.owner`. Fails naming the
  // state directory of the daemon that holds it.
  static tarn_proto::Result<std::shared_ptr<ServerClaim>> take(const TmuxConfig& config);
  ~ServerClaim();
  ServerClaim(const ServerClaim&) = delete;
  ServerClaim& operator=(const ServerClaim&) = delete;

  // Claims this process holds on the server whose claim file is `file`.
  static int held_here(const std::filesystem::path& file);

  // Whether the file at the claim's path is still the one this claim locked
  // (it may have been removed, or replaced by another).
  bool file_is_held() const;
  // Whether it still holds a lock at all (see let_go).
  bool holds() const { return fd_ >= 0; }
  // Gives up the lock, for a daemon refused its server: one that holds it
  // while another drives the server would keep that one's next start out.
  void let_go();
  // Holds what `other` held instead, and `other` what this held.
  void swap_with(ServerClaim& other);

 private:
  friend struct ClaimFile;
  ServerClaim(int fd, std::filesystem::path file);
  int fd_;
  std::filesystem::path file_;
};

async::Task<ServerFound> look_at_server(TmuxConfig config);

// Whether the daemon of `owner` may drive a server holding `found`.
// Terminals of another state directory are never taken: their daemon is not
// running, and they are that tree's, not this one's. Terminals with no
// directory recorded were made by a daemon that recorded none (an earlier
// version), and are taken as they always were.
enum class Takeover { free, ours, unrecorded, foreign };
Takeover takeover(const ServerFound& found, std::string_view owner);

// The claim on the server and the right to drive it: refused while the
// daemon recorded on the server runs, whatever became of the claim file,
// and on a server holding another state directory's terminals. A claim
// that is held by what a gone daemon left (a child between its fork and
// its exec), or by a daemon of another state directory on a server that
// holds this one's terminals (that one is refused), is waited for. What the
// daemon holds while it drives the server. A server that runs records this
// process as its driver before the claim is given (record_driver): a claim
// file removed under its holder is no lock, and the server's record is
// what two daemons that both hold one decide by.
async::Task<tarn_proto::Result<std::shared_ptr<ServerClaim>>> claim_server(TmuxConfig config);

// A running daemon's claim taken again before its server is made again: a
// claim whose file has gone (a cleaner of /tmp, a user) is taken anew, and
// the server looked at and recorded on as claim_server does, also with the
// file held all along. Refused, touching nothing and holding no claim,
// while another daemon holds the claim or drives the server, or the server
// holds another state directory's terminals: the refusal says whose the
// server is.
async::Task<tarn_proto::Result<void>> reclaim_server(TmuxConfig config, ServerClaim& claim);

// Why a daemon does not start on a server that records another daemon as
// its driver (`found`: what it records).
std::string start_refusal(const TmuxConfig& config, const ServerFound& found);
// Why a running daemon does not drive its server any more: the server
// records another daemon as its driver.
std::string driven_by_another(const TmuxConfig& config, const ServerFound& found);

}  // namespace tarn_core::tmux
