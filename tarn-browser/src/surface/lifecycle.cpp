/*
 * Decides what becomes of a surface's tabs when a target crashes, goes away or opens a popup, and
 * leaves acting on it to the caller. The plan functions only read their arguments and return an
 * action, while crash_delay and the note functions update state the caller owns. PopupLog ties the
 * popup functions together: with a settled number kept from earlier, a caller can ask which popups
 * were noted after it.
 */
#include "tarn_browser/surface/lifecycle.hpp"

#include <algorithm>

namespace tarn_browser::surface {

// A crash within kCrashStreakGap of the last one lengthens the streak. The first is remade at
// once, the second waits 500 ms and the third 1 s, doubling on up to kLongestRemakeDelay.
std::chrono::milliseconds crash_delay(CrashStreak& streak, tarn_core::async::Clock::time_point now) {
  if (streak.last && now - *streak.last < kCrashStreakGap)
    ++streak.count;
  else
    streak.count = 1;
  streak.last = now;
  if (streak.count <= 1) return std::chrono::milliseconds(0);
  // 0.5 s << 6 is past the longest already; the shift stays small.
  const std::size_t doublings = std::min<std::size_t>(streak.count - 2, 6);
  return std::min(std::chrono::milliseconds(500) * (1 << doublings), kLongestRemakeDelay);
}

// count is taken before the removal and must be at least 1. With tab 2 of 4 active, removing index
// 1 gives 1, the same tab shifted down; removing tab 2 itself also gives 1, its left neighbour.
std::size_t active_after_removal(std::size_t active, std::size_t index, std::size_t count) {
  const std::size_t remaining = count - 1;
  if (active != 0 && index <= active) return active - 1;
  if (active >= remaining) return remaining == 0 ? 0 : remaining - 1;
  return active;
}

GoneAction plan_gone(const std::vector<Tab>& tabs, std::size_t active, std::string_view target, bool crashed) {
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].target_id != target) continue;
    // A sole tab is remade even without a crash, so this plan never empties the list.
    if (crashed || tabs.size() == 1) return Remake{i, tabs[i].url.empty() ? "about:blank" : tabs[i].url};
    return Drop{i, active_after_removal(active, i, tabs.size())};
  }
  return std::monostate{};
}

PopupAction plan_popup(bool opener_owned, bool surface_closed, std::size_t tabs) {
  if (!opener_owned || surface_closed) return PopupAction::close_lost;
  if (tabs >= kMaxTabs) return PopupAction::close_full;
  return PopupAction::adopt;
}

void note_popup_settled(PopupLog& log, std::optional<std::string> target) {
  log.recent.emplace_back(++log.settled, std::move(target));
  while (log.recent.size() > kPopupsKept) log.recent.pop_front();
}

std::optional<std::string> popup_tab_since(const PopupLog& log, std::uint64_t settled) {
  // Numbers rise towards the back, so the walk can stop at the first one not above the mark.
  for (auto it = log.recent.rbegin(); it != log.recent.rend() && it->first > settled; ++it)
    if (it->second) return it->second;
  return std::nullopt;
}

std::vector<std::string> popup_tabs_since(const PopupLog& log, std::uint64_t settled) {
  std::vector<std::string> targets;
  for (const auto& [n, target] : log.recent)
    if (n > settled && target) targets.push_back(*target);
  return targets;
}

void note_popup_download(PopupLog& log, std::string target, std::string address) {
  log.downloads.emplace_back(std::move(target), std::move(address));
  while (log.downloads.size() > kPopupsKept) log.downloads.pop_front();
}

std::optional<std::string> popup_download(const PopupLog& log, std::string_view target) {
  for (auto it = log.downloads.rbegin(); it != log.downloads.rend(); ++it)
    if (it->first == target) return it->second;
  return std::nullopt;
}

PopupPage popup_page(const Navigation* navigation) {
  if (navigation == nullptr) return PopupPage::gone;
  if (navigation->download()) return PopupPage::download;
  if (navigation->documents() > 0) return PopupPage::page;
  if (navigation->phase() != Navigation::Phase::landed) return PopupPage::on_its_way;
  return navigation->ended_without_document() ? PopupPage::no_document : PopupPage::page;
}

}  // namespace tarn_browser::surface
