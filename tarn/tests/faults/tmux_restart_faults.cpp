// tmux's server dying while the daemon acts on its terminals, against a real
// daemon: the server that comes back numbers its windows and panes from the
// start again, so every id the daemon learnt from the dead one may name a
// window of someone else's. Here each does: the test stops the daemon, kills
// tmux's server and starts it again with windows of the user's own (made by
// hand, each recording what is typed into it) until every old id is taken,
// then lets the daemon go on. None of them is ever killed or typed into.

#include "e2e_util.hpp"
#include "faults/tree_shape.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: the fault tests are built as one unit.
namespace tmux_restart_faults {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarn::e2e::Server;
using tarn::e2e::Shape;
using tarn::e2e::live_shape;
using tarn::e2e::tagged_windows;

std::vector<std::string> tmux_of(const Server& s, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/env", "tmux", "-L", s.tmux_socket()});
  return tarn::e2e::lines(s.run_in_env(std::move(args)).out);
}

// The number in an id such as @12 or %7.
int number_of(const std::string& id) { return id.size() > 1 ? std::atoi(id.c_str() + 1) : -1; }

// A window the user made by hand on the new server: its ids, and the file
// its program writes every line typed into it to.
struct ByHand {
  std::string window, pane;
  fs::path typed;
};


// With the daemon stopped: kills tmux's server and starts it again by hand,
// making windows until every window and pane id of the dead server names
// one of them.
std::vector<ByHand> restart_tmux_taking_its_ids(const Server& s, const std::string& round) {
  int windows = 0, panes = 0;
  for (const auto& line : tmux_of(s, {"list-panes", "-a", "-F", "#{window_id} #{pane_id}"})) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    windows = std::max(windows, number_of(line.substr(0, blank)));
    panes = std::max(panes, number_of(line.substr(blank + 1)));
  }
  tmux_of(s, {"kill-server"});
  std::vector<ByHand> out;
  for (int i = 0; i < 500; ++i) {
    ByHand w;
    w.typed = s.dir() / ("typed-" + round + "-" + std::to_string(i));
    std::ofstream(w.typed).flush();
    const std::string program = "stty -echo; exec cat >> '" + w.typed.string() + "'";
    std::vector<std::string> args = {"new-window", "-d", "-t", "tarn:"};
    if (i == 0) args = {"new-session", "-d", "-s", "tarn"};
    args.insert(args.end(), {"-P", "-F", "#{window_id} #{pane_id}", program});
    std::vector<std::string> made;
    // The old server may still be letting go of its socket.
    EXPECT_TRUE(tarn_test::eventually([&] {
      made = tmux_of(s, args);
      return !made.empty() && made[0].find(' ') != std::string::npos;
    }));
    if (made.empty() || made[0].find(' ') == std::string::npos) break;
    w.window = made[0].substr(0, made[0].find(' '));
    w.pane = made[0].substr(made[0].find(' ') + 1);
    out.push_back(w);
    if (number_of(w.window) >= windows && number_of(w.pane) >= panes) break;
  }
  return out;
}

// Every window made by hand is still there, and nothing was typed into any.
void expect_untouched(const Server& s, const std::vector<ByHand>& by_hand) {
  // Whatever the daemon might still send has time to land.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::set<std::string> live;
  for (const auto& line : tmux_of(s, {"list-windows", "-t", "tarn", "-F", "#{window_id}"})) live.insert(line);
  for (const auto& w : by_hand) {
    EXPECT_TRUE(live.contains(w.window)) << w.window << " (pane " << w.pane << ") was killed";
    EXPECT_EQ(tarn::e2e::slurp(w.typed), "") << w.window << " (pane " << w.pane << ") was typed into";
  }
}

// The tree holds `tabs`, and every terminal of it has its window again and
// no window of another surface is left. (A terminal made while tmux dies
// may be made twice, once by its request and once as one to make again:
// a second window of the same terminal is not what this looks at.)
testing::AssertionResult settles_at(const Server& s, const std::map<std::string, std::size_t>& tabs) {
  Shape now;
  std::multiset<std::string> tagged;
  if (tarn_test::eventually(
          [&] {
            now = live_shape(s);
            tagged = tagged_windows(s);
            return now.tabs == tabs && std::set<std::string>(tagged.begin(), tagged.end()) ==
                                           std::set<std::string>(now.terminals.begin(), now.terminals.end());
          },
          std::chrono::seconds(30)))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the tree holds " << testing::PrintToString(now.tabs) << " with terminals "
                                     << testing::PrintToString(now.terminals) << "; tmux's tagged windows: "
                                     << testing::PrintToString(tagged);
}

std::string surface_of(const tarn::e2e::Outcome& made) {
  const auto at = made.out.find("surface:");
  if (at == std::string::npos) return {};
  return made.out.substr(at, made.out.find_first_of(" \n", at) - at);
}

// When tmux dies for a request: the daemon is stopped `ms` after the request
// is sent (or, with a negative `ms`, before: it reads the request once tmux
// has died), or the request is sent `ms` after the daemon goes on with tmux
// started again (while it waits to reach the new server, before it has
// looked at what the new server holds).
struct Point {
  bool after = false;
  int ms = 0;
  std::string name() const {
    if (after) return "sent " + std::to_string(ms) + " ms after tmux died";
    return ms < 0 ? "daemon stopped before the request" : "tmux died " + std::to_string(ms) + " ms into it";
  }
};
const Point kPoints[] = {{false, -1}, {false, 0}, {false, 2}, {false, 10}, {true, 20}, {true, 100}, {true, 200}};

