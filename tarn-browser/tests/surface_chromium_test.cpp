// Browser surfaces on a real headless Chromium: two animated pages streaming
// at once, a resize, page logs, closing a page, and a Chromium killed under
// them. One Chromium (and its restart) for the whole test.

#include "engine/inner.hpp"
#include "tarn_browser/engine.hpp"

#include "browser_test_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/test_chromium.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <signal.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;
namespace be = tarn_proto::browser_event;
using nlohmann::json;
using tarn_browser::ChromiumEngine;
using tarn_browser::testing::eventually;
using tarn_core::async::Runtime;
using tarn_core::async::Task;

// Every event of the engine, with each screen image acknowledged at once as
// a viewer would.
struct Viewer {
  std::mutex mutex;
  std::vector<tarn_proto::BrowserEvent> seen;

  static Task<void> run(std::shared_ptr<Viewer> self, ChromiumEngine m) {
    auto rx = m.events();
    for (;;) {
      auto item = co_await rx.recv();
      if (std::holds_alternative<tarn_core::async::Closed>(item)) co_return;
      auto* ev = std::get_if<0>(&item);
      if (!ev) continue;
      {
        std::lock_guard lock(self->mutex);
        self->seen.push_back(*ev);
      }
      if (auto* f = std::get_if<be::ScreencastFrame>(ev)) (void)co_await m.ack_frame(f->surface, f->seq);
    }
  }
  std::vector<be::ScreencastFrame> frames(const std::string& surface) {
    std::vector<be::ScreencastFrame> out;
    std::lock_guard lock(mutex);
    for (auto& e : seen)
      if (auto* f = std::get_if<be::ScreencastFrame>(&e); f && f->surface == surface) out.push_back(*f);
    return out;
  }
  std::vector<be::PageMeta> metas(const std::string& surface) {
    std::vector<be::PageMeta> out;
    std::lock_guard lock(mutex);
    for (auto& e : seen)
      if (auto* f = std::get_if<be::PageMeta>(&e); f && f->surface == surface) out.push_back(*f);
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

std::vector<std::string> target_ids(Runtime& rt, ChromiumEngine& m) {
  std::vector<std::string> ids;
  auto conn = m.inner()->conn();
  if (!conn) return ids;
  auto r = rt.block_on(conn->call("Target.getTargets", json::object()));
  if (!r) return ids;
  for (const auto& t : (*r)["targetInfos"])
    if (t["type"] == "page") ids.push_back(t["targetId"]);
  return ids;
}

TEST(RealChromiumSurfaces, TwoPagesStreamResizeCloseAndSurviveAKill) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  tarn_test::TestChromium chromium;
  tarn_test::HttpServer http;
  Runtime rt(4);
  tarn_browser::chromium::BrowserConfig config;
  config.chromium_path = chromium.wrapper();
  config.user_data_dir = chromium.profile();
  auto launched = rt.block_on(ChromiumEngine::launch(config));
  ASSERT_TRUE(launched) << launched.error().full();
  ChromiumEngine& m = *launched;
  auto viewer = std::make_shared<Viewer>();
  boost::asio::co_spawn(rt.executor(), Viewer::run(viewer, m), boost::asio::detached);

  const std::string a = http.url("/anim.html?a"), b = http.url("/anim.html?b");
  ASSERT_TRUE(rt.block_on(m.create_surface("surface:1", a)));
  ASSERT_TRUE(rt.block_on(m.create_surface("surface:2", b)));
  ASSERT_TRUE(eventually([&] {
    auto ma = viewer->metas("surface:1"), mb = viewer->metas("surface:2");
    return !ma.empty() && ma.back().title == "anim" && !ma.back().loading && !mb.empty() && mb.back().title == "anim";
  }, 20s));
  EXPECT_EQ(viewer->metas("surface:1").back().url, a);
  // The first says the page is loading its address; its title is none yet,
  // or what Chromium had by then on a busy machine (the address it shows
  // while the page has none, or the page's own).
  const be::PageMeta first = viewer->metas("surface:1").front();
  EXPECT_EQ(first, (be::PageMeta{"surface:1", a, first.title, true, false, false})) << first.title;
  const std::string shown_address = a.substr(a.find("://") + 3);
  EXPECT_TRUE(first.title.empty() || first.title == shown_address || first.title == "anim") << first.title;

  // Both pages stream at once, the older one too.
  ASSERT_TRUE(rt.block_on(m.start_screencast("surface:1", 640, 400, 1.0f)));
  ASSERT_TRUE(rt.block_on(m.start_screencast("surface:2", 640, 400, 1.0f)));
  ASSERT_TRUE(eventually([&] { return viewer->frames("surface:1").size() >= 5 && viewer->frames("surface:2").size() >= 5; },
                         30s))
      << viewer->frames("surface:1").size() << " " << viewer->frames("surface:2").size();
  auto f1 = viewer->frames("surface:1");
  for (std::size_t i = 1; i < f1.size(); ++i) EXPECT_GT(f1[i].seq, f1[i - 1].seq);
  EXPECT_EQ(f1[0].width, 640);
  EXPECT_EQ(f1[0].height, 400);

  // A resize changes the images' size.
  ASSERT_TRUE(rt.block_on(m.start_screencast("surface:1", 320, 200, 1.0f)));
  ASSERT_TRUE(eventually([&] {
    auto f = viewer->frames("surface:1");
    return !f.empty() && f.back().width == 320 && f.back().height == 200;
  }, 20s));

  auto s1 = *rt.block_on(tarn_browser::surface::find_surface(*m.inner(), "surface:1"));
  bool logged = false;
  for (const auto& entry : s1->console.get()) logged |= entry["text"] == "anim started";
  EXPECT_TRUE(logged);

  // Closing a surface removes its page from Chromium.
  auto s2 = *rt.block_on(tarn_browser::surface::find_surface(*m.inner(), "surface:2"));
  const std::string t2 = s2->tabs().at(0).target_id;
  auto before = target_ids(rt, m);
  EXPECT_NE(std::find(before.begin(), before.end(), t2), before.end());
  rt.block_on(m.close_surface("surface:2"));
  EXPECT_TRUE(eventually([&] {
    auto after = target_ids(rt, m);
    return std::find(after.begin(), after.end(), t2) == after.end();
  }, 5s));

  // Chromium killed: the surface comes back with its url, loading.
  const std::size_t metas_before = viewer->metas("surface:1").size();
  ::kill(-chromium.started().at(0), SIGKILL);
  ASSERT_TRUE(eventually([&] {
    auto ms = viewer->metas("surface:1");
    return ms.size() > metas_before && ms[metas_before].loading && ms[metas_before].url == a;
  }, 30s));
  EXPECT_EQ(s1->tabs().size(), 1u);
  EXPECT_FALSE(s1->closed.load());
  auto restarted = rt.block_on(m.start_screencast("surface:1", 320, 200, 1.0f));
  ASSERT_TRUE(restarted) << restarted.error().full();
  const std::size_t frames_before = viewer->frames("surface:1").size();
  EXPECT_TRUE(eventually([&] { return viewer->frames("surface:1").size() > frames_before + 2; }, 20s));
  rt.block_on(m.shutdown());
}

}  // namespace
