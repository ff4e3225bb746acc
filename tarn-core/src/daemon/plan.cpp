#include "daemon/plan.hpp"

#include "daemon/internal.hpp"
#include "tarn_core/text/text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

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

}  // namespace

namespace {

// Each window row by its pane id: the passes below look rows up per
// surface, and a tree of thousands must not make them quadratic.
std::unordered_map<std::string_view, const tmux::WinInfo*> rows_by_pane(const std::vector<tmux::WinInfo>& rows) {
  std::unordered_map<std::string_view, const tmux::WinInfo*> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.emplace(r.pane_id, &r);
  return out;
}

// Each tagged window by its tag, in tmux's order.
std::unordered_map<std::string_view, std::vector<const tmux::WinInfo*>> rows_by_tag(
    const std::vector<tmux::WinInfo>& rows) {
  std::unordered_map<std::string_view, std::vector<const tmux::WinInfo*>> out;
  for (const auto& r : rows)
    if (r.surface) out[*r.surface].push_back(&r);
  return out;
}

// tmux numbers the windows of one server upwards and never hands a number
// out twice: the lower, the earlier made.
std::uint64_t window_number(std::string_view window) {
  std::uint64_t n = UINT64_MAX;
  if (window.size() > 1 && window.front() == '@')
    (void)std::from_chars(window.data() + 1, window.data() + window.size(), n);
  return n;
}

// Of the windows carrying a terminal's tag, the one that is the terminal.
const tmux::WinInfo* terminal_window(const std::vector<const tmux::WinInfo*>& tagged,
                                     const std::optional<std::string>& saved_pane) {
  if (saved_pane)
    for (const auto* r : tagged)
      if (r->pane_id == *saved_pane) return r;
  return *std::min_element(tagged.begin(), tagged.end(), [](const auto* a, const auto* b) {
    return window_number(a->window_id) < window_number(b->window_id);
  });
}

// Calls f(workspace, surface) for every surface in tree order, once per id
// (the first, should an id appear twice).
template <class F>
void each_surface(const tree::SessionState& tree, F&& f) {
  std::unordered_set<std::string_view> seen;
  for (const auto& ws : tree.workspaces)
    for (const auto& pane : ws.panes)
      for (const auto& sf : pane.surfaces)
        if (seen.insert(sf.id).second) f(ws, sf);
}

}  // namespace

ReconcilePlan plan_reconcile(const tree::SessionState& tree, const std::vector<tmux::WinInfo>& rows,
                             const std::unordered_set<std::string>& pending,
                             const std::unordered_set<std::string>& closed, bool keep_browsers,
                             const tree::Counters& promised) {
  ReconcilePlan plan;
  const auto by_tag = rows_by_tag(rows);
  std::unordered_set<std::string> in_tree, building;
  for (const auto& [n, imp] : tree.imports) building.insert(imp.made.begin(), imp.made.end());
  each_surface(tree, [&](const tarn_proto::Workspace& ws, const tarn_proto::Surface& sf) {
    const std::string& id = sf.id;
    if (std::holds_alternative<Browser>(sf.kind)) {
      if (!keep_browsers)
        plan.drop.push_back(id);
      else
        in_tree.insert(id);
      return;
    }
    in_tree.insert(id);
    const auto& term = std::get<Terminal>(sf.kind);
    // By its tag, never by a pane id alone: pane ids start again at %0
    // after a tmux restart, and one may name some other window.
    static const std::vector<const tmux::WinInfo*> none;
    const auto tagged_it = by_tag.find(id);
    const auto& tagged = tagged_it == by_tag.end() ? none : tagged_it->second;
    const tmux::WinInfo* window = nullptr;
    if (!tagged.empty()) window = terminal_window(tagged, term.tmux_pane);
    // A terminal being made again is bound by its re-creation: a window of
    // its tag under another pane may be the one being made.
    if (window && pending.contains(id) && window->pane_id != term.tmux_pane) window = nullptr;
    if (window) {
      plan.bind.emplace_back(id, *window);
      if (window->import && !building.contains(id)) plan.finished.push_back(*window);
      if (!pending.contains(id))
        for (const auto* r : tagged)
          if (r != window) plan.second.push_back(SecondWindow{id, window->window_id, *r});
      return;
    }
    if (pending.contains(id)) return;
    Respawn r;
    r.surface = id;
    r.workspace = ws.id;
    r.title = sf.title;
    r.cols = term.cols;
    r.rows = term.rows;
    r.workspace_cwd = ws.cwd;
    if (auto it = tree.resume.find(id); it != tree.resume.end()) {
      r.cwd = it->second.cwd;
      r.agent = it->second.agent;
    }
    plan.respawn.push_back(std::move(r));
  });

  // The ids in use as the windows below are taken in, from what requests
  // under way may still take on. The tags observed on the way raise no
  // counter near kLastId: those past 2^53 are refused.
  tree::Counters in_use = counters_plus(tree.counters, promised);

  // A surface adopted from one window is in the tree for the windows after
  // it: they are its second windows.
  std::unordered_map<std::string, std::string> adopted;  // surface -> its window
  for (const auto& row : rows) {
    if (!row.surface) continue;
    const std::string& s = *row.surface;
    if (in_tree.contains(s)) continue;
    if (auto it = adopted.find(s); it != adopted.end()) {
      plan.second.push_back(SecondWindow{s, it->second, row});
      continue;
    }
    if (row.import) {
      plan.unfinished.push_back(row);
      continue;
    }
    if (closed.contains(s)) {
      plan.kill.push_back(row);
      continue;
    }
    if (number_too_large(s) || (row.workspace && number_too_large(*row.workspace))) {
      plan.refused.push_back(row);
      continue;
    }
    // A new pane, and a new workspace unless its tag names one.
    if (in_use.pane == kLastId || (!row.workspace && in_use.workspace == kLastId)) {
      plan.no_id.push_back(row);
      continue;
    }
    ++in_use.pane;
    if (!row.workspace) ++in_use.workspace;
    adopted.emplace(s, row.window_id);
    plan.adopt.push_back(row);
  }
  // Each second window becomes a surface of its own, in a pane of its own
  // in the workspace of the terminal it was the second of.
  std::erase_if(plan.second, [&](const SecondWindow& w) {
    if (in_use.surface == kLastId || in_use.pane == kLastId) {
      plan.no_id.push_back(w.row);
      return true;
    }
    ++in_use.surface;
    ++in_use.pane;
    return false;
  });
  return plan;
}