// Sends the request as `point` says, with tmux dying on the way; gives the
// request's process and the windows made by hand.
std::pair<Server::Background, std::vector<ByHand>> across_a_restart(Server& s, const Point& point,
                                                                     std::vector<std::string> request,
                                                                     const std::string& round) {
  std::optional<Server::Background> sent;
  if (!point.after) {
    if (point.ms < 0) {
      EXPECT_TRUE(s.pause());
    }
    sent.emplace(s.start_tarn(request));
    if (point.ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(point.ms));
      EXPECT_TRUE(s.pause());
    }
  } else {
    EXPECT_TRUE(s.pause());
  }
  auto by_hand = restart_tmux_taking_its_ids(s, round);
  s.resume();
  if (!sent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(point.ms));
    sent.emplace(s.start_tarn(request));
  }
  return {std::move(*sent), std::move(by_hand)};
}

TEST(TmuxRestartFaults, AWorkspaceClosedAsTmuxDiesClosesOnlyItsOwnTerminals) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "mine"}).status, 0);
  int round = 0;
  for (const auto& point : kPoints) {
    SCOPED_TRACE(point.name());
    ++round;
    ASSERT_EQ(s.tarn({"new-workspace", "--name", "doomed"}).status, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.tarn({"new-surface", "--workspace", "doomed"}).status, 0);
    ASSERT_TRUE(settles_at(s, {{"mine", 1}, {"doomed", 4}})) << s.log();
    auto [closing, by_hand] =
        across_a_restart(s, point, {"close-workspace", "--workspace", "doomed"}, std::to_string(round));
    tarn::e2e::Outcome r = closing.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    // Closed whole, and none of its windows comes back; the user's
    // terminal in tarn has its window again.
    EXPECT_TRUE(settles_at(s, {{"mine", 1}})) << testing::PrintToString(tagged_windows(s)) << "\n" << s.log();
    expect_untouched(s, by_hand);
  }
}

TEST(TmuxRestartFaults, TextSentAsTmuxDiesGoesOnlyToItsOwnTerminal) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string mine = surface_of(s.tarn({"new-workspace", "--name", "mine"}));
  ASSERT_FALSE(mine.empty());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.tarn({"new-surface", "--workspace", "mine"}).status, 0);
  int round = 0;
  for (const auto& point : kPoints) {
    SCOPED_TRACE(point.name());
    ++round;
    ASSERT_TRUE(settles_at(s, {{"mine", 4}})) << s.log();
    auto [sending, by_hand] =
        across_a_restart(s, point, {"send", "--surface", mine, "--enter", "echo typed"}, std::to_string(round));
    // Typed into the terminal's new window, or refused: never elsewhere.
    tarn::e2e::Outcome r = sending.finish();
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    EXPECT_TRUE(settles_at(s, {{"mine", 4}})) << s.log();
    expect_untouched(s, by_hand);
  }
}

// One workspace of `tabs` terminal tabs in one pane.
Json kelp_export(int tabs) {
  Json panels = Json::array(), ids = Json::array();
  for (int i = 0; i < tabs; ++i) {
    ids.push_back("p" + std::to_string(i));
    panels.push_back({{"id", ids.back()}, {"type", "terminal"}});
  }
  Json ws = {{"workspaceId", "W1"},
             {"customTitle", "imported"},
             {"layout", {{"type", "pane"}, {"pane", {{"panelIds", ids}}}}},
             {"panels", panels}};
  return {{"windows", Json::array({{{"tabManager", {{"workspaces", Json::array({ws})}}}}})}};
}

// An import that tmux's death makes fail takes back the terminals it had
// made, by the ids the dead server gave them. Whether it fails depends on
// where it stood (a step waiting for tmux's answer fails; one not yet sent
// goes to the next server), so rounds go on until two were taken back.
TEST(TmuxRestartFaults, AnImportTakenBackAsTmuxDiesClosesOnlyItsOwnTerminals) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "mine"}).status, 0);
  const std::string path = (s.dir() / "export.json").string();
  std::ofstream(path) << kelp_export(30).dump();
  const std::map<std::string, std::size_t> tabs = {{"mine", 1}};
  int round = 0, taken_back = 0;
  for (int pass = 0; pass < 4 && taken_back < 2; ++pass)
    // tmux dies after the import has made this many terminals.
    for (std::size_t made : {1, 8, 20}) {
      SCOPED_TRACE("tmux killed after " + std::to_string(made) + " terminals");
      ++round;
      ASSERT_TRUE(settles_at(s, tabs)) << s.log();
      auto importing = s.start_tarn({"import-kelp", "--from", path});
      ASSERT_TRUE(tarn_test::eventually([&] { return tagged_windows(s).size() >= tabs.size() + made; },
                                        std::chrono::seconds(60)))
          << s.log();
      EXPECT_TRUE(s.pause());
      auto by_hand = restart_tmux_taking_its_ids(s, std::to_string(round));
      s.resume();
      tarn::e2e::Outcome r = importing.finish();
      if (r.status == 0) {
        // tmux was back before its next step: made whole.
        EXPECT_TRUE(settles_at(s, {{"mine", 1}, {"imported", 30}})) << s.log();
        expect_untouched(s, by_hand);
        ASSERT_EQ(s.tarn({"close-workspace", "--workspace", "imported"}).status, 0);
      } else {
        ++taken_back;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(tarn::e2e::contains(r.out, "nothing of this import was kept")) << r.out;
        EXPECT_TRUE(settles_at(s, tabs)) << s.log();
        expect_untouched(s, by_hand);
      }
    }
  std::cout << taken_back << " of " << round << " imports taken back\n";
}

}  // namespace
}  // namespace tmux_restart_faults
