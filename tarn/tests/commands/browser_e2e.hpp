#pragma once
// What the browser commands' end-to-end tests start from: `tarn server`
// with a real headless Chromium, a loopback site for its pages and one
// workspace, and the commands a test sends to a surface.

#include "e2e_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/test_chromium.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarn::e2e {

class BrowserE2E : public ::testing::Test {
 protected:
  // Called at the end of the test's SetUp, once `http` serves its pages.
  void start_daemon() {
    if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
    server.emplace(std::vector<std::string>{"--chromium-path", chromium.wrapper().string()});
    ASSERT_TRUE(server->ready()) << server->log();
    ASSERT_EQ(tarn({"new-workspace", "--name", "web"}).status, 0);
  }

  Outcome tarn(std::vector<std::string> args) { return server->tarn(std::move(args)); }
  Outcome browser(const std::string& surface, std::vector<std::string> args) {
    args.insert(args.begin(), {"browser", surface});
    return tarn(std::move(args));
  }
  Server::Background start_browser(const std::string& surface, std::vector<std::string> args) {
    args.insert(args.begin(), {"browser", surface});
    return server->start_tarn(std::move(args));
  }
  // A command that must succeed; its standard output.
  std::string must(const std::string& surface, std::vector<std::string> args) {
    auto r = browser(surface, args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err << server->log();
    return r.out;
  }

  tarn_test::TestChromium chromium;
  tarn_test::HttpServer http;
  std::optional<Server> server;
};

}  // namespace tarn::e2e