RespawnStart plan_respawn(const Respawn& r, const std::string& home, std::unordered_set<std::string>& chosen,
                          const std::function<bool(const std::string&)>& is_dir) {
  auto dir = [&](const std::string& path) { return path.starts_with('/') && is_dir(path); };
  RespawnStart start;
  const bool cwd_there = r.cwd && dir(*r.cwd);
  start.dir = cwd_there ? *r.cwd : dir(r.workspace_cwd) ? r.workspace_cwd : home;
  const bool gone = r.cwd && !cwd_there;
  if (r.agent && !gone) {
    start.resume = resume_command(*r.agent);
    if (start.resume && !chosen.insert(r.agent->id).second) start.resume.reset();
  }
  start.dir_gone = gone && r.agent.has_value();
  const bool ws_gone = !r.cwd && !r.workspace_cwd.empty() && !dir(r.workspace_cwd);
  start.elsewhere = !start.dir_gone && (gone || ws_gone);
  return start;
}

std::optional<std::string> respawn_summary(std::size_t resumed, const std::vector<std::string>& gone_titles,
                                           const std::vector<std::string>& elsewhere_titles) {
  std::vector<std::string> lines;
  if (resumed > 0)
    lines.push_back(fmt::format("Resumed {} Claude session{} after tmux restarted.", resumed, resumed == 1 ? "" : "s"));
  if (!gone_titles.empty())
    lines.push_back(fmt::format("Could not resume in {}: saved directory is gone.", fmt::join(gone_titles, ", ")));
  if (!elsewhere_titles.empty())
    lines.push_back(
        fmt::format("Started {} in another directory: saved directory is gone.", fmt::join(elsewhere_titles, ", ")));
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, " "));
}

void note_activity(std::unordered_map<std::string, std::uint64_t>& activity, std::unordered_set<std::string>& dirty,
                   const std::vector<tmux::WinInfo>& rows) {
  std::unordered_set<std::string_view> tagged;
  for (const auto& row : rows) {
    if (!row.surface) continue;
    tagged.insert(*row.surface);
    auto [it, fresh] = activity.try_emplace(*row.surface, row.activity);
    if (!fresh && it->second != row.activity) {
      it->second = row.activity;
      dirty.insert(*row.surface);
    }
  }
  std::erase_if(activity, [&](const auto& e) { return !tagged.contains(e.first); });
}

