// The WebKit helper as the daemon's browser engine: launch, calls and sends,
// and the engine's operations. Records of open pages and screencasts are
// written (or removed) before their command goes out and stay so whatever
// the helper answers, so the replay after a restart rebuilds exactly what
// the daemon asked for.

#include "tarn_core/app_browser/methods.hpp"
#include "tarn_core/webkit/backend.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarn_core::webkit {

namespace asio = boost::asio;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

// Stops the supervisor unless the launch succeeded: a launch that gave up,
// or was itself abandoned, leaves no helper behind.
struct StopUnlessKept {
  std::shared_ptr<Shared> shared;
  bool keep = false;
  ~StopUnlessKept() {
    if (!keep) stop(*shared);
  }
};

}  // namespace

async::Task<Result<std::shared_ptr<WebKitBackend>>> WebKitBackend::launch(std::filesystem::path program,
                                                                          Limits limits) {
  auto shared = std::make_shared<Shared>();
  shared->limits = limits;
  auto [report, ready] = async::oneshot<ReadyReport>();
  StopUnlessKept guard{shared};
  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, supervise(std::move(program), shared, std::move(report)), "WebKit helper supervisor");
  auto got = co_await async::timeout(limits.ready, ready.recv());
  if (!got || !*got) co_return fail("the WebKit helper did not start");
  if (!**got) co_return fail((**got).error());
  guard.keep = true;
  co_return std::make_shared<WebKitBackend>(shared);
}

async::Task<Reply> WebKitBackend::call(Json command) {
  const std::uint64_t id = next_id_.fetch_add(1);
  command["id"] = id;
  std::string text = command_line(command);
  auto [slot, answer] = async::oneshot<Reply>();
  bool running = false;
  {
    // Registered and queued under one lock: the reply cannot come before
    // its entry exists.
    auto state = shared_->state.lock();
    if (state->writer) {
      running = true;
      state->pending.insert_or_assign(id, std::move(slot));
      state->writer->try_send(std::move(text));
    }
  }
  if (!running) co_return std::unexpected(std::string("the WebKit helper is not running"));
  auto got = co_await async::timeout(shared_->limits.reply, answer.recv());
  if (!got) shared_->state.lock()->pending.erase(id);
  if (!got) co_return std::unexpected(std::string("the WebKit helper did not answer"));
  if (!*got) co_return std::unexpected(std::string("the WebKit helper exited"));
  co_return std::move(**got);
}

void WebKitBackend::send(Json command) {
  std::string text = command_line(command);
  auto state = shared_->state.lock();
  if (state->writer) state->writer->try_send(std::move(text));
}

async::Task<void> WebKitBackend::shutdown() {
  stop(*shared_);
  if (!shared_->state.lock()->supervising) co_return;
  // The supervisor reaps the helper it killed and ends at once; the limit
  // only guards against a process the kernel takes long to end.
  (void)co_await async::timeout(5s, shared_->ended.wait());
}

async::Task<Result<void>> WebKitBackend::call_for_success(Json command) {
  auto reply = co_await call(std::move(command));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Result<void>();
}

async::Task<Result<void>> WebKitBackend::create_surface(std::string surface, std::optional<std::string> url) {
  std::string page = url ? std::move(*url) : std::string("about:blank");
  shared_->state.lock()->surfaces.insert_or_assign(surface, page);
  co_return co_await call_for_success(create_command(surface, page));
}

async::Task<Result<void>> WebKitBackend::close_surface(std::string surface) {
  {
    auto state = shared_->state.lock();
    state->surfaces.erase(surface);
    state->screencasts.erase(surface);
  }
  co_return co_await call_for_success(close_command(surface));
}

async::Task<std::expected<Json, tarn_proto::RpcError>> WebKitBackend::handle_rpc(std::string surface,
                                                                                   std::string method, Json params) {
  co_return co_await app_browser::handle_rpc(*this, std::move(surface), std::move(method), std::move(params));
}

async::Task<Result<void>> WebKitBackend::start_screencast(std::string surface, std::uint32_t width,
                                                          std::uint32_t height, float scale) {
  const Screencast cast{width, height, scale};
  shared_->state.lock()->screencasts.insert_or_assign(surface, cast);
  co_return co_await call_for_success(screencast_command(surface, cast));
}

async::Task<Result<void>> WebKitBackend::stop_screencast(std::string surface) {
  shared_->state.lock()->screencasts.erase(surface);
  // Stopping is a screencast of no size.
  co_return co_await call_for_success(screencast_command(surface, Screencast{0, 0, 1.0f}));
}

async::Task<Result<void>> WebKitBackend::ack_frame(std::string surface, std::uint32_t seq) {
  send(ack_command(surface, seq));
  co_return Result<void>();
}

async::Task<Result<void>> WebKitBackend::input(std::string surface, tarn_proto::BrowserInputEvent event) {
  send(input_command(surface, event));
  co_return Result<void>();
}

async::Task<Result<async::Receiver<tarn_proto::BrowserEvent>>> WebKitBackend::subscribe_events() {
  auto [to, from] = async::unbounded_channel<tarn_proto::BrowserEvent>();
  shared_->state.lock()->subscribers.push_back(std::move(to));
  co_return std::move(from);
}

async::Task<app_browser::StepResult> WebKitBackend::step(std::string surface, tarn_proto::AppBrowserOp op) {
  auto reply = co_await call(step_command(surface, op));
  if (!reply) co_return std::unexpected(tarn_proto::RpcError{tarn_proto::RpcErrorCode::Internal, std::move(reply.error())});
  co_return std::move(*reply);
}

}  // namespace tarn_core::webkit
