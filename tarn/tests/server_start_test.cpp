// The server start: configuration, the engine choice and its log records.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "fake_daemon.hpp"
#include "tarn/server.hpp"

namespace {

using tarn::server::ChromiumEngine;
using tarn::server::Config;
using tarn::server::Engine;
using tarn::server::Services;
using tarn_proto::Result;

// A stand-in engine object; the server start never looks inside one.
Engine fake_engine() { return Engine(std::shared_ptr<void>(), reinterpret_cast<tarn_core::browser::BrowserBackend*>(8)); }

struct Outcome {
  std::vector<std::string> calls;
  std::optional<Config> config;
  bool got_engine = false;
  std::string log;
};

// Runs the server start with stand-ins: each launch succeeds or fails as told.
Outcome start(const tarn::cli::ServerArgs& args, bool webkit_ok, bool chromium_ok,
          std::optional<std::string> socket = std::nullopt) {
  Outcome run;
  std::ostringstream sink_text;
  auto logger = std::make_shared<spdlog::logger>("tarn", std::make_shared<spdlog::sinks::ostream_sink_st>(sink_text));
  // Level, logger name and text only: without a time stamp the whole log can be compared as one
  // exact string.
  logger->set_pattern("%l %n: %v");
  spdlog::set_default_logger(logger);

  Services s;
  s.launch_webkit = [&](const std::filesystem::path& p) -> Result<Engine> {
    run.calls.push_back("webkit " + p.string());
    // "exited" is the cause and the context is the outer message. The expected log records quote
    // only the outer one, so the two texts must stay different.
    if (!webkit_ok) return tarn_proto::fail(tarn_proto::Error("exited").context("the WebKit helper did not start"));
    return fake_engine();
  };
  s.launch_chromium = [&](const std::optional<std::filesystem::path>& p) -> Result<ChromiumEngine> {
    run.calls.push_back("chromium " + (p ? p->string() : std::string("default")));
    if (!chromium_ok) return tarn_proto::fail(tarn_proto::Error("no such file").context("launching chromium"));
    return ChromiumEngine{fake_engine(), [] {}};
  };
  s.start_browser_watcher = [&](ChromiumEngine e) {
    // An engine handed over without its shutdown function gives a different entry, which fails the
    // comparison of calls.
    run.calls.push_back(e.shutdown ? "watcher" : "watcher without shutdown");
  };
  s.run_daemon = [&](Config c, Engine e) -> Result<void> {
    run.calls.push_back("daemon");
    run.config = std::move(c);
    run.got_engine = e != nullptr;
    return {};
  };
  // The start has to succeed even when a launch fails; the failure shows only in the log and in
  // the null engine.
  EXPECT_TRUE(tarn::server::start(args, socket, s));
  run.log = sink_text.str();
  // The sink refers to the local `sink_text`, so the default logger is replaced before that stream
  // goes away.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("tarn"));
  return run;
}

// Points HOME at a fresh directory, so the lookup of an installed helper sees only what a test
// puts there. SetUp sets all three variables again for each test, so unsetting HOME in one does
// not carry over to the next.
class ServerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("TARN_STATE_DIR", "/state", 1);
    ::setenv("TARN_SOCKET", "/ignored.sock", 1);
  }
  void install_helper() {
    std::filesystem::create_directories(home.path / ".local/libexec/tarn");
    std::ofstream(helper()) << "#!/bin/sh\n";
  }
  std::string helper() const { return (home.path / ".local/libexec/tarn/tarn-webkit").string(); }
  tarn::testing::TempDir home;
};

