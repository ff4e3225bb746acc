// Browser surfaces through a fake engine: reopened at start-up, page events
// into the tree and to subscribers, the fallback screencast, and what
// start-up keeps without an engine.

#include "tarn_test/fake_browser.hpp"
#include "daemon/fixture.hpp"
#include "tarn_core/async/channel.hpp"
#include <spdlog/fmt/fmt.h>
#include "tarn_proto/frame.hpp"
#include "tarn_core/rpc/rpc.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace tarn_test;
using tarn_core::async::Task;
using tarn_core::tree::SessionState;
using tarn_proto::Result;
namespace be = tarn_proto::browser_event;
using tarn_proto::surface_kind::Browser;

// A workspace with a terminal and two pages, one of which the engine refuses.
SessionState tree_with_pages(const std::string& cwd) {
  SessionState st("testhost");
  add_terminals(st, cwd, {"term", "page", "broken"});
  auto& pane = st.workspaces[0].panes[0];
  pane.surfaces[1].kind = Browser{"https://example.com/", false, false, false, true};
  pane.surfaces[2].kind = Browser{"refuse://x", false, false, false, false};
  return st;
}

const Browser* page(SessionState& t, const std::string& id) {
  const auto* sf = t.surface(id);
  return sf ? std::get_if<Browser>(&sf->kind) : nullptr;
}

TEST(DaemonBrowser, ReopensPagesAndFollowsTheirEvents) {
  DaemonFixture d;
  d.save(tree_with_pages(d.server.dir().string()));
  auto engine = std::make_shared<tarn_test::FakeBrowser>();
  d.start(engine);

  ASSERT_TRUE(eventually([&] { return engine->calls("create ").size() == 2; }));
  // Made side by side, in no set order.
  auto creates = engine->calls("create ");
  std::sort(creates.begin(), creates.end());
  EXPECT_EQ(creates, (std::vector<std::string>{"create surface:2 https://example.com/", "create surface:3 refuse://x"}));
  d.tree([](SessionState& t) {
    ASSERT_NE(page(t, "surface:2"), nullptr);
    EXPECT_FALSE(page(t, "surface:2")->in_app);
    // A page the engine refused keeps its place.
    EXPECT_NE(page(t, "surface:3"), nullptr);
  });

  // A subscriber gets the images and page state of its surface.
  auto [client, sink] = d.inner->register_client();
  d.inner->add_subscription("surface:2", client);
  engine->send(be::ScreencastFrame{"surface:2", "JPEG", 7, 640, 480});
  engine->send(be::PageMeta{"surface:2", "https://example.com/next", "", true, true, false});
  engine->send(be::PageMeta{"surface:2", "https://example.com/next", "Next", false, true, false});
  // A tree broadcast to every client may come at any point among them
  // (start-up's own changes, the page state just recorded): only what was
  // sent to the surface is kept, in the order it came.
  std::vector<tarn_core::daemon::Out> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& o : sink->take_all())
      if (o.is_binary() || !std::holds_alternative<tarn_proto::server_msg::Tree>(std::get<0>(o.item).msg()))
        got.push_back(std::move(o));
    return got.size() >= 3;
  }));
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].is_binary());
  auto frame = tarn_proto::frame::decode(std::string_view(*std::get<1>(got[0].item)));
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<tarn_proto::frame::BrowserFrame>(*frame),
            (tarn_proto::frame::BrowserFrame{"surface:2", 7, 640, 480, "JPEG"}));
  // The first page state: loading, title left out of the tree but sent as it came.
  const auto& meta = std::get<tarn_proto::server_msg::BrowserMeta>(std::get<0>(got[1].item).msg());
  EXPECT_EQ(meta.title, "");
  EXPECT_TRUE(meta.loading);
  const auto& done = std::get<tarn_proto::server_msg::BrowserMeta>(std::get<0>(got[2].item).msg());
  EXPECT_EQ(done.title, "Next");
  EXPECT_FALSE(done.loading);
  d.tree([](SessionState& t) {
    const auto* p = page(t, "surface:2");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->url, "https://example.com/next");
    EXPECT_FALSE(p->loading);
    EXPECT_TRUE(p->can_go_back);
    EXPECT_EQ(t.surface("surface:2")->title, "Next");
  });

  // A watcher that never sent a resize gets a screencast at the default size.
  d.inner->maybe_start_fallback_screencast("surface:2");
  EXPECT_TRUE(eventually(
      [&] { return engine->calls("screencast ") == std::vector<std::string>{"screencast surface:2 1280x800@1"}; }));
  EXPECT_TRUE(d.run(d.inner->is_streaming("surface:2")));

  // A closed page leaves the tree and is announced to its subscribers.
  engine->send(be::PageClosed{"surface:2"});
  EXPECT_TRUE(eventually([&] { return d.tree([](SessionState& t) { return t.surface("surface:2") == nullptr; }); }));
  EXPECT_TRUE(eventually([&] {
    for (auto& o : sink->take_all())
      if (!o.is_binary() && std::holds_alternative<tarn_proto::server_msg::TermExited>(std::get<0>(o.item).msg()))
        return true;
    return false;
  }));
}

