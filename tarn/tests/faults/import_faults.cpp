// `tarn import-kelp --from` with hostile exports against a real daemon:
// huge, endless, deeply nested, of the wrong types, with hostile names and
// hosts. Nothing is created, nothing is run, and each ends with a clear
// answer.

#include "e2e_util.hpp"
#include "faults/tree_shape.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarn::e2e::Server;
using tarn::e2e::Shape;
using tarn::e2e::live_shape;
using tarn::e2e::saved_shape;
using tarn::e2e::tagged_windows;

Json pane(std::vector<std::string> ids) { return {{"type", "pane"}, {"pane", {{"panelIds", ids}}}}; }

Json one_tab(const std::string& id, const std::string& title, Json extra = Json::object()) {
  Json w = {{"workspaceId", id},
            {"customTitle", title},
            {"layout", pane({id + "-p"})},
            {"panels", Json::array({{{"id", id + "-p"}, {"type", "terminal"}}})}};
  w.update(extra);
  return w;
}

Json kelp_export(Json workspaces, Json groups = Json::array()) {
  return {{"windows", Json::array({{{"tabManager", {{"workspaces", workspaces}, {"workspaceGroups", groups}}}}})}};
}

struct Case {
  std::string name;
  std::string text;    // the export file ("" with `path` for a device)
  std::string path;    // read this instead of a written file
  int status;
  std::string out;     // exact standard output
  std::string err;     // a part of standard error
};

TEST(ImportFaults, HostileExportsCreateNothingAndSaySo) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const fs::path planted = s.dir() / "planted";
  const std::string run_it = "touch " + planted.string();
  const std::string title = "evil\x1b]0;pwned\x07\nsecond line";
  const std::string shown = "evil\\u{1b}]0;pwned\\u{7}\\nsecond line";


  const std::vector<Case> cases = {
      {"huge", R"({"windows":[],"pad":")" + std::string(80u << 20, 'x') + R"("})", "", 1, "",
       "larger than 64 MiB; not a kelp session export"},
      {"endless", "", "/dev/zero", 1, "", "reading /dev/zero: larger than 64 MiB; not a kelp session export"},
      {"deep", std::string(1'000'000, '[') + std::string(1'000'000, ']'), "", 1, "", "tarn: reading the kelp export"},
      {"not json", "\xff\xfe{\"windows\":", "", 1, "", "tarn: reading the kelp export"},
      {"wrong types", kelp_export(Json::array({Json{{"workspaceId", 5}, {"layout", pane({"a"})}},
                                               Json{{"workspaceId", "w"}, {"layout", "pane"}},
                                               Json{{"workspaceId", "w"}, {"layout", pane({"a"})}, {"panels", {{"a", 1}}}},
                                               Json{{"workspaceId", "w"},
                                                    {"layout", {{"type", "split"}, {"split", {{"first", 1}}}}},
                                                    {"panels", Json::array({{{"id", 3}, {"type", "terminal"}}})}}}),
                                  Json::array({{{"anchorWorkspaceId", 1}, {"name", Json::array()}}}))
                          .dump(),
       "", 0, "\n0 moved, 0 copied, 0 skipped\n", ""},
      {"hostile hosts",
       kelp_export(Json::array({one_tab("a", title, {{"remote", {{"destination", "-oProxyCommand=" + run_it}}}}),
                                one_tab("b", "b", {{"remote", {{"destination", "x\n-oProxyCommand=" + run_it}}}}),
                                one_tab("c", "c", {{"remote", {{"destination", "h " + run_it}}}}),
                                one_tab("d", "d", {{"remote", {{"destination", ""}}}})}))
           .dump(),
       "", 0,
       "skipped  " + shown + " on -oProxyCommand=" + run_it + "  \n" +
           "         not reaching this host over ssh: the host \"-oProxyCommand=" + run_it +
           "\" begins with \"-\"\n"
           "skipped  b on x\\n-oProxyCommand=" + run_it + "  \n" +
           "         not reaching this host over ssh: the host \"x\\n-oProxyCommand=" + run_it +
           "\" holds white space or control characters\n"
           "skipped  c on h " + run_it + "  \n" +
           "         not reaching this host over ssh: the host \"h " + run_it +
           "\" holds white space or control characters\n"
           "skipped  d on   \n"
           "         not reaching this host over ssh: the host is empty\n"
           "\n0 moved, 0 copied, 4 skipped\n",
       ""},
      {"hostile names without tabs",
       kelp_export(Json::array({Json{{"workspaceId", "../../x"},
                                     {"customTitle", title},
                                     {"layout", pane({"p", "../../q"})},
                                     {"panels", Json::array({{{"id", "p"}, {"type", "markdown\n"}},
                                                             {{"id", "../../q"}, {"type", "Terminal"}}})}}}),
                   Json::array({{{"anchorWorkspaceId", "../../x"}, {"name", title}}}))
           .dump(),
       "", 0, "\n0 moved, 0 copied, 0 skipped\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (path.empty()) {
      path = (s.dir() / "export.json").string();
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    }
    tarn::e2e::Outcome r = s.tarn({"import-kelp", "--from", path});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    tarn::e2e::Outcome listed = s.tarn({"--json", "rpc", "workspace.list"});
    EXPECT_EQ(Json::parse(listed.out, nullptr, false), Json::parse(R"({"workspaces": []})")) << listed.out;
    EXPECT_FALSE(fs::exists(planted)) << "the export ran a command";
  }
  EXPECT_EQ(s.tarn({"ping"}).status, 0);
}

