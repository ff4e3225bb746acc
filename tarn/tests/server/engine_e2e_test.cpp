// `tarn server` when its browser engine cannot start, is slow to start, or
// is still starting when the server is told to stop.

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/stand_in.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tarn::e2e::Server;
using tarn::e2e::contains;

TEST(ServerEngine, AMissingChromiumLeavesTheServerWithTerminalsOnly) {
  Server s({"--chromium-path", "/nonexistent"});
  ASSERT_TRUE(s.ready()) << s.log();
  EXPECT_TRUE(contains(s.log(),
                       " warning browser backend unavailable (failed to spawn /nonexistent: No such file or "
                       "directory); terminals only\n"))
      << s.log();
  auto made = s.tarn({"new-workspace", "--name", "t"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("OK workspace:1")) << made.out;
  EXPECT_EQ(s.stop(), 0);
  EXPECT_FALSE(contains(s.log(), "shutting down browser"));
}

std::filesystem::path temp_dir(const char* name);

// A Chromium that cannot be had, installed wrongly in one of a few ways:
// the log says what each did, and a browser request once the engine has
// given up says why, and that terminals still work.
TEST(ServerEngine, AChromiumThatCannotStartIsNamedWithWhyInTheLogAndInTheAnswers) {
  struct Case {
    const char* name;
    std::string script;  // empty: nothing there
    bool directory;
    std::string failed;  // after the program's path: a spawn failure; else whole
  };
  const std::vector<Case> cases = {
      {"missing", "", false, ": No such file or directory"},
      {"a directory", "", true, ": Permission denied (it is a directory)"},
      {"exits at once", "exit 3", false, "chromium exited with status 3 before answering on the DevTools pipe"},
  };
  const auto dir = temp_dir("tarn-broken");
  ASSERT_FALSE(dir.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = dir / (std::string("chrome-") + std::to_string(&c - cases.data()));
    if (c.directory) std::filesystem::create_directory(program);
    if (!c.script.empty()) {
      std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    const std::string failed =
        c.script.empty() ? "failed to spawn " + program.string() + c.failed : c.failed;
    Server s({"--chromium-path", program.string()});
    ASSERT_TRUE(s.ready()) << s.log();
    auto made = s.tarn({"new-workspace", "--name", "t"});
    EXPECT_EQ(made.status, 0) << made.err;
    // Asked while the engine starts: answered once it has given up.
    auto asked = s.tarn({"browser", "open", "about:blank"});
    EXPECT_EQ(asked.status, 1);
    EXPECT_EQ(asked.err, "tarn: browser backend not available for browser.open: the browser engine could not be "
                         "started: " + failed + "; terminals still work (Unsupported)\n");
    EXPECT_TRUE(contains(s.log(), "tarn-browser: chromium start failed (" + failed + "); restarting\n")) << s.log();
    EXPECT_TRUE(contains(s.log(), "tarn-browser: chromium relaunch attempt 5 failed: " + failed + "\n")) << s.log();
    EXPECT_TRUE(contains(s.log(), " warning browser backend unavailable (" + failed + "); terminals only\n"))
        << s.log();
    auto tab = s.tarn({"new-surface", "--workspace", "workspace:1", "--type", "browser"});
    EXPECT_EQ(tab.err, "tarn: browser backend not available: the browser engine could not be started: " + failed +
                           "; terminals still work (Unsupported)\n");
    auto terminal = s.tarn({"new-surface", "--workspace", "workspace:1"});
    EXPECT_EQ(terminal.status, 0) << terminal.err;
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  std::filesystem::remove_all(dir);
}

// The stand-in Chromium with these options, as a program in `dir` that
// counts its starts there.
std::filesystem::path stand_in_script(const std::filesystem::path& dir, const std::vector<std::string>& options) {
  const auto script = dir / "chromium";
  std::ofstream out(script);
  out << "#!/bin/sh\nexec " << tarn_test::stand_in_chromium().string();
  for (const auto& o : options) out << " '" << o << "'";
  out << " --stand-in-dir=" << dir.string() << " \"$@\"\n";
  out.close();
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// A Chromium in `dir` that answers on its DevTools pipe only after `delay`.
std::filesystem::path slow_chromium(const std::filesystem::path& dir, std::chrono::milliseconds delay,
                                    std::vector<std::string> more = {}) {
  more.insert(more.begin(), {"--stand-in=slow", "--stand-in-delay-ms=" + std::to_string(delay.count()),
                             "--stand-in-child"});
  return stand_in_script(dir, more);
}

std::filesystem::path temp_dir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
}

TEST(ServerEngine, TerminalsAreServedWhileTheEngineStartsAndBrowserRequestsWaitForIt) {
  const auto dir = temp_dir("tarn-slow");
  ASSERT_FALSE(dir.empty());
  {
    Server s({"--chromium-path", slow_chromium(dir, 8s).string()}, false);
    ASSERT_TRUE(tarn_test::eventually([&] { return contains(s.log(), "zezov ready"); }, 60s)) << s.log();
    auto made = s.tarn({"new-workspace", "--name", "t"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_FALSE(contains(s.log(), "browser backend ready")) << "the daemon waited for the engine:\n" << s.log();
    // A browser request meanwhile waits for the engine, and is answered by it.
    auto listed = s.tarn({"browser", "surface:1", "url"});
    EXPECT_TRUE(contains(s.log(), " info browser backend ready\n")) << s.log();
    EXPECT_TRUE(contains(listed.err, "surface:1 is a terminal, not a browser surface")) << listed.err;
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerEngine, SigtermDuringASlowLaunchStopsItAndEndsWithTheDaemonsSave) {
  // A Chromium that takes a minute to answer on its DevTools pipe.
  const auto dir = temp_dir("tarn-slow");
  ASSERT_FALSE(dir.empty());
  const auto script = slow_chromium(dir, 60s);
  {
    Server s({"--chromium-path", script.string()}, false);
    auto pids = [&] {
      std::vector<pid_t> out;
      std::ifstream in(dir / "pids");
      for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
      return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pids().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(pids().size(), 1u) << s.log();
    const pid_t chromium = pids()[0];

    EXPECT_EQ(s.stop(), 0) << s.log();
    // The leader was reaped by the server; its child, killed with it, may
    // still be on its way out.
    EXPECT_TRUE(tarn_test::eventually([&] { return !tarn_test::group_running(chromium); }, 4s))
        << "the stand-in's group outlived the server";
    EXPECT_TRUE(contains(s.log(), " info shutting down browser\n")) << s.log();
    EXPECT_TRUE(contains(s.log(), " info shutting down\n")) << s.log();
    EXPECT_FALSE(contains(s.log(), "browser backend ready")) << s.log();
    EXPECT_TRUE(std::filesystem::exists(s.state_dir() / "state.json")) << s.log();
  }
  std::filesystem::remove_all(dir);
}

// The browser surfaces of the saved state, by id, with their urls.
std::map<std::string, std::string> saved_pages(const Server& s) {
  std::map<std::string, std::string> out;
  const auto state = nlohmann::json::parse(tarn::e2e::slurp(s.state_dir() / "state.json"), nullptr, false);
  if (!state.is_object()) return out;
  for (const auto& ws : state["workspaces"])
    for (const auto& p : ws["panes"])
      for (const auto& sf : p["surfaces"])
        if (sf.value("kind", "") == "browser") out[sf["id"].get<std::string>()] = sf.value("url", "");
  return out;
}

// Options of a stand-in Chromium that makes pages (one at a time).
const std::vector<std::string> kMakesPages = {R"(--stand-in-reply=Target.createTarget={"targetId":"t1"})",
                                              R"(--stand-in-reply=Target.attachToTarget={"sessionId":"s1"})"};

std::vector<std::string> with_pages(std::vector<std::string> options) {
  options.insert(options.end(), kMakesPages.begin(), kMakesPages.end());
  return options;
}

// Saves a state of `terminals` terminal workspaces and one workspace with a
// browser surface on `url`, and leaves the daemon stopped. Gives the
// browser surface's id.
std::string save_workspaces(Server& s, int terminals, const std::string& url) {
  for (int i = 0; i < terminals; ++i) EXPECT_EQ(s.tarn({"new-workspace", "--name", "t" + std::to_string(i)}).status, 0);
  const std::string page = tarn::e2e::open_page(s, url);
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_EQ(saved_pages(s), (std::map<std::string, std::string>{{page, url}})) << s.log();
  return page;
}

void put_state(const Server& s, const std::string& text) { std::ofstream(s.state_dir() / "state.json") << text; }

bool wait_for_log(const Server& s, const std::string& line, std::chrono::milliseconds limit = 60s) {
  return tarn_test::eventually([&] { return contains(s.log(), line); }, limit);
}

TEST(ServerEngine, AStopWhileTheEngineStartsKeepsTheSavedBrowserSurfaces) {
  const auto dir = temp_dir("tarn-stop");
  ASSERT_FALSE(dir.empty());
  {
    Server s({"--chromium-path", stand_in_script(dir, kMakesPages).string()});
    ASSERT_TRUE(s.ready()) << s.log();
    const std::string url = "http://127.0.0.1:9/saved";
    const std::string page = save_workspaces(s, 30, url);
    const std::string saved = tarn::e2e::slurp(s.state_dir() / "state.json");
    // One engine that is still starting at every stop, one that is up
    // after about 300 ms: stops land before, during and after it settles.
    for (auto engine_start : {60000ms, 300ms}) {
      const auto chromium = slow_chromium(dir, engine_start, kMakesPages);
      for (auto delay : {0ms, 50ms, 100ms, 200ms, 400ms, 800ms}) {
        SCOPED_TRACE(testing::Message() << "engine up after " << engine_start.count() << " ms, SIGTERM "
                                        << delay.count() << " ms after the state was loaded");
        put_state(s, saved);
        ASSERT_TRUE(s.restart_with({"--chromium-path", chromium.string()}, false));
        ASSERT_TRUE(wait_for_log(s, " info loaded state ")) << s.log();
        std::this_thread::sleep_for(delay);
        EXPECT_EQ(s.stop(), 0) << s.log();
        EXPECT_EQ(saved_pages(s), (std::map<std::string, std::string>{{page, url}})) << s.log();
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerEngine, AChromiumThatDiesAsItStartsIsStartedAgainAndItsSurfacesStay) {
  const auto dir = temp_dir("tarn-dies");
  ASSERT_FALSE(dir.empty());
  {
    Server s({"--chromium-path", stand_in_script(dir, kMakesPages).string()});
    ASSERT_TRUE(s.ready()) << s.log();
    const std::string url = "http://127.0.0.1:9/saved";
    const std::string page = save_workspaces(s, 1, url);
    const std::string saved = tarn::e2e::slurp(s.state_dir() / "state.json");
    // How many starts die before answering on the DevTools pipe: five
    // restarts follow the first start, as after a crash.
    for (int dying : {1, 3, 5, 6}) {
      SCOPED_TRACE(testing::Message() << dying << " starts die");
      std::filesystem::remove(dir / "launches");
      const auto chromium =
          stand_in_script(dir, with_pages({"--stand-in=exit", "--stand-in-first=" + std::to_string(dying)}));
      put_state(s, saved);
      ASSERT_TRUE(s.restart_with({"--chromium-path", chromium.string()}, false));
      ASSERT_TRUE(wait_for_log(s, " info zezov ready ")) << s.log();
      // Asked while Chromium is being started again: the request waits for
      // the engine and is answered by it.
      auto asked = s.tarn({"browser", page, "url"});
      if (dying <= 5) {
        EXPECT_EQ(asked.status, 0) << asked.err << s.log();
        EXPECT_TRUE(asked.out.starts_with(url)) << asked.out;
        EXPECT_TRUE(contains(s.log(), " info browser backend ready\n")) << s.log();
      } else {
        EXPECT_EQ(asked.status, 1);
        EXPECT_TRUE(contains(asked.err, "browser backend not available")) << asked.err;
        EXPECT_TRUE(contains(s.log(),
                             " warning browser backend unavailable (chromium exited with status 3 before answering on "
                             "the DevTools pipe); terminals only\n"))
            << s.log();
      }
      EXPECT_EQ(tarn::e2e::lines(tarn::e2e::slurp(dir / "launches")).front(), std::to_string(std::min(dying + 1, 6)));
      EXPECT_EQ(s.stop(), 0) << s.log();
      EXPECT_EQ(saved_pages(s), (std::map<std::string, std::string>{{page, url}})) << s.log();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
