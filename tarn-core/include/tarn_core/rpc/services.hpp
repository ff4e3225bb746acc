#pragma once
// What the request methods may reach of the daemon, and all they reach: the
// tree, the tmux client, the browser engine, the configuration, the notices
// of a change, the clients (through a message to all of them and the
// desktop app's calls) and a few of the daemon's own steps. The daemon
// implements it; the request layer never sees the daemon's other state.
//
// Locks: `session` (the tree) may be held across awaits, but never while a
// method waits for tmux, an engine or the file system; `app_calls` is held
// for a few instructions only. The members that give a Task may take the
// tree lock themselves: none is awaited while it is held.

#include "tarn_core/app_browser/calls.hpp"
#include "tarn_core/async/locked.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/browser/backend.hpp"
#include "tarn_core/daemon/config.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_core/tree/session_state.hpp"
#include "tarn_proto/error.hpp"
#include "tarn_proto/messages.hpp"
#include "tarn_proto/tree.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tarn_core::rpc {

// How the WebSocket server stands, for those who ask the daemon (system.ping).
struct WsListening {
  bool listening = false;
  std::string addr;                  // as given, then as bound
  std::optional<std::string> error;  // set once the server has given up
};

// Why the tree is not on disk, for those who ask the daemon (system.ping).
struct SaveTrouble {
  std::string error;       // the last failed save's message
  std::int64_t since = 0;  // when saves began to fail, in ms since the Unix epoch
};

// The newest connected desktop-app client: its id and a push onto its
// outbound queue that never waits (false: the queue was full, the message
// dropped).
struct AppClient {
  std::uint64_t id = 0;
  std::function<bool(tarn_proto::ServerMsg)> push;
};

// Ids a request under way may still take: promised to it until it is
// dropped, so that the ids kept on disk ahead of it are not counted for
// another request as well.
class IdRoom {
 public:
  IdRoom() = default;
  explicit IdRoom(std::function<void()> give_back) : give_back_(std::move(give_back)) {}
  IdRoom(IdRoom&& o) noexcept : give_back_(std::exchange(o.give_back_, nullptr)) {}
  IdRoom& operator=(IdRoom&& o) noexcept {
    if (this != &o) {
      release();
      give_back_ = std::exchange(o.give_back_, nullptr);
    }
    return *this;
  }
  IdRoom(const IdRoom&) = delete;
  IdRoom& operator=(const IdRoom&) = delete;
  ~IdRoom() { release(); }

 private:
  void release() {
    if (auto f = std::exchange(give_back_, nullptr)) f();
  }
  std::function<void()> give_back_;
};

class Services {
 public:
  // A null `engine` is a daemon without a browser engine.
  Services(daemon::Config c, tree::SessionState state, tmux::Tmux t, std::shared_ptr<browser::EngineSlot> e)
      : config(std::move(c)),
        session(std::move(state)),
        tmux(std::move(t)),
        engine(e ? std::move(e) : browser::EngineSlot::settled(nullptr)) {}
  virtual ~Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const daemon::Config config;
  async::AsyncLocked<tree::SessionState> session;  // the tree (with its branch cache)
  const tmux::Tmux tmux;
  const std::shared_ptr<browser::EngineSlot> engine;  // the browser engine, which may still be starting
  async::Locked<app_browser::AppCalls> app_calls;     // calls to pages inside the desktop app

  // ---- The browser engine
  // The engine once it is up, null before and without one; never waits.
  std::shared_ptr<browser::BrowserBackend> browser() const { return engine->now(); }
  // The engine for a request: null without one. While it starts, waits at
  // most kEngineWait; nullopt when it is still starting then.
  static constexpr auto kEngineWait = std::chrono::seconds(30);
  async::Task<std::optional<std::shared_ptr<browser::BrowserBackend>>> browser_engine() {
    return engine->get(kEngineWait);
  }
  // Waits, bounded, while the surface's page is being made again at start-up.
  virtual async::Task<void> until_reopened(const std::string& surface) = 0;

