// Notifications, the activity log, terminal bindings and resume records.

#include <algorithm>
#include <unordered_set>

#include "tarn_core/tree/session_state.hpp"
#include "tree/internal.hpp"

namespace tarn_core::tree {

using tarn_proto::Surface;

tarn_proto::Notification SessionState::add_notification(tarn_proto::Notification n) {
  n.id = "n";
  n.id += std::to_string(n.created_at);
  n.id += '-';
  n.id += std::to_string(counters.notification);
  ++counters.notification;
  if (n.workspace) {
    for (auto& ws : workspaces)
      if (ws.id == *n.workspace) ++ws.unread_notifications;
  }
  notifications.push_back(n);
  return n;
}

void SessionState::push_log(tarn_proto::LogEntry entry) {
  logs.push_back(std::move(entry));
  if (logs.size() > kMaxLogEntries)
    logs.erase(logs.begin(), logs.end() - static_cast<std::ptrdiff_t>(kMaxLogEntries));
}

namespace {

// Removes an index entry only while it still names `surface`, so that a
// window or pane id tmux has since handed to another terminal keeps routing
// to that terminal.
void erase_if_names(TextMap<std::string>& index, std::string_view key, std::string_view surface) {
  auto it = index.find(key);
  if (it != index.end() && it->second == surface) index.erase(it);
}

}  // namespace

// tmux reuses window and pane ids after its server restarts, so a binding
// left over from an earlier window must never route output or a close to a
// surface that no longer owns that id.
void SessionState::set_term(std::string_view surface_arg, std::string_view window_arg,
                            std::string_view pane_arg) {
  const std::string surface(surface_arg), window(window_arg), pane(pane_arg);
  remove_term(surface);
  // Another surface still bound to this window or pane lost it when tmux
  // handed the id out again.
  if (auto it = term_by_window.find(window); it != term_by_window.end()) {
    const std::string other = it->second;
    if (const TermMeta* t = term(other); t && t->window == window) remove_term(other);
  }
  if (auto it = term_by_pane.find(pane); it != term_by_pane.end()) {
    const std::string other = it->second;
    if (const TermMeta* t = term(other); t && t->pane == pane) remove_term(other);
  }
  terms.insert_or_assign(surface, TermMeta{window, pane});
  term_by_window.insert_or_assign(window, surface);
  term_by_pane.insert_or_assign(pane, surface);
}

std::optional<TermMeta> SessionState::remove_term(std::string_view surface) {
  auto it = terms.find(surface);
  if (it == terms.end()) return std::nullopt;
  const std::string id = it->first;
  TermMeta meta = std::move(it->second);
  terms.erase(it);
  erase_if_names(term_by_window, meta.window, id);
  erase_if_names(term_by_pane, meta.pane, id);
  return meta;
}

std::optional<std::string> SessionState::remove_window(std::string_view window) {
  auto it = term_by_window.find(window);
  if (it == term_by_window.end()) return std::nullopt;
  std::string surface = it->second;
  auto bound = terms.find(surface);
  if (bound == terms.end() || bound->second.window != window) {
    // A stale entry: the surface has moved on to another window.
    term_by_window.erase(it);
    return std::nullopt;
  }
  remove_term(surface);
  return surface;
}

const TermMeta* SessionState::term(std::string_view surface) const {
  auto it = terms.find(surface);
  return it == terms.end() ? nullptr : &it->second;
}

std::optional<TermMeta> SessionState::term_cloned(std::string_view surface) const {
  if (const TermMeta* t = term(surface)) return *t;
  return std::nullopt;
}

std::optional<std::string> SessionState::surface_of_pane(std::string_view tmux_pane) const {
  auto it = term_by_pane.find(tmux_pane);
  if (it == term_by_pane.end()) return std::nullopt;
  return it->second;
}

Surface* SessionState::set_surface_tmux(std::string_view surface, std::string_view tmux_pane) {
  Surface* s = surface_mut(surface);
  if (!s) return nullptr;
  if (auto* t = as_terminal(*s)) t->tmux_pane = std::string(tmux_pane);
  return s;
}

Surface* SessionState::set_pane_surface_size(std::string_view surface, std::uint16_t cols,
                                             std::uint16_t rows) {
  Surface* s = surface_mut(surface);
  if (!s) return nullptr;
  if (auto* t = as_terminal(*s)) {
    t->cols = cols;
    t->rows = rows;
  }
  return s;
}

TermResume& SessionState::resume_mut(std::string_view surface) {
  auto it = resume.find(surface);
  if (it == resume.end()) it = resume.emplace(std::string(surface), TermResume{}).first;
  return it->second;
}

void SessionState::prune_resume() {
  const std::vector<std::string> refs = all_surface_refs();
  const std::unordered_set<std::string_view> live(refs.begin(), refs.end());
  std::erase_if(resume, [&](const auto& entry) { return !live.contains(entry.first); });
}

bool valid_agent_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace tarn_core::tree
