#pragma once
// The WebKit helper engine: a separate program (`tarn-webkit`) that renders
// pages and speaks JSON lines on its standard input and output. The daemon
// starts it under a supervising task, restarts it whenever it ends after it
// was once ready, and replays the open pages and running screencasts to
// every new process.
//
//   auto engine = co_await WebKitBackend::launch("/path/to/tarn-webkit");
//   if (!engine) ...;             // the helper never said "ready"
//   ... daemon runs with *engine as its BrowserBackend ...
//   co_await (*engine)->shutdown(); // no helper process is left after this
//
// Commands are compact JSON objects with their members in ascending byte
// order of the names; a command sent with `call` carries an "id" and waits
// for the helper's reply, one sent with `send` does not. Every page step of
// the shared browser methods becomes one "step" call.
//
// The supervisor, the writer task of each helper process and any number of
// daemon tasks meet at `Shared`, whose state lock is only ever held for a
// map update, a queue push or a list walk.

#include "tarn_core/app_browser/steps.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/locked.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"
#include "tarn_core/browser/backend.hpp"
#include "tarn_proto/browser.hpp"
#include "tarn_proto/error.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarn_core::webkit {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A reply of the helper: its value, or its error text.
using Reply = std::expected<Json, std::string>;
// What the supervisor tells `launch`: ready, or why the helper never got there.
using ReadyReport = std::expected<void, std::string>;

// The waits of the backend. The defaults are the product's; tests shorten them.
struct Limits {
  std::chrono::milliseconds ready = 20s;    // launch: the first "ready"
  std::chrono::milliseconds reply = 30s;    // call: the helper's reply
  std::chrono::milliseconds restart = 1s;   // after a ready helper exited
  std::chrono::milliseconds retry = 2s;     // after a failed start
};

struct Screencast {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0f;
  friend bool operator==(const Screencast&, const Screencast&) = default;
};

struct SharedState {
  std::vector<async::Sender<tarn_proto::BrowserEvent>> subscribers;
  std::unordered_map<std::uint64_t, async::OneshotSender<Reply>> pending;
  // What every new helper process is given again once it is ready.
  std::map<std::string, std::string> surfaces;  // surface -> last known url
  std::map<std::string, Screencast> screencasts;
  // The current process's standard input; empty while none is ready.
  std::optional<async::Sender<std::string>> writer;

  // Supervision. `child` is the current process's id until it is reaped,
  // so a signal sent under the lock can never reach a recycled id.
  bool stopping = false;
  bool supervising = true;  // false once the supervisor has ended
  pid_t child = -1;
};

struct Shared {
  async::Locked<SharedState> state;  // never held across a wait
  async::Notify wake;   // cuts the supervisor's pauses short when stopping
  async::Notify ended;  // the supervisor has ended (and reaped its process)

  Limits limits;
};

// Completes a pending call, or turns an event into a BrowserEvent for every
// subscriber. Anything it does not know is ignored.
void handle_message(Shared& shared, const Json& message);

// Starts, reads and restarts the helper until it gives up before the first
// "ready" (answered on `ready`) or is stopped. Runs as a detached task.
async::Task<void> supervise(std::filesystem::path program, std::shared_ptr<Shared> shared,
                            std::optional<async::OneshotSender<ReadyReport>> ready);

// The supervisor ends at its next step, killing the helper it runs (with
// the helper's process group) and starting no other.
void stop(Shared& shared);

class WebKitBackend final : public browser::BrowserBackend, public app_browser::Steps {
 public:
  // Starts the helper under its supervisor and waits for its first "ready".
  // Fails with "start {path}: {system error}", "the WebKit helper exited at
  // start ({status})", or "the WebKit helper did not start" when the limit
  // passes (the supervisor and its helper are then stopped).
  static async::Task<tarn_proto::Result<std::shared_ptr<WebKitBackend>>> launch(std::filesystem::path program,
                                                                                Limits limits = {});

  explicit WebKitBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Sends the command with a fresh "id" and waits for the reply.
  async::Task<Reply> call(Json command);
  // Queues the command without an id; dropped while no helper is ready.
  void send(Json command);

  // Stops supervision and waits (a few seconds at most) until the helper
  // process is gone.
  async::Task<void> shutdown();

  const std::shared_ptr<Shared>& shared() const { return shared_; }

  // ---- BrowserBackend
  async::Task<tarn_proto::Result<void>> create_surface(std::string surface, std::optional<std::string> url) override;
  async::Task<tarn_proto::Result<void>> close_surface(std::string surface) override;
  async::Task<std::expected<Json, tarn_proto::RpcError>> handle_rpc(std::string surface, std::string method,
                                                                    Json params) override;
  async::Task<tarn_proto::Result<void>> start_screencast(std::string surface, std::uint32_t width,
                                                         std::uint32_t height, float scale) override;
  async::Task<tarn_proto::Result<void>> stop_screencast(std::string surface) override;
  async::Task<tarn_proto::Result<void>> ack_frame(std::string surface, std::uint32_t seq) override;
  async::Task<tarn_proto::Result<void>> input(std::string surface, tarn_proto::BrowserInputEvent event) override;
  async::Task<tarn_proto::Result<async::Receiver<tarn_proto::BrowserEvent>>> subscribe_events() override;

  // ---- Steps
  async::Task<app_browser::StepResult> step(std::string surface, tarn_proto::AppBrowserOp op) override;

 private:
  async::Task<tarn_proto::Result<void>> call_for_success(Json command);

  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> next_id_{1};
};

// ---- Commands, as the helper receives them

// The compact text of a command: members of every object in ascending byte
// order of their names.
std::string command_line(const Json& command);
Json init_command();
Json create_command(const std::string& surface, const std::string& url);
Json close_command(const std::string& surface);
Json screencast_command(const std::string& surface, const Screencast& cast);
Json step_command(const std::string& surface, const tarn_proto::AppBrowserOp& op);
Json input_command(const std::string& surface, const tarn_proto::BrowserInputEvent& event);
Json ack_command(const std::string& surface, std::uint32_t seq);

// One line the helper wrote: a JSON value, or nothing when the line is not
// UTF-8 or not JSON (the caller warns).
std::optional<Json> parse_line(std::string_view line);

}  // namespace tarn_core::webkit
