// Reconciliation of the tree with tmux's windows: live terminals are bound,
// tagged windows the tree does not know are adopted (or killed when their
// surface was closed), and terminals whose window is gone are queued for
// re-creation. Also the two helpers the close paths share.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"
#include "tarn_core/scrollback/scrollback.hpp"
#include "tarn_core/text/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

namespace tarn_core::daemon {

namespace {

using tarn_proto::surface_kind::Browser;
using tarn_proto::surface_kind::Terminal;

// Ids are handed out from the counters as JSON numbers; a counter past 2^53
// would lose precision in every client and overflow near the u64 limit.
constexpr std::uint64_t kMaxAdoptedNumber = std::uint64_t{1} << 53;

bool number_too_large(std::string_view ref) {
  auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto digits = ref.substr(colon + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec != std::errc() || n > kMaxAdoptedNumber;
}

using text::home_or_root;

// A window tagged with a surface the tree does not hold becomes a pane of
// the workspace its tag names (created when missing).
void adopt(tree::SessionState& st, const tmux::WinInfo& row) {
  std::string ws_id = row.workspace ? *row.workspace : st.next_workspace();
  if (!st.workspace(ws_id)) {
    st.observe_ref(ws_id);
    tarn_proto::Workspace ws;
    ws.id = ws_id;
    ws.title = row.title.value_or("adopted");
    ws.cwd = home_or_root();
    ws.layout = tarn_proto::layout::Pane{""};
    st.add_workspace(std::move(ws));
  }
  const std::string& surface = *row.surface;
  st.observe_ref(surface);
  std::string pane = st.next_pane();
  tarn_proto::Surface sf{surface, row.title.value_or("term"), Terminal{row.pane_id, row.width, row.height}};
  tarn_proto::Pane p{pane, {std::move(sf)}, surface};
  auto* ws = st.workspace_mut(ws_id);
  std::optional<std::string> first;
  if (ws->panes.empty())
    ws->layout = tarn_proto::layout::Pane{pane};
  else
    first = ws->panes.front().id;
  ws->panes.push_back(std::move(p));
  if (first) (void)st.split_pane(ws_id, *first, tree::SplitSide::Right, pane);
  st.workspace_mut(ws_id)->focused_pane = pane;
  st.set_term(surface, row.window_id, row.pane_id);
}

// Kills a leftover window; the next reconciliation tries again on failure.
async::Task<void> kill_leftover(tmux::Tmux tmux, std::string window) { (void)co_await tmux.kill_window(window); }

}  // namespace

async::Task<void> Inner::reconcile() {
  auto listed = co_await tmux.list_windows();
  if (!listed) {
    spdlog::warn("reconcile: list-windows failed: {}", listed.error().message());
    co_return;
  }
  const auto& rows = *listed;
  // With in-app browsing the desktop app hosts the pages, so their surfaces
  // stay although no engine runs here.
  const bool keep_browsers = browser || config.app_browser;
  std::vector<Respawn> queued;
  std::vector<std::string> kills;
  {
    auto tree = co_await session.lock();
    std::unordered_set<std::string> pending;
    {
      auto rs = respawn.lock();
      pending = rs->pending;
    }
    for (const auto& id : tree->all_surface_refs()) {
      const auto* sf = tree->surface(id);
      if (!sf) continue;
      if (std::holds_alternative<Browser>(sf->kind)) {
        if (!keep_browsers) (void)tree->remove_surface(id);
        continue;
      }
      const auto& term = std::get<Terminal>(sf->kind);
      // Pane ids start again at %0 after a tmux restart: a pane id alone may
      // name some other window, so the window's tag must agree.
      const tmux::WinInfo* row = nullptr;
      if (term.tmux_pane) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const tmux::WinInfo& r) {
          return r.pane_id == *term.tmux_pane && r.surface == id;
        });
        if (it != rows.end()) row = &*it;
      }
      if (row) {
        tree->set_pane_surface_size(id, row->width, row->height);
        tree->set_term(id, row->window_id, row->pane_id);
        observe_live(*tree, id, *row);
        continue;
      }
      if (pending.contains(id)) continue;
      auto ws_id = tree->workspace_of_surface(id);
      if (!ws_id) continue;
      Respawn r;
      r.surface = id;
      r.workspace = *ws_id;
      r.title = sf->title;
      r.cols = term.cols;
      r.rows = term.rows;
      if (const auto* ws = tree->workspace(*ws_id)) r.workspace_cwd = ws->cwd;
      if (auto it = tree->resume.find(id); it != tree->resume.end()) {
        r.cwd = it->second.cwd;
        r.agent = it->second.agent;
      }
      queued.push_back(std::move(r));
    }

    std::unordered_set<std::string> closed;
    {
      auto rs = respawn.lock();
      closed = rs->closed;
    }
    for (const auto& row : rows) {
      if (!row.surface || tree->surface(*row.surface)) continue;
      if (closed.contains(*row.surface)) {
        spdlog::info("killing a closed terminal's leftover window {} {}", kv("surface", *row.surface),
                     kv("window", row.window_id));
        kills.push_back(row.window_id);
        continue;
      }
      if (number_too_large(*row.surface) || (row.workspace && number_too_large(*row.workspace))) {
        spdlog::warn("not adopting a window whose tag is out of range {} {}", kv("surface", *row.surface),
                     kv("window", row.window_id));
        continue;
      }
      adopt(*tree, row);
      observe_live(*tree, *row.surface, row);
    }

    if (!tree->selected_workspace && !tree->workspaces.empty())
      tree->selected_workspace = tree->workspaces.front().id;
    tree->prune_resume();
    // Still under the tree lock: a reconciliation that runs next sees these
    // as pending and does not queue them a second time.
    auto rs = respawn.lock();
    for (const auto& r : queued) rs->pending.insert(r.surface);
  }
  spdlog::info("reconciled with tmux {} {}", kv("windows", rows.size()), kv("respawn", queued.size()));
  auto ex = co_await boost::asio::this_coro::executor;
  for (auto& window : kills) async::spawn(ex, kill_leftover(tmux, std::move(window)), "kill leftover window");
  if (!queued.empty()) async::spawn(ex, respawn_terminals(shared_from_this(), std::move(queued)), "respawn");
  mark_dirty();
}

async::Task<void> Inner::kill_closed_terminal(std::string surface, std::string window) {
  {
    auto rs = respawn.lock();
    rs->closed.insert(surface);
  }
  auto r = co_await tmux.kill_window(window);
  if (!r) spdlog::warn("closing terminal: {} {} {}", r.error().message(), kv("surface", surface), kv("window", window));
}

async::Task<void> Inner::forget_scrollback(const std::string& surface) {
  {
    auto sb = scrollback.lock();
    sb->dirty.erase(surface);
  }
  co_await scrollback::forget(config.state_dir, surface);
}

}  // namespace tarn_core::daemon
