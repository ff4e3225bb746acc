/*
 * Searches and edits a pane layout: a binary tree whose leaves name panes and whose splits own two
 * child layouts. Splitting and the depth query share one depth-first search, which yields the
 * first matching leaf and the number of splits above it, while swapping and removal walk the tree
 * themselves. Splits and swaps change the caller's tree in place; removal takes the tree by value
 * and hands back what is left. Both children of a split are dereferenced without a check, so they
 * must be filled in before a layout comes here.
 */
#include "tarn_core/tree/layout.hpp"

#include <utility>

namespace tarn_core::tree {

using tarn_proto::Layout;
using tarn_proto::SplitDirection;
using LayoutPane = tarn_proto::layout::Pane;
using LayoutSplit = tarn_proto::layout::Split;

namespace {

const LayoutPane* as_leaf(const Layout& l) { return std::get_if<LayoutPane>(&l); }
LayoutSplit* as_split(Layout& l) { return std::get_if<LayoutSplit>(&l); }
const LayoutSplit* as_split(const Layout& l) { return std::get_if<LayoutSplit>(&l); }

bool is_leaf_of(const Layout& l, std::string_view pane) {
  const LayoutPane* leaf = as_leaf(l);
  return leaf && leaf->pane == pane;
}

// The first leaf naming `pane`, and in `found_depth` the number of splits above it.
template <class L>
L* find_leaf(L& l, std::string_view pane, std::size_t depth, std::size_t& found_depth) {
  if (const LayoutPane* leaf = as_leaf(l)) {
    if (leaf->pane != pane) return nullptr;
    found_depth = depth;
    return &l;
  }
  auto& s = *as_split(l);
  // The first child is searched before the second, so a pane named twice resolves to the leaf on
  // the first side. `found_depth` is written on a hit and left alone otherwise.
  if (L* hit = find_leaf<L>(*s.first, pane, depth + 1, found_depth)) return hit;
  return find_leaf<L>(*s.second, pane, depth + 1, found_depth);
}

}  // namespace

bool split_layout(Layout& layout, std::string_view target, std::string_view new_pane,
                  SplitSide side) {
  std::size_t depth = 0;
  Layout* leaf = find_leaf(layout, target, 0, depth);
  // The leaf's two successors will sit one split deeper, so a leaf already at the limit is
  // refused. Nothing has been changed by then.
  if (!leaf || depth >= tarn_proto::kMaxSplitDepth) return false;

  const bool horizontal = side == SplitSide::Left || side == SplitSide::Right;
  const bool new_first = side == SplitSide::Left || side == SplitSide::Up;
  // Moved out first, because the leaf's own node is about to be overwritten by the split that
  // takes this as a child.
  Layout existing = std::move(*leaf);
  Layout added{LayoutPane{std::string(new_pane)}};
  LayoutSplit split;
  split.direction = horizontal ? SplitDirection::Horizontal : SplitDirection::Vertical;
  split.ratio = 0.5f;
  // Splitting "a" with new pane "b" on the Left gives a horizontal split (b, a); on the Right it
  // gives (a, b).
  split.first = new_first ? std::move(added) : std::move(existing);
  split.second = new_first ? std::move(existing) : std::move(added);
  *leaf = std::move(split);
  return true;
}

bool layout_contains(const Layout& layout, std::string_view pane) {
  if (const LayoutPane* leaf = as_leaf(layout)) return leaf->pane == pane;
  const LayoutSplit& s = *as_split(layout);
  return layout_contains(*s.first, pane) || layout_contains(*s.second, pane);
}

namespace {

void swap_leaves(Layout& layout, const std::string& a, const std::string& b) {
  if (LayoutSplit* s = as_split(layout)) {
    swap_leaves(*s->first, a, b);
    swap_leaves(*s->second, a, b);
    return;
  }
  auto& leaf = std::get<LayoutPane>(layout);
  // The else-if renames a leaf at most once, so an "a" just turned into "b" is not turned back. If
  // just one of the two panes is in the layout, its leaf still takes the other name.
  if (leaf.pane == a) {
    leaf.pane = b;
  } else if (leaf.pane == b) {
    leaf.pane = a;
  }
}

}  // namespace

void swap_layout_panes(Layout& layout, std::string_view a, std::string_view b) {
  // Copies: a caller may pass views of the very leaves being renamed.
  swap_leaves(layout, std::string(a), std::string(b));
}

// The split that holds the pane gives way to the pane's sibling: (a, (b, c)) without b becomes (a,
// c). A lone leaf of that pane leaves nothing, and a layout without the pane comes back unchanged.
std::optional<Layout> remove_pane_layout(Layout layout, std::string_view pane) {
  LayoutSplit* s = as_split(layout);
  if (!s) {
    if (is_leaf_of(layout, pane)) return std::nullopt;
    return layout;
  }
  if (is_leaf_of(*s->first, pane)) return std::move(*s->second);
  if (is_leaf_of(*s->second, pane)) return std::move(*s->first);
  // A subtree that contains the pane is never a lone leaf here, so the
  // rebuilt subtree always exists.
  if (layout_contains(*s->first, pane)) {
    *s->first = *remove_pane_layout(std::move(*s->first), pane);
  } else if (layout_contains(*s->second, pane)) {
    *s->second = *remove_pane_layout(std::move(*s->second), pane);
  }
  return layout;
}

// Counts splits above the leaf: in (a, (b, c)), a is at 1 and c at 2, while a lone leaf is at 0.
std::optional<std::size_t> layout_leaf_depth(const Layout& layout, std::string_view pane) {
  std::size_t depth = 0;
  if (!find_leaf(layout, pane, 0, depth)) return std::nullopt;
  return depth;
}

}  // namespace tarn_core::tree
