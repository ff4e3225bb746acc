/*
 * Checks the layout tree functions on their own, without a session around them. Layouts are
 * written as text, parsed by layout(), edited, and turned back into text by show(), so an expected
 * result covers structure, direction and ratio at once. H and V name the direction of a split, and
 * a number after the letter is its ratio.
 */
#include "tarn_core/tree/layout.hpp"

#include <gtest/gtest.h>

#include "tree/test_util.hpp"

namespace tarn_core::tree {
namespace {

using tarn_proto::kMaxSplitDepth;
using testing::layout;
using testing::show;

// The new pane is pane:2 in all rows, so the table only names the target and the side.
struct SplitCase {
  const char* before;
  const char* target;
  SplitSide side;
  const char* after;  // nullptr: refused, layout unchanged
};

TEST(TreeLayout, SplitPutsTheNewPaneOnTheGivenSide) {
  const SplitCase cases[] = {
      {"pane:1", "pane:1", SplitSide::Left, "H(pane:2,pane:1)"},
      {"pane:1", "pane:1", SplitSide::Right, "H(pane:1,pane:2)"},
      {"pane:1", "pane:1", SplitSide::Up, "V(pane:2,pane:1)"},
      {"pane:1", "pane:1", SplitSide::Down, "V(pane:1,pane:2)"},
      // Only the target's leaf changes; other splits keep direction and ratio.
      {"H0.3(pane:1,V(pane:3,pane:4))", "pane:3", SplitSide::Right,
       "H0.3(pane:1,V(H(pane:3,pane:2),pane:4))"},
      // The first leaf in depth-first order, `first` before `second`.
      {"V(H(pane:5,pane:1),pane:1)", "pane:1", SplitSide::Down, "V(H(pane:5,V(pane:1,pane:2)),pane:1)"},
      {"H(pane:1,pane:3)", "pane:9", SplitSide::Left, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " split " + c.target);
    auto l = layout(c.before);
    // A null `after` stands for both the false return value and the unchanged text, so a refusal
    // is checked on both counts.
    EXPECT_EQ(split_layout(l, c.target, "pane:2", c.side), c.after != nullptr);
    EXPECT_EQ(show(l), c.after ? c.after : c.before);
  }
}

TEST(TreeLayout, SplitStopsAtTheDepthLimit) {
  // A chain in which pane:0 lies kMaxSplitDepth - 1 splits deep.
  auto l = layout("pane:0");
  // Splitting the same leaf over and over adds one level per round, which makes the chain as deep
  // as possible with the fewest panes.
  for (std::size_t i = 1; i < kMaxSplitDepth; ++i)
    ASSERT_TRUE(split_layout(l, "pane:0", "pane:" + std::to_string(i), SplitSide::Right));
  EXPECT_EQ(layout_leaf_depth(l, "pane:0"), kMaxSplitDepth - 1);
  ASSERT_TRUE(split_layout(l, "pane:0", "pane:deep", SplitSide::Down));
  EXPECT_EQ(layout_leaf_depth(l, "pane:0"), kMaxSplitDepth);

  const auto before = l;
  // Both leaves of the deepest split are at the limit, so neither can be split again.
  EXPECT_FALSE(split_layout(l, "pane:0", "pane:x", SplitSide::Left));
  EXPECT_FALSE(split_layout(l, "pane:deep", "pane:x", SplitSide::Left));
  EXPECT_EQ(l, before);
  // Shallower leaves still split.
  EXPECT_TRUE(split_layout(l, "pane:1", "pane:x", SplitSide::Left));
}

// A split never stays behind with one child. The survivor replaces it with its own direction and
// ratio intact: without pane:1, V0.7 moves up and the outer 0.3 is dropped.
TEST(TreeLayout, RemoveLetsTheSiblingTakeTheParentsPlace) {
  struct Case {
    const char* before;
    const char* pane;
    const char* after;  // nullptr: nothing left
  };
  const Case cases[] = {
      {"H0.3(pane:1,V0.7(pane:2,pane:3))", "pane:2", "H0.3(pane:1,pane:3)"},
      {"H0.3(pane:1,V0.7(pane:2,pane:3))", "pane:1", "V0.7(pane:2,pane:3)"},
      {"H0.3(V0.7(pane:2,pane:3),pane:1)", "pane:3", "H0.3(pane:2,pane:1)"},
      {"H(pane:1,pane:2)", "pane:9", "H(pane:1,pane:2)"},
      {"pane:1", "pane:1", nullptr},
      {"pane:1", "pane:2", "pane:1"},
      // Only one occurrence goes: a direct leaf child before a deeper one.
      {"H(V(pane:1,pane:2),pane:1)", "pane:1", "V(pane:1,pane:2)"},
      {"H(V(pane:1,pane:2),pane:3)", "pane:1", "H(pane:2,pane:3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " without " + c.pane);
    auto rest = remove_pane_layout(layout(c.before), c.pane);
    // An unknown pane gives the layout back unchanged; an empty result means that the only leaf
    // was removed. The two must not be mixed up.
    ASSERT_EQ(rest.has_value(), c.after != nullptr);
    if (rest) {
      EXPECT_EQ(show(*rest), c.after);
    }
  }
}

TEST(TreeLayout, SwapExchangesNamesEverywhere) {
  auto l = layout("H0.3(pane:1,V(pane:2,H(pane:1,pane:3)))");
  // Both leaves named pane:1 change, and the single pane:3 changes the other way in the same pass.
  swap_layout_panes(l, "pane:1", "pane:3");
  EXPECT_EQ(show(l), "H0.3(pane:3,V(pane:2,H(pane:3,pane:1)))");
  // pane:9 is not in the layout, so the swap amounts to renaming pane:2. The function does not
  // check that both names occur.
  swap_layout_panes(l, "pane:2", "pane:9");
  EXPECT_EQ(show(l), "H0.3(pane:3,V(pane:9,H(pane:3,pane:1)))");

  // Names viewed from the layout's own leaves.
  auto& s = std::get<tarn_proto::layout::Split>(l);
  // Both arguments refer to strings that the swap overwrites. Unless they are copied first, the
  // first rename would change the name being searched for.
  swap_layout_panes(l, std::get<tarn_proto::layout::Pane>(*s.first).pane,
                    std::get<tarn_proto::layout::Pane>(*std::get<tarn_proto::layout::Split>(*s.second).first).pane);
  EXPECT_EQ(show(l), "H0.3(pane:9,V(pane:3,H(pane:9,pane:1)))");
}

TEST(TreeLayout, ContainsAndDepth) {
  const auto l = layout("H(pane:1,V(pane:2,pane:3))");
  EXPECT_TRUE(layout_contains(l, "pane:3"));
  EXPECT_FALSE(layout_contains(l, "pane:4"));
  // Depth is the number of splits above a leaf, so a lone pane has depth 0, and a missing one has
  // none.
  EXPECT_EQ(layout_leaf_depth(l, "pane:1"), 1u);
  EXPECT_EQ(layout_leaf_depth(l, "pane:3"), 2u);
  EXPECT_EQ(layout_leaf_depth(l, "pane:4"), std::nullopt);
  EXPECT_EQ(layout_leaf_depth(layout("pane:1"), "pane:1"), 0u);
}

// A split reaches its children through pointers, so a copy that shared them would let the swap in
// b show up in a.
TEST(TreeLayout, CopiesAreDeep) {
  auto a = layout("H(pane:1,pane:2)");
  auto b = a;
  swap_layout_panes(b, "pane:1", "pane:2");
  EXPECT_EQ(show(a), "H(pane:1,pane:2)");
  EXPECT_EQ(show(b), "H(pane:2,pane:1)");
}

}  // namespace
}  // namespace tarn_core::tree
