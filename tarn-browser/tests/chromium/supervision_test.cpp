// The engine's life against the stand-in Chromium: launch, restart after a
// crash, giving up, and the shutdown.

#include "engine/inner.hpp"
#include "tarn_browser/engine.hpp"
#include "tarn_browser/process_group.hpp"

#include "browser_test_util.hpp"
#include "tarn_test/stand_in.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace {

namespace fs = std::filesystem;
namespace be = tarn_proto::browser_event;
using namespace std::chrono_literals;
using tarn_browser::ChromiumEngine;
using tarn_browser::Inner;
using tarn_browser::chromium::BrowserConfig;
using tarn_browser::testing::eventually;
using tarn_browser::testing::running;
using tarn_browser::testing::TempDir;
using tarn_browser::testing::StderrCapture;
using tarn_browser::testing::stand_in_pids;
using tarn_core::async::Runtime;
using tarn_core::async::Task;

// Whether a value behind the engine's lock is present.
template <class T>
bool is_set(Runtime& rt, tarn_core::async::AsyncLocked<std::optional<T>>& locked) {
  return rt.block_on([](tarn_core::async::AsyncLocked<std::optional<T>>& l) -> Task<bool> {
    auto g = co_await l.lock();
    co_return g->has_value();
  }(locked));
}

struct Engine {
  TempDir dir;
  StderrCapture diagnostics{dir.path / "stderr"};
  Runtime rt{4};
  std::optional<ChromiumEngine> manager;

  explicit Engine(const std::string& mode, std::vector<std::string> more = {}, bool must_start = true) {
    BrowserConfig c;
    c.chromium_path = tarn_test::stand_in_chromium();
    c.user_data_dir = dir.path / "profile";
    c.extra_args = tarn_test::stand_in_args(mode, dir.path);
    c.extra_args.insert(c.extra_args.end(), more.begin(), more.end());
    auto heard = [this](const ChromiumEngine::StartTry& t) {
      auto held = tries_.lock();
      held->push_back(fmt::format("{} of {}", t.number, t.of) + (t.before.empty() ? "" : ", after: " + t.before));
    };
    launched = rt.block_on(ChromiumEngine::launch(c, heard));
    if (launched) manager.emplace(*launched);
    else if (must_start) ADD_FAILURE() << launched.error().full();
  }
  ~Engine() {
    if (manager) rt.block_on(manager->shutdown());
  }

  Inner& inner() { return *manager->inner(); }
  std::optional<pid_t> pid() {
    return rt.block_on([](std::shared_ptr<Inner> in) -> Task<std::optional<pid_t>> {
      auto g = co_await in->process.pid.lock();
      co_return *g;
    }(manager->inner()));
  }
  bool has_child() { return is_set(rt, manager->inner()->process.child); }
  std::shared_ptr<tarn_browser::surface::SurfaceState> add_surface(const std::string& id) {
    return rt.block_on([](std::shared_ptr<Inner> in, std::string id) -> Task<std::shared_ptr<tarn_browser::surface::SurfaceState>> {
      auto s = std::make_shared<tarn_browser::surface::SurfaceState>(id);
      auto g = co_await in->surfaces.lock();
      g->emplace(id, s);
      co_return s;
    }(manager->inner(), id));
  }
  std::size_t surface_count() {
    return rt.block_on([](std::shared_ptr<Inner> in) -> Task<std::size_t> {
      auto g = co_await in->surfaces.lock();
      co_return g->size();
    }(manager->inner()));
  }
  std::string log() const { return diagnostics.text(); }
  // The starts the launch announced: "{number} of {of}, after: {why the one before failed}".
  std::vector<std::string> tries() const { return tries_.get(); }
  std::vector<pid_t> started() const { return stand_in_pids(dir.path); }
  bool all_gone() const {
    for (pid_t p : started())
      if (running(p)) return false;
    return true;
  }

  tarn_proto::Result<ChromiumEngine> launched = tarn_proto::fail("not launched");
  tarn_core::async::Locked<std::vector<std::string>> tries_;
};

