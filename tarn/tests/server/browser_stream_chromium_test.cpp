// Browser surfaces of `tarn server` on a real headless Chromium, watched by
// a viewer over the WebSocket: screen images at the viewer's size, pacing by
// its acknowledgements, page meta, a killed Chromium and a server restart.

#include "e2e_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/test_chromium.hpp"
#include "tarn_test/viewer.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Server;
using tarn_test::Viewer;

const std::string kAnim = "file://" + (tarn_test::fixtures_dir() / "anim.html").string();

class BrowserStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  }
  std::vector<std::string> args() const { return {"--chromium-path", chromium.wrapper().string()}; }

  // A browser pane on `url`; its surface reference.
  static std::string open(const Server& s, const std::string& url) {
    auto r = s.tarn({"--json", "new-pane", "--type", "browser", "--url", url, "--workspace", "workspace:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    return tarn::e2e::answer(r).value("surface", "");
  }
  static json tree(const Server& s) { return tarn::e2e::answer(s.tarn({"--json", "tree"})); }
  // url of each browser surface in the tree.
  static std::map<std::string, std::string> browser_urls(const Server& s) {
    std::map<std::string, std::string> out;
    const json t = tree(s);
    for (const auto& ws : t["workspaces"])
      for (const auto& p : ws["panes"])
        for (const auto& sf : p["surfaces"])
          if (sf.value("kind", "") == "browser") out[sf["id"].get<std::string>()] = sf.value("url", "");
    return out;
  }

  tarn_test::TestChromium chromium;
};

TEST_F(BrowserStream, AViewerGetsImagesAtItsSizeWithMetaAndAKilledChromiumBringsThePageBack) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace"}).status, 0);
  const std::string sf = open(s, kAnim);
  ASSERT_FALSE(sf.empty());

  Viewer v(s.ws_addr(), Viewer::Ack::after(0ms));
  ASSERT_TRUE(v.connected());
  v.subscribe(sf);
  v.resize(sf, 800, 500);
  ASSERT_TRUE(v.wait_frames(sf, 8)) << v.frames(sf).size() << "\n" << s.log();
  auto frames = v.frames(sf);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, 800);
    EXPECT_EQ(frames[i].height, 500);
    if (i > 0) {
      EXPECT_GT(frames[i].seq, frames[i - 1].seq);
    }
  }
  // Chromium killed: the page comes back, loading its url.
  const std::size_t seen = v.messages().size();
  const auto meta_since = [&](const std::function<bool(const json&)>& pred) {
    return tarn_test::eventually([&] {
      auto all = v.messages();
      for (std::size_t i = seen; i < all.size(); ++i)
        if (all[i].value("type", "") == "browser_meta" && all[i]["surface"] == sf && pred(all[i])) return true;
      return false;
    }, 30s);
  };
  ::kill(-chromium.started().at(0), SIGKILL);
  ASSERT_TRUE(meta_since([&](const json& m) { return m["url"] == kAnim && m["loading"] == true; })) << s.log();
  EXPECT_EQ(browser_urls(s)[sf], kAnim) << tree(s).dump();
  ASSERT_TRUE(meta_since([&](const json& m) { return m["title"] == "anim" && m["loading"] == false; }));
  // A client reports its viewport anew: the stream comes to that size and
  // stays there. Images at the size watched before may come first: the
  // page made again streams at it as soon as it can, and the new size
  // takes its turn after that.
  const std::size_t before = v.frames(sf).size();
  v.resize(sf, 640, 400);
  ASSERT_TRUE(tarn_test::eventually([&] {
    auto f = v.frames(sf);
    return f.size() > before && f.back().width == 640;
  }, 30s)) << s.log();
  const std::size_t resized = v.frames(sf).size();
  ASSERT_TRUE(v.wait_frames(sf, resized + 3)) << s.log();
  frames = v.frames(sf);
  for (std::size_t i = resized - 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, 640) << i;
    EXPECT_EQ(frames[i].height, 400) << i;
  }
  EXPECT_EQ(s.stop(), 0);
}

TEST_F(BrowserStream, TwoPagesStreamAtOnceAndAResizeChangesTheImages) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace"}).status, 0);
  const std::string a = open(s, kAnim + "?a"), b = open(s, kAnim + "?b");
  Viewer v(s.ws_addr(), Viewer::Ack::after(0ms));
  v.subscribe(a);
  v.subscribe(b);
  v.resize(a, 800, 500);
  v.resize(b, 800, 500);
  ASSERT_TRUE(v.wait_frames(a, 5) && v.wait_frames(b, 5)) << v.frames(a).size() << " " << v.frames(b).size();
  v.resize(a, 400, 300);
  EXPECT_TRUE(tarn_test::eventually([&] {
    auto f = v.frames(a);
    return !f.empty() && f.back().width == 400 && f.back().height == 300;
  }, 20s));
  EXPECT_EQ(s.stop(), 0);
}

TEST_F(BrowserStream, PacingFollowsTheViewersAcknowledgements) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace"}).status, 0);
  const std::string quiet = open(s, kAnim + "?quiet"), slow = open(s, kAnim + "?slow");

  // Never acknowledged: exactly one image in three seconds.
  {
    Viewer v(s.ws_addr(), Viewer::Ack::never());
    v.subscribe(quiet);
    v.resize(quiet, 800, 500);
    ASSERT_TRUE(v.wait_frames(quiet, 1)) << s.log();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(v.frames(quiet).size(), 1u);
    v.unsubscribe(quiet);
  }
  // Acknowledged 300 ms late: quality drops first, then the size to 0.6.
  Viewer v(s.ws_addr(), Viewer::Ack::after(300ms));
  v.subscribe(slow);
  v.resize(slow, 800, 500);
  ASSERT_TRUE(v.wait_frames(slow, 1)) << s.log();
  EXPECT_EQ(v.frames(slow).front().width, 800);
  EXPECT_TRUE(tarn_test::eventually([&] {
    auto f = v.frames(slow);
    return !f.empty() && f.back().width == 480 && f.back().height == 300;
  }, 20s)) << v.frames(slow).back().width;
  EXPECT_EQ(s.stop(), 0);
}

TEST_F(BrowserStream, BrowserSurfacesKeepTheirUrlsAcrossAServerRestart) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace"}).status, 0);
  const std::string a = open(s, kAnim + "?first"), b = open(s, kAnim + "?second");
  ASSERT_TRUE(tarn_test::eventually([&] {
    auto urls = browser_urls(s);
    return urls[a] == kAnim + "?first" && urls[b] == kAnim + "?second";
  }, 20s));
  ASSERT_TRUE(s.restart()) << s.log();
  auto urls = browser_urls(s);
  EXPECT_EQ(urls[a], kAnim + "?first") << tree(s).dump();
  EXPECT_EQ(urls[b], kAnim + "?second") << tree(s).dump();
  // And the pages are open again in the new Chromium.
  Viewer v(s.ws_addr(), Viewer::Ack::after(0ms));
  v.subscribe(b);
  v.resize(b, 640, 400);
  EXPECT_TRUE(v.wait_frames(b, 2)) << s.log();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
