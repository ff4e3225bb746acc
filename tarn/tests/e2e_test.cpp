// The command line against a real daemon and a real tmux server, through the
// built executable, the way a user types the commands.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <sstream>

#include "e2e_util.hpp"

namespace tarn::e2e {
namespace {

// Prints what a run gave when an expectation about it fails.
std::string shown(const Outcome& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

void expect_run(const Outcome& r, int status, const std::string& out, const std::string& err = "") {
  EXPECT_EQ(r.status, status) << shown(r);
  EXPECT_EQ(r.out, out) << shown(r);
  EXPECT_EQ(r.err, err) << shown(r);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()); }

  // The host line of `tree`: the daemon's host name.
  std::string host() const {
    const Outcome r = server.tarn({"--json", "tree"});
    return nlohmann::json::parse(r.out).value("host", "?");
  }

  // Waits until `text` is on the surface's screen.
  void wait_for_text(const std::string& surface, const std::string& text) const {
    expect_run(server.tarn({"wait-for", "--surface", surface, "--text", text, "--timeout", "30"}), 0, "OK\n");
  }

  Server server;
};

TEST_F(EndToEnd, WorkspaceSplitTypeReadAndClose) {
  std::filesystem::create_directories(server.home() / "proj");
  const std::string cwd = (server.home() / "proj").string();
  expect_run(server.tarn({"new-workspace", "--name", "api", "--cwd", cwd, "--focus", "true"}), 0,
             "OK workspace:1 pane:1 surface:1\n");
  expect_run(server.tarn({"list-workspaces"}), 0, "workspace:1\tapi\tnone\t0 pill(s)\n");
  const std::string host_line = "host " + host() + "\n";
  expect_run(server.tarn({"tree"}), 0,
             host_line + "* workspace:1 \"api\" [none] cwd=" + cwd +
                 "\n"
                 "  pane pane:1 [focused]\n"
                 "    surface surface:1 \"api\" [selected]\n");

  expect_run(server.tarn({"new-split", "right"}), 0, "OK pane:2 surface:2\n");
  expect_run(server.tarn({"tree"}), 0,
             host_line + "* workspace:1 \"api\" [none] cwd=" + cwd +
                 "\n"
                 "  split horizontal ratio=0.5\n"
                 "    pane pane:1\n"
                 "      surface surface:1 \"api\" [selected]\n"
                 "    pane pane:2 [focused]\n"
                 "      surface surface:2 \"shell\" [selected]\n");
  expect_run(server.tarn({"list-panes"}), 0, "  pane:1  [1 surface]\n* pane:2  [1 surface]  [focused]\n");

  wait_for_text("surface:1", "e2e$");
  expect_run(server.tarn({"send", "--surface", "surface:1", "--enter", "echo hello-$((6*7))"}), 0, "OK\n");
  wait_for_text("surface:1", "hello-42\ne2e$");
  expect_run(server.tarn({"read-screen", "--surface", "surface:1"}), 0,
             "e2e$ echo hello-$((6*7))\nhello-42\ne2e$\n");
  // The other terminal saw none of it.
  wait_for_text("surface:2", "e2e$");
  expect_run(server.tarn({"read-screen", "--surface", "surface:2"}), 0, "e2e$\n");

  expect_run(server.tarn({"close-surface", "--surface", "surface:2"}), 0, "OK surface:2\n");
  expect_run(server.tarn({"tree"}), 0,
             host_line + "* workspace:1 \"api\" [none] cwd=" + cwd +
                 "\n"
                 "  pane pane:1 [focused]\n"
                 "    surface surface:1 \"api\" [selected]\n");
  expect_run(server.tarn({"list-notifications"}), 0, "No notifications\n");
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(EndToEnd, TypingPastingAndKeys) {
  expect_run(server.tarn({"new-workspace", "--name", "io"}), 0, "OK workspace:1 pane:1 surface:1\n");
  wait_for_text("surface:1", "e2e$");
  // \n in send's text is Enter.
  expect_run(server.tarn({"send", "--surface", "surface:1", "echo sent-$((1+1))\\n"}), 0, "OK\n");
  wait_for_text("surface:1", "\nsent-2\ne2e$");
  // Words after -- are text, --enter among them: typed, without pressing Enter.
  expect_run(server.tarn({"send", "--surface", "surface:1", "--", "echo", "--enter"}), 0, "OK\n");
  expect_run(server.tarn({"send-key", "--surface", "surface:1", "enter"}), 0, "OK\n");
  wait_for_text("surface:1", "\n--enter\ne2e$");
  // Paste takes standard input as it is: no escape processing.
  expect_run(server.tarn({"paste", "--surface", "surface:1"}, "printf '%s\\n' 'raw\\t'-$((1+1))\n"), 0, "OK\n");
  wait_for_text("surface:1", "\nraw\\t-2\ne2e$");
  expect_run(server.tarn({"paste", "--surface", "surface:1"}, ""), 1, "", "tarn: paste: nothing to paste\n");

  // A command left running, then interrupted.
  expect_run(server.tarn({"send", "--surface", "surface:1", "--enter", "echo started; sleep 1000"}), 0, "OK\n");
  wait_for_text("surface:1", "\nstarted");
  expect_run(server.tarn({"send-key", "--surface", "surface:1", "ctrl+c"}), 0, "OK\n");
  // Typed before the new prompt, the next line would be echoed ahead of it.
  wait_for_text("surface:1", "^C\ne2e$");
  expect_run(server.tarn({"send", "--surface", "surface:1", "--enter", "echo after-$((2+3))"}), 0, "OK\n");
  wait_for_text("surface:1", "\nafter-5\ne2e$");

  const Outcome screen = server.tarn({"read-screen", "--surface", "surface:1"});
  EXPECT_EQ(screen.status, 0);
  EXPECT_EQ(screen.out,
            "e2e$ echo sent-$((1+1))\n"
            "sent-2\n"
            "e2e$ echo --enter\n"
            "--enter\n"
            "e2e$ printf '%s\\n' 'raw\\t'-$((1+1))\n"
            "raw\\t-2\n"
            "e2e$ echo started; sleep 1000\n"
            "started\n"
            "^C\n"
            "e2e$ echo after-$((2+3))\n"
            "after-5\n"
            "e2e$\n");
  // capture-pane -p is read-screen under tmux's name.
  expect_run(server.tarn({"capture-pane", "-p", "-t", "surface:1"}), 0, screen.out);

  expect_run(server.tarn({"wait-for", "--surface", "surface:1", "--text", "never shown", "--timeout", "0.3"}), 1, "",
             "tarn: wait-for timed out waiting for \"never shown\" on screen\n");
}

TEST_F(EndToEnd, NotificationsStatusAndLog) {
  expect_run(server.tarn({"new-workspace", "--name", "side"}), 0, "OK workspace:1 pane:1 surface:1\n");
  expect_run(server.tarn({"list-notifications"}), 0, "No notifications\n");
  expect_run(server.tarn({"jump-to-unread"}), 0, "No unread notifications\n");

  const Outcome posted = server.tarn({"notify", "--title", "Build", "--body", "two\nlines", "--surface", "surface:1"});
  ASSERT_EQ(posted.status, 0) << shown(posted);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(posted.out, m, std::regex("OK (\\S+)\n"))) << posted.out;
  const std::string id = m[1];
  expect_run(server.tarn({"list-notifications"}), 0, "0:" + id + "|workspace:1|surface:1|unread|Build||two lines\n");
  expect_run(server.tarn({"jump-to-unread"}), 0, "OK workspace:1 surface:1\n");
  expect_run(server.tarn({"mark-notification-read", "--all"}), 0, "OK\n");
  expect_run(server.tarn({"list-notifications"}), 0, "0:" + id + "|workspace:1|surface:1|read|Build||two lines\n");
  expect_run(server.tarn({"clear-notifications"}), 0, "OK\n");
  expect_run(server.tarn({"list-notifications"}), 0, "No notifications\n");

  expect_run(server.tarn({"list-status"}), 0, "No status entries\n");
  expect_run(server.tarn({"set-status", "build", "passing", "--icon", "hammer"}), 0, "OK\n");
  expect_run(server.tarn({"list-status"}), 0, "build=passing icon=hammer\n");
  expect_run(server.tarn({"list-workspaces"}), 0, "workspace:1\tside\tnone\t1 pill(s)\n");
  expect_run(server.tarn({"clear-status", "build"}), 0, "OK\n");
  expect_run(server.tarn({"list-status"}), 0, "No status entries\n");

  expect_run(server.tarn({"log", "--level", "warn", "--source", "ci", "tests", "failed"}), 0, "OK\n");
  expect_run(server.tarn({"log", "deployed"}), 0, "OK\n");
  expect_run(server.tarn({"list-log"}), 0, "[ci] [warning] tests failed\n[info] deployed\n");
  expect_run(server.tarn({"clear-log"}), 0, "OK\n");
  expect_run(server.tarn({"list-log"}), 0, "No log entries\n");
}

TEST_F(EndToEnd, JsonOutputAndRawRequests) {
  expect_run(server.tarn({"--json", "new-workspace", "--name", "j"}), 0,
             "{\n  \"pane\": \"pane:1\",\n  \"surface\": \"surface:1\",\n  \"workspace\": \"workspace:1\"\n}\n");
  expect_run(server.tarn({"ping"}), 0, "PONG\n");
  expect_run(server.tarn({"rpc", "system.ping"}), 0, "{\n  \"pong\": true\n}\n");
  expect_run(server.tarn({"current-workspace"}), 0, "workspace:1\n");
  expect_run(server.tarn({"--json", "close-surface", "--surface", "surface:1"}), 0,
             "{\n  \"surface\": \"surface:1\"\n}\n");
  // Closing a workspace's last tab closes the workspace.
  expect_run(server.tarn({"--json", "tree"}), 0,
             "{\n  \"folders\": [],\n  \"host\": \"" + host() +
                 "\",\n  \"selected_workspace\": null,\n  \"workspaces\": []\n}\n");
  expect_run(server.tarn({"list-workspaces"}), 0, "");
}

TEST_F(EndToEnd, WorkspacesPanesAndTabs) {
  expect_run(server.tarn({"new-workspace", "--name", "one"}), 0, "OK workspace:1 pane:1 surface:1\n");
  expect_run(server.tarn({"new-workspace", "--name", "two"}), 0, "OK workspace:2 pane:2 surface:2\n");
  expect_run(server.tarn({"rename-workspace", "--workspace", "2", "deux"}), 0, "OK workspace:2\n");
  expect_run(server.tarn({"select-workspace", "--workspace", "deux"}), 0, "OK workspace:2\n");
  expect_run(server.tarn({"current-workspace"}), 0, "workspace:2\n");
  expect_run(server.tarn({"select-workspace", "--workspace", "one"}), 0, "OK workspace:1\n");

  expect_run(server.tarn({"new-surface", "--workspace", "one"}), 0, "OK surface:3\n");
  expect_run(server.tarn({"rename-tab", "--surface", "surface:3", "logs"}), 0, "OK surface:3\n");
  expect_run(server.tarn({"list-pane-surfaces", "--workspace", "one"}), 0,
             "  surface:1  one\n* surface:3  logs  [selected]\n");
  expect_run(server.tarn({"new-pane", "--workspace", "one", "--direction", "down"}), 0, "OK pane:3 surface:4\n");
  expect_run(server.tarn({"list-panes", "--workspace", "one"}), 0,
             "  pane:1  [2 surfaces]\n* pane:3  [1 surface]  [focused]\n");
  expect_run(server.tarn({"focus-pane", "--pane", "pane:1", "--workspace", "one"}), 0, "OK pane:1 workspace:1\n");
  expect_run(server.tarn({"identify"}), 0, "OK workspace:1 pane:1 surface:3\n");
  expect_run(server.tarn({"tree"}), 0,
             "host " + host() +
                 "\n"
                 "* workspace:1 \"one\" [none] cwd=" + server.home().string() +
                 "\n"
                 "  split vertical ratio=0.5\n"
                 "    pane pane:1 [focused]\n"
                 "      surface surface:1 \"one\"\n"
                 "      surface surface:3 \"logs\" [selected]\n"
                 "    pane pane:3\n"
                 "      surface surface:4 \"shell\" [selected]\n"
                 "  workspace:2 \"deux\" [none] cwd=" + server.home().string() +
                 "\n"
                 "  pane pane:2 [focused]\n"
                 "    surface surface:2 \"two\" [selected]\n");
  expect_run(server.tarn({"close-workspace", "--workspace", "deux"}), 0, "OK workspace:2\n");
  expect_run(server.tarn({"list-workspaces"}), 0, "workspace:1\tone\tnone\t0 pill(s)\n");
}

// A command typed inside a tarn terminal finds its daemon and its own surface
// through the environment the daemon gave the terminal.
TEST_F(EndToEnd, CommandsRunInsideATerminalKnowWhereTheyAre) {
  expect_run(server.tarn({"new-workspace", "--name", "a"}), 0, "OK workspace:1 pane:1 surface:1\n");
  expect_run(server.tarn({"new-workspace", "--name", "b"}), 0, "OK workspace:2 pane:2 surface:2\n");
  wait_for_text("surface:2", "e2e$");
  const std::string tarn = TARN_EXE;
  expect_run(server.tarn({"send", "--surface", "surface:2", "--enter",
                          "'" + tarn + "' identify; '" + tarn + "' set-status where here; echo done-$((1+1))"}),
             0, "OK\n");
  wait_for_text("surface:2", "\ndone-2");
  const Outcome screen = server.tarn({"read-screen", "--surface", "surface:2"});
  const auto shown = lines(screen.out);
  // The typed line wraps when the executable's path is long: find the output
  // by its end, the "done-2" line.
  const auto done = std::find(shown.begin(), shown.end(), "done-2");
  ASSERT_TRUE(done - shown.begin() >= 3) << screen.out;
  EXPECT_EQ(*(done - 2), "OK workspace:2 pane:2 surface:2") << screen.out;
  EXPECT_EQ(*(done - 1), "OK") << screen.out;
  // The status went to the terminal's own workspace, not the selected one.
  expect_run(server.tarn({"list-workspaces"}), 0, "workspace:1\ta\tnone\t0 pill(s)\nworkspace:2\tb\tnone\t1 pill(s)\n");
}

// What a user made survives a restart of the daemon, and of tmux under it.
TEST_F(EndToEnd, WorkspacesAndScreensSurviveRestarts) {
  expect_run(server.tarn({"new-workspace", "--name", "keep"}), 0, "OK workspace:1 pane:1 surface:1\n");
  wait_for_text("surface:1", "e2e$");
  expect_run(server.tarn({"send", "--surface", "surface:1", "--enter", "echo kept-$((3*4))"}), 0, "OK\n");
  wait_for_text("surface:1", "\nkept-12\ne2e$");
  const Outcome tree = server.tarn({"tree"});
  ASSERT_EQ(tree.status, 0) << shown(tree);
  const std::string screen = "e2e$ echo kept-$((3*4))\nkept-12\ne2e$\n";
  expect_run(server.tarn({"read-screen", "--surface", "surface:1"}), 0, screen);

  EXPECT_EQ(server.stop(), 0) << server.log();
  ASSERT_TRUE(server.restart()) << server.log();
  expect_run(server.tarn({"tree"}), 0, tree.out);
  expect_run(server.tarn({"read-screen", "--surface", "surface:1"}), 0, screen);

  EXPECT_EQ(server.stop(), 0) << server.log();
  expect_run(server.run_in_env({"/usr/bin/env", "tmux", "-L", server.tmux_socket(), "kill-server"}), 0, "");
  ASSERT_TRUE(server.restart()) << server.log();
  expect_run(server.tarn({"tree"}), 0, tree.out);
  // The daemon is ready before it has re-created the terminal's window, and
  // until then the terminal is busy being made again: wait-for would fail at
  // once, and a line typed before the new shell's prompt is echoed ahead of it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (Outcome r; (r = server.tarn({"read-screen", "--surface", "surface:1"})).status != 0;) {
    ASSERT_EQ(r.err,
              "tarn: terminal surface:1 is being made again after tmux restarted; try again in a moment (Busy)\n")
        << shown(r);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the terminal was never re-created\n" << server.log();
    std::this_thread::sleep_for(50ms);
  }
  // A new shell under the old screen.
  wait_for_text("surface:1", "restored by tarn ---\ne2e$");
  const Outcome restored = server.tarn({"read-screen", "--surface", "surface:1"});
  EXPECT_TRUE(restored.out.starts_with(screen)) << restored.out;
  expect_run(server.tarn({"send", "--surface", "surface:1", "--enter", "echo again-$((2*2))"}), 0, "OK\n");
  wait_for_text("surface:1", "\nagain-4");
}

