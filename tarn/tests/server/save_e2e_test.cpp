// A daemon whose state directory stops taking files while it runs: every
// change it cannot save is said to be unsaved (by the request, by ping, or by
// the stop that loses it), nothing half written is left for the next start,
// and the tree reaches the disk again by itself once the directory takes
// files again.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/stand_in_import.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarn::e2e::contains;
using tarn::e2e::Outcome;
using tarn::e2e::Server;
using namespace std::chrono_literals;

bool set_immutable(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Makes the state directory refuse every new file, to root as well (tests
// run as root, whom a directory's mode does not stop): the immutable flag
// where the file system and the process's capabilities allow it, so saves
// fail "Operation not permitted" as in a read-only directory; elsewhere a
// directory planted where a save writes "state.json.tmp" (and the ids kept
// ahead of it "ids.json.tmp"), so saves fail "Is a directory" at the same
// step.
class Unwritable {
 public:
  explicit Unwritable(fs::path dir) : dir_(std::move(dir)) {
    immutable_ = set_immutable(dir_, true) && set_immutable(dir_, false);
  }
  ~Unwritable() { set(false); }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

  void set(bool on) {
    if (immutable_) {
      EXPECT_TRUE(set_immutable(dir_, on));
    } else {
      for (const char* tmp : {"state.json.tmp", "ids.json.tmp"}) {
        std::error_code ec;
        if (on)
          fs::create_directory(dir_ / tmp, ec);
        else
          fs::remove(dir_ / tmp, ec);
      }
    }
  }
  std::string how() const { return immutable_ ? "immutable state directory" : "a directory at state.json.tmp"; }

 private:
  fs::path dir_;
  bool immutable_ = false;
};

Json saved_state(const Server& s) { return Json::parse(tarn::e2e::slurp(s.state_dir() / "state.json"), nullptr, false); }

std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string saved_title(const Server& s, const std::string& workspace) {
  const Json state = saved_state(s);
  if (!state.is_object()) return "(no state file)";
  for (const auto& w : state["workspaces"])
    if (w["id"] == workspace) return w["title"].get<std::string>();
  return "(none)";
}

std::string live_title(const Server& s, const std::string& workspace) {
  const Json tree = Json::parse(s.tarn({"--json", "tree"}).out, nullptr, false);
  if (!tree.is_object()) return "(no tree)";
  for (const auto& w : tree["workspaces"])
    if (w["id"] == workspace) return w["title"].get<std::string>();
  return "(none)";
}

// ping says the tree is not on disk.
bool ping_says_unsaved(const Server& s) { return contains(s.tarn({"ping"}).out, "state: not saved: "); }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Makes a change and waits until the daemon has failed to save it. A
// terminal takes a while to start, and a first save may fail before the
// answer goes: the answer then says so.
void make_saves_fail(const Server& s, const std::string& workspace) {
  const std::size_t failed = count_of(s.log(), " error writing state: ");
  const auto made = s.tarn({"new-surface", "--workspace", workspace});
  if (made.status != 0) {
    ASSERT_EQ(made.status, 1) << made.err;
    ASSERT_TRUE(contains(made.err, "tarn: done, but not saved: ")) << made.err;
  }
  ASSERT_TRUE(tarn_test::eventually([&] { return count_of(s.log(), " error writing state: ") > failed; })) << s.log();
}

// Nothing a start could take for state is left half made. A temporary
// file may stay only where the directory stopped taking changes between
// its making and its rename: nothing can remove it then, and the next save
// into a writable directory replaces it.
void expect_no_leftovers(const Server& s, bool while_frozen = false) {
  if (!while_frozen) {
    EXPECT_FALSE(fs::exists(s.state_dir() / "state.json.tmp"));
  }
  EXPECT_TRUE(saved_state(s).is_object()) << tarn::e2e::slurp(s.state_dir() / "state.json");
}

TEST(SaveE2e, ARenameThatCannotBeSavedIsSaidUnsavedByItsAnswerOrByTheStop) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  Unwritable dir(s.state_dir());
  SCOPED_TRACE(dir.how());
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "w"}).status, 0);
  ASSERT_TRUE(tarn_test::eventually([&] { return saved_title(s, "workspace:1") == "w"; }));

  struct Point {
    std::string name;
    std::chrono::milliseconds freeze;  // after the rename was sent; below zero: saves already fail
    std::chrono::milliseconds stop;    // SIGTERM this long after the rename's answer
  };
  const std::vector<Point> points = {
      {"saves already failing", -1ms, 0ms},        {"unwritable as it comes", 0ms, 0ms},
      {"before its save", 20ms, 300ms},            {"as its save waits", 150ms, 150ms},
      {"about its save", 260ms, 40ms},             {"stop about the first retry", 100ms, 1300ms},
      {"after its save", 700ms, 0ms},
  };
  int n = 0;
  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    const std::string title = "renamed-" + std::to_string(++n);
    if (p.freeze < 0ms) {
      dir.set(true);
      ASSERT_NO_FATAL_FAILURE(make_saves_fail(s, "workspace:1"));
    } else if (p.freeze == 0ms) {
      dir.set(true);
    }
    auto renaming = s.start_tarn({"rename-workspace", "--workspace", "workspace:1", title});
    if (p.freeze > 0ms) {
      std::this_thread::sleep_for(p.freeze);
      dir.set(true);
    }
    const Outcome renamed = renaming.finish();
    std::this_thread::sleep_for(p.stop);
    const int stopped = s.stop();
    const std::string log = s.log();
    dir.set(false);

    // The change was made either way.
    EXPECT_EQ(renamed.out, "OK workspace:1\n");
    if (renamed.status != 0) {
      EXPECT_EQ(renamed.status, 1);
      EXPECT_TRUE(contains(renamed.err, "tarn: done, but not saved: writing state: ")) << renamed.err;
    }
    if (p.freeze < 0ms) {
      EXPECT_EQ(renamed.status, 1) << "saves failed before it came";
    }
    // A stop that loses it says so, at error level, naming it.
    const std::string named = "workspace:1 \"" + title + "\" (renamed from";
    const bool on_disk = saved_title(s, "workspace:1") == title;
    if (stopped != 0) {
      EXPECT_EQ(stopped, 1);
      EXPECT_TRUE(contains(log, " error state not saved at stop: ")) << log;
      if (!on_disk) {
        EXPECT_TRUE(contains(log, named)) << log;
      }
    } else {
      EXPECT_TRUE(on_disk) << "lost with nothing said; the stop logged:\n" << log;
    }
    // A stop that saved left nothing; one the directory refused may have
    // found a temporary file it could not remove.
    expect_no_leftovers(s, stopped != 0);
    ASSERT_TRUE(s.restart()) << s.log();
    EXPECT_EQ(live_title(s, "workspace:1"), on_disk ? title : saved_title(s, "workspace:1"));
    EXPECT_FALSE(ping_says_unsaved(s));
  }
  // Whatever was left goes with the next save.
  ASSERT_EQ(s.tarn({"rename-workspace", "--workspace", "workspace:1", "last"}).status, 0);
  ASSERT_TRUE(tarn_test::eventually([&] { return saved_title(s, "workspace:1") == "last"; }));
  expect_no_leftovers(s);
}

