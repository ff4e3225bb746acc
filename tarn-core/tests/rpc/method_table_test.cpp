/*
 * Checks at compile time that in_name_order accepts sorted and empty tables and rejects a
 * misordered one, then checks at run time that find_by_name matches whole names only.
 */
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "tarn_core/rpc/method_table.hpp"

namespace tarn_core::rpc {
namespace {

struct Row {
  std::string_view name;
  int value;
};

constexpr auto kRows = std::to_array<Row>({{"a.one", 1}, {"b.two", 2}, {"b.two.more", 3}, {"c", 4}});
static_assert(in_name_order(kRows));
static_assert(!in_name_order(std::to_array<Row>({{"b", 1}, {"a", 2}})));
static_assert(in_name_order(std::array<Row, 0>{}));

TEST(MethodTable, FindsExactNamesOnly) {
  struct Case {
    std::string_view name;
    int want;  // 0: not found
  };
  const Case cases[] = {
      {"a.one", 1}, {"b.two", 2}, {"b.two.more", 3}, {"c", 4},  // first, middle, longer twin, last
      {"", 0},      {"a", 0},     {"b.tw", 0},       {"b.two.", 0}, {"d", 0}, {"A.one", 0},
  };
  for (const auto& c : cases) {
    const Row* row = find_by_name(kRows, c.name);
    // A null row is compared as 0, so no row in kRows may itself hold the value 0, or a miss would
    // look like a hit.
    EXPECT_EQ(row ? row->value : 0, c.want) << c.name;
  }
  EXPECT_EQ(find_by_name(std::array<Row, 0>{}, "a"), nullptr);
}

}  // namespace
}  // namespace tarn_core::rpc
