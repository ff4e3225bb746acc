// An id once answered is never another record's: not after a kill of the
// daemon that undid what it answered since its last save (its tmux server
// killed with it, so nothing of those records comes back), not after a
// clean stop, where the ids go on from those in use, and not once the file
// that keeps them, or the whole state directory, went while the daemon ran.
// A counter at the largest number it holds takes no further id: what would
// take one is refused.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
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
using tarn::e2e::Where;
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

// A daemon whose control socket lies outside its state directory, so that
// it is still reached once the directory is gone; `tarn` runs commands at it.
struct Reachable {
  Server s{{"--no-browser", "--socket", "./ctl.sock"}, true, Where{"start", {}}};
  Outcome tarn(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--socket", (s.dir() / "start" / "ctl.sock").string()});
    return s.tarn(std::move(args));
  }
  // The id a `new-folder` answered ("OK folder:3 ..."); empty when refused.
  std::string new_folder(const std::string& name) const {
    const Outcome r = tarn({"new-folder", name});
    if (r.status != 0 || !r.out.starts_with("OK folder:")) return {};
    return r.out.substr(3, r.out.find_first_of(" \n", 3) - 3);
  }
};

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

const std::string kNoMarks = R"({"folder":0,"workspace":0,"pane":0,"surface":0,"notification":0})";

// Whatever becomes of "ids.json" while the daemon runs (it goes with its
// directory, alone, or something else takes its place), the ids answered
// from then on are on disk before they are answered: a kill before the next
// save and a restart give none of them again.
TEST(IdsE2e, IdsAnsweredAfterTheirFileWentAreNeverGivenAgainAfterAKill) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& state, const fs::path& scratch)> fault;
  };
  const Case cases[] = {
      {"the state directory removed", [](const fs::path& state, const fs::path&) { fs::remove_all(state); }},
      {"ids.json removed", [](const fs::path& state, const fs::path&) { fs::remove(state / "ids.json"); }},
      {"ids.json replaced by a file of lower marks",
       [](const fs::path& state, const fs::path& scratch) {
         write_file(scratch / "older", kNoMarks);
         fs::rename(scratch / "older", state / "ids.json");
       }},
      {"ids.json written over in place with lower marks",
       [](const fs::path& state, const fs::path&) { write_file(state / "ids.json", kNoMarks); }},
      {"a link planted at ids.json",
       [](const fs::path& state, const fs::path& scratch) {
         write_file(scratch / "victim", kNoMarks);
         fs::remove(state / "ids.json");
         fs::create_symlink(scratch / "victim", state / "ids.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reachable d;
    ASSERT_TRUE(d.s.ready()) << d.s.log();
    std::set<std::string> answered = {d.new_folder("first")};
    ASSERT_TRUE(tarn_test::eventually([&] { return fs::exists(d.s.state_dir() / "ids.json"); })) << d.s.log();
    c.fault(d.s.state_dir(), d.s.dir());

    for (int i = 1; i <= 8; ++i) {
      const std::string id = d.new_folder("before-" + std::to_string(i));
      ASSERT_FALSE(id.empty()) << d.s.log();
      answered.insert(id);
    }
    d.s.kill9();
    ASSERT_TRUE(d.s.restart()) << d.s.log();
    int twice = 0;
    for (int i = 1; i <= 8; ++i) {
      const std::string id = d.new_folder("after-" + std::to_string(i));
      ASSERT_FALSE(id.empty()) << d.s.log();
      twice += answered.contains(id) ? 1 : 0;
    }
    EXPECT_EQ(twice, 0) << "of 8 ids answered after the restart, given before the kill";
    if (fs::exists(d.s.dir() / "victim")) {
      EXPECT_EQ(tarn::e2e::slurp(d.s.dir() / "victim"), kNoMarks) << "written through the link";
    }
  }
}

// Counters at the top of their range, or near it, in either file: ids go up
// to the largest number and stop there. What would take a further id is
// refused before it makes anything, saying why, instead of starting again
// from 0 and giving ids in use.
TEST(IdsE2e, ACounterAtTheLargestNumberRefusesWhatWouldTakeAnIdInsteadOfWrapping) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* file;
    std::uint64_t counters;
    int made;
  };
  const Case cases[] = {
      {"ids.json", kTop, 0},
      {"ids.json", kTop - 9, 9},  // 2^64-10
      {"state.json", kTop, 0},
      {"state.json", kTop - 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.counters));
    Reachable d;
    ASSERT_TRUE(d.s.ready()) << d.s.log();
    ASSERT_EQ(d.new_folder("first"), "folder:1");
    ASSERT_EQ(d.s.stop(), 0) << d.s.log();
    const fs::path path = d.s.state_dir() / c.file;
    Json file = Json::parse(tarn::e2e::slurp(path), nullptr, false);
    ASSERT_TRUE(file.is_object()) << tarn::e2e::slurp(path);
    Json& counters = std::string(c.file) == "ids.json" ? file : file["counters"];
    for (const char* kind : {"folder", "workspace", "pane", "surface", "notification"}) counters[kind] = c.counters;
    write_file(path, file.dump());
    ASSERT_TRUE(d.s.restart()) << d.s.log();

    std::vector<std::string> made;
    Outcome refused;
    for (int i = 0; i < c.made + 2 && refused.status == -1; ++i) {
      const Outcome r = d.tarn({"new-folder", "f" + std::to_string(i)});
      if (r.status == 0)
        made.push_back(r.out.substr(3, r.out.find_first_of(" \n", 3) - 3));
      else
        refused = r;
    }
    EXPECT_EQ(made.size(), static_cast<std::size_t>(c.made));
    for (const auto& id : made) EXPECT_GT(number_of(id), c.counters) << id;
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(contains(refused.err, "nothing made: no folder")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "id is left")) << refused.err;
    EXPECT_TRUE(contains(refused.err, std::to_string(kTop))) << refused.err;

    // Nothing made by the refused request, no id twice, also once saved.
    ASSERT_EQ(d.s.stop(), 0) << d.s.log();
    const Json state = Json::parse(tarn::e2e::slurp(d.s.state_dir() / "state.json"), nullptr, false);
    ASSERT_TRUE(state.is_object());
    std::map<std::string, int> seen;
    for (const auto& f : state["folders"]) ++seen[f.value("id", "")];
    EXPECT_EQ(seen.size(), made.size() + 1);
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  }
}

}  // namespace
