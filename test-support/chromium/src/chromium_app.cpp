/*
 * Answers the app's browser calls with real pages. The constructor launches the browser and keeps
 * its DevTools connection. The answerer passes each call to State::run, which gets the surface's
 * page from page_of, performs the step and wraps the result or the error for the daemon.
 * Everything lives in one State, shared by the ChromiumApp and its answerers, and the async
 * DevTools calls are waited for on its runtime.
 */
#include "tarn_test/chromium_app.hpp"

#include "tarn_browser/engine.hpp"
#include "tarn_test/test_chromium.hpp"

#include <map>
#include <mutex>
#include <thread>

namespace tarn_test {

using nlohmann::json;
using tarn_browser::cdp::CdpConnection;

namespace {

// The url of a surface in a tree snapshot, or nothing.
std::optional<std::string> url_in(const json& tree, const std::string& surface) {
  // Missing keys count as empty lists, so an incomplete tree gives nothing and does not throw.
  for (const auto& ws : tree.value("workspaces", json::array()))
    for (const auto& pane : ws.value("panes", json::array()))
      for (const auto& sf : pane.value("surfaces", json::array()))
        if (sf.value("id", "") == surface && sf.contains("url") && sf["url"].is_string())
          return sf["url"].get<std::string>();
  return std::nullopt;
}

}  // namespace

// The order of the members matters, as they are destroyed in reverse: the connection and the
// engine go before the runtime they run on, and the profile the browser uses goes last.
struct ChromiumApp::State {
  TestChromium chromium;
  tarn_core::async::Runtime rt{2};
  std::optional<tarn_browser::ChromiumEngine> manager;
  std::optional<CdpConnection> conn;
  std::string error;
  std::mutex mutex;
  std::map<std::string, std::string> sessions;  // surface -> page session; guarded by mutex

  // Needs `conn` to be set; the answerer checks that before it calls run.
  tarn_browser::cdp::CdpAnswer call(std::string method, json params, std::optional<std::string> session = {}) {
    return rt.block_on(conn->call(std::move(method), std::move(params), std::move(session)));
  }

  // The script's value as the app reports it: null for a script that does
  // not compile or throws past its wrapper.
  tarn_browser::cdp::CdpAnswer evaluate(const std::string& session, const std::string& script) {
    // Waits for a promise to settle and asks for the value itself as JSON, not a handle to an
    // object in the page.
    auto r = call("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}}, session);
    if (!r) return r;
    if (r->contains("exceptionDetails")) return json(nullptr);
    // A script that gives undefined has no "value" in its result, so it too is reported as null.
    return (*r)["result"].value("value", json(nullptr));
  }

  // Gives the session of the surface's page, making the page on first use. When it returns
  // nothing, `failure` holds the reason.
  std::optional<std::string> page_of(AppClient& app, const std::string& surface, std::string& failure) {
    {
      // The lock covers only the lookup, so other surfaces are not held up while a page loads.
      std::lock_guard g(mutex);
      if (auto it = sessions.find(surface); it != sessions.end()) return it->second;
    }
    auto target = call("Target.createTarget", {{"url", "about:blank"}});
    if (!target) return failure = target.error().display(), std::nullopt;
    // With "flatten" the session's messages go over the same connection, marked with the session
    // id.
    auto attached = call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
    if (!attached) return failure = attached.error().display(), std::nullopt;
    std::string session = (*attached)["sessionId"];
    for (const char* domain : {"Page.enable", "Runtime.enable"}) (void)call(domain, json::object(), session);
    // The app shows what the tree says the surface shows.
    auto tree = app.rpc("system.tree");
    // A failed tree request is treated like a surface without a url: the page stays at
    // about:blank.
    auto url = tree ? url_in(*tree, surface) : std::nullopt;
    if (url && *url != "about:blank") {
      auto went = call("Page.navigate", {{"url", *url}}, session);
      if (!went) return failure = went.error().display(), std::nullopt;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < end) {
        // The blank page is itself "complete", so readyState alone could end the wait too early.
        // While the address is still about:blank this gives false; after that it gives the state.
        // When the 20 s are over the page is used as it is.
        auto state = evaluate(session, "location.href !== 'about:blank' && document.readyState");
        if (state && *state == "complete") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::lock_guard g(mutex);
    // Stored only at the end, so a failure above leaves no entry and the next call for the surface
    // starts afresh.
    sessions.emplace(surface, session);
    return session;
  }

  json run(AppClient& app, const json& call_msg) {
    std::string failure;
    auto session = page_of(app, call_msg.value("surface", ""), failure);
    if (!session) return AppClient::error(call_msg, "no page: " + failure);
    const json& op = call_msg["op"];
    const std::string kind = op.value("op", "");
    tarn_browser::cdp::CdpAnswer r = json(nullptr);
    if (kind == "eval") {
      r = evaluate(*session, op.value("script", ""));
    } else if (kind == "navigate") {
      r = call("Page.navigate", {{"url", op.value("url", "")}}, *session);
      // The app's answer to a navigation is null, so the DevTools reply is dropped once it shows
      // success.
      if (r) r = json(nullptr);
    } else if (kind == "back" || kind == "forward") {
      r = evaluate(*session, kind == "back" ? "history.back()" : "history.forward()");
    } else if (kind == "reload" || kind == "stop") {
      r = call(kind == "reload" ? "Page.reload" : "Page.stopLoading", json::object(), *session);
      if (r) r = json(nullptr);
    } else if (kind == "screenshot") {
      r = call("Page.captureScreenshot", {{"format", "png"}}, *session);
      // DevTools calls the image "data"; the app's answer names it "png_base64".
      if (r) r = json{{"png_base64", r->value("data", "")}};
    } else {
      return AppClient::error(call_msg, "unknown step " + kind);
    }
    if (!r) return AppClient::error(call_msg, r.error().display());
    return AppClient::value(call_msg, std::move(*r));
  }
};

ChromiumApp::ChromiumApp() : s_(std::make_shared<State>()) {
  tarn_browser::chromium::BrowserConfig config;
  config.chromium_path = s_->chromium.wrapper();
  config.user_data_dir = s_->chromium.profile();
  auto launched = s_->rt.block_on(tarn_browser::ChromiumEngine::launch(config));
  // A failed launch does not throw: `conn` stays empty and each call is answered with an error,
  // while error() holds the reason.
  if (!launched) {
    s_->error = launched.error().full();
    return;
  }
  s_->manager.emplace(std::move(*launched));
  s_->conn = s_->manager->connection();
  if (!s_->conn) s_->error = "no DevTools connection";
}

ChromiumApp::~ChromiumApp() {
  // The shutdown is async and needs the runtime, so it is waited for here, while the State is sure
  // to exist.
  if (s_->manager) s_->rt.block_on(s_->manager->shutdown());
}

const std::string& ChromiumApp::error() const { return s_->error; }

AppClient::Answerer ChromiumApp::answerer() {
  // The lambda holds its own share of the State, so an answerer that outlives the ChromiumApp
  // still refers to a live object.
  return [s = s_](AppClient& app, const json& call) -> std::optional<json> {
    if (!s->conn) return AppClient::error(call, "chromium is not running");
    return s->run(app, call);
  };
}

}  // namespace tarn_test