// One workspace of `tabs` terminal tabs in one pane, in the folder "Big";
// with `command`, each tab runs it.
Json big_export(int tabs, std::optional<std::string> command = std::nullopt) {
  Json panels = Json::array();
  std::vector<std::string> ids;
  for (int i = 0; i < tabs; ++i) {
    ids.push_back("p" + std::to_string(i));
    panels.push_back({{"id", ids.back()}, {"type", "terminal"}});
    if (command) panels.back()["terminal"] = {{"resumeBinding", {{"kind", "tmux"}, {"command", *command}}}};
  }
  Json ws = {{"workspaceId", "W1"}, {"customTitle", "imported-big"}, {"layout", pane(ids)}, {"panels", panels}};
  return kelp_export(Json::array({ws}), Json::array({{{"anchorWorkspaceId", "W1"}, {"name", "Big"}}}));
}


// Waits until the daemon's tmux holds `windows` more terminals than the
// tree had before; false when it never does.
bool import_has_made(const Server& s, std::size_t windows) {
  const std::size_t before = live_shape(s).terminals.size();
  return tarn_test::eventually([&] { return tagged_windows(s).size() >= before + windows; }, std::chrono::seconds(120));
}

TEST(ImportFaults, ADaemonKilledDuringAnImportComesBackWithNoneOfItAndTheImporterSaysSo) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "mine"}).status, 0);
  const std::string path = (s.dir() / "big.json").string();
  std::ofstream(path) << big_export(60).dump();
  // Killed after the import has made this many of its 60 terminals.
  for (std::size_t made : {1, 15, 40}) {
    SCOPED_TRACE("killed after " + std::to_string(made) + " terminals");
    const std::map<std::string, std::size_t> before = {{"mine", 1}};
    ASSERT_TRUE(tarn_test::eventually([&] { return saved_shape(s).tabs == before; }));
    auto importing = s.start_tarn({"import-kelp", "--from", path});
    ASSERT_TRUE(import_has_made(s, made)) << s.log();
    s.kill9();
    tarn::e2e::Outcome r = importing.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "skipped  imported-big  \n"
              "         daemon closed the connection without a reply; the daemon stopped before answering: started "
              "again, it has all of this workspace or none of it, as `tarn list-workspaces` shows; importing it "
              "again makes it only if it is not there\n"
              "\n0 moved, 0 copied, 1 skipped\n");
    EXPECT_EQ(r.err, "tarn: the daemon stopped before answering for imported-big, which it may have whole (see the "
                     "reason given for each)\n");

    // Nothing of it was saved, whenever the saver ran during the import.
    const Shape saved = saved_shape(s);
    EXPECT_EQ(saved.tabs, before);
    EXPECT_TRUE(saved.folders.empty());

    // Started again, it has none of it: the terminals the import had made
    // are closed, not adopted as a workspace of their own.
    ASSERT_TRUE(s.restart()) << s.log();
    const Shape back = live_shape(s);
    EXPECT_EQ(back.tabs, before);
    EXPECT_TRUE(back.folders.empty());
    EXPECT_TRUE(tarn_test::eventually([&] { return tagged_windows(s) == back.terminals; }))
        << testing::PrintToString(tagged_windows(s));
    EXPECT_TRUE(tarn::e2e::contains(s.log(), "closing a window of an import that did not finish")) << s.log();
  }
  // And whole, once it is let finish.
  tarn::e2e::Outcome done = s.tarn({"import-kelp", "--from", path});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(live_shape(s).tabs, (std::map<std::string, std::size_t>{{"imported-big", 60}, {"mine", 1}}));
  EXPECT_TRUE(tagged_windows(s, true).empty());
}

