// wait-for, the hooks and ws-probe through the built executable.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent_test_util.hpp"
#include "tarn/hooks/hooks.hpp"

namespace tarn {
namespace {

using tarn::agent_testing::run_tarn;
using tarn::agent_testing::ScopedEnv;
using tarn::testing::FakeDaemon;
using tarn::testing::TempDir;

// The command is given input it has no use for, and its output must still be the fragment alone.
TEST(AgentExe, PrintConfigPrintsTheFragmentAndAFinalLineFeed) {
  const auto r = run_tarn({"hooks", "claude", "print-config"}, "left alone");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, claude_settings_snippet() + "\n");
  EXPECT_EQ(r.err, "");
}

// The first half has a daemon and checks what reaches it; the second points at a socket that does
// not exist, where each event must still exit with 0 and print nothing.
TEST(AgentExe, HooksReadStandardInputAndNeverFail) {
  TempDir tmp;
  ScopedEnv w("TARN_WORKSPACE_ID", "workspace:2"), s("TARN_SURFACE_ID", "surface:5");
  {
    FakeDaemon daemon(tmp.path / "d.sock");
    const auto r = run_tarn({"--socket", (tmp.path / "d.sock").string(), "--json", "hooks", "claude", "notification"},
                            R"({"message":"Waiting for you"})");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto requests = daemon.requests();
    // An assertion rather than an expectation, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find(R"("body":"Waiting for you")"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find(R"("state":"needs_input")"), std::string::npos) << requests[1];
  }
  for (const char* event : {"session-start", "prompt-submit", "stop", "notification"}) {
    const auto r = run_tarn({"--socket", (tmp.path / "none.sock").string(), "hooks", "claude", event},
                            R"({"session_id":"abc","prompt":"p"})");
    EXPECT_EQ(r.status, 0) << event;
    EXPECT_EQ(r.out + r.err, "") << event;
  }
}

// The sender has exited before the waiter starts, so the signal must persist on disk. The first
// wait consumes it, which is why the same command then times out.
TEST(AgentExe, WaitForSignalsBetweenProcesses) {
  TempDir tmp;
  // Keeps the signal files of this test apart from the user's own; the child process inherits the
  // variable.
  ScopedEnv env("TMPDIR", tmp.path.c_str());
  const auto sent = run_tarn({"wait-for", "-S", "build"});
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.out, "OK\n");
  // A timeout of 0 checks once without sleeping, so the test does not depend on timing.
  const auto taken = run_tarn({"wait-for", "build", "--timeout", "0"});
  EXPECT_EQ(taken.status, 0);
  EXPECT_EQ(taken.out, "OK\n");
  const auto late = run_tarn({"wait-for", "build", "--timeout", "0"});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.out, "");
  EXPECT_EQ(late.err, "tarn: wait-for timed out waiting for 'build'\n");
}

TEST(AgentExe, ProbeWithNothingListeningFailsOnStandardError) {
  std::string addr;
  {
    // Binding to port 0 makes the system choose a free port. The acceptor closes at the end of
    // this block, leaving an address where nothing should be listening.
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  const auto r = run_tarn({"ws-probe", "--surface", "surface:1", "--addr", addr});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("tarn: connecting to ws://" + addr + ": ")) << r.err;
  // The whole error is one line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace tarn
