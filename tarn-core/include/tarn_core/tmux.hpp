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
// output and window closes arrive on the events channel.

#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"
#include "tarn_proto/error.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarn_core::tmux {

struct TmuxConfig {
  std::string socket;   // tmux's -L name
  std::string session;  // the daemon's session, "tarn"
};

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

// One queued command line and the slot its reply goes to.
struct TmuxCmd {
  std::string line;
  async::OneshotSender<tarn_proto::Result<std::string>> reply;
};

// The control client's state shared by every Tmux handle and the supervisor.
struct Shared {
  Shared(TmuxConfig c, async::Sender<TmuxEvent> ev) : config(std::move(c)), events(std::move(ev)) {}

  // Replaces the ready client's command queue (nothing while no client is
  // ready) and wakes commands waiting for readiness.
  void install(std::optional<async::Sender<TmuxCmd>> sender);

  const TmuxConfig config;
  std::mutex queue_mutex;                        // held only to copy or replace `queue`
  std::optional<async::Sender<TmuxCmd>> queue;   // guarded by queue_mutex
  async::WatchSender<bool> ready{false};         // changes on every install
  async::Sender<TmuxEvent> events;               // the daemon keeps the receiver
};

class Tmux {
 public:
  // Ensures the server and session, starts the supervisor and waits at
  // most 10 s for the first control client to be ready.
  static async::Task<tarn_proto::Result<Tmux>> spawn(TmuxConfig config,
                                                     async::Sender<TmuxEvent> events);

  // Sends one control-mode command line and gives its reply text (the
  // block's lines joined by "\n"), or "tmux: {}" for an %error block. The
  // line must hold one command that answers with one reply block: empty,
  // blank and comment lines, and lines with a CR, LF or NUL, are refused.
  // No limit once queued; wrap the call in async::timeout when needed.
  async::Task<tarn_proto::Result<std::string>> command(std::string line) const;

  std::string session_name() const { return session_; }
  const TmuxConfig& config() const { return shared_->config; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

  Tmux(std::shared_ptr<Shared> shared, std::string session)
      : shared_(std::move(shared)), session_(std::move(session)) {}

 private:
  std::shared_ptr<Shared> shared_;
  std::string session_;
};

// Starts the server and the session when missing (with its five options),
// then applies server_defaults.
async::Task<tarn_proto::Result<void>> ensure_session(TmuxConfig config);

// Server, session and environment defaults and the idle window
// "_tarn_idle"; failures are ignored.
async::Task<void> server_defaults(TmuxConfig config);

// Whether a global environment variable survives server_defaults.
bool keep_env(std::string_view name);

}  // namespace tarn_core::tmux
