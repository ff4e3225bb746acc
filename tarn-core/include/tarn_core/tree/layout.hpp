#pragma once
// Operations on a workspace's split tree. Every walk goes depth-first,
// `first` before `second`, so "the first leaf naming a pane" is well defined.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarn_proto/tree.hpp"

namespace tarn_core::tree {

// The side of an existing pane on which a new pane goes. Requests name it in
// their own parameters, so it has no JSON form.
enum class SplitSide : std::uint8_t { Left, Right, Up, Down };

// Replaces the first leaf naming `target` by a split (ratio 0.5) of that leaf
// and a new leaf naming `new_pane`, on `side` of it. False, changing nothing,
// when no leaf names `target` or that leaf already lies
// tarn_proto::kMaxSplitDepth deep.
bool split_layout(tarn_proto::Layout& layout, std::string_view target,
                  std::string_view new_pane, SplitSide side);

bool layout_contains(const tarn_proto::Layout& layout, std::string_view pane);

// Exchanges the names a and b on every leaf; shape, directions and ratios stay.
void swap_layout_panes(tarn_proto::Layout& layout, std::string_view a, std::string_view b);

// The layout without the first leaf naming `pane`: that leaf's parent split
// gives way to its other child. Nothing when the layout was that one leaf.
std::optional<tarn_proto::Layout> remove_pane_layout(tarn_proto::Layout layout,
                                                     std::string_view pane);

// Number of splits above the first leaf naming `pane`, or nothing.
std::optional<std::size_t> layout_leaf_depth(const tarn_proto::Layout& layout,
                                             std::string_view pane);

}  // namespace tarn_core::tree