TEST_F(EndToEnd, AnEmptyDaemon) {
  expect_run(server.tarn({"tree"}), 0, "host " + host() + "\n");
  expect_run(server.tarn({"list-workspaces"}), 0, "");
  expect_run(server.tarn({"list-panes"}), 0, "No panes\n");
  expect_run(server.tarn({"list-notifications"}), 0, "No notifications\n");
  expect_run(server.tarn({"current-workspace"}), 1, "", "tarn: no workspace (NotFound)\n");
  expect_run(server.tarn({"read-screen"}), 1, "", "tarn: surface not found (NotFound)\n");
  expect_run(server.tarn({"new-split", "left"}), 1, "", "tarn: no target pane (NotFound)\n");
}

// Each failure: nothing on standard output, one line on standard error, status 1
// (2 for the command line's own usage errors).
TEST_F(EndToEnd, ErrorsAreOneLineAndAStatus) {
  expect_run(server.tarn({"new-workspace", "--name", "e"}), 0, "OK workspace:1 pane:1 surface:1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"close-surface", "--surface", "surface:99"}, 1, "tarn: surface not found (NotFound)\n"},
      {{"read-screen", "--surface", "surface:42"}, 1, "tarn: surface not found (NotFound)\n"},
      {{"send", "--surface", "surface:9", "hi"}, 1, "tarn: surface not found (NotFound)\n"},
      {{"rpc", "no.such"}, 1, "tarn: unknown method: no.such (UnknownMethod)\n"},
      {{"wait-for"}, 1, "tarn: wait-for requires a name (or --text PATTERN)\n"},
      {{"--socket", (server.dir() / "nobody.sock").string(), "ping"},
       1,
       "tarn: connecting to daemon socket " + (server.dir() / "nobody.sock").string() +
           " (is `tarn server` running?): No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    expect_run(server.tarn(c.args), c.status, "", c.err);
  }
  const Outcome usage = server.tarn({"new-split", "diagonal"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_TRUE(usage.err.starts_with("error: invalid value 'diagonal' for '<SIDE>'\n")) << usage.err;
  // Nothing above changed the tree.
  expect_run(server.tarn({"list-workspaces"}), 0, "workspace:1\te\tnone\t0 pill(s)\n");
}

// Texts sent into one terminal at once, by separate callers and longer
// than one tmux command carries, each arrive whole: never one caller's
// piece inside another's text.
TEST_F(EndToEnd, TextsSentAtOnceArriveWhole) {
  struct Text {
    char letter;
    std::size_t size;
    bool paste;  // through `paste` on standard input, else `send`
  };
  const Text texts[] = {{'A', 8191, false}, {'B', 8191, false}, {'C', 1025, false},
                        {'D', 2049, true},  {'E', 4097, false}, {'F', 1024, true}};
  std::size_t total = 0;
  for (const auto& t : texts) total += t.size;
  const std::filesystem::path typed = server.dir() / "typed";
  const nlohmann::json params = {
      {"command", "stty raw -echo; exec head -c " + std::to_string(total) + " > '" + typed.string() + "'"}};
  ASSERT_EQ(server.tarn({"rpc", "workspace.new", params.dump()}).status, 0);
  // Typed before the terminal is raw, the text would go through the line
  // editor, which keeps at most 4 KiB of a line.
  ASSERT_TRUE(tarn_test::eventually([&] {
    const Outcome panes = server.run_in_env({"/usr/bin/env", "tmux", "-L", server.tmux_socket(), "list-panes", "-a",
                                             "-F", "#{@tarn_surface} #{pane_current_command}"});
    return contains(panes.out, "surface:1 head\n");
  }, 30s));
  std::vector<Server::Background> senders;
  for (const auto& t : texts) {
    const std::string text(t.size, t.letter);
    if (t.paste)
      senders.push_back(server.start_tarn({"paste", "--surface", "surface:1"}, text));
    else
      senders.push_back(server.start_tarn({"send", "--surface", "surface:1", text}));
  }
  for (auto& sender : senders) expect_run(sender.finish(), 0, "OK\n");
  ASSERT_TRUE(tarn_test::eventually([&] { return slurp(typed).size() >= total; }, 30s)) << slurp(typed).size();
  // The runs of one letter, in the order they came.
  std::vector<std::pair<char, std::size_t>> runs;
  for (char c : slurp(typed)) {
    if (runs.empty() || runs.back().first != c) runs.emplace_back(c, 0);
    ++runs.back().second;
  }
  std::string got;
  for (const auto& [letter, n] : runs) got += std::string(1, letter) + " x " + std::to_string(n) + "\n";
  ASSERT_EQ(runs.size(), std::size(texts)) << got;
  for (const auto& t : texts) {
    const auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first == t.letter; });
    ASSERT_NE(run, runs.end()) << got;
    EXPECT_EQ(run->second, t.size) << got;
  }
}

// `send --surface` with no value before "--": the marker is the surface's
// value, so the request names no terminal and nothing is typed anywhere.
TEST_F(EndToEnd, SendTypesOnlyWhereItIsTold) {
  expect_run(server.tarn({"new-workspace", "--name", "s"}), 0, "OK workspace:1 pane:1 surface:1\n");
  wait_for_text("surface:1", "e2e$");
  expect_run(server.tarn({"send", "--surface", "--", "echo typed-$((1+1))", "--enter"}), 1, "",
             "tarn: surface not found (NotFound)\n");
  expect_run(server.tarn({"send", "--workspace", "--", "echo typed-$((1+1))", "--enter"}), 1, "",
             "tarn: workspace \\u{1}end-of-flags not found (NotFound)\n");
  // A switch with a value is text: typed as it is, without pressing Enter.
  expect_run(server.tarn({"send", "--enter=1", "hi"}), 0, "OK\n");
  wait_for_text("surface:1", "e2e$ --enter=1 hi");
  expect_run(server.tarn({"read-screen", "--surface", "surface:1"}), 0, "e2e$ --enter=1 hi\n");
}

// An option of send, paste or send-key written amiss before the text is a
// usage error, and the terminal it would have typed into shows nothing of
// it; words that are no such option are still typed.
TEST_F(EndToEnd, AnOptionWrittenAmissTypesNothing) {
  expect_run(server.tarn({"new-workspace", "--name", "s"}), 0, "OK workspace:1 pane:1 surface:1\n");
  wait_for_text("surface:1", "e2e$");
  const std::vector<std::string> refused[] = {
      {"send", "\u2014surface", "surface:1", "--enter", "echo typed-$((1+1))"},
      {"send", "\u2013surface=surface:1", "echo typed-$((1+1))"},
      {"send", "--SURFACE", "surface:1", "--enter", "echo typed-$((1+1))"},
      {"send", "--surface-id", "1", "--enter", "echo typed-$((1+1))"},
      {"send", "--surf", "surface:1", "--enter", "echo typed-$((1+1))"},
      {"send", "--surface", "surface:1", "--submt", "echo typed-$((1+1))"},
      {"paste", "--surface", "surface:1", "--enterr", "echo typed-$((1+1))"},
      {"paste", "--Workspace=1", "echo typed-$((1+1))"},
      {"send", "--sumbit", "echo typed-$((1+1))"},
  };
  for (const auto& words : refused) {
    const Outcome r = server.tarn(words);
    EXPECT_EQ(r.status, 2) << shown(r);
    EXPECT_EQ(r.out, "") << shown(r);
    EXPECT_TRUE(r.err.starts_with("error: unexpected argument '" + words[words[1] == "--surface" ? 3 : 1] +
                                  "' found\n\n  tip: a similar argument exists"))
        << shown(r);
  }
  // Typed after every refusal: the screen shows these words and nothing
  // before them.
  expect_run(server.tarn({"send", "-n", "hello"}), 0, "OK\n");
  expect_run(server.tarn({"send", "--foo", "x"}), 0, "OK\n");
  wait_for_text("surface:1", "e2e$ -n hello--foo x");
  expect_run(server.tarn({"read-screen", "--surface", "surface:1"}), 0, "e2e$ -n hello--foo x\n");
}

TEST_F(EndToEnd, TreeShowsTheNamedWorkspace) {
  expect_run(server.tarn({"new-workspace", "--name", "api"}), 0, "OK workspace:1 pane:1 surface:1\n");
  expect_run(server.tarn({"new-workspace", "--name", "web"}), 0, "OK workspace:2 pane:2 surface:2\n");
  const std::string web = "host " + host() + "\n  workspace:2 \"web\" [none] cwd=" + server.home().string() +
                          "\n  pane pane:2 [focused]\n    surface surface:2 \"web\" [selected]\n";
  for (const char* name : {"web", "2", "workspace:2"}) {
    SCOPED_TRACE(name);
    expect_run(server.tarn({"tree", "--workspace", name}), 0, web);
  }
  expect_run(server.tarn({"tree", "--workspace", "nope"}), 1, "", "tarn: workspace nope not found\n");
  expect_run(server.tarn({"rename-workspace", "--workspace", "1", "web"}), 0, "OK workspace:1\n");
  expect_run(server.tarn({"tree", "--workspace", "web"}), 1, "",
             "tarn: 2 workspaces are named \"web\"; use a ref like workspace:1\n");
}

// Names, notifications, log lines and status values are other people's
// text: printed, none of their escape sequences reaches the terminal.
TEST_F(EndToEnd, HostileTextIsShownEscaped) {
  const std::string evil = "evil\x1b]52;c;aGk=\x07\x1b[2J";
  const std::string shown_evil = "evil\\u{1b}]52;c;aGk=\\u{7}\\u{1b}[2J";
  expect_run(server.tarn({"new-workspace", "--name", evil}), 0, "OK workspace:1 pane:1 surface:1\n");
  EXPECT_EQ(server.tarn({"notify", "--title", evil, "--body", evil}).status, 0);
  expect_run(server.tarn({"log", "--source", evil, evil}), 0, "OK\n");
  expect_run(server.tarn({"set-status", evil, evil}), 0, "OK\n");
  for (const char* command : {"tree", "list-workspaces", "list-notifications", "list-log", "list-status"}) {
    SCOPED_TRACE(command);
    const Outcome r = server.tarn({command});
    EXPECT_EQ(r.status, 0) << shown(r);
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << shown(r);
    EXPECT_NE(r.out.find(shown_evil), std::string::npos) << shown(r);
  }
  expect_run(server.tarn({"select-workspace", "--workspace", evil + "!"}), 1, "",
             "tarn: workspace " + shown_evil + "! not found (NotFound)\n");
}

// A hook never freezes its agent, whatever the daemon does: stopped, it takes
// each connection and never answers.
TEST_F(EndToEnd, HooksAndPingEndWhenTheDaemonIsStopped) {
  expect_run(server.tarn({"new-workspace"}), 0, "OK workspace:1 pane:1 surface:1\n");
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server.pid()};
  for (const char* event : {"session-start", "prompt-submit", "stop", "notification"}) {
    SCOPED_TRACE(event);
    expect_run(server.run_in_env({"/usr/bin/env", "TARN_WORKSPACE_ID=workspace:1", "TARN_SURFACE_ID=surface:1",
                                  TARN_EXE, "hooks", "claude", event},
                                 R"({"session_id":"s1","prompt":"p","message":"m"})"),
               0, "");
  }
  const std::string socket = (server.state_dir() / "tarn.sock").string();
  expect_run(server.tarn({"ping"}), 1, "", "tarn: no answer from the daemon at " + socket + " within 5 s\n");
}

