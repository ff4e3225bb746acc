// The server start: configuration, the engine choice and its log records.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <malloc.h>
#include <unistd.h>

#include "tarn_test/log_capture.hpp"
#include <spdlog/spdlog.h>

#include "fake_daemon.hpp"
#include "tarn/server/server.hpp"
#include "tarn_core/browser/backend.hpp"

namespace {

using tarn::server::ChromiumEngine;
using tarn::server::Config;
using tarn::server::Engine;
using tarn::server::Services;
using tarn::server::WebKitEngine;
using tarn_proto::Result;

// A stand-in engine object; the server start never looks inside one.
Engine fake_engine() { return Engine(std::shared_ptr<void>(), reinterpret_cast<tarn_core::browser::BrowserBackend*>(8)); }

template <class T>
tarn_core::async::Task<T> ready(T value) {
  co_return value;
}
tarn_core::async::Task<void> nothing() { co_return; }

using Slot = std::shared_ptr<tarn_core::browser::EngineSlot>;

struct StartOutcome {
  std::vector<std::string> calls;
  std::filesystem::path profile;  // Chromium's, when it was launched
  std::optional<Config> config;
  // Stays false for a refused daemon too, which returns before it looks at the slot.
  bool got_engine = false;
  std::string log;
};

// The server's log records for one run, as "level tarn: message".
struct LogCapture : tarn_test::LogCapture {
  // The pattern gives records such as "info tarn: browser backend ready", so the tests can compare
  // level, logger name and message as one string.
  LogCapture() : tarn_test::LogCapture("%l %n: %v", spdlog::level::info) {}
};

// The stand-in daemon holds what it runs on at once, as the daemon's start
// says with `held`, and records itself once the launch beside it has
// settled what engine it has; or it is refused, as a start on another
// daemon's state directory or control socket is, before it holds anything.
tarn_core::async::Task<Result<void>> record_daemon(StartOutcome& run, Slot slot, std::function<void()> held,
                                                   bool refused) {
  if (refused) {
    run.calls.push_back("daemon refused");
    co_return tarn_proto::fail("another tarn server is already running with state dir /state");
  }
  // Comes before the wait on the slot. A refused daemon skips this call and its test expects no
  // launch, so a daemon that waited first could wait for a launch that is itself waiting for this.
  held();
  // Waiting here before recording makes the order in `calls` fixed: the launch's entry comes
  // first, then "daemon". A launch that failed, or none at all, arrives as a null engine.
  auto engine = co_await slot->wait();
  run.calls.push_back("daemon");
  run.got_engine = engine != nullptr;
  co_return Result<void>();
}

// Runs the server start with stand-ins: each launch succeeds or fails as told.
StartOutcome start(const tarn::cli::ServerArgs& args, bool webkit_ok, bool chromium_ok,
              std::optional<std::string> socket = std::nullopt, bool refused = false) {
  // The lambdas below and the daemon coroutine hold references to this local, so they must not be
  // used after this function returns. The server start runs to its end inside it.
  StartOutcome run;
  LogCapture log;
  Services s;
  s.launch_webkit = [&](std::filesystem::path p) {
    run.calls.push_back("webkit " + p.string());
    // The error has an inner cause and an outer context. The expected log shows the context alone,
    // "the WebKit helper did not start", without "exited"; the Chromium failure below is built the
    // same way.
    if (!webkit_ok)
      return ready<Result<WebKitEngine>>(
          tarn_proto::fail(tarn_proto::Error("exited").context("the WebKit helper did not start")));
    // The entry is made when the shutdown is called, not when its task is awaited. Whether the
    // server waits for a shutdown to finish is tested with `slow_stop` in ServerSignals.
    auto shutdown = [&run] {
      run.calls.push_back("webkit shutdown");
      return nothing();
    };
    return ready<Result<WebKitEngine>>(WebKitEngine{fake_engine(), shutdown});
  };
  s.launch_chromium = [&](std::optional<std::filesystem::path> p, std::filesystem::path profile,
                          std::function<void(std::string)>) {
    run.calls.push_back("chromium " + (p ? p->string() : std::string("default")));
    run.profile = profile;
    if (!chromium_ok)
      return ready<Result<ChromiumEngine>>(tarn_proto::fail(tarn_proto::Error("no such file").context("launching chromium")));
    auto shutdown = [&run] {
      run.calls.push_back("shutdown");
      return nothing();
    };
    return ready<Result<ChromiumEngine>>(ChromiumEngine{fake_engine(), shutdown});
  };
  // The stop signal is dropped: this daemon ends by itself once the slot is settled, so these runs
  // need no SIGTERM to return.
  s.run_daemon = [&](Config c, Slot e, tarn_core::daemon::StopSignal, std::function<void()> held) {
    run.config = std::move(c);
    return record_daemon(run, std::move(e), std::move(held), refused);
  };
  // A failed launch still counts as a successful start, since the server goes on with terminals
  // only. Of the outcomes told here, a refused daemon alone makes it fail.
  EXPECT_EQ(tarn::server::start(args, socket, s).has_value(), !refused);
  run.log = log.text();
  return run;
}

class ServerStart : public ::testing::Test {
 protected:
  // Runs before each test, so one that unsets HOME or changes the state directory does not affect
  // the next test of this fixture. TARN_SOCKET is set so that a configuration which picked it up
  // would show.
  void SetUp() override {
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("TARN_STATE_DIR", "/state", 1);
    ::setenv("TARN_SOCKET", "/ignored.sock", 1);
  }
  // The file is created without an execute bit, and the lookup is still expected to find it: being
  // a regular file is enough there.
  void install_helper() {
    std::filesystem::create_directories(home.path / ".local/libexec/tarn");
    std::ofstream(helper()) << "#!/bin/sh\n";
  }
  std::string helper() const { return (home.path / ".local/libexec/tarn/tarn-webkit").string(); }
  tarn::testing::TempDir home;
};

// Each case fixes the exact sequence of launch, daemon and shutdown, the whole log, and whether
// the daemon got an engine. An extra launch or log record fails it as surely as a missing one.
TEST_F(ServerStart, EngineChoice) {
  using Args = tarn::cli::ServerArgs;
  Args none;
  // The helper and Chromium are asked for as well, to show that `no_browser` wins over both.
  Args no_browser;
  no_browser.no_browser = true;
  no_browser.webkit_helper = "/opt/helper";
  no_browser.chromium = true;
  Args app;
  app.app_browser = true;
  // Both engines are asked for; the helper's path wins over the `chromium` flag.
  Args given_helper;
  given_helper.webkit_helper = "/opt/helper";
  given_helper.chromium = true;
  Args chromium_path;
  chromium_path.chromium_path = "/usr/bin/chromium";
  // A program given from the working directory is named from the root, in
  // the log as well; a bare name is looked up in PATH, and stays one.
  Args relative_helper;
  // The expected name is the working directory plus "/bin/helper", so the "./" must be gone as
  // well as the path made absolute.
  relative_helper.webkit_helper = "./bin/helper";
  Args bare_chromium;
  bare_chromium.chromium_path = "chromium";
  const std::string cwd = std::filesystem::current_path().string();

  struct Case {
    const char* name;
    Args args;
    bool installed, webkit_ok, chromium_ok;
    std::vector<std::string> calls;
    std::string log;
    bool engine;
  };
  const std::string h = helper();
  // In "helper fails, no chromium" Chromium would have started if tried. Its absence from the
  // calls shows that a failed helper does not fall back to it.
  const std::vector<Case> cases = {
      {"no browser", no_browser, true, true, true, {"daemon"},
       "info tarn: no browser engine here (--no-browser or --app-browser)\n", false},
      {"app browser", app, true, true, true, {"daemon"},
       "info tarn: no browser engine here (--no-browser or --app-browser)\n", false},
      {"given helper", given_helper, false, true, true, {"webkit /opt/helper", "daemon", "webkit shutdown"},
       "info tarn: browser backend ready (WebKit) helper=/opt/helper\n", true},
      {"installed helper", none, true, true, true, {"webkit " + h, "daemon", "webkit shutdown"},
       "info tarn: browser backend ready (WebKit) helper=" + h + "\n", true},
      {"helper fails, no chromium", none, true, false, true, {"webkit " + h, "daemon"},
       "warning tarn: WebKit helper unavailable (the WebKit helper did not start); terminals only\n", false},
      {"relative helper", relative_helper, false, true, true,
       {"webkit " + cwd + "/bin/helper", "daemon", "webkit shutdown"},
       "info tarn: browser backend ready (WebKit) helper=" + cwd + "/bin/helper\n", true},
      {"bare chromium name", bare_chromium, false, true, true, {"chromium chromium", "daemon", "shutdown"},
       "info tarn: browser backend ready\n", true},
      {"chromium path beats installed helper", chromium_path, true, true, true,
       {"chromium /usr/bin/chromium", "daemon", "shutdown"}, "info tarn: browser backend ready\n", true},
      {"chromium by default", none, false, true, true, {"chromium default", "daemon", "shutdown"},
       "info tarn: browser backend ready\n", true},
      {"chromium fails, no helper", none, false, true, false, {"chromium default", "daemon"},
       "warning tarn: browser backend unavailable (launching chromium); terminals only\n", false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes what the case before installed. Without this, the helper from "chromium path beats
    // installed helper" would still be there for "chromium by default", which would then choose
    // WebKit.
    std::filesystem::remove_all(home.path / ".local", ec);
    if (c.installed) install_helper();
    StartOutcome r = start(c.args, c.webkit_ok, c.chromium_ok);
    EXPECT_EQ(r.calls, c.calls) << c.name;
    EXPECT_EQ(r.log, c.log) << c.name;
    EXPECT_EQ(r.got_engine, c.engine) << c.name;
  }
}

// A daemon whose start is refused has no engine started beside it, of
// whichever kind: nothing of a refused start runs on, or is left behind.
TEST_F(ServerStart, ARefusedStartLaunchesNoEngine) {
  install_helper();
  tarn::cli::ServerArgs chromium;
  chromium.chromium = true;
  // Left at its defaults, this picks WebKit because the helper was installed above.
  tarn::cli::ServerArgs webkit;
  for (const auto& args : {chromium, webkit}) {
    // Both launches are told to succeed, so an empty log and the lone "daemon refused" mean that
    // none was tried, not that one failed.
    StartOutcome r = start(args, true, true, std::nullopt, true);
    EXPECT_EQ(r.calls, std::vector<std::string>{"daemon refused"});
    EXPECT_EQ(r.log, "");
  }
}

TEST_F(ServerStart, InstalledHelperMustBeARegularFile) {
  std::filesystem::create_directories(helper());  // a directory in its place
  tarn::cli::ServerArgs args;
  EXPECT_EQ(tarn::server::webkit_helper_path(args), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(tarn::server::webkit_helper_path(args), std::nullopt);
  // A path given by option is returned as it is: "/x" need not exist, and HOME is still unset at
  // this point.
  args.webkit_helper = "/x";
  EXPECT_EQ(tarn::server::webkit_helper_path(args), std::filesystem::path("/x"));
}

TEST_F(ServerStart, InstalledHelperIsLookedForOnlyUnderAnAbsoluteHome) {
  install_helper();
  // The working directory belongs to the whole process, and other tests build expected paths from
  // it, so it is put back at the end.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // A working directory that holds a helper at the relative place.
  std::filesystem::current_path(home.path);
  tarn::cli::ServerArgs args;
  struct Case {
    const char* home;
    bool found;
  };
  // Kept in a variable of its own because the case below holds just a pointer into it.
  const std::string absolute = home.path.string();
  // With HOME empty or ".", the helper's relative path does lead to a real file from here. It is
  // the demand for an absolute HOME that must turn it down, not a missing file.
  for (const auto& c : {Case{absolute.c_str(), true}, Case{"", false}, Case{".", false}}) {
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(tarn::server::webkit_helper_path(args).has_value(), c.found) << '"' << c.home << '"';
  }
  std::filesystem::current_path(cwd);
}

TEST_F(ServerStart, ChromiumsProfileLivesInAStateDirectoryChosenForTheDaemon) {
  struct Case {
    const char* name;
    std::optional<std::string> env;  // TARN_STATE_DIR
    std::optional<std::filesystem::path> option;
    std::filesystem::path profile;
  };
  const std::filesystem::path cwd = std::filesystem::current_path();
  const Case cases[] = {
      {"the variable", "/state", std::nullopt, "/state/chromium"},
      {"the option wins", "/state", "/other", "/other/chromium"},
      {"a relative option", std::nullopt, "rel/dir", cwd / "rel/dir/chromium"},
      {"neither: the default under HOME", std::nullopt, std::nullopt, home.path / ".local/state/tarn/chromium"},
      {"an empty variable counts as none", "", std::nullopt, home.path / ".local/state/tarn/chromium"},
  };
  for (const auto& c : cases) {
    if (c.env) ::setenv("TARN_STATE_DIR", c.env->c_str(), 1);
    else ::unsetenv("TARN_STATE_DIR");
    tarn::cli::ServerArgs args;
    args.chromium = true;
    args.state_dir = c.option;
    // Checked twice: as the function computes it, and below as the launch receives it, so the two
    // cannot drift apart.
    EXPECT_EQ(tarn::server::chromium_profile(args), c.profile) << c.name;
    StartOutcome run = start(args, false, true);
    EXPECT_EQ(run.profile, c.profile) << c.name;
  }
}

TEST_F(ServerStart, ConfigurationIgnoresTarnSocket) {
  tarn::cli::ServerArgs args;
  args.no_browser = true;
  args.app_browser = true;
  args.tmux_socket = "t2";
  args.ws_addr = "127.0.0.1:9";
  StartOutcome plain = start(args, true, true);
  ASSERT_TRUE(plain.config);
  EXPECT_EQ(plain.config->state_dir, "/state");
  EXPECT_EQ(plain.config->socket, std::nullopt);
  EXPECT_EQ(plain.config->tmux_socket, "t2");
  EXPECT_EQ(plain.config->ws_addr, "127.0.0.1:9");
  EXPECT_TRUE(plain.config->app_browser);
  EXPECT_FALSE(plain.config->host.empty());

  args.state_dir = "/elsewhere";
  // A socket passed as an argument does reach the configuration, unlike the one in the
  // environment, and the state directory option replaces "/state".
  StartOutcome with_socket = start(args, true, true, "/run/d.sock");
  EXPECT_EQ(with_socket.config->state_dir, "/elsewhere");
  EXPECT_EQ(with_socket.config->socket, std::filesystem::path("/run/d.sock"));
}

// What a paste held goes back to the system once it is typed: a block as
// large as a paste is mapped apart and unmapped when freed, the second
// time and every time after as much as the first (by default the first
// one freed moves such blocks into the heap, which keeps freed pages).
TEST(ServerAllocator, BlocksAsLargeAsAPasteGoBackEveryTime) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator serves this build";
#else
  tarn::server::tune_allocator();
  constexpr std::size_t kPaste = 16 << 20;
  // One round would prove nothing, as the first block is mapped apart by default too. With the
  // default threshold, freeing it raises the limit and round 1 would take its block from the heap,
  // failing the first check.
  for (int round = 0; round < 3; ++round) {
    const std::size_t mapped = ::mallinfo2().hblkhd;
    // The pointer is volatile so that the compiler cannot drop the malloc and free as a pair
    // without effect.
    char* volatile block = static_cast<char*>(std::malloc(kPaste));
    ASSERT_NE(block, nullptr);
    block[0] = block[kPaste - 1] = 'x';
    // At least, not exactly: a mapping also holds the allocator's header and is rounded up to
    // whole pages. After the free the count must be back exactly.
    EXPECT_GE(::mallinfo2().hblkhd, mapped + kPaste) << "round " << round;
    std::free(block);
    EXPECT_EQ(::mallinfo2().hblkhd, mapped) << "round " << round;
  }
#endif
}

// Signals reach the running server start: these tests raise SIGTERM at
// their own process, whose listener the server start installs first.
class ServerSignals : public ::testing::Test {
 protected:
  using Record = std::function<void(std::string)>;

  void record(std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
  }
  // Returns a copy made under the lock, so the signal-raising thread can search it while the
  // server start goes on recording.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool saw(const std::string& what) {
    auto c = seen();
    return std::find(c.begin(), c.end(), what) != c.end();
  }

  // Records the engine before "daemon running", then stays until the stop signal. Once a test has
  // seen "daemon running", the slot is settled and the launch is over.
  static tarn_core::async::Task<Result<void>> daemon_until(Slot slot, tarn_core::daemon::StopSignal stop, Record rec,
                                                         std::function<void()> held) {
    held();
    auto engine = co_await slot->wait();
    rec(engine ? "daemon with engine" : "daemon without engine");
    rec("daemon running");
    co_await stop();
    rec("daemon stopped");
    co_return Result<void>();
  }
  // The delay makes awaiting visible: a server start that called the shutdown but did not wait for
  // it would return before "browser stopped" is recorded.
  static tarn_core::async::Task<void> slow_stop(Record rec) {
    co_await tarn_core::async::sleep(std::chrono::milliseconds(100));
    rec("browser stopped");
  }
  static tarn_core::async::Task<Result<ChromiumEngine>> hanging_launch(Record rec) {
    rec("launch started");
    // A destructor records the end, so "launch ended" appears however the coroutine is ended, even
    // though the line after the sleep is not reached.
    struct Ended {
      Record rec;
      ~Ended() { rec("launch ended"); }
    } ended{rec};
    co_await tarn_core::async::sleep(std::chrono::hours(1));
    co_return tarn_proto::fail("not reached");
  }

  static tarn_core::async::Task<Result<WebKitEngine>> hanging_helper(Record rec) {
    rec("launch started");
    struct Ended {
      Record rec;
      ~Ended() { rec("launch ended"); }
    } ended{rec};
    co_await tarn_core::async::sleep(std::chrono::hours(1));
    co_return tarn_proto::fail("not reached");
  }

  // `hang` affects Chromium alone; the WebKit launch hangs whatever its value.
  Services services(bool hang) {
    Services s;
    Record rec = [this](std::string w) { record(std::move(w)); };
    s.launch_webkit = [rec](std::filesystem::path) { return hanging_helper(rec); };
    s.launch_chromium = [this, rec, hang](std::optional<std::filesystem::path>, std::filesystem::path,
                                          std::function<void(std::string)>) {
      if (hang) return hanging_launch(rec);
      auto stop = [rec] { return slow_stop(rec); };
      return ready<Result<ChromiumEngine>>(ChromiumEngine{fake_engine(), stop});
    };
    s.run_daemon = [rec](Config, Slot e, tarn_core::daemon::StopSignal stop, std::function<void()> held) {
      return daemon_until(std::move(e), std::move(stop), rec, std::move(held));
    };
    return s;
  }

  // SIGTERM to this process once `ready` holds.
  std::thread terminate_when(std::function<bool()> ready) {
    // Polls for up to 1000 times 10 ms, about ten seconds, then sends the signal even if the
    // condition never held, so a broken start fails its checks instead of hanging the test.
    return std::thread([ready] {
      for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(::getpid(), SIGTERM);
    });
  }

  std::mutex mutex;
  std::vector<std::string> calls;
};

TEST_F(ServerSignals, SigtermStopsTheBrowserAndTheDaemonBeforeTheServerEnds) {
  LogCapture log;
  tarn::cli::ServerArgs args;
  args.chromium = true;
  auto raiser = terminate_when([this] { return saw("daemon running"); });
  // An EXPECT, not an ASSERT: returning early here would destroy a thread not yet joined, which
  // ends the whole process.
  EXPECT_TRUE(tarn::server::start(args, std::nullopt, services(false)));
  raiser.join();
  // Both stops are done before the server start returns.
  EXPECT_TRUE(saw("daemon with engine"));
  EXPECT_TRUE(saw("daemon stopped"));
  EXPECT_TRUE(saw("browser stopped"));
  EXPECT_NE(log.text().find("info tarn: browser backend ready\n"), std::string::npos);
  EXPECT_NE(log.text().find("info tarn: shutting down browser\n"), std::string::npos);
}

TEST_F(ServerSignals, SigtermDuringTheLaunchStopsItAndTheDaemonStillEndsWithItsShutdown) {
  LogCapture log;
  tarn::cli::ServerArgs args;
  args.chromium = true;
  auto raiser = terminate_when([this] { return saw("launch started"); });
  EXPECT_TRUE(tarn::server::start(args, std::nullopt, services(true)));
  raiser.join();
  // The order matters. The launch is ended first and the slot then settled without an engine;
  // otherwise the daemon would wait on it for ever. The daemon still reaches "daemon running", and
  // finds the stop signal already given.
  const std::vector<std::string> want = {"launch started", "launch ended", "daemon without engine", "daemon running", "daemon stopped"};
  EXPECT_EQ(seen(), want);
  EXPECT_EQ(log.text().find("browser backend ready"), std::string::npos);
  // The record is expected although no browser ever became ready.
  EXPECT_NE(log.text().find("info tarn: shutting down browser\n"), std::string::npos);
}

TEST_F(ServerSignals, SigtermWhileTheHelperStartsStopsTheLaunchAndTheDaemonStillEndsWithItsShutdown) {
  LogCapture log;
  tarn::cli::ServerArgs args;
  args.webkit_helper = "/opt/helper";
  auto raiser = terminate_when([this] { return saw("launch started"); });
  // False is enough here, as the helper's launch hangs in either case.
  EXPECT_TRUE(tarn::server::start(args, std::nullopt, services(false)));
  raiser.join();
  const std::vector<std::string> want = {"launch started", "launch ended", "daemon without engine", "daemon running",
                                         "daemon stopped"};
  EXPECT_EQ(seen(), want);
  EXPECT_EQ(log.text().find("browser backend ready"), std::string::npos);
  // A launch cut short by SIGTERM is not reported as a helper that failed.
  EXPECT_EQ(log.text().find("WebKit helper unavailable"), std::string::npos);
}

}  // namespace
