/*
 * Starts a ChromiumEngine with the wrapper and profile of a test Chromium, and lets plain test
 * code drive it by blocking on the runtime for each request. A test opens a surface, waits for its
 * address with loaded(), then sends requests by surface id. The destructor shuts the engine down
 * while the runtime still runs.
 */
#pragma once
// The engine on a real headless Chromium of the test's own, with a loopback
// server for its pages: what the request-method tests drive.

#include "tarn_browser/engine.hpp"

#include "tarn_test/http_server.hpp"
#include "tarn_test/test_chromium.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarn_browser::testing {

struct LiveEngine {
  using json = nlohmann::json;
  using Answer = std::expected<json, tarn_proto::RpcError>;

  // Members are destroyed in reverse order, so the engine goes before the runtime, the server and
  // the browser it uses.
  tarn_test::TestChromium chromium;
  tarn_test::HttpServer http;
  tarn_core::async::Runtime rt{4};
  std::optional<ChromiumEngine> m;

  LiveEngine() {
    chromium::BrowserConfig config;
    config.chromium_path = chromium.wrapper();
    config.user_data_dir = chromium.profile();
    auto launched = rt.block_on(ChromiumEngine::launch(config));
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed launch throws. The destructor then does not run, which is why it may use m unchecked.
    if (!launched) throw std::runtime_error(launched.error().full());
    m.emplace(std::move(*launched));
  }
  ~LiveEngine() { rt.block_on(m->shutdown()); }
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  Answer call(const std::string& id, std::string method, json params = json::object()) {
    return rt.block_on(m->handle_rpc(id, std::move(method), std::move(params)));
  }
  Answer eval(const std::string& id, std::string script) {
    return call(id, "browser.eval", {{"script", std::move(script)}});
  }
  void open(const std::string& id, std::optional<std::string> url) {
    auto made = rt.block_on(m->create_surface(id, std::move(url)));
    ASSERT_TRUE(made) << made.error().full();
  }
  void loaded(const std::string& id, const std::string& url) {
    auto r = call(id, "browser.wait", {{"url_contains", url}, {"load_state", "load"}, {"timeout_ms", 20000}});
    ASSERT_TRUE(r) << r.error().message;
  }
  // A failed request gives a null value, over which a loop finds no entries, so polling simply
  // tries again.
  json entries(const std::string& id, const std::string& log) {
    auto r = call(id, log);
    return r ? (*r)["entries"] : json();
  }
};

}  // namespace tarn_browser::testing
