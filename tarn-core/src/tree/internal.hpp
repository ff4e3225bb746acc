#pragma once
// Helpers shared by the tree model's source files.

#include <cstddef>
#include <optional>
#include <string_view>

#include "tarn_core/tree/session_state.hpp"

namespace tarn_core::tree {

// Positions of a surface: workspace, pane within it, tab within the pane.
struct SurfacePos {
  std::size_t workspace = 0;
  std::size_t pane = 0;
  std::size_t surface = 0;
};

// The first surface with that id, in list order.
std::optional<SurfacePos> find_surface(const SessionState& st, std::string_view id);

inline tarn_proto::surface_kind::Terminal* as_terminal(tarn_proto::Surface& s) {
  return std::get_if<tarn_proto::surface_kind::Terminal>(&s.kind);
}

}  // namespace tarn_core::tree
