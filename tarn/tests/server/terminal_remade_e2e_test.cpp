// A terminal whose tmux server died is made again in a new window: until it
// is, what is asked of it is answered truthfully. A request is done, or
// answered Busy saying the terminal is being made again, so that its caller
// asks again (never that the surface is no terminal); and every key a
// viewer types reaches the new window or is answered with an error, never
// dropped unseen.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/viewer.hpp"

namespace {

using Json = nlohmann::json;
using tarn::e2e::contains;
using tarn::e2e::Outcome;
using tarn::e2e::Server;
using namespace std::chrono_literals;

std::vector<std::string> tmux_of(const Server& s, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/env", "tmux", "-L", s.tmux_socket()});
  return tarn::e2e::lines(s.run_in_env(std::move(args)).out);
}

// The pane of the window tagged with the surface, or empty.
std::string pane_of(const Server& s, const std::string& surface) {
  for (const auto& line : tmux_of(s, {"list-panes", "-a", "-F", "#{@tarn_surface} #{pane_id}"}))
    if (line.starts_with(surface + " ")) return line.substr(surface.size() + 1);
  return {};
}

// The marks of round `round` the terminal shows, its history included.
std::set<int> marks_shown(const Server& s, const std::string& surface, int round) {
  std::set<int> out;
  const std::string pane = pane_of(s, surface);
  if (pane.empty()) return out;
  const std::string prefix = "mark-" + std::to_string(round) + "-";
  for (const auto& line : tmux_of(s, {"capture-pane", "-p", "-J", "-S", "-10000", "-t", pane}))
    for (auto at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
      const auto end = line.find("-end", at + prefix.size());
      if (end != std::string::npos) out.insert(std::atoi(line.c_str() + at + prefix.size()));
    }
  return out;
}

TEST(TerminalsMadeAgain, SayWhatIsNotDoneWhileTheirWindowIsMadeAgain) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  // Made again one after the other: the last waits for the others.
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "many"}).status, 0);
  std::string last;
  for (int i = 0; i < 7; ++i) {
    const Outcome made = s.tarn({"new-surface", "--workspace", "many"});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto at = made.out.find("surface:");
    ASSERT_NE(at, std::string::npos) << made.out;
    last = made.out.substr(at, made.out.find_first_of(" \n", at) - at);
  }
  tarn_test::Viewer viewer(s.ws_addr(), tarn_test::Viewer::Ack::never());
  ASSERT_TRUE(viewer.connected());
  viewer.subscribe(last);

  int busy = 0, refused_inputs = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(tarn_test::eventually([&] { return !pane_of(s, last).empty(); }, 60s)) << s.log();
    const std::size_t seen_before = viewer.messages().size();
    tmux_of(s, {"kill-server"});

    // Requests to the terminal, from the moment it is gone until it is back.
    std::atomic<bool> back{false};
    std::mutex mu;
    std::vector<Outcome> failed;
    std::thread asking([&] {
      while (!back) {
        for (const auto& request : {std::vector<std::string>{"send", "--surface", last, "x"},
                                    std::vector<std::string>{"read-screen", "--surface", last}}) {
          Outcome r = s.tarn(request);
          std::lock_guard g(mu);
          if (r.status != 0) failed.push_back(std::move(r));
        }
      }
    });
    // Keys a viewer types meanwhile, each with a mark of its own.
    int sent = 0;
    int after_back = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (after_back < 5 && std::chrono::steady_clock::now() < deadline) {
      viewer.send({{"type", "term_input"},
                   {"surface", last},
                   {"data", ": mark-" + std::to_string(round) + "-" + std::to_string(sent) + "-end\r"}});
      ++sent;
      std::this_thread::sleep_for(20ms);
      if (!pane_of(s, last).empty()) ++after_back;
    }
    back = true;
    asking.join();
    ASSERT_EQ(after_back, 5) << "the terminal was never made again\n" << s.log();

    for (const auto& r : failed) {
      EXPECT_EQ(r.err, "tarn: terminal " + last + " is being made again after tmux restarted; try again in a moment "
                       "(Busy)\n");
      ++busy;
    }
    // Every key reached the new window or was refused, saying so.
    int refused = 0;
    std::set<int> shown;
    EXPECT_TRUE(tarn_test::eventually(
        [&] {
          const auto messages = viewer.messages();
          refused = 0;
          for (std::size_t i = seen_before; i < messages.size(); ++i)
            if (messages[i].value("type", "") == "error" && messages[i].value("surface", "") == last) ++refused;
          shown = marks_shown(s, last, round);
          return refused + static_cast<int>(shown.size()) == sent;
        },
        30s))
        << sent << " keys typed, " << shown.size() << " shown, " << refused << " refused\n"
        << s.log();
    refused_inputs += refused;
  }
  std::cout << busy << " requests answered Busy, " << refused_inputs << " keys refused\n";
}

}  // namespace