// How long the threads of a process have run on a CPU, together.
std::chrono::nanoseconds run_time(pid_t pid) {
  std::chrono::nanoseconds total{0};
  // A process that ends meanwhile takes its directory along: what was read
  // so far is the answer, and no exception comes of it.
  std::error_code ec;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && task != end;
       task.increment(ec)) {
    std::ifstream in(task->path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += std::chrono::nanoseconds(ns);
  }
  return total;
}

// Lets the daemon run for `run_for` on a CPU, then stops it: what is looked
// at next is exactly where it stands. Its own time, not the time that
// passes: a busy machine may not run it at all in a moment, and the test
// would step in place until its deadline. A daemon waiting on tmux runs
// little; it is stopped once fifty times as long has passed.
::testing::AssertionResult step(Server& s, std::chrono::microseconds run_for) {
  const auto ran = run_time(s.pid());
  const auto cap = std::chrono::steady_clock::now() + run_for * 50;
  s.resume();
  do
    std::this_thread::sleep_for(run_for / 4);
  while (run_time(s.pid()) - ran < run_for && std::chrono::steady_clock::now() < cap);
  return s.pause();
}

// Watches the state directory from before the import starts: the moment a
// state file is moved into place, the daemon is stopped and the file read.
class SaveWatch {
 public:
  explicit SaveWatch(Server& s) : s_(s), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, s.state_dir().c_str(), IN_MOVED_TO);
  }
  ~SaveWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  SaveWatch(const SaveWatch&) = delete;
  SaveWatch& operator=(const SaveWatch&) = delete;

  // Until a saved tree holds a workspace titled `title`, or `done` says to
  // give up: true with the daemon stopped right after that save.
  bool stop_at_save_of(const std::string& title, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    alignas(inotify_event) char buf[4096];
    while (fd_ >= 0 && !done() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      bool moved = false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        moved = moved || (e->len > 0 && std::string(e->name) == "state.json");
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (!moved) continue;
      if (auto paused = s_.pause(); !paused) {
        ADD_FAILURE() << paused.message();
        return false;
      }
      if (saved_shape(s_).tabs.contains(title)) return true;
      s_.resume();
    }
    return false;
  }

 private:
  Server& s_;
  int fd_;
};

// The windows of an import still building: of each, the agent session
// recorded on it ("" for none).
std::vector<std::string> import_windows(const Server& s) {
  std::vector<std::string> out;
  tarn::e2e::Outcome r = s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "list-windows", "-a", "-F",
                                       "#{@tarn_import}\t#{@tarn_agent_session}"});
  for (const auto& line : tarn::e2e::lines(r.out)) {
    const auto tab = line.find('\t');
    if (tab == 0 || tab == std::string::npos) continue;
    out.push_back(line.substr(tab + 1));
  }
  return out;
}

std::size_t workspaces_titled(const Json& tree, const std::string& title) {
  std::size_t n = 0;
  if (tree.is_object())
    for (const auto& w : tree["workspaces"]) n += w["title"] == title;
  return n;
}