TEST(SaveE2e, OnceTheDirectoryTakesFilesAgainTheTreeIsSavedWithoutAnotherRequest) {
  const std::int64_t started_ms = epoch_ms();
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  Unwritable dir(s.state_dir());
  SCOPED_TRACE(dir.how());
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "w"}).status, 0);
  ASSERT_TRUE(tarn_test::eventually([&] { return saved_title(s, "workspace:1") == "w"; }));
  dir.set(true);
  ASSERT_NO_FATAL_FAILURE(make_saves_fail(s, "workspace:1"));

  // Once saves fail, a change is answered as made but not saved.
  const Outcome renamed = s.tarn({"rename-workspace", "--workspace", "workspace:1", "second"});
  EXPECT_EQ(renamed.status, 1);
  EXPECT_EQ(renamed.out, "OK workspace:1\n");
  const std::string path = (s.state_dir() / "state.json").string();
  EXPECT_TRUE(contains(renamed.err, "tarn: done, but not saved: writing state: ")) << renamed.err;
  EXPECT_TRUE(contains(renamed.err, "(" + path + "); the daemon keeps trying")) << renamed.err;
  const Json answer = Json::parse(s.tarn({"--json", "rename-workspace", "--workspace", "workspace:1", "third"}).out,
                                  nullptr, false);
  EXPECT_EQ(answer.value("workspace", ""), "workspace:1") << answer;
  EXPECT_EQ(answer["not_saved"].value("path", ""), path) << answer;
  EXPECT_TRUE(answer["not_saved"].value("error", "").starts_with("writing state: ")) << answer;
  // A request that changes nothing answers as always.
  const Outcome listed = s.tarn({"list-workspaces"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  // ping answers, and says why the tree is not on disk.
  const Outcome pinged = s.tarn({"ping"});
  EXPECT_EQ(pinged.status, 0);
  EXPECT_TRUE(pinged.out.starts_with("PONG\nstate: not saved: writing state: ")) << pinged.out;
  const Json ping = Json::parse(s.tarn({"--json", "ping"}).out, nullptr, false);
  EXPECT_EQ(ping["state"].value("saved", true), false) << ping;
  EXPECT_EQ(ping["state"].value("path", ""), path) << ping;
  // Milliseconds since the epoch: read whole (past 2^31 since 1970-01-25),
  // and no earlier than this test's start.
  const std::int64_t since = ping["state"].value("since", std::int64_t{0});
  EXPECT_GE(since, started_ms) << ping;
  EXPECT_LE(since, epoch_ms()) << ping;
  EXPECT_EQ(saved_title(s, "workspace:1"), "w");

  // Writable again: no request comes, and the tree is on disk within the
  // saver's longest pause between tries.
  dir.set(false);
  EXPECT_TRUE(tarn_test::eventually([&] { return saved_title(s, "workspace:1") == "third"; }, 20s)) << s.log();
  expect_no_leftovers(s);
  EXPECT_FALSE(ping_says_unsaved(s));
  EXPECT_TRUE(contains(s.log(), " info state saved again ")) << s.log();
  // So even a kill keeps it.
  s.kill9();
  ASSERT_TRUE(s.restart()) << s.log();
  EXPECT_EQ(live_title(s, "workspace:1"), "third");
}

// While the directory takes no file, new ids come out of the margin kept on
// disk ahead of those in use, and once that is used up a request that
// would take one is refused before it makes anything, saying why: an id it
// answered could not be kept past a kill of the daemon, and would be given
// again. Once the directory takes files, ids are handed out again, and none
// answered is given again after a kill.
TEST(SaveE2e, WhileTheDirectoryTakesNoFileNewIdsComeOnlyFromTheMarginKeptAhead) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  Unwritable dir(s.state_dir());
  SCOPED_TRACE(dir.how());
  auto folder = [&](const std::string& name) { return s.tarn({"new-folder", name}); };
  auto id_of = [](const Outcome& r) { return r.out.substr(3, r.out.find_first_of(" \n", 3) - 3); };
  std::vector<std::string> answered;
  const Outcome first = folder("first");
  ASSERT_EQ(first.status, 0) << first.err;
  answered.push_back(id_of(first));
  dir.set(true);

  std::optional<Outcome> refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    const Outcome r = folder("f" + std::to_string(i));
    if (r.out.starts_with("OK folder:")) {
      // Made; said to be unsaved once a save has failed.
      answered.push_back(id_of(r));
      if (r.status != 0) {
        EXPECT_TRUE(contains(r.err, "tarn: done, but not saved: ")) << r.err;
      }
    } else {
      refused = r;
    }
  }
  ASSERT_TRUE(refused) << "200 folders made with no id kept on disk";
  EXPECT_EQ(refused->status, 1);
  EXPECT_TRUE(contains(refused->err, "nothing made: the ids it would take cannot be kept past a restart of tarn: "
                                     "writing ids: "))
      << refused->err;
  EXPECT_TRUE(contains(refused->err, (s.state_dir() / "ids.json").string())) << refused->err;
  // Out of a margin of at least half its size.
  EXPECT_GE(answered.size(), 32u);
  const Json tree = Json::parse(s.tarn({"--json", "tree"}).out, nullptr, false);
  ASSERT_TRUE(tree.is_object());
  EXPECT_EQ(tree["folders"].size(), answered.size()) << "the refused request made a folder";

  dir.set(false);
  const Outcome again = folder("again");
  EXPECT_TRUE(again.out.starts_with("OK folder:")) << again.out << again.err;
  answered.push_back(id_of(again));
  // Killed before any save of the last ones: none is given again.
  s.kill9();
  ASSERT_TRUE(s.restart()) << s.log();
  const Outcome next = folder("next");
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(std::count(answered.begin(), answered.end(), id_of(next)), 0) << id_of(next) << " was answered before";
}

