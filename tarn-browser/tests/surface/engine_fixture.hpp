#pragma once
// The engine's record on a connection to the scripted DevTools peer, without
// any Chromium: surfaces, screencasts and target events driven message by
// message. Every event the engine broadcasts is collected.

#include "engine/inner.hpp"
#include "tarn_browser/engine.hpp"
#include "tarn_browser/surface/events.hpp"

#include "browser_test_util.hpp"
#include "tarn_test/fake_devtools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <vector>

namespace tarn_browser::testing {

namespace be = tarn_proto::browser_event;
using Action = tarn_test::FakeDevTools::Action;

inline std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The start of a JPEG file of the given size (enough for its size to be
// read), base64 encoded as Chromium sends frames; `tag` makes frames differ.
inline std::string jpeg_base64(int w, int h, char tag = 'x') {
  std::string b = {'\xFF', '\xD8', '\xFF', '\xC0', 0, 17, 8, static_cast<char>(h >> 8), static_cast<char>(h & 0xFF),
                   static_cast<char>(w >> 8), static_cast<char>(w & 0xFF), 3, tag};
  return base64(b);
}

// A close Chromium carries out: the target is reported destroyed.
inline Action closes_target() {
  return Action::reply({{"success", true}})
      .with_events({nlohmann::json{{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "{param:targetId}"}}}}});
}

struct FakeEngine {
  tarn_test::FakeDevTools peer;
  tarn_core::async::Runtime rt{4};
  std::shared_ptr<Inner> inner = std::make_shared<Inner>(chromium::BrowserConfig{});
  ChromiumEngine manager{inner};

  tarn_core::async::Locked<std::vector<tarn_proto::BrowserEvent>> seen;

  // `pages_held`: as when Chromium holds each page it makes until the
  // engine lets it run (see browser_events_loop).
  explicit FakeEngine(bool pages_held = false) {
    peer.on("Target.createTarget", Action::reply({{"targetId", "T1"}}));
    peer.on("Target.attachToTarget", Action::reply({{"sessionId", "S1"}}));
    // Chromium reports each target it closes destroyed.
    peer.on("Target.closeTarget", closes_target());
    // The engine's own world of a document whose making this peer never
    // reports.
    peer.on("Page.createIsolatedWorld", Action::reply({{"executionContextId", 1}}));
    // Chromium holds a call into a page while a navigation of it is under
    // way, and answers the engine's watch on that navigation once it is
    // over; this peer's navigations are over when a test says so.
    peer.on("Page.getFrameTree", Action::silent());
    const auto ends = peer.connect();
    auto conn = rt.block_on(cdp::CdpConnection::connect(cdp::DevToolsPipe{cdp::OwnedFd(ends.to_peer), cdp::OwnedFd(ends.from_peer)}));
    if (!conn) {
      ADD_FAILURE() << conn.error().full();
      return;
    }
    inner->connection.set(*conn);
    boost::asio::co_spawn(rt.executor(), collect(manager.events()), boost::asio::detached);
    auto [sink, targets] = tarn_core::async::unbounded_channel<cdp::CdpEvent>();
    conn->set_browser_sink(std::move(sink));
    boost::asio::co_spawn(rt.executor(), surface::browser_events_loop(inner, std::move(targets), std::nullopt, pages_held), boost::asio::detached);
  }

  tarn_core::async::Task<void> collect(tarn_core::async::BroadcastReceiver<tarn_proto::BrowserEvent> rx) {
    for (;;) {
      auto item = co_await rx.recv();
      auto* ev = std::get_if<0>(&item);
      if (!ev) {
        if (std::holds_alternative<tarn_core::async::Closed>(item)) co_return;
        continue;
      }
      seen.lock()->push_back(std::move(*ev));
    }
  }

  std::vector<tarn_proto::BrowserEvent> events() const {
    return seen.get();
  }
  template <class T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (auto& e : events())
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }

  // The commands the peer received, parsed.
  std::vector<nlohmann::json> commands() const {
    std::vector<nlohmann::json> out;
    for (const auto& c : peer.commands()) out.push_back(nlohmann::json::parse(c));
    return out;
  }
  std::vector<nlohmann::json> commands(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (auto& c : commands())
      if (c["method"] == method) out.push_back(c);
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& c : commands()) out.push_back(c["method"].get<std::string>());
    return out;
  }

  std::shared_ptr<surface::SurfaceState> surface(const std::string& id) {
    auto r = rt.block_on(surface::find_surface(*inner, id));
    return r ? *r : nullptr;
  }
  std::size_t surface_count() {
    return rt.block_on([](std::shared_ptr<Inner> in) -> tarn_core::async::Task<std::size_t> {
      auto g = co_await in->surfaces.lock();
      co_return g->size();
    }(inner));
  }

  // One DevTools event from the page session S1 (or the browser without one).
  void page_event(const std::string& method, nlohmann::json params, std::optional<std::string> session = "S1") {
    nlohmann::json msg = {{"method", method}, {"params", std::move(params)}};
    if (session) msg["sessionId"] = *session;
    peer.send_text(msg.dump());
  }
};

}  // namespace tarn_browser::testing
