/*
 * Turns short text into layouts, panes and workspaces, and turns those models back into the same
 * notation, so that a failed comparison reads as text. workspace() hands its pane texts to pane()
 * and its layout text to layout(), and the show() overloads run the other way, from a workspace
 * down to its splits and surfaces. The layout parser works on a string_view passed by reference,
 * so a recursive call begins where the one before it stopped. Saved and Snapshot copy parts of a
 * SessionState, to be compared by value before and after an operation. GoogleTest finds the
 * PrintTo overloads by argument-dependent lookup, so they must stay in a namespace associated with
 * the types they print.
 */
#pragma once
// Compact builders and printers for tree tests.
//
// Layouts are written "H(pane:1,V(pane:2,pane:3))": H and V are horizontal
// and vertical splits at ratio 0.5; another ratio follows the letter, as in
// "H0.3(pane:1,pane:2)". Panes are written "pane:1[surface:1*,surface:2]",
// the star marking the active surface.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarn_core/tree/session_state.hpp"

namespace tarn_core::tree {

// Readable failure output for the model's result types.
inline void PrintTo(MoveError e, std::ostream* os) {
  // The enumerator's value is the index, so the names must keep the enum's order. A new enumerator
  // needs its name at the same position, or the index runs past the table.
  constexpr const char* names[] = {"SurfaceNotFound", "PaneNotFound", "DifferentWorkspaces", "OnlySurface",
                                   "TooDeep"};
  *os << names[static_cast<int>(e)];
}
inline void PrintTo(FolderMove m, std::ostream* os) {
  constexpr const char* names[] = {"FolderNotFound", "ParentNotFound", "Cycle", "Moved"};
  *os << names[static_cast<int>(m)];
}
inline void PrintTo(const Removed& r, std::ostream* os) {
  *os << "Removed{" << r.surfaces.size() << " surfaces, workspace " << r.workspace.value_or("-") << "}";
}
inline void PrintTo(const Transferred& t, std::ostream* os) {
  *os << "Transferred{" << t.pane << ", " << t.removed_workspace.value_or("-") << "}";
}
inline void PrintTo(const NewWorkspace& n, std::ostream* os) { *os << "{" << n.workspace << ", " << n.pane << "}"; }
inline void PrintTo(const Counters& c, std::ostream* os) { *os << tarn_proto::to_json(c); }
inline void PrintTo(const TermMeta& t, std::ostream* os) { *os << "{" << t.window << ", " << t.pane << "}"; }
// Lookup reaches this overload through MoveError, a template argument of the expected.
// PrintToString then picks the overload for the value's own type.
template <class T>
void PrintTo(const std::expected<T, MoveError>& r, std::ostream* os) {
  if (r) {
    *os << ::testing::PrintToString(*r);
  } else {
    PrintTo(r.error(), os);
  }
}

}  // namespace tarn_core::tree

