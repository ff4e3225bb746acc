// Mangled input: every reader either gives a value or an error, never
// crashes, and whatever it accepts writes back to a text it reads the same.
// A seeded generator keeps runs repeatable.

#include <random>

#include <gtest/gtest.h>

#include "tarn_proto/frame.hpp"
#include "tarn_proto/records.hpp"

namespace tarn_proto {
namespace {

// Together the seeds use objects, arrays and numeric tags, so the edits land in each of those
// forms.
const char* const kSeeds[] = {
    R"({"type":"rpc","request":{"id":1,"method":"x","params":{"a":[1,2.5,-3,"\u00e9"],"b":null}}})",
    R"({"type":"browser_input","surface":"s","event":{"type":"key","action":"down","key":"a","code":"KeyA","text":"a","modifiers":[true]}})",
    R"({"type":"tree","tree":{"host":"h","folders":[["f","n",null,true]],"workspaces":[{"id":"w","title":"t","cwd":"/","agent":{"idle":null},"unread_notifications":1,"status_pills":[],"layout":{"type":"split","direction":"vertical","ratio":0.5,"first":["pane","p"],"second":[1,"horizontal",1,[0,"a"],["pane","b"]]},"panes":[{"id":"p","surfaces":[{"id":"s","title":"t","kind":1,"url":"u","loading":true,"can_go_back":false,"can_go_forward":false}]}]}]}})",
    R"(["app_browser_call",3,"surface:1",["eval","1"]])",
    R"({"type":"log","workspace":null,"entry":["warning","src","m\n\t",7]})",
};

std::string mangle(std::string s, std::mt19937& rng) {
  // JSON's own characters make edits that nearly parse; 0xff never occurs in UTF-8 and 0xc3 needs
  // a byte after it. The - 1 below leaves out the closing NUL.
  static const char kBytes[] = "{}[]\":,0123456789-+.eE \\unlltrue\xff\xc3\n";
  const int edits = 1 + static_cast<int>(rng() % 4);
  // An edit can empty the string, and the modulo by its size would then divide by zero.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const std::size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s.erase(at, 1 + rng() % 3); break;
      case 1: s.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]); break;
      case 2: s[at] = kBytes[rng() % (sizeof kBytes - 1)]; break;
      default: s = s.substr(0, at); break;
    }
  }
  return s;
}

// Compares the two written texts, since the input may differ from them in spacing or key order. A
// failed ASSERT returns from this function only, so the caller's loop goes on.
template <class T>
void check_round_trip(const std::string& text) {
  auto first = from_json<T>(text);
  if (!first) {
    EXPECT_FALSE(first.error().full().empty());
    return;
  }
  const std::string written = to_json(*first);
  auto second = from_json<T>(written);
  ASSERT_TRUE(second) << text << "\n" << written << "\n" << second.error().full();
  EXPECT_EQ(to_json(*second), written);
}

TEST(Robustness, ReadersSurviveMangledText) {
  // One generator runs through all the seeds, so adding or moving a seed changes the edits made to
  // those after it.
  std::mt19937 rng(20261212);
  for (const char* seed : kSeeds) {
    for (int i = 0; i < 3000; ++i) {
      const std::string text = mangle(seed, rng);
      check_round_trip<ClientMsg>(text);
      check_round_trip<ServerMsg>(text);
      auto node = json::parse_node(text);
      if (node) {
        (void)from_node<Workspace>(*node);
        (void)from_node<Layout>(*node);
      }
    }
  }
}

TEST(Robustness, FrameDecoderSurvivesAnyBytes) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string m(rng() % 24, '\0');
    // About a quarter of the bytes are drawn from 0 to 2, so small values turn up far more often
    // than in even noise.
    for (auto& b : m) b = static_cast<char>(rng() % 4 == 0 ? rng() % 3 : rng());
    auto f = frame::decode(std::string_view(m));
    if (!f) continue;
    auto again = frame::encode(*f);
    ASSERT_TRUE(again);
    // Accepted bytes must encode to exactly themselves, so two different byte strings cannot
    // decode to the same frame.
    EXPECT_EQ(*again, m);
  }
}

}  // namespace
}  // namespace tarn_proto
