// The built executable against a scripted daemon socket, as a user runs it:
// the request line it sends, what it prints, and its exit status.

#include <gtest/gtest.h>

#include <signal.h>

#include "exe_runner.hpp"
#include "fake_daemon.hpp"

namespace {

using tarn::testing::FakeDaemon;
using tarn::testing::TempDir;

using tarn::exe_testing::Options;
using tarn::exe_testing::run;

class Exe : public ::testing::Test {
 protected:
  TempDir dir;
  FakeDaemon daemon{dir.path / "tarn.sock"};
  std::string sock = daemon.path().string();
  Options env(std::vector<std::string> extra = {}) {
    Options o;
    // The list starts from these two entries instead of a copy of the test's own environment, so a
    // TARN_ variable set there is not passed on. HOME points into the temporary directory, away
    // from the user's own state.
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path.string()};
    for (auto& e : extra) o.env.push_back(e);
    return o;
  }
};

TEST_F(Exe, SocketOptionBeatsTarnSocketAndPrintsTheAnswer) {
  daemon.script({FakeDaemon::line(R"({"id":1,"result":{"pong":true}})")});
  // Nothing listens at /nowhere.sock, so the answer can only have come through --socket.
  tarn::exe_testing::Outcome r = run({"--socket", sock, "ping"}, env({"TARN_SOCKET=/nowhere.sock"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "PONG\n");
  EXPECT_EQ(r.err, "");
  // caller_pid is the process id of the program that was run, not of this test.
  EXPECT_EQ(daemon.requests(),
            std::vector<std::string>{R"({"id":1,"method":"system.ping","params":{"caller_pid":)" +
                                     std::to_string(r.pid) + "}}"});
}

TEST_F(Exe, FindsTheSocketInTheStateDirectoryAndSendsCallerFields) {
  // TARN_SOCKET is set but empty, so the search moves on to TARN_STATE_DIR. Asking for a number of
  // lines also turns scrollback on in the request.
  tarn::exe_testing::Outcome r = run({"read-screen", "--lines", "5"},
                  env({"TARN_STATE_DIR=" + dir.path.string(), "TARN_SOCKET=", "TARN_WORKSPACE_ID=workspace:2",
                       "TARN_SURFACE_ID=surface:3"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // no "text" in the reply
  EXPECT_EQ(daemon.requests().at(0),
            R"({"id":1,"method":"term.read_screen","params":{"caller_pid":)" + std::to_string(r.pid) +
                R"(,"caller_surface":"surface:3","caller_workspace":"workspace:2","lines":5,"scrollback":true,"surface":null,"workspace":null}})");
}

TEST_F(Exe, ErrorsArePrintedOnceAndEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<FakeDaemon::Reply> replies;
    std::string err;
    // How many requests this case adds at the daemon. It is 0 where the run fails before anything
    // is sent: a missing option, or a socket that isn't there.
    std::size_t requests;
  };
  const std::string missing = (dir.path / "none.sock").string();
  const std::vector<Case> cases = {
      {{"--socket", sock, "close-surface"},
       {FakeDaemon::line(R"({"id":1,"error":{"code":"not_found","message":"surface not found"}})")},
       "tarn: surface not found (NotFound)\n", 1},
      {{"--socket", sock, "focus-pane"}, {}, "tarn: focus-pane requires --pane <ref>\n", 0},
      {{"--socket", sock, "ping"}, {FakeDaemon::close()}, "tarn: daemon closed the connection without a reply\n", 1},
      {{"--socket", missing, "ping"}, {},
       "tarn: connecting to daemon socket " + missing +
           " (is `tarn server` running?): No such file or directory (os error 2)\n",
       0},
  };
  // The daemon keeps its requests across cases, so the expected count is a running total: 1, 1, 2,
  // 2.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    daemon.script(c.replies);
    tarn::exe_testing::Outcome r = run(c.args, env());
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
    seen += c.requests;
    EXPECT_EQ(daemon.requests().size(), seen) << c.err;
  }
}

// Scripts ask ping whether the daemon is alive; one that takes the connection
// and never answers (stopped, stuck) must not hang them.
TEST_F(Exe, PingGivesUpOnADaemonThatNeverAnswers) {
  daemon.script({FakeDaemon::hang()});
  tarn::exe_testing::Outcome r = run({"--socket", sock, "ping"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The limit is part of the message, and so is the socket, so a user with several daemons can
  // tell which one is stuck.
  EXPECT_EQ(r.err, "tarn: no answer from the daemon at " + sock + " within 5 s\n");
}

// Error messages relayed from the daemon are one line, with nothing in them
// that the terminal would act on.
TEST_F(Exe, ErrorsFromTheDaemonAreShownEscaped) {
  // The JSON escapes decode to a real escape character, a bell and a line break, so the program
  // receives the raw control characters.
  daemon.script({FakeDaemon::line(
      R"({"id":1,"error":{"code":"not_found","message":"workspace \u001b]52;c;aGk=\u0007\nx not found"}})")});
  tarn::exe_testing::Outcome r = run({"--socket", sock, "select-workspace", "x"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarn: workspace \\u{1b}]52;c;aGk=\\u{7}\\nx not found (NotFound)\n");
}

TEST_F(Exe, JsonOutputAndUsageErrors) {
  daemon.script({FakeDaemon::line(R"({"id":1,"result":{"workspaces":[{"title":"a","id":"workspace:1"}]}})")});
  tarn::exe_testing::Outcome r = run({"--socket", sock, "--json", "list-workspaces"}, env());
  EXPECT_EQ(r.status, 0);
  // The keys come out sorted, id before title, although the reply had them the other way round.
  EXPECT_EQ(r.out, "{\n  \"workspaces\": [\n    {\n      \"id\": \"workspace:1\",\n      \"title\": \"a\"\n    }\n  ]\n}\n");

  tarn::exe_testing::Outcome usage = run({"--socket", sock, "no-such-command"}, env());
  EXPECT_EQ(usage.status, 2);
  // Still the one request from the listing: an unknown command is refused before the daemon is
  // contacted, with status 2 where a failed command gives 1.
  EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST_F(Exe, PasteReadsStandardInput) {
  Options o = env();
  o.stdin_text = "echo one\necho two\n";
  // No text is given as an argument, so it is taken from standard input. --submit adds a second
  // request that presses enter, and it must come after the text. OK is printed once for both.
  tarn::exe_testing::Outcome r = run({"--socket", sock, "paste", "--surface", "surface:1", "--submit"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK\n");
  const std::string pid = std::to_string(r.pid);
  // The line breaks of the input travel inside the JSON string as \n, so each request still fits
  // on one line.
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{
                                   R"({"id":1,"method":"term.send","params":{"caller_pid":)" + pid +
                                       R"(,"surface":"surface:1","text":"echo one\necho two\n","workspace":null}})",
                                   R"({"id":1,"method":"term.send_key","params":{"caller_pid":)" + pid +
                                       R"(,"key":"enter","surface":"surface:1","workspace":null}})",
                               }));
}

// A misspelt option before the text of send or paste would have typed into
// the focused terminal: it is a usage error, and nothing reaches the daemon.
TEST_F(Exe, AMisspeltOptionOfSendOrPasteSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string written;  // the word refused
  };
  // The misspelling is tried before any valid option, with its value attached by "=", after a
  // valid option, and with a single dash. In each form the word is reported exactly as it was
  // typed.
  const std::vector<Case> cases = {
      {{"send", "--surfce", "surface:2", "--enter", "echo x"}, "--surfce"},
      {{"send", "--surfce=surface:2", "echo x"}, "--surfce=surface:2"},
      {{"send", "--surface", "surface:2", "--entr", "echo x"}, "--entr"},
      {{"paste", "--sumbit", "--surface", "surface:2", "echo x"}, "--sumbit"},
      {{"paste", "-surface", "surface:2", "echo x"}, "-surface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::vector<std::string> args{"--socket", sock};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tarn::exe_testing::Outcome r = run(args, env());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: unexpected argument '" + c.written +
                                  "' found\n\n  tip: a similar argument exists: '--"))
        << r.err;
  }
  // Checked once after the loop: the daemon's list accumulates, so an empty one covers all the
  // cases.
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{});

  // Written after "--", the same word is text.
  tarn::exe_testing::Outcome typed = run({"--socket", sock, "send", "--", "--surfce", "x"}, env());
  EXPECT_EQ(typed.status, 0) << typed.err;
  ASSERT_EQ(daemon.requests().size(), 1u);
  // The words after "--" are joined with a space into one text, and surface stays null because
  // nothing was read as an option.
  EXPECT_NE(daemon.requests()[0].find(R"("surface":null,"text":"--surfce x")"), std::string::npos)
      << daemon.requests()[0];
}

TEST_F(Exe, ClosedOutputEndsTheRunSilently) {
  daemon.script({FakeDaemon::line(R"({"id":1,"result":{"workspaces":[{"id":"workspace:1"}]}})")});
  Options o = env();
  o.close_stdout = true;
  tarn::exe_testing::Outcome r = run({"--socket", sock, "list-workspaces"}, o);
  // The program is ended by the signal for writing to a pipe nobody reads, as is usual for
  // command-line tools, so there is a signal to check instead of an exit status, and no error
  // message.
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

}  // namespace