TEST_F(ServerStart, EngineChoice) {
  using Args = tarn::cli::ServerArgs;
  Args none;
  // Names a helper and asks for Chromium as well, to show that no_browser wins over both.
  Args no_browser;
  no_browser.no_browser = true;
  no_browser.webkit_helper = "/opt/helper";
  no_browser.chromium = true;
  Args app;
  app.app_browser = true;
  // An explicit helper wins over the Chromium flag.
  Args given_helper;
  given_helper.webkit_helper = "/opt/helper";
  given_helper.chromium = true;
  // The path alone is enough to choose Chromium, without the flag, even where a helper is
  // installed.
  Args chromium_path;
  chromium_path.chromium_path = "/usr/bin/chromium";

  struct Case {
    const char* name;
    Args args;
    bool installed, webkit_ok, chromium_ok;
    std::vector<std::string> calls;
    std::string log;
    bool engine;
  };
  const std::string h = helper();
  // Each row gives the whole sequence of calls, so it also shows what is not tried. In "helper
  // fails, no chromium" Chromium would have launched, yet the calls go straight from webkit to
  // daemon: a failed helper does not fall back. Where Chromium does launch, its watcher starts
  // before the daemon runs.
  const std::vector<Case> cases = {
      {"no browser", no_browser, true, true, true, {"daemon"},
       "info tarn: no browser engine here (--no-browser or --app-browser)\n", false},
      {"app browser", app, true, true, true, {"daemon"},
       "info tarn: no browser engine here (--no-browser or --app-browser)\n", false},
      {"given helper", given_helper, false, true, true, {"webkit /opt/helper", "daemon"},
       "info tarn: browser backend ready (WebKit) helper=/opt/helper\n", true},
      {"installed helper", none, true, true, true, {"webkit " + h, "daemon"},
       "info tarn: browser backend ready (WebKit) helper=" + h + "\n", true},
      {"helper fails, no chromium", none, true, false, true, {"webkit " + h, "daemon"},
       "warning tarn: WebKit helper unavailable (the WebKit helper did not start); terminals only\n", false},
      {"chromium path beats installed helper", chromium_path, true, true, true,
       {"chromium /usr/bin/chromium", "watcher", "daemon"}, "info tarn: browser backend ready\n", true},
      {"chromium by default", none, false, true, true, {"chromium default", "watcher", "daemon"},
       "info tarn: browser backend ready\n", true},
      {"chromium fails, no helper", none, false, true, false, {"chromium default", "daemon"},
       "warning tarn: browser backend unavailable (launching chromium); terminals only\n", false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the helper of the row before, or a row with `installed` false would still find one.
    std::filesystem::remove_all(home.path / ".local", ec);
    if (c.installed) install_helper();
    Outcome r = start(c.args, c.webkit_ok, c.chromium_ok);
    EXPECT_EQ(r.calls, c.calls) << c.name;
    EXPECT_EQ(r.log, c.log) << c.name;
    EXPECT_EQ(r.got_engine, c.engine) << c.name;
  }
}

TEST_F(ServerStart, InstalledHelperMustBeARegularFile) {
  std::filesystem::create_directories(helper());  // a directory in its place
  tarn::cli::ServerArgs args;
  EXPECT_EQ(tarn::server::webkit_helper_path(args), std::nullopt);
  ::unsetenv("HOME");
  // Without HOME there is no place to look, which gives nothing and not an error.
  EXPECT_EQ(tarn::server::webkit_helper_path(args), std::nullopt);
  args.webkit_helper = "/x";
  // A path given by argument comes back as it is, even with HOME unset.
  EXPECT_EQ(tarn::server::webkit_helper_path(args), std::filesystem::path("/x"));
}

TEST_F(ServerStart, ConfigurationIgnoresTarnSocket) {
  tarn::cli::ServerArgs args;
  args.no_browser = true;
  args.app_browser = true;
  args.tmux_socket = "t2";
  args.ws_addr = "127.0.0.1:9";
  Outcome plain = start(args, true, true);
  ASSERT_TRUE(plain.config);
  EXPECT_EQ(plain.config->state_dir, "/state");
  // SetUp put a path in TARN_SOCKET, so an empty socket here shows the variable was not read. Only
  // the socket passed to the start sets it, as the second run checks.
  EXPECT_EQ(plain.config->socket, std::nullopt);
  EXPECT_EQ(plain.config->tmux_socket, "t2");
  EXPECT_EQ(plain.config->ws_addr, "127.0.0.1:9");
  EXPECT_TRUE(plain.config->app_browser);
  EXPECT_FALSE(plain.config->host.empty());

  args.state_dir = "/elsewhere";
  Outcome with_socket = start(args, true, true, "/run/d.sock");
  // The argument beats TARN_STATE_DIR, which gave "/state" in the first run.
  EXPECT_EQ(with_socket.config->state_dir, "/elsewhere");
  EXPECT_EQ(with_socket.config->socket, std::filesystem::path("/run/d.sock"));
}

}  // namespace