// A workspace of `tabs` terminal tabs in one pane, titled `title`: enough
// steps that a directory can stop taking files while it is built.
std::string export_of(const std::string& title, int tabs) {
  Json ids = Json::array(), panels = Json::array();
  for (int i = 0; i < tabs; ++i) {
    ids.push_back("p" + std::to_string(i));
    panels.push_back({{"id", ids.back()}, {"type", "terminal"}});
  }
  const Json w = {{"workspaceId", "W-" + title},
                  {"customTitle", title},
                  {"layout", {{"type", "pane"}, {"pane", {{"panelIds", ids}}}}},
                  {"panels", panels}};
  return Json{{"windows", Json::array({{{"tabManager", {{"workspaces", {w}}, {"workspaceGroups", Json::array()}}}}})}}
      .dump();
}

std::vector<std::string> titles_of(const Json& tree) {
  std::vector<std::string> out;
  if (tree.is_object())
    for (const auto& w : tree["workspaces"]) out.push_back(w["title"].get<std::string>());
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(SaveE2e, AnImportTheDaemonCannotSaveIsLiveButSaidUnsavedAndLeftInKelp) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  Unwritable dir(s.state_dir());
  SCOPED_TRACE(dir.how());
  const fs::path kelp = s.dir() / "kelp";
  fs::create_directories(kelp);
  ASSERT_TRUE(tarn_test::eventually([&] { return saved_state(s).is_object(); }));

  struct Point {
    std::string name;
    std::chrono::milliseconds freeze;  // after the import began; below zero: saves already fail
    bool move;
  };
  const std::vector<Point> points = {
      {"saves already failing, moved", -1ms, true}, {"unwritable as it comes", 0ms, false},
      {"as it begins", 10ms, false},                {"halfway", 20ms, false},
      {"while it builds", 40ms, false},             {"about its save", 90ms, false},
      {"after its answer", 1500ms, false},
  };
  int n = 0;
  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    const std::string title = "imported-" + std::to_string(++n);
    const std::string path = (s.dir() / (title + ".json")).string();
    fs::remove(kelp / "calls");
    std::ofstream(path) << export_of(title, 8);
    if (p.freeze < 0ms) {
      dir.set(true);
      ASSERT_EQ(s.tarn({"new-workspace", "--name", "x" + title}).status, 0);
      ASSERT_NO_FATAL_FAILURE(make_saves_fail(s, "x" + title));
    } else if (p.freeze == 0ms) {
      dir.set(true);
    }
    std::vector<std::string> argv = {"/usr/bin/env", "KELP_BUNDLED_CLI_PATH=" + tarn_test::stand_in_kelp().string(),
                                     "TARN_STAND_IN_KELP_DIR=" + kelp.string(), TARN_EXE, "import-kelp", "--from",
                                     path};
    if (p.move) argv.push_back("--move");
    auto importing = s.start_in_env(argv);
    if (p.freeze > 0ms) {
      std::this_thread::sleep_for(p.freeze);
      dir.set(true);
    }
    const Outcome r = importing.finish();
    const auto lines = tarn::e2e::lines(r.out);
    if (p.freeze <= 0ms) {
      EXPECT_EQ(r.status, 1) << "its save came after the directory stopped taking files";
    }
    if (r.status == 0) {
      EXPECT_TRUE(r.out.starts_with("copied   " + title + "  workspace:")) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      // Built and live, said to be unsaved.
      EXPECT_EQ(r.status, 1);
      ASSERT_EQ(lines.size(), 4u) << r.out;
      EXPECT_TRUE(lines[0].starts_with("copied   " + title + "  workspace:")) << r.out;
      EXPECT_TRUE(lines[1].starts_with("         live in tarn, but not saved: writing state: ")) << r.out;
      EXPECT_EQ(lines[1].ends_with("; left open in kelp"), p.move) << r.out;
      EXPECT_EQ(lines[3], "0 moved, 1 copied, 0 skipped");
      EXPECT_EQ(r.err, "tarn: " + title +
                           " live in tarn but not saved: the daemon keeps trying, and a stop or crash of it before a "
                           "save works loses them (`tarn ping` tells when saving works again)\n");
      EXPECT_TRUE(has(titles_of(Json::parse(s.tarn({"--json", "tree"}).out, nullptr, false)), title));
    }
    // Never closed in kelp while it lives only in tarn's memory.
    for (const auto& call : tarn_test::recorded_calls(kelp)) {
      EXPECT_NE(call.at(1), "close-workspace");
    }

    // A kill right after the answer: what was answered as saved is there.
    s.kill9();
    dir.set(false);
    expect_no_leftovers(s);
    ASSERT_TRUE(s.restart()) << s.log();
    if (r.status == 0) {
      EXPECT_TRUE(has(titles_of(Json::parse(s.tarn({"--json", "tree"}).out, nullptr, false)), title));
    }
  }
}

