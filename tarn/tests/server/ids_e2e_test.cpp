// An id once answered is never another record's: not after a kill of the
// daemon that undid what it answered since its last save (its tmux server
// killed with it, so nothing of those records comes back), and not after a
// clean stop, where the ids go on from those in use.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarn::e2e::contains;
using tarn::e2e::Outcome;
using tarn::e2e::Server;
using namespace std::chrono_literals;

struct Made {
  std::string workspace, pane, surface;
};

Made new_workspace(const Server& s, const std::string& name) {
  const Outcome r = s.tarn({"--json", "new-workspace", "--name", name});
  EXPECT_EQ(r.status, 0) << r.err;
  const Json j = Json::parse(r.out, nullptr, false);
  if (!j.is_object()) return {};
  return {j.value("workspace", ""), j.value("pane", ""), j.value("surface", "")};
}

bool saved(const Server& s, const std::string& workspace) {
  const Json state = Json::parse(tarn::e2e::slurp(s.state_dir() / "state.json"), nullptr, false);
  if (!state.is_object()) return false;
  const auto& all = state["workspaces"];
  return std::any_of(all.begin(), all.end(), [&](const Json& w) { return w.value("id", "") == workspace; });
}

std::uint64_t number_of(const std::string& id) { return std::stoull(id.substr(id.rfind(':') + 1)); }

// What the daemon answers for the workspace and the terminal of `m`: each
// either names what was made under that name, or is not found.
void expect_named_or_gone(const Server& s, const Made& m, const std::string& name) {
  const Outcome panes = s.tarn({"--json", "list-panes", "--workspace", m.workspace});
  if (panes.status == 0) {
    const Json tree = Json::parse(s.tarn({"--json", "tree"}).out, nullptr, false);
    std::string title;
    for (const auto& w : tree["workspaces"])
      if (w.value("id", "") == m.workspace) title = w.value("title", "");
    EXPECT_EQ(title, name) << m.workspace << " names another workspace";
  } else {
    EXPECT_TRUE(contains(panes.err, "(NotFound)")) << panes.err;
  }
  const Outcome screen = s.tarn({"read-screen", "--surface", m.surface});
  if (screen.status != 0) {
    EXPECT_TRUE(contains(screen.err, "(NotFound)")) << m.surface << ": " << screen.err;
  }
}

TEST(IdsE2e, IdsAnsweredBeforeAKillOfTheDaemonAndItsTmuxServerAreNeverGivenAgain) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const Made first = new_workspace(s, "first");
  ASSERT_TRUE(tarn_test::eventually([&] { return saved(s, first.workspace); }, 10s)) << s.log();
  const Outcome pid = s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "display-message", "-p", "#{pid}"});
  ASSERT_EQ(pid.status, 0) << pid.err;
  const pid_t tmux_pid = std::stoi(pid.out);

  // Answered within the save window, then the daemon and its terminals are
  // gone at once: none of these is on disk.
  std::vector<Made> before;
  for (int i = 1; i <= 4; ++i) before.push_back(new_workspace(s, "before-" + std::to_string(i)));
  ::kill(tmux_pid, SIGKILL);
  s.kill9();
  ASSERT_TRUE(s.restart()) << s.log();

  std::vector<Made> after;
  for (int i = 1; i <= 4; ++i) after.push_back(new_workspace(s, "after-" + std::to_string(i)));
  std::set<std::string> answered = {first.workspace, first.pane, first.surface};
  for (const auto& m : before) answered.insert({m.workspace, m.pane, m.surface});
  for (const auto& m : after)
    for (const auto& id : {m.workspace, m.pane, m.surface}) {
      EXPECT_FALSE(id.empty());
      EXPECT_FALSE(answered.contains(id)) << id << " was answered before the kill, and is given again";
    }
  // Still held by a client from before the kill: never the new ones.
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].workspace);
    expect_named_or_gone(s, before[i], "before-" + std::to_string(i + 1));
  }

  // A clean stop keeps no margin back: the next id follows the last one.
  ASSERT_TRUE(s.restart()) << s.log();
  const Made next = new_workspace(s, "next");
  EXPECT_EQ(number_of(next.workspace), number_of(after.back().workspace) + 1) << next.workspace;
  EXPECT_EQ(number_of(next.surface), number_of(after.back().surface) + 1) << next.surface;
}

}  // namespace