// A terminal made with a command runs it under sh -c; Debian's sh stays in
// the foreground while it waits, and the busy test must see the program.
TEST_F(EndToEnd, CloseIfIdleSeesTheProgramUnderTheShell) {
  expect_run(server.tarn({"rpc", "workspace.new", R"({"command":"sleep 1000"})"}), 0,
             "{\n  \"pane\": \"pane:1\",\n  \"surface\": \"surface:1\",\n  \"workspace\": \"workspace:1\"\n}\n");
  const Outcome panes = server.run_in_env(
      {"/usr/bin/env", "tmux", "-L", server.tmux_socket(), "list-panes", "-a", "-F", "#{@tarn_surface} #{pane_pid}"});
  ASSERT_EQ(panes.status, 0) << shown(panes);
  std::string shell;
  for (const std::string& line : lines(panes.out))
    if (line.starts_with("surface:1 ")) shell = line.substr(10);
  ASSERT_FALSE(shell.empty()) << panes.out;
  // Until sleep has started the terminal is idle; wait for it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::string child;
    std::istringstream(slurp("/proc/" + shell + "/task/" + shell + "/children")) >> child;
    if (!child.empty() && slurp("/proc/" + child + "/comm") == "sleep\n") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sleep never started under " << shell;
    std::this_thread::sleep_for(20ms);
  }
  expect_run(server.tarn({"rpc", "workspace.close", R"({"workspace":"1","if_idle":true})"}), 1, "",
             "tarn: sleep (Busy)\n");
  expect_run(server.tarn({"current-workspace"}), 0, "workspace:1\n");
}

// The fixture's own promise: after it, no daemon, no tmux server, no files.
TEST(EndToEndFixture, LeavesNothingBehind) {
  pid_t daemon = -1;
  long tmux_pid = -1;
  std::filesystem::path dir;
  {
    Server server;
    ASSERT_TRUE(server.ready());
    daemon = server.pid();
    dir = server.dir();
    expect_run(server.tarn({"new-workspace"}), 0, "OK workspace:1 pane:1 surface:1\n");
    const Outcome pid = server.run_in_env({"/usr/bin/env", "tmux", "-L", server.tmux_socket(), "display-message", "-p",
                                       "#{pid}"});
    ASSERT_EQ(pid.status, 0) << shown(pid);
    tmux_pid = std::stol(pid.out);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_NE(::kill(daemon, 0), 0);
  // kill-server returns once tmux has the command; the process ends right after.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::kill(static_cast<pid_t>(tmux_pid), 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(static_cast<pid_t>(tmux_pid), 0), 0) << "tmux server " << tmux_pid << " still running";
}

}  // namespace
}  // namespace tarn::e2e