namespace tarn_core::tree::testing {

using tarn_proto::Layout;
using LayoutPane = tarn_proto::layout::Pane;
using LayoutSplit = tarn_proto::layout::Split;
using tarn_proto::Pane;
using tarn_proto::SplitDirection;
using tarn_proto::Surface;
using tarn_proto::Workspace;

inline Surface terminal(std::string id, std::string title = "sh") {
  return Surface{.id = std::move(id), .title = std::move(title),
                 .kind = tarn_proto::surface_kind::Terminal{.tmux_pane = std::nullopt, .cols = 80, .rows = 24}};
}

inline Surface browser(std::string id, std::string url = "https://example.com/") {
  return Surface{.id = std::move(id), .title = "page",
                 .kind = tarn_proto::surface_kind::Browser{.url = std::move(url)}};
}

namespace detail {
// Takes one layout off the front of s and leaves s at the character after it. For
// "H0.3(pane:1,pane:2)" the first call inside stops at the comma, the second at the parenthesis,
// and removing that leaves s empty.
inline Layout parse(std::string_view& s) {
  // A leading H or V alone does not make a split: a "(" must also come before the next "," or ")".
  // In "V(H1,V(a,b))" the rest "H1,V(a,b))" has its comma at 2 and "(" at 4, so H1 is read as a
  // pane.
  if (!s.empty() && (s.front() == 'H' || s.front() == 'V') && s.find('(') != std::string_view::npos &&
      s.find('(') < s.find_first_of(",)")) {
    LayoutSplit split;
    split.direction = s.front() == 'H' ? SplitDirection::Horizontal : SplitDirection::Vertical;
    s.remove_prefix(1);
    const std::size_t open = s.find('(');
    // In "H(" nothing stands before the parenthesis, open is 0 and the split keeps its default
    // ratio. In "H0.3(" open is 3 and from_chars reads "0.3".
    if (open > 0) {
      float r = 0;
      std::from_chars(s.data(), s.data() + open, r);
      split.ratio = r;
    }
    s.remove_prefix(open + 1);
    split.first = parse(s);
    if (s.empty() || s.front() != ',') throw std::invalid_argument("layout: expected ,");
    s.remove_prefix(1);
    split.second = parse(s);
    if (s.empty() || s.front() != ')') throw std::invalid_argument("layout: expected )");
    s.remove_prefix(1);
    return Layout{std::move(split)};
  }
  // Without a delimiter find_first_of gives npos, which min turns into the length, so a lone
  // "pane:1" is taken whole. Empty text gives a leaf with an empty name, not an exception.
  const std::size_t end = std::min(s.find_first_of(",)"), s.size());
  Layout leaf{LayoutPane{std::string(s.substr(0, end))}};
  s.remove_prefix(end);
  return leaf;
}
}  // namespace detail

inline Layout layout(std::string_view text) {
  Layout l = detail::parse(text);
  // parse() has advanced text itself, so "H(a,b)c" leaves "c" here and throws.
  if (!text.empty()) throw std::invalid_argument("layout: trailing text");
  return l;
}

inline std::string show(const Layout& l) {
  if (const auto* leaf = std::get_if<LayoutPane>(&l)) return leaf->pane;
  const auto& s = std::get<LayoutSplit>(l);
  std::string out = s.direction == SplitDirection::Horizontal ? "H" : "V";
  if (s.ratio != 0.5f) {
    char buf[32];
    // to_chars writes the shortest digits that read back as the same float, so 0.3f prints as
    // "0.3" and matches the text it was built from.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s.ratio);
    out.append(buf, end);
  }
  return out + "(" + show(*s.first) + "," + show(*s.second) + ")";
}

// "pane:1[surface:1*,surface:2]": a pane of terminal surfaces.
inline Pane pane(std::string_view text) {
  Pane p;
  const std::size_t open = text.find('[');
  p.id = std::string(text.substr(0, open));
  // Both brackets are required, even for no surfaces, as in "pane:1[]". There open is 6 and the
  // size 8, so the length is 0 and the loop does not run.
  std::string_view rest = text.substr(open + 1, text.size() - open - 2);
  while (!rest.empty()) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    std::string_view item = rest.substr(0, comma);
    const bool active = !item.empty() && item.back() == '*';
    if (active) item.remove_suffix(1);
    p.surfaces.push_back(terminal(std::string(item)));
    // With several stars the last one wins; with none active_surface stays unset.
    if (active) p.active_surface = std::string(item);
    // The last item has no comma, so comma + 1 would pass the end of rest; min keeps the step
    // within it.
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return p;
}

inline std::string show(const Pane& p) {
  std::string out = p.id + "[";
  for (std::size_t i = 0; i < p.surfaces.size(); ++i) {
    if (i) out += ",";
    out += p.surfaces[i].id;
    if (p.active_surface == p.surfaces[i].id) out += "*";
  }
  out += "]";
  // An active surface that the pane does not hold is added after "!", as in
  // "pane:1[surface:2]!surface:9", so a dangling id shows up in comparisons.
  if (p.active_surface && std::none_of(p.surfaces.begin(), p.surfaces.end(),
                                       [&](const Surface& s) { return s.id == p.active_surface; }))
    out += "!" + *p.active_surface;
  return out;
}

// A workspace with the given panes and layout, focused on `focus` (none when empty).
inline Workspace workspace(std::string id, std::initializer_list<std::string_view> panes,
                           std::string_view layout_text, std::string focus = "") {
  Workspace ws;
  ws.id = std::move(id);
  ws.title = ws.id;
  ws.cwd = "/tmp";
  for (std::string_view p : panes) ws.panes.push_back(pane(p));
  // Nothing checks that the layout names the same panes as the list, so a test must keep the two
  // in step.
  ws.layout = layout(layout_text);
  if (!focus.empty()) ws.focused_pane = std::move(focus);
  return ws;
}

// "layout | panes... | focus=pane:1"
inline std::string show(const Workspace& ws) {
  std::string out = show(ws.layout) + " |";
  for (const Pane& p : ws.panes) out += " " + show(p);
  out += " | focus=" + ws.focused_pane.value_or("-");
  return out;
}

// The persisted fields of a model, compared as a whole.
struct Saved {
  tarn_proto::Tree tree;
  Counters counters;
  std::vector<tarn_proto::Notification> notifications;
  std::vector<tarn_proto::LogEntry> logs;
  TextMap<TermResume> resume;

  explicit Saved(const SessionState& st)
      : tree(st.to_tree()), counters(st.counters), notifications(st.notifications), logs(st.logs),
        resume(st.resume) {}
  // A member added to this struct joins the comparison by itself; a field of SessionState that is
  // not copied here goes unnoticed.
  friend bool operator==(const Saved&, const Saved&) = default;
  friend void PrintTo(const Saved& s, std::ostream* os) {
    *os << tarn_proto::to_json(s.tree) << " " << tarn_proto::to_json(s.counters) << " "
        << tarn_proto::to_json(s.notifications) << " " << tarn_proto::to_json(s.logs) << " "
        << tarn_proto::to_json(s.resume);
  }
};

inline std::vector<std::string> ids(const std::vector<Workspace>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.id);
  return out;
}

// Everything an operation may change, to check that a failure changed nothing.
struct Snapshot {
  // Just the tree and counters are compared; a change in notifications, logs or resume shows in
  // Saved, not here.
  tarn_proto::Tree tree;
  Counters counters;
  explicit Snapshot(const SessionState& st) : tree(st.to_tree()), counters(st.counters) {}
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace tarn_core::tree::testing