TEST(DaemonBrowser, APageThatMovesOnIsSavedWithoutAnyOtherChange) {
  DaemonFixture d;
  d.save(tree_with_pages(d.server.dir().string()));
  auto engine = std::make_shared<tarn_test::FakeBrowser>();
  d.start(engine);
  const auto state = d.state_dir / "state.json";
  auto saved_with = [&](const std::string& part) {
    std::ifstream in(state);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).find(part) !=
           std::string::npos;
  };
  // Start-up's own save first.
  ASSERT_TRUE(eventually([&] { return engine->calls("create ").size() == 2 && saved_with("example.com/\""); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  engine->send(be::PageMeta{"surface:2", "https://example.com/moved", "Moved", false, true, false});
  EXPECT_TRUE(eventually([&] { return saved_with("https://example.com/moved"); }, std::chrono::seconds(10)));
}

TEST(DaemonBrowser, RequestsWaitForAPageTheStartUpIsStillMaking) {
  DaemonFixture d;
  d.save(tree_with_pages(d.server.dir().string()));
  auto engine = std::make_shared<tarn_test::FakeBrowser>();
  engine->create_delay = std::chrono::milliseconds(1000);
  d.start(engine);
  tarn_proto::RpcRequest request{1, "browser.eval", nlohmann::json{{"surface", "surface:2"}, {"script", "1"}}};
  auto answer = d.run(tarn_core::rpc::dispatch(d.inner, request));
  EXPECT_FALSE(answer.error);
  // The request reached the engine only once the page was there.
  const auto calls = engine->calls();
  const auto made = std::find(calls.begin(), calls.end(), "create surface:2 https://example.com/");
  const auto asked = std::find(calls.begin(), calls.end(), "browser.eval surface:2");
  ASSERT_NE(made, calls.end());
  ASSERT_NE(asked, calls.end());
  EXPECT_LT(made - calls.begin(), asked - calls.begin());
}

TEST(DaemonBrowser, StartUpKeepsPagesOnlyWhenSomethingCanShowThem) {
  using tarn_core::browser::EngineSlot;
  struct Case {
    const char* name;
    std::function<std::shared_ptr<EngineSlot>()> engine;
    bool app_browser;
    bool kept;
  };
  auto unavailable = [] {
    auto slot = EngineSlot::starting();
    slot->settle_unavailable();
    return slot;
  };
  const std::vector<Case> cases = {
      // In-app browsing: kept and marked as shown by the app.
      {"in the app", [] { return EngineSlot::settled(nullptr); }, true, true},
      // Nothing here can ever show them.
      {"no engine by choice", [] { return EngineSlot::settled(nullptr); }, false, false},
      // The pages are the user's: a start with a working engine opens them.
      {"engine wanted but failed or stopped", unavailable, false, true},
      {"engine still starting", [] { return EngineSlot::starting(); }, false, true},
  };
  for (const auto& c : cases) {
    DaemonFixture d;
    d.save(tree_with_pages(d.server.dir().string()));
    auto slot = c.engine();
    d.start_with(slot, c.app_browser);
    // And so does every later reconciliation (after tmux's client exits).
    d.run(d.inner->reconcile());
    EXPECT_TRUE(eventually([&] {
      return d.tree([&](SessionState& t) {
        const auto* p = page(t, "surface:3");
        if (!c.kept) return t.surface("surface:2") == nullptr && p == nullptr;
        return p && p->in_app == c.app_browser && page(t, "surface:2") != nullptr;
      });
    })) << c.name;
    d.tree([](SessionState& t) { EXPECT_NE(t.surface("surface:1"), nullptr); });
    // Saved as they stand.
    d.run(d.inner->persist());
    std::ifstream saved(d.state_dir / "state.json");
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("refuse://x") != std::string::npos, c.kept) << c.name;
    slot->settle(nullptr);  // a slot left starting ends the engine wait of the start-up
  }
}

}  // namespace