TEST(ChromiumEngine, LaunchLeavesAConnectedEngineWatchingItsChromium) {
  Engine e("serve");
  ASSERT_TRUE(e.manager);
  ASSERT_EQ(e.started().size(), 1u);
  EXPECT_EQ(e.pid(), e.started()[0]);
  // The supervision task holds the child; the slot is empty again.
  EXPECT_FALSE(e.has_child());
  auto conn = e.inner().conn();
  ASSERT_TRUE(conn);
  auto r = e.rt.block_on(conn->call("Browser.getVersion", nlohmann::json::object()));
  EXPECT_TRUE(r);
  EXPECT_EQ(e.log(), "");
}

TEST(ChromiumEngine, ARefusedTargetDiscoveryIsReportedAndTheStartGoesOn) {
  Engine e("serve", {"--stand-in-refuse=Target.setDiscoverTargets"});
  ASSERT_TRUE(e.manager);
  EXPECT_EQ(e.log(),
            "tarn-browser: Target.setDiscoverTargets failed: CDP error -32601: "
            "'Target.setDiscoverTargets' wasn't found\n");
}

TEST(StartProcess, AChromiumThatNeverAnswersFailsTheStartAndLeavesNothing) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds limit;  // only the silent one is meant to run into it
    std::string want;                 // empty: the start succeeds
  };
  const std::vector<Case> cases = {
      {"exit", tarn_browser::chromium::kReadyLimit,
       "chromium exited with status 3 before answering on the DevTools pipe"},
      {"silent", 500ms, "chromium did not answer on the DevTools pipe within 0.5 s and was ended"},
      // Chromium's output is only drained: what it prints cannot fail a start.
      {"bad-utf8", tarn_browser::chromium::kReadyLimit, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Runtime rt(2);
    BrowserConfig config;
    config.chromium_path = tarn_test::stand_in_chromium();
    config.user_data_dir = dir.path / "profile";
    // The forked child shares the group: it must go with the leader.
    config.extra_args = tarn_test::stand_in_args(c.mode, dir.path);
    config.extra_args.push_back("--stand-in-child");
    auto inner = std::make_shared<Inner>(config);
    auto started = rt.block_on(tarn_browser::chromium::start_process(inner, c.limit));
    if (c.want.empty()) {
      ASSERT_TRUE(started) << c.mode << ": " << started.error().full();
      ASSERT_TRUE(inner->conn()) << c.mode;
      EXPECT_TRUE(rt.block_on(inner->conn()->call("Browser.getVersion", nlohmann::json::object()))) << c.mode;
      rt.block_on(tarn_browser::chromium::stop_chromium(inner));
    } else {
      ASSERT_FALSE(started) << c.mode;
      EXPECT_EQ(started.error().message(), c.want) << c.mode;
      // Nothing of the failed start is installed.
      EXPECT_FALSE(inner->conn()) << c.mode;
      EXPECT_FALSE(is_set(rt, inner->process.child)) << c.mode;
      EXPECT_FALSE(is_set(rt, inner->process.pid)) << c.mode;
    }
    for (pid_t p : stand_in_pids(dir.path))
      EXPECT_TRUE(eventually([p] { return !running(p); }, 5s)) << c.mode << " " << p;
  }
}