TEST(ImportFaults, AnImportRunAgainAfterAKillMakesTheWorkspaceOnlyWhereItIsMissing) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "mine"}).status, 0);
  // Terminals in two panes, each running a Claude session: recording the
  // sessions, one tmux command each, is the import's last step before it
  // is saved; taking its tags off its windows, one each too, the step
  // between its save and its answer.
  constexpr std::size_t kTabs = 40;
  Json panels = Json::array();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kTabs; ++i) {
    ids.push_back("p" + std::to_string(i));
    const std::string session = "swept-" + std::to_string(i);
    panels.push_back({{"id", ids.back()},
                      {"type", "terminal"},
                      {"terminal", {{"agent", {{"kind", "claude"}, {"sessionId", session}}}}}});
  }
  const std::vector<std::string> first(ids.begin(), ids.begin() + kTabs / 2), second(ids.begin() + kTabs / 2, ids.end());
  Json layout = {{"type", "split"}, {"split", {{"first", pane(first)}, {"second", pane(second)}}}};
  Json ws = {{"workspaceId", "W-swept"}, {"customTitle", "swept"}, {"layout", layout}, {"panels", panels}};
  const std::string path = (s.dir() / "swept.json").string();
  std::ofstream(path) << kelp_export(Json::array({ws}), Json::array({{{"anchorWorkspaceId", "W-swept"}, {"name", "Swept"}}}))
                             .dump();
  const std::string made_line = "copied   swept  workspace:";
  const std::string tail = " " + std::to_string(kTabs) + " tab(s), " + std::to_string(kTabs) + " Claude";
  const std::map<std::string, std::size_t> mine = {{"mine", 1}};
  const std::map<std::string, std::size_t> whole = {{"mine", 1}, {"swept", kTabs}};

  struct Point {
    std::string name;
    // Where the kill comes, as the windows of the import show it.
    std::function<bool(const std::vector<std::string>&)> reached;
    // How many windows the import has made there.
    std::size_t windows = 0;
    // At the save of the import, before its answer.
    bool at_save = false;
  };
  const std::vector<Point> points = {
      {"after its first window", [](const auto& w) { return !w.empty(); }, 1},
      {"halfway", [&](const auto& w) { return w.size() >= kTabs / 2; }, kTabs / 2},
      {"after its last window, among its sessions",
       [&](const auto& w) { return w.size() == kTabs && std::count(w.begin(), w.end(), "") > 0; }, kTabs},
      {"between its save and its answer", nullptr, 0, true},
      {"after its answer", nullptr},
  };
  for (const auto& point : points) {
    SCOPED_TRACE("killed " + point.name);
    ASSERT_TRUE(tarn_test::eventually([&] { return saved_shape(s).tabs == mine; }));
    SaveWatch watch(s);
    // A daemon left stopped by a failed expectation still gets its end.
    const std::unique_ptr<const Server, void (*)(const Server*)> go_on(&s, [](const Server* d) {
      d->resume();
    });
    auto importing = s.start_tarn({"import-kelp", "--from", path});
    const bool answered = !point.reached && !point.at_save;
    if (point.reached) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      bool reached = false;
      // Each window takes the daemon milliseconds: it runs longer while
      // the point is windows away, and a moment at a time once it is near.
      std::size_t made = 0;
      while (!reached && importing.out().empty() && std::chrono::steady_clock::now() < deadline) {
        const std::size_t away = point.windows > made ? point.windows - made : 0;
        ASSERT_TRUE(step(s, std::chrono::microseconds(200) * std::min<std::size_t>(1 + away, 25)));
        const std::vector<std::string> windows = import_windows(s);
        made = windows.size();
        reached = point.reached(windows);
      }
      ASSERT_TRUE(reached) << "the import ended first:\n" << importing.out() << s.log();
      s.kill9();
    } else if (point.at_save) {
      ASSERT_TRUE(watch.stop_at_save_of("swept", [&] { return !importing.out().empty(); }))
          << "the import ended first:\n" << importing.out() << s.log();
      s.kill9();
    }
    tarn::e2e::Outcome r = importing.finish();
    // Saved before it is answered; while it builds, never.
    const bool saved = saved_shape(s).tabs.contains("swept");
    EXPECT_EQ(saved, answered || point.at_save);
    if (answered) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, made_line + r.out.substr(made_line.size(), r.out.find(' ', made_line.size()) - made_line.size()) +
                           tail + "\n\n0 moved, 1 copied, 0 skipped\n");
    } else {
      // Whether the daemon had saved it, the importer cannot know: it says
      // so, and how to see which.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out,
                "skipped  swept  \n"
                "         daemon closed the connection without a reply; the daemon stopped before answering: started "
                "again, it has all of this workspace or none of it, as `tarn list-workspaces` shows; importing it "
                "again makes it only if it is not there\n"
                "\n0 moved, 0 copied, 1 skipped\n");
      EXPECT_EQ(r.err, "tarn: the daemon stopped before answering for swept, which it may have whole (see the "
                       "reason given for each)\n");
      ASSERT_TRUE(s.restart()) << s.log();
    }
    EXPECT_EQ(live_shape(s).tabs, saved ? whole : mine);

    // Run again: made where it is missing, never beside itself.
    tarn::e2e::Outcome again = s.tarn({"import-kelp", "--from", path});
    EXPECT_EQ(again.status, 0) << again.err;
    const Json tree = Json::parse(s.tarn({"--json", "tree"}).out, nullptr, false);
    EXPECT_EQ(workspaces_titled(tree, "swept"), 1u) << again.out;
    EXPECT_EQ(live_shape(s).tabs, whole);
    EXPECT_EQ(live_shape(s).folders, std::set<std::string>{"Swept"});
    const auto out = tarn::e2e::lines(again.out);
    ASSERT_EQ(out.size(), saved ? 4u : 3u) << again.out;
    EXPECT_TRUE(out[0].starts_with(made_line) && out[0].ends_with(tail)) << again.out;
    if (saved) {
      EXPECT_EQ(out[1], "         already in tarn, from an earlier import: not made again") << again.out;
    }
    EXPECT_EQ(out.back(), "0 moved, 1 copied, 0 skipped");
    // Closed, it is missing again: the next point starts without it.
    ASSERT_EQ(s.tarn({"close-workspace", "--workspace", "swept"}).status, 0);
  }
}

