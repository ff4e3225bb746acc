#pragma once
// Pages in a real headless Chromium for the request methods: the engine is
// launched as the daemon launches it, and each page is a target created and
// attached directly over its DevTools connection.

#include "methods/cdp_page.hpp"
#include "engine/inner.hpp"
#include "tarn_browser/engine.hpp"

#include "tarn_test/http_server.hpp"
#include "tarn_test/test_chromium.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tarn_browser::testing {

class RealChromium {
 public:
  RealChromium() {
    chromium::BrowserConfig config;
    config.chromium_path = chromium_.wrapper();
    config.user_data_dir = chromium_.profile();
    auto launched = rt.block_on(ChromiumEngine::launch(config));
    if (!launched) throw std::runtime_error(launched.error().full());
    manager_.emplace(std::move(*launched));
  }
  ~RealChromium() { rt.block_on(manager_->shutdown()); }

  cdp::CdpConnection conn() const { return *manager_->inner()->conn(); }

  // A new page on about:blank with its domains enabled; its events go
  // nowhere.
  std::unique_ptr<CdpPage> open() {
    auto c = conn();
    auto target = rt.block_on(c.call("Target.createTarget", {{"url", "about:blank"}}));
    if (!target) throw std::runtime_error(target.error().display());
    nlohmann::json attach = {{"targetId", (*target)["targetId"]}, {"flatten", true}};
    auto attached = rt.block_on(c.call("Target.attachToTarget", std::move(attach)));
    if (!attached) throw std::runtime_error(attached.error().display());
    std::string session = (*attached)["sessionId"];
    for (auto domain : {"Page.enable", "Runtime.enable"})
      (void)rt.block_on(c.call(domain, nlohmann::json::object(), session));
    return std::make_unique<CdpPage>(c, session);
  }

  methods::Answer call(CdpPage& page, std::string method, nlohmann::json params = nlohmann::json::object()) {
    return rt.block_on(methods::handle(page, std::move(method), std::move(params)));
  }

  // Navigates and waits until the page at that address has loaded.
  void load(CdpPage& page, const std::string& url) {
    auto went = call(page, "browser.goto", {{"url", url}});
    ASSERT_TRUE(went) << went.error().message;
    auto loaded = call(page, "browser.wait", {{"url_contains", url}, {"load_state", "load"}, {"timeout_ms", 20000}});
    ASSERT_TRUE(loaded) << url << ": " << loaded.error().message;
  }

  tarn_test::HttpServer http;
  tarn_core::async::Runtime rt{4};

 private:
  tarn_test::TestChromium chromium_;
  std::optional<ChromiumEngine> manager_;
};

}  // namespace tarn_browser::testing
