// The WebKit helper failing under load, with a real daemon and the stand-in
// helper: killed, stopped past its reply limit, and writing garbage (with a
// line longer than any the daemon keeps) while several clients call into
// its pages. Every request must end with a result or an error, and no
// helper may outlive the daemon.

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/stand_in.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using tarn::e2e::open_page;
using tarn::e2e::Server;
using tarn::e2e::contains;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Calls into every page from several clients at once, as separate `tarn`
// processes; the caller decides what happens meanwhile.
std::vector<Server::Background> burst(const Server& s, const std::vector<std::string>& surfaces, int rounds) {
  std::vector<Server::Background> calls;
  for (int r = 0; r < rounds; ++r)
    for (const auto& surface : surfaces) {
      calls.push_back(s.start_tarn({"browser", surface, "eval", "1+" + std::to_string(r)}));
      calls.push_back(s.start_tarn({"browser", surface, "snapshot"}));
      calls.push_back(s.start_tarn({"rpc", "browser.url", R"({"surface":")" + surface + R"("})"}));
    }
  return calls;
}

// Each call ended by itself (within the helper's reply limit and then
// some), with a result or an error it names; returns how many succeeded.
int answered(std::vector<Server::Background>& calls) {
  int ok = 0;
  for (auto& c : calls) {
    tarn::e2e::Outcome o = c.finish();
    EXPECT_NE(o.status, -1) << "a call did not end: " << o.err;
    if (o.status == 0) ++ok;
    else EXPECT_FALSE(o.err.empty()) << "a failed call must say why";
  }
  return ok;
}

bool page_answers(const Server& s, const std::string& surface) {
  return tarn_test::eventually([&] { return s.tarn({"browser", surface, "eval", "1"}).status == 0; }, 20s);
}

std::uint64_t peak_memory_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

std::vector<std::string> open_pages(const Server& s, int n) {
  std::vector<std::string> surfaces;
  for (int i = 0; i < n; ++i) surfaces.push_back(open_page(s, "http://127.0.0.1:9/p" + std::to_string(i)));
  return surfaces;
}

TEST(WebKitFaults, AHelperKilledDuringBurstsComesBackWithEveryPage) {
  tarn_test::StandInDir helper;
  const auto program = tarn_test::stand_in_webkit(helper.path, "serve");
  {
    Server s({"--webkit-helper", program.string()});
    ASSERT_TRUE(s.ready()) << s.log();
    const auto surfaces = open_pages(s, 3);
    for (const auto& surface : surfaces) ASSERT_FALSE(surface.empty());

    for (int round = 0; round < 2; ++round) {
      const pid_t victim = helper.newest();
      auto calls = burst(s, surfaces, 4);
      ASSERT_EQ(::kill(victim, SIGKILL), 0);
      answered(calls);
      ASSERT_TRUE(tarn_test::eventually([&] { return helper.pids().size() >= static_cast<std::size_t>(round + 2); }, 20s))
          << s.log();
      for (const auto& surface : surfaces) EXPECT_TRUE(page_answers(s, surface)) << surface << "\n" << s.log();
    }
    // The newest helper was given every page again, with its address.
    const auto lines = helper.received();
    for (int i = 0; i < 3; ++i) {
      const std::string replay = R"({"cmd":"create","surface":")" + surfaces[i] +
                                 R"(","url":"http://127.0.0.1:9/p)" + std::to_string(i) + R"("})";
      EXPECT_GE(std::count(lines.begin(), lines.end(), replay), 2) << replay;
    }
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  EXPECT_TRUE(helper.all_gone(10s)) << "a helper outlived the daemon";
}

TEST(WebKitFaults, AStoppedHelperFailsItsCallsAndServesAgainWhenResumed) {
  tarn_test::StandInDir helper;
  const auto program = tarn_test::stand_in_webkit(helper.path, "serve");
  {
    Server s({"--webkit-helper", program.string()});
    ASSERT_TRUE(s.ready()) << s.log();
    const auto surfaces = open_pages(s, 2);
    for (const auto& surface : surfaces) ASSERT_FALSE(surface.empty());
    const pid_t helper_pid = helper.newest();

    ASSERT_EQ(::kill(helper_pid, SIGSTOP), 0);
    auto calls = burst(s, surfaces, 2);
    // The terminal half does not wait for the helper.
    EXPECT_EQ(s.tarn({"ping"}).status, 0);
    std::vector<tarn::e2e::Outcome> ended;
    for (auto& c : calls) ended.push_back(c.finish());
    ::kill(helper_pid, SIGCONT);
    for (const auto& o : ended) {
      EXPECT_NE(o.status, -1) << "a call did not end";
      EXPECT_NE(o.status, 0) << o.out;
      EXPECT_TRUE(contains(o.err, "the WebKit helper did not answer")) << o.err;
    }
    for (const auto& surface : surfaces) EXPECT_TRUE(page_answers(s, surface)) << s.log();
    EXPECT_EQ(helper.pids().size(), 1u) << "a helper that answers again is kept";
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  EXPECT_TRUE(helper.all_gone(10s));
}

TEST(WebKitFaults, GarbageAndAnEndlessLineLeaveTheDaemonBoundedAndAnswering) {
  tarn_test::StandInDir helper;
  // Longer than the daemon keeps by far; kept whole it would take the
  // daemon's memory past the limit below.
  const auto program = tarn_test::stand_in_webkit(helper.path, "flood", {"--flood-line-mib=768"});
  {
    Server s({"--webkit-helper", program.string()});
    ASSERT_TRUE(s.ready()) << s.log();
    const auto surfaces = open_pages(s, 2);
    for (const auto& surface : surfaces) ASSERT_FALSE(surface.empty());
    auto calls = burst(s, surfaces, 3);
    ASSERT_TRUE(tarn_test::eventually([&] { return std::filesystem::exists(helper.path / "flooded"); }, 120s));
    // Replies wait behind the endless line, so on a slow machine a call
    // may pass its reply limit: it must still end, with its reason.
    answered(calls);
    for (const auto& surface : surfaces) EXPECT_TRUE(page_answers(s, surface)) << s.log();

    EXPECT_LT(peak_memory_kib(s.pid()), 512u * 1024) << "the daemon kept the endless line";
    const std::string log = s.log();
    EXPECT_EQ(count(log, "WebKit helper wrote a line longer than 64 MiB; skipped"), 1u);
    EXPECT_TRUE(contains(log, "WebKit helper wrote a line that is not UTF-8: "));
    EXPECT_TRUE(contains(log, "WebKit helper said: not json at all"));
    // Each garbage line is logged, but only its beginning.
    EXPECT_LT(log.size(), 8u << 20) << "the log holds the garbage itself";
    EXPECT_EQ(helper.pids().size(), 1u) << "a helper that writes garbage is not restarted";
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  EXPECT_TRUE(helper.all_gone(10s));
}

}  // namespace