TEST(ImportFaults, TmuxDyingDuringAnImportLeavesNoWindowsBehindAndTheImporterSaysWhy) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "mine"}).status, 0);
  ASSERT_EQ(s.tarn({"new-surface", "--workspace", "mine"}).status, 0);
  const std::string path = (s.dir() / "big.json").string();
  std::ofstream(path) << big_export(60).dump();
  std::map<std::string, std::size_t> mine = {{"mine", 2}};
  // tmux's server is killed after the import has made this many terminals;
  // the daemon starts it again. A workspace opened while the import runs
  // has its terminal's window after the import's.
  for (std::size_t made : {1, 15, 40}) {
    SCOPED_TRACE("tmux killed after " + std::to_string(made) + " terminals");
    ASSERT_EQ(live_shape(s).tabs, mine);
    auto importing = s.start_tarn({"import-kelp", "--from", path});
    ASSERT_TRUE(import_has_made(s, made)) << s.log();
    const std::string late = "late " + std::to_string(made);
    ASSERT_EQ(s.tarn({"new-workspace", "--name", late}).status, 0);
    mine[late] = 1;
    s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "kill-server"});
    tarn::e2e::Outcome r = importing.finish();
    const auto out = tarn::e2e::lines(r.out);
    if (r.status == 0) {
      // tmux came back before the import's next step: the import went on,
      // its earlier terminals made again.
      ASSERT_EQ(out.size(), 3u) << r.out;
      EXPECT_TRUE(out[0].starts_with("copied   imported-big  workspace:")) << r.out;
      EXPECT_EQ(out[1], "");
      EXPECT_EQ(out[2], "0 moved, 1 copied, 0 skipped");
      EXPECT_EQ(live_shape(s).tabs.at("imported-big"), 60u);
      ASSERT_EQ(s.tarn({"close-workspace", "--workspace", "imported-big"}).status, 0);
    } else {
      EXPECT_EQ(r.status, 1);
      ASSERT_EQ(out.size(), 4u) << r.out;
      EXPECT_EQ(out[0], "skipped  imported-big  ");
      // Why, in the daemon's words, whatever tmux said as it went.
      EXPECT_TRUE(out[1].starts_with("         ") && out[1].size() > 9 &&
                  out[1].ends_with("; nothing of this import was kept (Internal)"))
          << r.out;
      EXPECT_EQ(out[2], "");
      EXPECT_EQ(out[3], "0 moved, 0 copied, 1 skipped");
      EXPECT_EQ(r.err, "tarn: the daemon did not build imported-big (see the reason given for each)\n");
    }
    // Every window tmux holds is a terminal of the tree, and every terminal
    // of the tree has its window again: nothing of the import is left
    // running, nothing of the rest was closed with it.
    EXPECT_TRUE(tarn_test::eventually(
        [&] {
          const Shape now = live_shape(s);
          return now.tabs == mine && tagged_windows(s) == now.terminals;
        },
        std::chrono::seconds(30)))
        << testing::PrintToString(tagged_windows(s)) << "\n" << s.log();
  }
  // Nor does the next start find any of it to adopt.
  ASSERT_TRUE(s.restart()) << s.log();
  EXPECT_EQ(live_shape(s).tabs, mine);
  EXPECT_TRUE(tarn_test::eventually([&] { return tagged_windows(s) == live_shape(s).terminals; }));
}