  // ---- Notices of a change
  // The tree is to be saved.
  virtual void mark_dirty() = 0;
  // How many times mark_dirty has been called: a request that sees it move
  // while it runs has made a change that is to be saved.
  virtual std::uint64_t changes_marked() const = 0;
  // Saves the tree now and waits until it is written; the failure when it
  // could not be (the daemon logs it and its saver tries again).
  virtual async::Task<std::optional<std::string>> save_now() = 0;
  // Whether the last save failed. Never waits.
  virtual bool saves_failing() const = 0;
  // While saves fail: a save that holds every change up to `marked` (a
  // value of changes_marked), made now unless a failed one already held
  // them, and the failure when it could not be written. Nothing once the
  // tree is on disk again, or was not failing to begin with.
  virtual async::Task<std::optional<std::string>> save_if_failing(std::uint64_t marked) = 0;
  // Why the tree is not on disk and since when; nothing while saves work.
  virtual std::optional<SaveTrouble> save_trouble() const = 0;
  // Clients are to be sent the tree.
  virtual void tree_changed() = 0;
  // The tree as clients see it.
  virtual async::Task<tarn_proto::Tree> tree() = 0;

  // ---- Ids
  // An id once handed out names no other record, also after a kill of the
  // daemon before its next save: what a request may take is kept on disk
  // first. Room for one id of each kind (a request that makes something
  // takes at most that of each; nested requests ask for their own), kept
  // past a restart before it is given. Fails, and the request with it
  // before it makes anything, when the margin kept ahead is used up and
  // the state directory takes no file, and when a kind has no id left
  // (its counter is at the largest number it holds).
  virtual async::Task<tarn_proto::Result<IdRoom>> room_for_ids() = 0;
  // Waits until every id of the tree is kept on disk: for answers and
  // messages that may show ids no request made room for (those of
  // windows a reconciliation adopted). A failure is logged, and what waits
  // goes on.
  virtual async::Task<void> keep_ids_shown() = 0;

  // ---- Clients
  // Queues the message for every WebSocket client.
  virtual async::Task<void> send_all(tarn_proto::ServerMsg msg) = 0;
  // Nothing when no app client is connected.
  virtual std::optional<AppClient> newest_app_client() = 0;
  virtual WsListening websocket() = 0;

  // ---- Terminals and surfaces
  virtual async::Task<std::optional<tree::TermMeta>> surface_term(const std::string& surface) = 0;
  // Why a surface gives no terminal binding.
  enum class Unbound {
    not_terminal,  // no terminal with a window: no such surface, a browser, a terminal whose window is gone
    being_remade,  // its window went with tmux's server, and a new one is being made for it
  };
  // The surface's terminal binding, or why it has none.
  virtual async::Task<std::expected<tree::TermMeta, Unbound>> bound_term(const std::string& surface) = 0;
  // A mark of how far the re-creation of terminals has come: read before a
  // terminal's binding is, and handed to remade_since when tmux then fails.
  virtual std::uint64_t remake_mark() = 0;
  // After a request to the surface's terminal failed in tmux: whether its
  // window has gone with tmux's server since `mark` was read, so that a new
  // one is being made or has been. Looked at once the daemon has looked at
  // what tmux's newest server holds (waiting a few seconds at most): the
  // failure may come before that look.
  virtual async::Task<bool> remade_since(const std::string& surface, std::uint64_t mark) = 0;
  // The surface has left the tree: its subscribers are told (term_exited)
  // and let go of it, and its viewport and streaming mark go too.
  virtual async::Task<void> surface_ended(const std::string& surface) = 0;
  // Marks the surface closed and kills its window, only while the window
  // still carries the surface's tag, and then every other window tagged
  // with it (made again after tmux started again). Failures are logged.
  virtual async::Task<void> kill_closed_terminal(std::string surface, std::string window) = 0;
  virtual async::Task<void> forget_scrollback(const std::string& surface) = 0;
  // Reads the workspace's git branch again now.
  virtual async::Task<void> refresh_branch_of(std::string workspace) = 0;
};

}  // namespace tarn_core::rpc