// Programs in Chromium's place that never answer, each in its own way: the
// failed start says which, and leaves none of their processes behind.
TEST(StartProcess, AStartThatFailsSaysWhatTheProgramDid) {
  struct Case {
    const char* name;
    std::string script;  // after the line that notes its pid
    std::chrono::milliseconds limit;  // only those that hang are meant to run into it
    std::string want;
  };
  const auto never = tarn_browser::chromium::kReadyLimit;
  const std::vector<Case> cases = {
      {"exits at once", "exit 3", never, "chromium exited with status 3 before answering on the DevTools pipe"},
      {"killed by a signal", "kill -SEGV $$", never,
       "chromium was killed by signal 11 before answering on the DevTools pipe"},
      {"writes garbage and exits", "printf 'not DevTools\\0{\"id\":\"x\"}\\0{' >&4; exit 0", never,
       "chromium exited with status 0 before answering on the DevTools pipe"},
      {"writes garbage and hangs", "printf 'not DevTools\\0{\"id\":\"x\"}\\0{' >&4; exec sleep 1000", 500ms,
       "chromium did not answer on the DevTools pipe within 0.5 s and was ended"},
      {"hangs", "exec sleep 1000", 500ms, "chromium did not answer on the DevTools pipe within 0.5 s and was ended"},
      {"closes its pipe and runs on", "exec 3>&- 4>&-; exec sleep 1000", never,
       "chromium closed the DevTools pipe without answering, and was ended"},
      {"exits, leaving a process on its pipe", "sleep 1000 & echo $! >> \"$DIR/pids\"; exit 0", 500ms,
       "chromium exited with status 0 and nothing answered on the DevTools pipe within 0.5 s; what it left "
       "running was ended"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Runtime rt(2);
    const auto program = dir.path / "chrome";
    std::ofstream(program) << "#!/bin/sh\nDIR='" << dir.path.string() << "'\necho $$ >> \"$DIR/pids\"\n" << c.script
                           << "\n";
    fs::permissions(program, fs::perms::owner_all);
    BrowserConfig config;
    config.chromium_path = program;
    config.user_data_dir = dir.path / "profile";
    auto inner = std::make_shared<Inner>(config);
    auto started = rt.block_on(tarn_browser::chromium::start_process(inner, c.limit));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().message(), c.want) << c.name;
    EXPECT_FALSE(inner->conn()) << c.name;
    EXPECT_FALSE(is_set(rt, inner->process.child)) << c.name;
    EXPECT_FALSE(is_set(rt, inner->process.pid)) << c.name;
    ASSERT_FALSE(stand_in_pids(dir.path).empty()) << c.name;
    for (pid_t p : stand_in_pids(dir.path))
      EXPECT_TRUE(eventually([p] { return !running(p); }, 5s)) << c.name << " " << p;
  }
}

// A DevTools call's own bound is shorter than the time Chromium is given
// to answer its first command: a start that hangs is given all of that
// time, and is not said to have exited when it was still running.
TEST(StartProcess, AChromiumThatHangsIsGivenTheWholeReadyLimit) {
  TempDir dir;
  Runtime rt(2);
  const auto program = dir.path / "chrome";
  std::ofstream(program) << "#!/bin/sh\necho $$ >> '" << dir.path.string() << "/pids'\nexec sleep 1000\n";
  fs::permissions(program, fs::perms::owner_all);
  BrowserConfig config;
  config.chromium_path = program;
  config.user_data_dir = dir.path / "profile";
  auto inner = std::make_shared<Inner>(config);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      tarn_browser::cdp::CdpConnection::kCallLimit + 1s);
  auto started = rt.block_on(tarn_browser::chromium::start_process(inner, limit));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            fmt::format("chromium did not answer on the DevTools pipe within {} s and was ended",
                        limit.count() / 1000));
  for (pid_t p : stand_in_pids(dir.path)) EXPECT_TRUE(eventually([p] { return !running(p); }, 5s)) << p;
}

TEST(ChromiumEngine, AKilledChromiumIsStartedAgain) {
  Engine e("serve");
  ASSERT_TRUE(e.manager);
  const pid_t first = e.started().at(0);
  auto old_conn = e.inner().conn();
  ::kill(-first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return e.started().size() == 2 && e.pid() == e.started()[1]; }));
  EXPECT_EQ(e.log(), "tarn-browser: chromium exited (signal 9); restarting\n");
  EXPECT_TRUE(old_conn->closed());
  auto conn = e.inner().conn();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->closed());
  EXPECT_TRUE(e.rt.block_on(conn->call("Browser.getVersion", nlohmann::json::object())));
  EXPECT_TRUE(running(e.started()[1]));

  // The budget is per exit: a second crash gets its five attempts again.
  ::kill(-e.started()[1], SIGKILL);
  ASSERT_TRUE(eventually([&] { return e.started().size() == 3 && e.pid() == e.started()[2]; }));
}