// The state directory removed under a running daemon takes its lock file
// and its control socket with it: to the user the daemon looks stopped, and
// a second one starts there. The first, which no longer holds the
// directory, writes nothing into it, at its stop neither, and says so. It
// still drives its tmux server, which the second cannot have: that one runs
// on a tmux server of its own.
TEST(SaveE2e, ADaemonWhoseStateDirectoryWasRemovedNeverWritesOverTheTreeOfTheNextOne) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "first"}).status, 0);
  ASSERT_TRUE(tarn_test::eventually([&] { return saved_title(s, "workspace:1") == "first"; }));

  auto server = [&](const std::string& tmux_socket) -> std::vector<std::string> {
    return {TARN_EXE, "server", "--no-browser", "--tmux-socket", tmux_socket, "--ws-addr",
            "127.0.0.1:" + std::to_string(tarn::e2e::free_port())};
  };
  const std::string own = s.tmux_socket() + "-next";
  // The first makes the directory and its lock again at its next write (a
  // save, a scrollback capture): a second start that comes after that is
  // refused, and the directory is removed once more.
  std::optional<Server::Background> second;
  for (int attempt = 0; attempt < 5 && !second; ++attempt) {
    fs::remove_all(s.state_dir());
    EXPECT_NE(s.tarn({"ping"}).status, 0);
    auto started = s.start_in_env(server(own));
    bool refused = false;
    ASSERT_TRUE(tarn_test::eventually(
        [&] {
          refused = contains(started.err(), "another tarn server is already running with state dir");
          return refused || s.tarn({"ping"}).status == 0;
        },
        30s))
        << started.out() << started.err();
    if (refused)
      EXPECT_EQ(started.finish().status, 1);
    else
      second.emplace(std::move(started));
  }
  ASSERT_TRUE(second);
  // Its own tree, under the same number the first one's workspace has.
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "second"}).status, 0);
  ASSERT_TRUE(tarn_test::eventually([&] { return saved_title(s, "workspace:1") == "second"; }));
  // The first still drives its tmux server, which is not for another daemon
  // (one of a third state directory: the second holds this one).
  auto third = server(s.tmux_socket());
  third.insert(third.end(), {"--state-dir", (s.dir() / "third").string()});
  const Outcome refused = s.start_in_env(third).finish();
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_FALSE(fs::exists(s.dir() / "third"));
  EXPECT_TRUE(contains(refused.err, "is driven by the tarn server of state directory " +
                                       fs::canonical(s.state_dir()).string() + " (pid " +
                                       std::to_string(s.pid()) + ")"))
      << refused.err;

  // The first is stopped: its tree, "first" as workspace:1, stays off the disk.
  EXPECT_EQ(s.stop(), 1) << s.log();
  EXPECT_TRUE(contains(s.log(), "another tarn server holds " + s.state_dir().string())) << s.log();
  EXPECT_EQ(saved_title(s, "workspace:1"), "second");

  const pid_t holder = std::atoi(tarn::e2e::slurp(s.state_dir() / "tarn.lock").c_str());
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGTERM);
  EXPECT_EQ(second->finish().status, 0);
  EXPECT_EQ(saved_title(s, "workspace:1"), "second");
  s.run_in_env({"/usr/bin/env", "tmux", "-L", own, "kill-server"});
}

}  // namespace
