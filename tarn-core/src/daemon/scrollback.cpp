// Scrollback capture: the last 2000 lines of every terminal with new output
// or window activity, saved every 30 s and at shutdown; files of surfaces
// that left the tree are pruned.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"
#include "tarn_core/scrollback/scrollback.hpp"

#include <algorithm>

namespace tarn_core::daemon {

using namespace std::chrono_literals;

async::Task<void> Inner::capture_scrollback() {
  auto listed = co_await tmux.list_windows();
  if (!listed) co_return;
  const auto& rows = *listed;

  {
    auto sb = scrollback.lock();
    std::unordered_set<std::string_view> tagged;
    for (const auto& row : rows) {
      if (!row.surface) continue;
      tagged.insert(*row.surface);
      auto [it, fresh] = sb->window_activity.try_emplace(*row.surface, row.activity);
      if (!fresh && it->second != row.activity) {
        it->second = row.activity;
        sb->dirty.insert(*row.surface);
      }
    }
    std::erase_if(sb->window_activity, [&](const auto& e) { return !tagged.contains(e.first); });
  }

  std::unordered_set<std::string> taken;
  {
    auto sb = scrollback.lock();
    taken.swap(sb->dirty);
  }
  std::unordered_set<std::string> pending;
  {
    auto rs = respawn.lock();
    pending = rs->pending;
  }

  std::vector<std::string> terminals;
  std::vector<std::pair<std::string, std::string>> targets;  // surface, pane
  {
    auto tree = co_await session.lock();
    for (auto& id : tree->all_surface_refs()) {
      const auto* sf = tree->surface(id);
      if (!sf || !std::holds_alternative<tarn_proto::surface_kind::Terminal>(sf->kind)) continue;
      if (taken.contains(id) && !pending.contains(id)) {
        // Only a pane whose window still carries this surface's tag: after a
        // tmux restart the pane id may belong to another window.
        if (const auto* term = tree->term(id)) {
          bool listed_here = std::any_of(rows.begin(), rows.end(), [&](const tmux::WinInfo& r) {
            return r.pane_id == term->pane && r.surface == id;
          });
          if (listed_here) targets.emplace_back(id, term->pane);
        }
      }
      terminals.push_back(std::move(id));
    }
  }

  {
    auto sb = scrollback.lock();
    for (const auto& id : terminals) {
      if (!taken.contains(id)) continue;
      bool target = std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.first == id; });
      if (!target) sb->dirty.insert(id);
    }
  }

  for (auto& [surface, pane] : targets) {
    if (!tmux::valid_pane_id(pane)) continue;
    auto line = fmt::format("capture-pane -p -e -J -t {} -S -{}", pane, 2000);
    auto captured = co_await tmux.command(std::move(line));
    if (!captured) {
      spdlog::debug("capturing scrollback: {} {}", captured.error().message(), kv("surface", surface));
      note_output(surface);
      continue;
    }
    // Saves of one surface take turns inside scrollback::save, so this pass
    // and the final one at shutdown never share its temporary file.
    auto text = scrollback::prepare(*captured);
    auto saved = co_await scrollback::save(config.state_dir, surface, std::move(text));
    if (!saved) spdlog::warn("saving scrollback: {} {}", saved.error().message(), kv("surface", surface));
  }
  co_await scrollback::prune(config.state_dir, std::move(terminals));
}

async::Task<void> scrollback_capturer(std::shared_ptr<Inner> inner) {
  auto ex = co_await boost::asio::this_coro::executor;
  async::Interval tick(ex, 30s, async::Interval::skip_first);
  for (;;) {
    co_await tick.tick();
    co_await inner->capture_scrollback();
  }
}

}  // namespace tarn_core::daemon