TEST(ChromiumEngine, ADevToolsConnectionThatEndsWhileChromiumRunsGetsAFreshChromium) {
  Engine e("serve", {"--stand-in-close-on=Browser.close"});
  ASSERT_TRUE(e.manager);
  const pid_t first = e.started().at(0);
  auto old_conn = e.inner().conn();
  auto r = e.rt.block_on(old_conn->call("Browser.close", nlohmann::json::object()));
  EXPECT_FALSE(r);
  // The stand-in keeps running with nobody able to reach it, until the
  // engine stops it and the supervisor starts another.
  ASSERT_TRUE(eventually([&] { return e.started().size() == 2 && e.pid() == e.started()[1]; }, 15s)) << e.log();
  EXPECT_FALSE(running(first));
  EXPECT_EQ(e.log(),
            "tarn-browser: DevTools connection ended while chromium runs; stopping it for a restart\n"
            "tarn-browser: chromium exited (signal 9); restarting\n");
  auto conn = e.inner().conn();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(e.rt.block_on(conn->call("Browser.getVersion", nlohmann::json::object())));
}

TEST(ChromiumEngine, AfterFiveFailedStartsEverySurfaceIsReportedClosed) {
  Engine e("fail-after=1");
  ASSERT_TRUE(e.manager);
  auto surface = e.add_surface("surface:4");
  auto events = e.manager->events();
  ::kill(-e.started().at(0), SIGKILL);
  auto ev = e.rt.block_on(tarn_core::async::timeout(30s, events.recv()));
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, decltype(events)::Item(tarn_proto::BrowserEvent(be::PageClosed{"surface:4"})));
  EXPECT_TRUE(surface->closed.load());
  EXPECT_EQ(e.surface_count(), 0u);
  const std::string failed = "chromium exited with status 4 before answering on the DevTools pipe";
  std::string want = "tarn-browser: chromium exited (signal 9); restarting\n";
  for (int n = 1; n <= 5; ++n)
    want += "tarn-browser: chromium relaunch attempt " + std::to_string(n) + " failed: " + failed + "\n";
  EXPECT_EQ(e.log(), want);
  EXPECT_EQ(e.started().size(), 6u);
  // The old, closed connection stays; calls through it fail.
  auto conn = e.inner().conn();
  ASSERT_TRUE(conn);
  auto r = e.rt.block_on(conn->call("Browser.getVersion", nlohmann::json::object()));
  EXPECT_EQ(r, tarn_browser::cdp::CdpAnswer(std::unexpected(tarn_browser::cdp::CdpError::closed())));
  // A page asked for from now on is refused with why.
  auto made = e.rt.block_on(e.manager->create_surface("surface:5", "about:blank"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "chromium stopped and could not be started again: " + failed + "; terminals still work");
  EXPECT_EQ(e.started().size(), 6u);
}

TEST(ChromiumEngine, AStartThatFailsIsTriedAgainAsARestartIs) {
  struct Case {
    int failing;    // starts that die before answering; the rest serve
    bool launched;  // five starts after the first are all there is
  };
  const std::string failed = "chromium exited with status 3 before answering on the DevTools pipe";
  for (const Case c : {Case{1, true}, Case{5, true}, Case{6, false}}) {
    Engine e("exit", {"--stand-in-first=" + std::to_string(c.failing)}, false);
    const std::size_t starts = c.launched ? c.failing + 1 : 6;
    ASSERT_EQ(e.started().size(), starts) << c.failing << e.log();
    std::string want = "tarn-browser: chromium start failed (" + failed + "); restarting\n";
    for (int n = 1; n < c.failing && n <= 5; ++n)
      want += "tarn-browser: chromium relaunch attempt " + std::to_string(n) + " failed: " + failed + "\n";
    EXPECT_EQ(e.log(), want) << c.failing;
    // Each start was announced before it was made, with why the one before
    // it failed.
    std::vector<std::string> tries;
    for (std::size_t n = 1; n <= starts; ++n)
      tries.push_back(std::to_string(n) + " of 6" + (n == 1 ? "" : ", after: " + failed));
    EXPECT_EQ(e.tries(), tries) << c.failing;
    if (c.launched) {
      ASSERT_TRUE(e.manager) << c.failing << " " << e.launched.error().full();
      EXPECT_EQ(e.pid(), e.started().back());
      auto conn = e.inner().conn();
      ASSERT_TRUE(conn);
      EXPECT_TRUE(e.rt.block_on(conn->call("Browser.getVersion", nlohmann::json::object())));
      // The supervision watches the Chromium that came up: it is restarted.
      ::kill(-e.started().back(), SIGKILL);
      EXPECT_TRUE(eventually([&] { return e.started().size() == starts + 1 && e.pid() == e.started().back(); }))
          << e.log();
    } else {
      ASSERT_FALSE(e.manager);
      EXPECT_EQ(e.launched.error().message(), failed);
      // Nothing of any start is left running.
      for (pid_t p : e.started()) EXPECT_TRUE(eventually([p] { return !tarn_browser::group_alive(p); }, 5s)) << p;
    }
  }
}

