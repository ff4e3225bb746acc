// `tarn ws-probe` against a real daemon: the snapshot, the typed marker, the
// output frames it causes and the summary.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

#include "e2e_util.hpp"

namespace tarn::e2e {
namespace {

void expect_run_ok(const Outcome& r, const std::string& out) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
}

class ProbeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready());
    const Outcome made = server.tarn({"new-workspace", "--name", "probe"});
    ASSERT_EQ(made.out, "OK workspace:1 pane:1 surface:1\n") << made.err;
    const Outcome prompt = server.tarn({"wait-for", "--surface", "surface:1", "--text", "e2e$", "--timeout", "30"});
    ASSERT_EQ(prompt.status, 0) << prompt.err;
    host = nlohmann::json::parse(server.tarn({"--json", "tree"}).out).value("host", "?");
  }

  Outcome probe(const std::string& surface, const std::string& resizes, const std::string& timeout) const {
    return server.tarn(
        {"ws-probe", "--surface", surface, "--addr", server.ws_addr(), "--timeout", timeout, "--resizes", resizes});
  }

  Server server;
  std::string host;
};

TEST_F(ProbeEndToEnd, SubscribesTypesTheMarkerAndCountsTheOutput) {
  const Outcome r = probe("surface:1", "3", "6");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto out = lines(r.out);
  ASSERT_GE(out.size(), 6u) << r.out;
  EXPECT_EQ(out[0], "subscribed to surface:1");
  EXPECT_EQ(out[1], "welcome host=" + host);
  // The tree sent on connecting, and any update still on its way, come before the snapshot.
  std::size_t k = 2;
  while (k < out.size() && out[k] == "tree: surface:1 is 120x30") ++k;
  EXPECT_GT(k, 2u) << r.out;
  ASSERT_LT(k + 1, out.size()) << r.out;
  EXPECT_TRUE(std::regex_match(out[k], std::regex(R"(term_snapshot surface:1 120x30 \(\d+ bytes\) preview=".*e2e\$.*")")))
      << out[k];
  // The input goes out while the snapshot is handled, before anything else is read.
  EXPECT_EQ(out[k + 1], "sent term_input + 3 term_resize");
  const auto marker = std::find_if(out.begin(), out.end(), [](const std::string& l) {
    return l.starts_with("term_output[surface:1] contains marker: \"") && l.find("WS_PROBE_MARKER") != std::string::npos;
  });
  EXPECT_NE(marker, out.end()) << r.out;

  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      out.back(), m,
      std::regex(R"(probe summary: snapshot=true input_sent=true output_bytes=(\d+) tree_msgs=(\d+))")))
      << out.back();
  // At least the echo of the 21 typed bytes came back.
  EXPECT_GE(std::stoul(m[1]), 21u);
  EXPECT_GE(std::stoul(m[2]), 1u);

  // The typed command ran in the terminal, and the last resize stuck.
  const Outcome screen = server.tarn({"read-screen", "--surface", "surface:1"});
  const auto shown = lines(screen.out);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "WS_PROBE_MARKER"), shown.end()) << screen.out;
  const auto tree = nlohmann::json::parse(server.tarn({"--json", "tree"}).out);
  const auto& surface = tree["workspaces"][0]["panes"][0]["surfaces"][0];
  EXPECT_EQ(surface["cols"], 102) << surface;
  EXPECT_EQ(surface["rows"], 30) << surface;
}

TEST_F(ProbeEndToEnd, EndsWhenTheTerminalCloses) {
  expect_run_ok(server.tarn({"new-surface", "--workspace", "1"}), "OK surface:2\n");
  // Far longer than the test may take: only the closing can end it.
  auto probe = server.start_tarn({"ws-probe", "--surface", "surface:2", "--addr", server.ws_addr(), "--timeout", "600"});
  for (int i = 0; i < 3000 && probe.out().find("\nsent term_input") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  expect_run_ok(server.tarn({"close-surface", "--surface", "surface:2"}), "OK surface:2\n");
  const Outcome r = probe.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto out = lines(r.out);
  ASSERT_GE(out.size(), 2u) << r.out;
  EXPECT_EQ(out[out.size() - 2], "term_exited surface:2") << r.out;
  EXPECT_TRUE(out.back().starts_with("probe summary: snapshot=true input_sent=true output_bytes=")) << r.out;
}

TEST_F(ProbeEndToEnd, AnUnknownSurfaceGetsNoSnapshotAndNoInput) {
  const Outcome r = probe("surface:77", "1", "1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto out = lines(r.out);
  ASSERT_GE(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], "subscribed to surface:77");
  EXPECT_EQ(out[1], "welcome host=" + host);
  EXPECT_TRUE(std::regex_match(out.back(), std::regex(R"(probe summary: snapshot=false input_sent=false output_bytes=0 tree_msgs=[1-9]\d*)")))
      << r.out;
  // No line about the surface: it is in no tree and sent no output.
  for (const auto& l : out) EXPECT_EQ(l.find("surface:77 is"), std::string::npos) << l;
  const Outcome screen = server.tarn({"read-screen", "--surface", "surface:1"});
  EXPECT_EQ(screen.out.find("WS_PROBE_MARKER"), std::string::npos) << screen.out;
}

}  // namespace
}  // namespace tarn::e2e
