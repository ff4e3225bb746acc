// Starting and stopping the engine's Chromium.

#include "engine/inner.hpp"

#include "tarn_browser/chromium/launch.hpp"
#include "tarn_browser/process_group.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <signal.h>

#include <cstdio>

namespace tarn_browser {

namespace asio = boost::asio;
namespace async = tarn_core::async;
namespace process = tarn_core::process;
using tarn_proto::fail;
using tarn_proto::Result;

void diagnostic(std::string_view text) {
  // One write per line, so lines of concurrent tasks do not interleave.
  const std::string line = fmt::format("tarn-browser: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<cdp::CdpConnection> Inner::conn() { return connection.get(); }

std::optional<std::string> Inner::given_up_text() const {
  const std::string why = given_up.get();
  if (why.empty()) return std::nullopt;
  return fmt::format("chromium stopped and could not be started again: {}; terminals still work", why);
}

namespace chromium {

namespace {
// g++ 12 miscompiles a co_return under a condition holding a co_await, so
// the loop keeps the outcome in a variable.
async::Task<void> until_set(async::WatchReceiver<bool> flag) {
  bool open = true;
  while (open && !flag.get()) open = co_await flag.changed();
}
}  // namespace

void Process::request_stop() {
  shutting_down.store(true);
  stop_flag.send(true);
}

async::Task<void> Process::stop_requested() const { co_await until_set(stop_flag.subscribe()); }

async::Task<void> Process::supervisor_ended() const { co_await until_set(supervisor_done.subscribe()); }

}  // namespace chromium

async::Task<void> Inner::begin_restart() {
  if (restart_holds.lock()->has_value()) co_return;
  RestartHolds holds{restart.hold(), {}};
  {
    auto surfaces = co_await this->surfaces.lock();
    for (auto& [id, s] : *surfaces) holds.pages.emplace(id, s->page.hold());
  }
  // A concurrent begin came first: ours go, after the lock.
  auto held = restart_holds.lock();
  if (!held->has_value()) held->emplace(std::move(holds));
}

void Inner::page_back(const std::string& surface) {
  std::optional<tarn_core::async::Gate::Hold> hold;  // let go after the lock
  auto held = restart_holds.lock();
  if (!held->has_value()) return;
  if (auto it = (*held)->pages.find(surface); it != (*held)->pages.end()) {
    hold.emplace(std::move(it->second));
    (*held)->pages.erase(it);
  }
}

void Inner::end_restart() {
  std::optional<RestartHolds> gone;
  restart_holds.lock()->swap(gone);
}

namespace chromium {

namespace {

// How long a Chromium whose DevTools pipe ended is given to finish exiting,
// so the failure can say how it ended: its exit closes the pipe.
constexpr auto kExitLook = std::chrono::milliseconds(2000);

std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000);
}

// "exited with status 3", "was killed by signal 11".
std::string how_it_ended(const process::ExitStatus& status) {
  if (auto code = status.code()) return fmt::format("exited with status {}", *code);
  if (auto sig = status.signal()) return fmt::format("was killed by signal {}", *sig);
  return status.describe();
}

// The DevTools pipe ended before the first answer.
std::string ended_unanswered(const std::optional<process::ExitStatus>& status) {
  if (!status) return "chromium closed the DevTools pipe without answering, and was ended";
  return fmt::format("chromium {} before answering on the DevTools pipe", how_it_ended(*status));
}

// No answer within the limit. What holds the pipe may be a process Chromium
// left running after it exited itself.
std::string not_answered(const std::optional<process::ExitStatus>& status, std::chrono::milliseconds limit) {
  if (!status)
    return fmt::format("chromium did not answer on the DevTools pipe within {} and was ended", seconds(limit));
  return fmt::format("chromium {} and nothing answered on the DevTools pipe within {}; what it left running was ended",
                     how_it_ended(*status), seconds(limit));
}

}  // namespace

async::Task<Result<void>> start_process(std::shared_ptr<Inner> inner, std::chrono::milliseconds ready_limit) {
  auto launched = co_await launch(inner->config);
  if (!launched) co_return fail(std::move(launched.error()));
  // From here every early return drops the child, which kills its group.
  process::Child child = std::move(launched->child);

  auto conn = co_await cdp::CdpConnection::connect(std::move(launched->pipe));
  if (!conn) co_return fail(std::move(conn.error()).context("connect to DevTools"));
  auto [sink, events] = async::unbounded_channel<cdp::CdpEvent>();
  conn->set_browser_sink(std::move(sink));
  // Chromium announces nothing on its pipe: its answer to this first
  // command, a refusal included, is the sign that it is up. It is given the
  // whole ready limit, not a call's own shorter bound.
  nlohmann::json params = {{"discover", true}};
  auto first = conn->call("Target.setDiscoverTargets", std::move(params), std::nullopt, std::nullopt);
  auto discovered = co_await async::timeout(ready_limit, std::move(first));
  if (!discovered) {
    const auto ended = co_await child.end(std::chrono::milliseconds::zero());
    co_return fail(not_answered(ended, ready_limit));
  }
  if (!*discovered) {
    const cdp::CdpError& error = discovered->error();
    // Closed, or a write that found the other end gone: Chromium quit (or
    // shut its pipe) without a word.
    if (error.kind != cdp::CdpError::Kind::protocol) {
      const auto ended = co_await child.end(kExitLook);
      co_return fail(ended_unanswered(ended));
    }
    diagnostic(fmt::format("Target.setDiscoverTargets failed: {}", error.display()));
  }
  // From here on Chromium holds every page it makes until the engine lets
  // it run. A page that a page opens (a popup) is made a tab and given its
  // evaluator before anything of its own runs, and before its opener, which
  // waits in window.open meanwhile, can reach into it.
  nlohmann::json attach = {{"autoAttach", true},
                           {"waitForDebuggerOnStart", true},
                           {"flatten", true},
                           {"filter", nlohmann::json::array({{{"type", "page"}, {"exclude", false}}})}};
  auto attached = co_await conn->call("Target.setAutoAttach", std::move(attach));
  if (!attached && attached.error().kind != cdp::CdpError::Kind::protocol)
    co_return fail(fmt::format("chromium did not answer on the DevTools pipe: {}", attached.error().display()));
  if (!attached)
    diagnostic(fmt::format("Target.setAutoAttach failed: {}; popups are attached once reported",
                           attached.error().display()));
  const bool pages_held = attached.has_value();
  // Downloads go where they went, and are said on the browser's own stream,
  // in order with the close of a window Chromium opened only for one: an
  // action that opened such a window learns what it was (see
  // surface::PopupLog). A Chromium that refuses leaves the pages' own word.
  conn->post("Browser.setDownloadBehavior", nlohmann::json{{"behavior", "default"}, {"eventsEnabled", true}});

  inner->connection.set(*conn);
  inner->process.starts.send(inner->process.starts.subscribe().get() + 1);
  const pid_t pid = child.pid();
  {
    auto running = co_await inner->process.pid.lock();
    *running = pid;
  }
  {
    auto held = co_await inner->process.child.lock();
    *held = std::move(child);  // a handle still there is dropped, which kills its process
  }
  async::spawn(co_await asio::this_coro::executor,
               surface::browser_events_loop(inner, std::move(events), pid, pages_held), "chromium browser events");
  co_return Result<void>();
}

namespace {
async::Task<void> next_start(async::WatchReceiver<std::uint64_t> starts) { (void)co_await starts.changed(); }
}  // namespace

async::Task<bool> until_running_again(std::shared_ptr<Inner> inner, async::Clock::duration limit) {
  auto starts = inner->process.starts.subscribe();
  const auto deadline = async::Clock::now() + limit;
  bool running = false;
  for (;;) {
    // Looked at after subscribing: a start in between still wakes the wait.
    if (inner->process.shutting_down.load() || inner->process.supervisor_done.subscribe().get()) break;
    if (auto c = inner->conn(); c && !c->closed()) {
      running = true;
      break;
    }
    const auto left = deadline - async::Clock::now();
    if (left <= async::Clock::duration::zero()) break;
    auto woken = async::first_of(next_start(starts),
                                 async::first_of(inner->process.stop_requested(), inner->process.supervisor_ended()));
    (void)co_await async::timeout(left, std::move(woken));
  }
  co_return running;
}

async::Task<void> shutdown_engine(std::shared_ptr<Inner> inner) {
  inner->process.request_stop();
  co_await stop_chromium(inner);
  // A restart that was under way is cancelled by the stop request; once the
  // supervision task is gone, whatever that start had installed goes too.
  co_await inner->process.supervisor_ended();
  co_await stop_chromium(inner);
}

async::Task<void> stop_chromium(std::shared_ptr<Inner> inner) {
  Inner& in = *inner;
  {
    auto running = co_await in.process.pid.lock();
    if (*running) co_await terminate_group(**running);
  }
  {
    auto held = co_await in.process.child.lock();
    if (*held) {
      (*held)->kill(SIGKILL);
      (void)co_await (*held)->wait();
      held->reset();
    }
  }
  {
    auto running = co_await in.process.pid.lock();
    running->reset();
  }
  in.connection.set(std::nullopt);
  std::map<std::string, std::shared_ptr<surface::SurfaceState>> gone;
  {
    auto surfaces = co_await in.surfaces.lock();
    gone.swap(*surfaces);
  }
  for (auto& [id, s] : gone) {
    s->closed.store(true);
    s->session_sender.set(std::nullopt);  // ends the surface's event task
  }
  in.end_restart();
}

}  // namespace chromium

}  // namespace tarn_browser