TEST(ChromiumEngine, APageBeingMadeWhenChromiumDiesIsMadeOnTheNextOne) {
  // The first Chromium drops its DevTools connection when asked for a page;
  // the next one makes pages.
  Engine e("serve", {"--stand-in-close-on=Target.createTarget", "--stand-in-first=1",
                     R"(--stand-in-reply=Target.createTarget={"targetId":"t1"})",
                     R"(--stand-in-reply=Target.attachToTarget={"sessionId":"s1"})"});
  ASSERT_TRUE(e.manager);
  auto events = e.manager->events();
  auto made = e.rt.block_on(e.manager->create_surface("surface:1", "about:blank"));
  ASSERT_TRUE(made) << made.error().full() << "\n" << e.log();
  EXPECT_EQ(e.started().size(), 2u);
  EXPECT_EQ(e.rt.block_on(e.manager->page_session("surface:1")), std::optional<std::string>("s1"));
  EXPECT_EQ(e.surface_count(), 1u);
  // The surface was never given up.
  for (;;) {
    auto ev = e.rt.block_on(tarn_core::async::timeout(50ms, events.recv()));
    if (!ev) break;
    EXPECT_NE(*ev, decltype(events)::Item(tarn_proto::BrowserEvent(be::PageClosed{"surface:1"})));
  }
}

TEST(ChromiumEngine, ShutdownStopsTheWholeGroupEvenWhenItIgnoresSigterm) {
  Engine e("serve", {"--stand-in-ignore-term", "--stand-in-child"});
  ASSERT_TRUE(e.manager);
  auto surface = e.add_surface("surface:2");
  auto events = e.manager->events();
  e.rt.block_on(e.manager->shutdown());
  EXPECT_TRUE(eventually([&] { return e.all_gone(); }, 1s));
  EXPECT_FALSE(tarn_browser::group_alive(e.started().at(0)));
  EXPECT_EQ(e.pid(), std::nullopt);
  EXPECT_FALSE(e.has_child());
  EXPECT_FALSE(e.inner().conn());
  EXPECT_TRUE(surface->closed.load());
  EXPECT_EQ(e.surface_count(), 0u);
  // No restart follows, and no surface was reported closed.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(e.started().size(), 1u);
  EXPECT_EQ(e.log(), "");
  auto none = e.rt.block_on(tarn_core::async::timeout(50ms, events.recv()));
  EXPECT_EQ(none, std::nullopt);
}

TEST(ChromiumEngine, AShutdownDuringTheRestartPauseStartsNothing) {
  Engine e("serve");
  ASSERT_TRUE(e.manager);
  ::kill(-e.started().at(0), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !e.log().empty(); }));
  e.rt.block_on(e.manager->shutdown());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(e.started().size(), 1u);
  EXPECT_FALSE(e.inner().conn());
}

TEST(ChromiumEngine, AChromiumStartedWhileTheShutdownRunsIsStoppedToo) {
  // Each start takes a second, so the shutdown comes while a restart is
  // starting its Chromium.
  Engine e("slow", {"--stand-in-delay-ms=1000"});
  ASSERT_TRUE(e.manager);
  ::kill(-e.started().at(0), SIGKILL);
  ASSERT_TRUE(eventually([&] { return e.started().size() == 2; }));
  e.rt.block_on(e.manager->shutdown());
  // The start under way was cancelled: nothing the engine started outlives
  // the shutdown.
  EXPECT_TRUE(e.all_gone());
  EXPECT_FALSE(e.inner().conn());
  EXPECT_EQ(e.started().size(), 2u);
  EXPECT_EQ(e.pid(), std::nullopt);
  EXPECT_FALSE(e.has_child());
}

}  // namespace