CapturePlan plan_capture(const tree::SessionState& tree, const std::vector<tmux::WinInfo>& rows,
                         const std::unordered_set<std::string>& taken) {
  CapturePlan plan;
  const auto by_pane = rows_by_pane(rows);
  each_surface(tree, [&](const tarn_proto::Workspace&, const tarn_proto::Surface& sf) {
    if (!std::holds_alternative<Terminal>(sf.kind)) return;
    const std::string& id = sf.id;
    if (taken.contains(id)) {
      bool target = false;
      // Only a pane whose window still carries this surface's tag: after a
      // tmux restart the pane id may belong to another window.
      // A surface queued for re-creation has no binding until its new
      // window binds it (reconciliation drops the old one).
      if (const auto* term = tree.term(id)) {
        auto it = by_pane.find(term->pane);
        target = it != by_pane.end() && it->second->surface == id;
        if (target) plan.targets.emplace_back(id, term->pane);
      }
      if (!target) plan.later.push_back(id);
    }
    plan.terminals.push_back(id);
  });
  return plan;
}

namespace {

using Json = nlohmann::json;

const Json& member(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

std::string text_of(const Json& j, const char* key) {
  const Json& v = member(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The records of a list that have an id, by id; the first of a repeated id.
std::unordered_map<std::string, const Json*> by_id(const Json& list) {
  std::unordered_map<std::string, const Json*> out;
  if (!list.is_array()) return out;
  for (const auto& rec : list)
    if (member(rec, "id").is_string()) out.emplace(rec["id"].get<std::string>(), &rec);
  return out;
}

Json without(const Json& rec, std::initializer_list<const char*> keys) {
  Json out = rec;
  if (out.is_object())
    for (const char* k : keys) out.erase(k);
  return out;
}

// Workspaces or folders: `name` is the member that names one; `ignored`,
// members whose change is not worth telling.
void compare_records(const Json& saved, const Json& now, const char* name, std::initializer_list<const char*> ignored,
                     std::vector<std::string>& out) {
  const auto old = by_id(saved);
  const auto kept = by_id(now);
  auto label = [&](const Json& rec) { return text_of(rec, "id") + " " + text::debug_quote(text_of(rec, name)); };
  if (now.is_array())
    for (const auto& rec : now) {
      if (!member(rec, "id").is_string()) continue;
      auto it = old.find(rec["id"].get<std::string>());
      if (it == old.end())
        out.push_back(label(rec) + " (new)");
      else if (text_of(*it->second, name) != text_of(rec, name))
        out.push_back(label(rec) + " (renamed from " + text::debug_quote(text_of(*it->second, name)) + ")");
      else if (without(*it->second, ignored) != without(rec, ignored))
        out.push_back(label(rec) + " (changed)");
    }
  if (saved.is_array())
    for (const auto& rec : saved)
      if (member(rec, "id").is_string() && !kept.contains(rec["id"].get<std::string>()))
        out.push_back(label(rec) + " (closed)");
}

// A list member, or an empty list when it is missing or of another kind.
Json list_of(const Json& j, const char* key) {
  const Json& v = member(j, key);
  return v.is_array() ? v : Json::array();
}

std::string count_of(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::vector<std::string> unsaved_changes(const Json& on_disk, const Json& now) {
  std::vector<std::string> out;
  compare_records(list_of(on_disk, "workspaces"), list_of(now, "workspaces"), "title", {"git_branch", "ports", "pr"},
                  out);
  compare_records(list_of(on_disk, "folders"), list_of(now, "folders"), "name", {}, out);
  if (member(on_disk, "selected_workspace") != member(now, "selected_workspace"))
    out.push_back("the selected workspace");

  const Json saved_notes = list_of(on_disk, "notifications");
  const Json notes = list_of(now, "notifications");
  if (saved_notes != notes) {
    const auto old = by_id(saved_notes);
    const auto kept = by_id(notes);
    std::size_t added = 0;
    bool others = false;
    for (const auto& [id, rec] : kept) {
      auto it = old.find(id);
      if (it == old.end())
        ++added;
      else if (*it->second != *rec)
        others = true;
    }
    for (const auto& [id, rec] : old) others = others || !kept.contains(id);
    if (added > 0) out.push_back(count_of(added, "new notification", "new notifications"));
    if (others || added == 0) out.push_back("notifications read or cleared");
  }
  const Json saved_logs = list_of(on_disk, "logs");
  const Json logs = list_of(now, "logs");
  if (saved_logs != logs)
    out.push_back(logs.size() > saved_logs.size()
                      ? count_of(logs.size() - saved_logs.size(), "new log entry", "new log entries")
                      : "the activity log");
  auto records = [](const Json& j) {
    const Json& v = member(j, "resume");
    return v.is_object() ? v : Json::object();
  };
  if (records(on_disk) != records(now)) out.push_back("the agent sessions of terminals");
  // Every new workspace moves them too; alone, they are what a workspace
  // made and closed again left.
  if (out.empty() && member(on_disk, "counters") != member(now, "counters")) out.push_back("the id counters");
  return out;
}

bool ends_with_its_client(std::string_view method) {
  // Not "browser.open" nor "browser.tabs" (they make and close pages), nor
  // "browser.zoom" (its level and the page's metrics change in two steps).
  static constexpr std::string_view kPageOnly[] = {
      "browser.url",   "browser.get",    "browser.eval",    "browser.snapshot", "browser.link_at",
      "browser.goto",  "browser.back",   "browser.forward", "browser.reload",   "browser.stop",
      "browser.click", "browser.dblclick", "browser.hover", "browser.type",     "browser.fill",
      "browser.press", "browser.select", "browser.scroll",  "browser.wait",     "browser.screenshot",
      "browser.console", "browser.errors"};
  for (auto m : kPageOnly)
    if (m == method) return true;
  return false;
}

// ---------------------------------------------------------------- ids kept on disk

namespace {

constexpr std::uint64_t tree::Counters::* kCounterKinds[] = {
    &tree::Counters::folder, &tree::Counters::workspace, &tree::Counters::pane, &tree::Counters::surface,
    &tree::Counters::notification,
};

std::uint64_t plus_at_most_max(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

tree::Counters counters_plus(const tree::Counters& a, const tree::Counters& b) {
  tree::Counters out;
  for (const auto kind : kCounterKinds) out.*kind = plus_at_most_max(a.*kind, b.*kind);
  return out;
}

tree::Counters counters_minus(const tree::Counters& a, const tree::Counters& b) {
  tree::Counters out;
  for (const auto kind : kCounterKinds) out.*kind = a.*kind > b.*kind ? a.*kind - b.*kind : 0;
  return out;
}

tree::Counters counters_max(const tree::Counters& a, const tree::Counters& b) {
  tree::Counters out;
  for (const auto kind : kCounterKinds) out.*kind = std::max(a.*kind, b.*kind);
  return out;
}

tree::Counters counters_min(const tree::Counters& a, const tree::Counters& b) {
  tree::Counters out;
  for (const auto kind : kCounterKinds) out.*kind = std::min(a.*kind, b.*kind);
  return out;
}

bool counters_within(const tree::Counters& ids, const tree::Counters& kept) {
  return std::all_of(std::begin(kCounterKinds), std::end(kCounterKinds),
                     [&](const auto kind) { return ids.*kind <= kept.*kind; });
}

IdsPlan plan_ids(const tree::Counters& wanted, const tree::Counters& kept) {
  IdsPlan plan{std::nullopt, counters_within(wanted, kept)};
  tree::Counters marks = kept;
  bool low = false;
  for (const auto kind : kCounterKinds) {
    if (plus_at_most_max(wanted.*kind, kIdsLow) <= kept.*kind) continue;
    low = true;
    marks.*kind = std::max(kept.*kind, plus_at_most_max(wanted.*kind, kIdsAhead));
  }
  if (low && marks != kept) plan.write = marks;
  return plan;
}

std::vector<std::string_view> used_up_kinds(const tree::Counters& in_use) {
  static constexpr std::string_view kNames[] = {"folder", "workspace", "pane", "surface", "notification"};
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < std::size(kCounterKinds); ++i)
    if (in_use.*kCounterKinds[i] == kLastId) out.push_back(kNames[i]);
  return out;
}

std::optional<std::string> no_id_left(const tree::Counters& in_use) {
  const auto kinds = used_up_kinds(in_use);
  if (kinds.empty()) return std::nullopt;
  if (kinds.size() == 1)
    return fmt::format("no {} id is left: the {} counter is at {}, the largest it holds", kinds[0], kinds[0],
                       kLastId);
  std::string named;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    named += fmt::format("{}{}", i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ", kinds[i]);
  return fmt::format("no {} id is left: their counters are at {}, the largest they hold", named, kLastId);
}

}  // namespace tarn_core::daemon
