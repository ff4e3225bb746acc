#pragma once
// A table of request methods: entries with a `name`, kept in name order so
// that a method is found by binary search and a misplaced row fails to
// compile.
//
//   constexpr auto kMethods = std::to_array<Method>({{"a.x", x}, {"b.y", y}});
//   static_assert(rpc::in_name_order(kMethods), "keep the method table in name order");
//   const Method* m = rpc::find_by_name(kMethods, "a.x");  // null when unknown

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace tarn_core::rpc {

template <class T, std::size_t N>
constexpr bool in_name_order(const std::array<T, N>& table) {
  return std::is_sorted(table.begin(), table.end(), [](const T& a, const T& b) { return a.name < b.name; });
}

template <class T, std::size_t N>
const T* find_by_name(const std::array<T, N>& table, std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const T& m, std::string_view n) { return m.name < n; });
  return it != table.end() && it->name == name ? &*it : nullptr;
}

}  // namespace tarn_core::rpc
