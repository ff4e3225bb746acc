// The control socket's line splitter fed in pieces of every size: the lines
// come out whole and in order wherever the pieces break, long ones included.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tarn_proto/rpc.hpp"

namespace tarn_proto {
namespace {

TEST(LineBufferPieces, LinesSurviveAnySplit) {
  const std::vector<std::string> lines = {"", "{\"id\":1}", std::string(70000, 'a'), "b", "", std::string(3, 'c')};
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  std::mt19937 rng(7);
  for (std::size_t piece : {1u, 2u, 3u, 7u, 4096u, 8192u, 0u}) {
    rpc::LineBuffer b;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = piece ? piece : 1 + rng() % 9000;
      b.append(std::string_view(text).substr(at, n));
      at += n;
      while (auto line = b.next()) got.push_back(*line);
    }
    EXPECT_EQ(got, lines) << "pieces of " << piece;
    EXPECT_EQ(b.pending(), 0u);
  }
}

}  // namespace
}  // namespace tarn_proto
