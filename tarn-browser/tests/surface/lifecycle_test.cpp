// What becomes of a surface's tab whose page crashed or closed, how long a
// page that keeps crashing waits, and where a popup goes: pure decisions.

#include "tarn_browser/surface/lifecycle.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tarn_browser::surface::Drop;
using tarn_browser::surface::GoneAction;
using tarn_browser::surface::PopupAction;
using tarn_browser::surface::Remake;
using tarn_browser::surface::Tab;

std::vector<Tab> tabs_of(std::initializer_list<const char*> targets) {
  std::vector<Tab> tabs;
  for (const char* t : targets) tabs.push_back(Tab{t, std::string("S") + t, std::string("http://x/") + t, "", {}, tarn_browser::surface::Navigation()});
  return tabs;
}

// A crashed tab is remade in place at its own address, shown or not. One that closed by itself is
// dropped, unless it is the last, which is remade so that the surface keeps a tab.
TEST(Lifecycle, ATabWhosePageIsGone) {
  struct Case {
    const char* name;
    std::vector<Tab> tabs;
    std::size_t active;
    const char* target;
    bool crashed;
    GoneAction want;
  };
  // Drop holds the index removed and the index shown afterwards, counted once the tab is gone.
  // With c shown at 2 and b removed at 1, c moves down to 1, hence Drop{1, 1}. When the shown tab
  // itself goes, the one before it is shown, or the new first one if it was at 0. An unknown
  // target changes nothing.
  const Case cases[] = {
      {"crashed, shown", tabs_of({"a", "b"}), 0, "a", true, Remake{0, "http://x/a"}},
      {"crashed, in the background", tabs_of({"a", "b", "c"}), 2, "b", true, Remake{1, "http://x/b"}},
      {"closed by itself, in the background", tabs_of({"a", "b", "c"}), 2, "b", false, Drop{1, 1}},
      {"closed by itself, shown", tabs_of({"a", "b", "c"}), 1, "b", false, Drop{1, 0}},
      {"closed by itself, shown first", tabs_of({"a", "b"}), 0, "a", false, Drop{0, 0}},
      {"closed by itself, the only one", tabs_of({"a"}), 0, "a", false, Remake{0, "http://x/a"}},
      {"not one of them", tabs_of({"a"}), 0, "z", true, std::monostate{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarn_browser::surface::plan_gone(c.tabs, c.active, c.target, c.crashed), c.want) << c.name;
  auto blank = tabs_of({"a"});
  // A tab with no address yet cannot be remade at it, so the blank page takes its place.
  blank[0].url.clear();
  EXPECT_EQ(tarn_browser::surface::plan_gone(blank, 0, "a", true), GoneAction(Remake{0, "about:blank"}));
}

TEST(Lifecycle, APageThatKeepsCrashingWaitsLongerEachTime) {
  // The streak carries the state from one crash to the next, and the time is passed in, so the
  // test needs no sleeping.
  tarn_browser::surface::CrashStreak streak;
  const auto t0 = tarn_core::async::Clock::now();
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i)
    waits.push_back(static_cast<long>(tarn_browser::surface::crash_delay(streak, t0 + i * 10s).count()));
  // The first crash waits for nothing, the second 500, and each further one twice as long, until
  // 32000 would pass the cap of 30000. The crashes lie 10 seconds apart, the last at 80 seconds,
  // so the one at 200 comes after 120 seconds of quiet.
  EXPECT_EQ(waits, (std::vector<long>{0, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  // A minute of quiet starts afresh.
  EXPECT_EQ(tarn_browser::surface::crash_delay(streak, t0 + 200s).count(), 0);
}

TEST(Lifecycle, APopupGoesToItsOpenersSurfaceWhileItHasRoom) {
  const std::size_t full = tarn_browser::surface::kMaxTabs;
  struct Case {
    bool owned;
    bool closed;
    std::size_t tabs;
    PopupAction want;
  };
  // Room is judged before the popup is added: with full - 1 tabs it still fits, with full it is
  // closed. A closed or unknown opener gives close_lost, whatever the number of tabs.
  const Case cases[] = {
      {true, false, 1, PopupAction::adopt},     {true, false, full - 1, PopupAction::adopt},
      {true, false, full, PopupAction::close_full}, {true, true, 1, PopupAction::close_lost},
      {false, false, 0, PopupAction::close_lost},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarn_browser::surface::plan_popup(c.owned, c.closed, c.tabs), c.want)
        << c.owned << " " << c.closed << " " << c.tabs;
}

TEST(Lifecycle, PopupsSettledAreNumberedAndTheLatestTabIsFound) {
  tarn_browser::surface::PopupLog log;
  using tarn_browser::surface::note_popup_settled;
  using tarn_browser::surface::popup_tab_since;
  EXPECT_EQ(popup_tab_since(log, 0), std::nullopt);
  note_popup_settled(log, "P1");
  note_popup_settled(log, std::nullopt);  // closed: the surface was full
  note_popup_settled(log, "P3");
  note_popup_settled(log, std::nullopt);
  // Popups that were closed count as well as those that became tabs, so the number can serve as a
  // mark to look back from.
  EXPECT_EQ(log.settled, 4u);
  struct Case {
    std::uint64_t since;
    std::optional<std::string> tab;
  };
  // A popup counts when its number is above since. From 2 the log still sees the third, P3, and
  // passes over the closed fourth; from 3 it sees just the closed one, and from 4 nothing.
  const Case cases[] = {{0, "P3"}, {2, "P3"}, {3, std::nullopt}, {4, std::nullopt}, {1, "P3"}};
  for (const auto& c : cases) EXPECT_EQ(popup_tab_since(log, c.since), c.tab) << c.since;
  // Only the latest are kept.
  for (std::size_t i = 0; i < 2 * tarn_browser::surface::kPopupsKept; ++i) note_popup_settled(log, "Q" + std::to_string(i));
  EXPECT_EQ(log.recent.size(), tarn_browser::surface::kPopupsKept);
  // Since 0 reaches back to popups already dropped from the log; the search then runs over those
  // still kept and finds the last one noted.
  EXPECT_EQ(popup_tab_since(log, 0), "Q" + std::to_string(2 * tarn_browser::surface::kPopupsKept - 1));
}

TEST(Lifecycle, EveryTabAnActionsPopupsBecameIsFoundAndSoIsADownloadsTabThatWent) {
  using namespace tarn_browser::surface;
  PopupLog log;
  note_popup_settled(log, "P1");
  note_popup_settled(log, std::nullopt);
  note_popup_settled(log, "P3");
  // The tabs come oldest first, and the closed second popup leaves no gap in the list.
  EXPECT_EQ(popup_tabs_since(log, 0), (std::vector<std::string>{"P1", "P3"}));
  EXPECT_EQ(popup_tabs_since(log, 1), (std::vector<std::string>{"P3"}));
  EXPECT_TRUE(popup_tabs_since(log, 3).empty());
  EXPECT_EQ(popup_download(log, "P3"), std::nullopt);
  note_popup_download(log, "P3", "http://x/a.zip");
  EXPECT_EQ(popup_download(log, "P3"), "http://x/a.zip");
  EXPECT_EQ(popup_download(log, "P1"), std::nullopt);
  // P3's download was noted first, so kPopupsKept more push it out of the list, which has the same
  // limit as the popups.
  for (std::size_t i = 0; i < kPopupsKept; ++i) note_popup_download(log, "D" + std::to_string(i), "http://x/d");
  EXPECT_EQ(log.downloads.size(), kPopupsKept);
  EXPECT_EQ(popup_download(log, "P3"), std::nullopt);
}

// Where the page a popup opened with stands, by the events its tab saw: an
// action names the popup's tab only once its address has answered with a
// document, or it shows the blank page it was opened with.
TEST(Lifecycle, APopupsPageIsAPageADownloadOrStillToAnswer) {
  using namespace tarn_browser::surface;
  using nlohmann::json;
  const std::string frame = "POPUP";
  const auto t0 = Navigation::Clock::now();
  const json start = {{"frameId", frame}, {"loaderId", "L1"}, {"navigationType", "differentDocument"},
                      {"url", "http://x/a.zip"}};
  const json stop = {{"frameId", frame}};
  const json download = {{"frameId", frame}, {"guid", "g"}, {"url", "http://x/a.zip"}};
  const json commit = {{"frame", {{"id", frame}, {"loaderId", "L1"}, {"url", "http://x/page"}}}, {"type", "Navigation"}};
  // The blank page's events name a loader of their own, and no start of a navigation comes before
  // them.
  const json blank_ready = {{"frameId", frame}, {"loaderId", "L0"}, {"name", "DOMContentLoaded"}};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, json>> events;
    PopupPage want;
  };
  // The end of loading can come before the download is announced, so the same popup reads as
  // no_document first and as download one event later. A new start clears the download and puts
  // the page back on its way.
  const std::vector<Case> cases = {
      {"just made", {}, PopupPage::on_its_way},
      {"asked its server", {{"Page.frameStartedNavigating", start}}, PopupPage::on_its_way},
      {"a document came", {{"Page.frameStartedNavigating", start}, {"Page.frameNavigated", commit}}, PopupPage::page},
      {"the blank page it opened with", {{"Page.lifecycleEvent", blank_ready}}, PopupPage::page},
      {"ended without a document, not yet said why",
       {{"Page.frameStartedNavigating", start}, {"Page.frameStoppedLoading", stop}},
       PopupPage::no_document},
      {"a download",
       {{"Page.frameStartedNavigating", start}, {"Page.frameStoppedLoading", stop}, {"Page.downloadWillBegin", download}},
       PopupPage::download},
      {"a download in a frame of its own is not its page",
       {{"Page.frameStartedNavigating", start},
        {"Page.frameNavigated", commit},
        {"Page.downloadWillBegin", json{{"frameId", "SUB"}, {"url", "http://x/b.zip"}}}},
       PopupPage::page},
      {"a new navigation after a download",
       {{"Page.frameStartedNavigating", start}, {"Page.downloadWillBegin", download},
        {"Page.frameStartedNavigating", start}},
       PopupPage::on_its_way},
  };
  for (const auto& c : cases) {
    // A tracker made by opened() begins unsettled, which is why the case without events reads as
    // on its way and not as a page.
    Navigation nav = Navigation::opened(frame);
    for (const auto& [method, params] : c.events) (void)nav.on_event(method, params, t0);
    EXPECT_EQ(popup_page(&nav), c.want) << c.name;
  }
  // A null tracker stands for a tab that is no longer there.
  EXPECT_EQ(popup_page(nullptr), PopupPage::gone);
}

}  // namespace
