#pragma once
// What becomes of a surface's tabs when Chromium reports one of their
// targets crashed or destroyed, and of a page one of its tabs opened (a
// popup). Pure decisions over the surface's records; the engine carries
// them out (target_events.cpp).
//
// A crashed tab is made again at its address, in its place, as Chromium's
// own browsers offer a reload; a tab destroyed by its page (a popup that
// closed itself) is dropped, unless it was the surface's only one, which is
// made again like a crashed one: a surface is never left without a page.
// A page that crashes again soon after it was made again waits a little
// longer each time, so a page that crashes as it loads does not keep
// Chromium busy.
//
// A popup becomes a tab of the surface of the page that opened it, not
// shown, up to kMaxTabs tabs, as soon as it is attached (its page may still
// be on its way); past that, or when its opener belongs to no surface, it is
// closed at once. One that its page closed before it was listed never is.

#include "tarn_browser/surface/state.hpp"
#include "tarn_core/async/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn_browser::surface {

inline constexpr std::size_t kMaxTabs = 20;

// Crashes further apart than this start a new streak.
inline constexpr std::chrono::seconds kCrashStreakGap{60};
inline constexpr std::chrono::milliseconds kLongestRemakeDelay{30'000};

// Notes one crash; how long to wait before the page is made again: at once
// for the first of a streak, then 0.5 s, doubling up to 30 s.
std::chrono::milliseconds crash_delay(CrashStreak& streak, tarn_core::async::Clock::time_point now);

// Make the tab at `index` again at `url`.
struct Remake {
  std::size_t index = 0;
  std::string url;
  friend bool operator==(const Remake&, const Remake&) = default;
};
// Take the tab at `index` out; `active` is the active index afterwards.
struct Drop {
  std::size_t index = 0;
  std::size_t active = 0;
  friend bool operator==(const Drop&, const Drop&) = default;
};
using GoneAction = std::variant<std::monostate, Remake, Drop>;

// For the target of one of `tabs` (nothing when none of them has it).
GoneAction plan_gone(const std::vector<Tab>& tabs, std::size_t active, std::string_view target, bool crashed);

// The active index after the tab at `index` left a list of `count` tabs
// (count > 1): the same page stays shown, or the one before a shown page
// that left.
std::size_t active_after_removal(std::size_t active, std::size_t index, std::size_t count);

enum class PopupAction {
  adopt,       // a new tab of the opener's surface, not shown
  close_full,  // the surface holds kMaxTabs tabs already
  close_lost,  // no surface owns its opener, or that surface is closed
};
PopupAction plan_popup(bool opener_owned, bool surface_closed, std::size_t tabs);

// Records one popup settled: made the tab of `target`, or (none) closed.
// Keeps the latest kPopupsKept.
inline constexpr std::size_t kPopupsKept = 32;
void note_popup_settled(PopupLog& log, std::optional<std::string> target);
// The target of the last popup settled after the first `settled` that
// became a tab; none when none did.
std::optional<std::string> popup_tab_since(const PopupLog& log, std::uint64_t settled);
// The targets of every popup settled after the first `settled` that became
// a tab, in the order they settled.
std::vector<std::string> popup_tabs_since(const PopupLog& log, std::uint64_t settled);
// Records that the page of the tab of `target` began a download of
// `address` in its main frame; keeps the latest kPopupsKept.
void note_popup_download(PopupLog& log, std::string target, std::string address);
// The address the page of the tab of `target` (gone, maybe) last began a
// download of, as noted; none when none was.
std::optional<std::string> popup_download(const PopupLog& log, std::string_view target);

// Where the page a popup opened with stands, by its tab's Navigation (none
// once the tab has gone).
enum class PopupPage {
  on_its_way,   // its address has not answered yet
  page,         // a document came, or it shows the blank one it opened with
  download,     // its address was a download, which shows no document
  no_document,  // its address gave no document: a download Chromium has
                // not said yet, or a reply without content
  gone,         // its tab has gone
};
PopupPage popup_page(const Navigation* navigation);

}  // namespace tarn_browser::surface