// The process ids of the control clients attached to the daemon's tmux.
std::vector<pid_t> control_clients(const Server& s) {
  std::vector<pid_t> out;
  tarn::e2e::Outcome r = s.run_in_env(
      {"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "list-clients", "-F", "#{client_control_mode} #{client_pid}"});
  for (const auto& line : tarn::e2e::lines(r.out))
    if (line.starts_with("1 ")) out.push_back(std::atoi(line.c_str() + 2));
  return out;
}

// tmux keeps a control client that was told to go until the output it
// queued for it is written; the daemon killed while its terminals print
// leaves nobody to read that. Whenever it is killed, its client goes with
// it, and a tmux server told to exit then exits, so the next start makes a
// new one.
TEST(ImportFaults, ADaemonKilledDuringAnImportLeavesNoControlClientOfItsOwn) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string path = (s.dir() / "big.json").string();
  // Terminals that print while the import goes on.
  std::ofstream(path) << big_export(60, "seq 20000; exec sleep 600").dump();
  for (std::size_t made : {1, 10, 25, 40}) {
    SCOPED_TRACE("killed after " + std::to_string(made) + " terminals");
    const std::vector<pid_t> before = control_clients(s);
    ASSERT_EQ(before.size(), 1u) << testing::PrintToString(before);
    auto importing = s.start_tarn({"import-kelp", "--from", path});
    ASSERT_TRUE(import_has_made(s, made)) << s.log();
    s.kill9();
    (void)importing.finish();
    EXPECT_TRUE(tarn_test::eventually([&] { return control_clients(s).empty(); }, std::chrono::seconds(5)))
        << testing::PrintToString(control_clients(s));
    EXPECT_TRUE(tarn_test::eventually([&] { return !tarn_test::running(before.front()); }, std::chrono::seconds(5)))
        << "the dead daemon's tmux client " << before.front() << " still runs";

    // A user who starts clean: the server exits, and the next start makes one.
    s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "kill-server"});
    ASSERT_TRUE(s.restart()) << s.log();
    EXPECT_EQ(s.tarn({"ping"}).status, 0);
  }
}

// One row of the daemon's tmux window list.
struct Window {
  std::string name, surface, import, pane, pid;
  auto operator<=>(const Window&) const = default;
};
std::vector<Window> windows(const Server& s) {
  std::vector<Window> out;
  tarn::e2e::Outcome r = s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "list-windows", "-a", "-F",
                                       "#{window_name}\t#{@tarn_surface}\t#{@tarn_import}\t#{pane_id}\t#{pane_pid}"});
  for (const auto& line : tarn::e2e::lines(r.out)) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f.size() == 5) out.push_back({f[0], f[1], f[2], f[3], f[4]});
  }
  return out;
}

// A window an import makes is tagged in the very tmux command that makes
// it, so a kill -9 at any point leaves none of it untagged: the next start
// closes every window of the unfinished import, and touches neither the
// user's terminal nor a window the user made in tmux by hand.
TEST(ImportFaults, ADaemonKilledDuringAnImportLeavesNoWindowOfItRunning) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "mine"}).status, 0);
  s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "new-window", "-d", "-n", "by-hand", "exec sleep 600"});
  const std::string path = (s.dir() / "big.json").string();
  std::ofstream(path) << big_export(60).dump();
  const std::vector<Window> untouched = windows(s);
  // The idle window, the user's terminal and the one made by hand.
  ASSERT_EQ(untouched.size(), 3u) << testing::PrintToString(untouched.size());
  for (std::size_t made : {1, 3, 8, 20, 45}) {
    SCOPED_TRACE("killed after " + std::to_string(made) + " terminals");
    ASSERT_TRUE(tarn_test::eventually([&] { return saved_shape(s).tabs.size() == 1; }));
    auto importing = s.start_tarn({"import-kelp", "--from", path});
    ASSERT_TRUE(import_has_made(s, made)) << s.log();
    s.kill9();
    (void)importing.finish();
    ASSERT_TRUE(s.restart()) << s.log();
    EXPECT_EQ(live_shape(s).tabs, (std::map<std::string, std::size_t>{{"mine", 1}}));
    // Only what was there before the import runs: each window of it is
    // closed, whether the daemon was killed before or after tagging it.
    std::vector<Window> now;
    EXPECT_TRUE(tarn_test::eventually([&] {
      now = windows(s);
      return now == untouched;
    }))
        << "left: " << [&] {
             std::string out;
             for (const auto& w : now) out += "\n  " + w.name + " [" + w.surface + "] [" + w.import + "] " + w.pane;
             return out;
           }();
  }
}

// The import is saved before its windows lose the mark of a workspace still
// building; a daemon killed between the two leaves them marked. Started
// again, the tree holds them and the mark goes, so a later start that has
// lost the tree (a state file that does not parse) adopts those terminals
// as it adopts every other, instead of closing them as a half-built
// import's.
TEST(ImportFaults, ADaemonKilledRightAfterAnImportIsSavedLeavesNoWindowMarkedAsBuilding) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  constexpr std::size_t kTabs = 40;
  const std::string path = (s.dir() / "big.json").string();
  std::ofstream(path) << big_export(kTabs).dump();
  // The daemon is stopped as soon as the save is seen; should it have taken
  // every mark off by then, the import is closed and run again.
  bool marked = false;
  for (int attempt = 0; attempt < 5 && !marked; ++attempt) {
    SaveWatch watch(s);
    const std::unique_ptr<const Server, void (*)(const Server*)> go_on(&s, [](const Server* d) {
      d->resume();
    });
    auto importing = s.start_tarn({"import-kelp", "--from", path});
    ASSERT_TRUE(watch.stop_at_save_of("imported-big", [&] { return !importing.out().empty(); }))
        << "the import ended first:\n" << importing.out() << s.log();
    // Its windows lose the mark one tmux command each, after the save.
    marked = !tagged_windows(s, true).empty();
    if (marked) {
      s.kill9();
      EXPECT_EQ(importing.finish().status, 1);
      break;
    }
    s.resume();
    ASSERT_EQ(importing.finish().status, 0);
    ASSERT_EQ(s.tarn({"close-workspace", "--workspace", "imported-big"}).status, 0);
    ASSERT_TRUE(tarn_test::eventually([&] { return saved_shape(s).tabs.empty(); }));
  }
  ASSERT_TRUE(marked) << "every mark went before the daemon stopped, each time";
  ASSERT_TRUE(s.restart()) << s.log();
  const std::map<std::string, std::size_t> whole = {{"imported-big", kTabs}};
  EXPECT_EQ(live_shape(s).tabs, whole);
  EXPECT_TRUE(tarn_test::eventually([&] { return tagged_windows(s, true).empty(); }))
      << testing::PrintToString(tagged_windows(s, true));

  ASSERT_EQ(s.stop(), 0) << s.log();
  std::ofstream(s.state_dir() / "state.json", std::ios::trunc) << "{";
  ASSERT_TRUE(s.restart()) << s.log();
  EXPECT_TRUE(tarn_test::eventually([&] { return tagged_windows(s).size() == kTabs; }))
      << testing::PrintToString(tagged_windows(s));
  EXPECT_EQ(live_shape(s).terminals.size(), kTabs);
  EXPECT_FALSE(tarn::e2e::contains(s.log(), "closing a window of an import that did not finish")) << s.log();
}

}  // namespace
