// One request to the daemon: the request line, the reply rules and the errors.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "fake_daemon.hpp"
#include "tarn/client/client.hpp"

namespace {

using tarn::testing::FakeDaemon;
using tarn::testing::TempDir;
using Json = nlohmann::json;

std::string pid_text() { return std::to_string(::getpid()); }

// Gives each test its own directory with a listening fake daemon. The caller variables are cleared
// first, because a test run inside a tarn terminal could inherit them and they would show up in
// the request lines. `dir` is declared before `daemon` so that it exists before the socket is made
// in it and outlives the daemon.
class Call : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TARN_WORKSPACE_ID");
    ::unsetenv("TARN_SURFACE_ID");
  }
  TempDir dir;
  FakeDaemon daemon{dir.path / "d.sock"};
  std::string sock = daemon.path().string();
};

TEST_F(Call, WritesOneSortedLineWithCallerFields) {
  ::setenv("TARN_WORKSPACE_ID", "", 1);
  ::setenv("TARN_SURFACE_ID", "surface:7", 1);
  // The caller fields given here are deliberately wrong: the call replaces caller_pid 1 with the
  // real process id and caller_workspace "x" with the variable's value. That variable is set but
  // empty, and is still sent as "".
  Json params{{"surface", nullptr}, {"caller_pid", 1}, {"caller_workspace", "x"}, {"text", "a\"b"}};
  ASSERT_TRUE(tarn::call(sock, "term.send", params));
  ASSERT_TRUE(tarn::call(sock, "system.ping", nullptr));
  ASSERT_TRUE(tarn::call(sock, "x.y", Json::array({1, 2})));
  auto got = daemon.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], R"({"id":1,"method":"term.send","params":{"caller_pid":)" + pid_text() +
                        R"(,"caller_surface":"surface:7","caller_workspace":"","surface":null,"text":"a\"b"}})");
  // Caller fields are added only to an object; null and array params go out as they were given.
  EXPECT_EQ(got[1], R"({"id":1,"method":"system.ping","params":null})");
  EXPECT_EQ(got[2], R"({"id":1,"method":"x.y","params":[1,2]})");
}

TEST_F(Call, UnsetCallerVariablesAddOnlyThePid) {
  ASSERT_TRUE(tarn::call(sock, "system.ping", Json::object()));
  EXPECT_EQ(daemon.requests().at(0), R"({"id":1,"method":"system.ping","params":{"caller_pid":)" + pid_text() + "}}");
}

TEST_F(Call, ReadsRepliesAndErrors) {
  struct Case {
    FakeDaemon::Reply reply;
    // A successful reply without a result is "{}" here, so the empty string is free to mark the
    // error cases.
    std::string result;  // compact JSON, or "" when an error is expected
    std::string error;
  };
  // Covers what a reply may look like. The id must be present but need not match the request, so 7
  // is accepted. A missing or null result becomes {}, and a null error counts as none. The line
  // may end in "\r\n" or at end of file, and anything after the first line is ignored. Error codes
  // are shown in camel case, so not_found becomes NotFound.
  const std::vector<Case> cases = {
      {FakeDaemon::line(R"({"id":7,"result":3})"), "3", ""},
      {FakeDaemon::line(R"({"id":1})"), "{}", ""},
      {FakeDaemon::line(R"({"id":1,"result":null})"), "{}", ""},
      {FakeDaemon::line(R"({"id":1,"error":null,"result":5})"), "5", ""},
      {FakeDaemon::raw("  {\"id\":1,\"result\":[true]}\r\n"), "[true]", ""},
      {FakeDaemon::raw(R"({"id":1,"result":"end"})"), "\"end\"", ""},
      {FakeDaemon::raw("{\"id\":1,\"result\":1}\n{\"id\":2}\n"), "1", ""},
      {FakeDaemon::close(), "", "daemon closed the connection without a reply"},
      {FakeDaemon::line("hello"), "", "parsing response: hello: "},
      {FakeDaemon::line(R"({"result":1})"), "", "parsing response: {\"result\":1}: missing field `id`"},
      {FakeDaemon::line(R"({"id":1,"error":{"code":"not_found","message":"workspace not found"}})"), "",
       "workspace not found (NotFound)"},
      {FakeDaemon::line(R"({"id":1,"error":{"code":"busy","message":""}})"), "", " (Busy)"},
      {FakeDaemon::raw("{\"id\":1,\"result\":\"\xff\"}\n"), "", "stream did not contain valid UTF-8"},
  };
  std::vector<FakeDaemon::Reply> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  // One scripted reply is used up per call, in order, so the loop below has to go through the
  // cases in the same sequence.
  daemon.script(replies);
  for (const auto& c : cases) {
    auto r = tarn::call(sock, "system.ping", Json::object());
    if (c.result.empty()) {
      ASSERT_FALSE(r) << c.error;
      // Only the start is compared, because after "parsing response: hello: " comes the JSON
      // parser's own wording.
      EXPECT_TRUE(r.error().full().starts_with(c.error)) << r.error().full();
    } else {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(r->dump(), c.result);
    }
  }
}

// A daemon that turns a connection away answers and closes it, maybe
// while the request is still being written (here one larger than the
// socket's buffers): its answer is what the call gives, not the failed
// write; without an answer, the failed write is.
TEST_F(Call, AnAnswerBeforeTheRequestIsWrittenIsTheAnswer) {
  const Json params{{"text", std::string(8 << 20, 'x')}};
  // The first connection gets an answer before it is closed, the second is closed without one. The
  // two requests below depend on this order.
  daemon.script({FakeDaemon::turn_away(R"({"id":0,"error":{"code":"unsupported","message":)"
                                       R"("only the user running the tarn daemon may connect"}})"),
                 FakeDaemon::hang_up()});
  auto refused = tarn::call(sock, "term.send", params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "only the user running the tarn daemon may connect (Unsupported)");
  // `ask` reports separately whether an answer came, whether the request was fully sent and what
  // failed, which `call` folds into one result.
  auto unanswered = tarn::ask(sock, "term.send", params);
  ASSERT_FALSE(unanswered.answer);
  EXPECT_FALSE(unanswered.sent);
  // Which of the two errors the writer sees depends on when the close reaches it; the numbers are
  // Linux's.
  EXPECT_TRUE(unanswered.failure.full() == "Broken pipe (os error 32)" ||
              unanswered.failure.full() == "Connection reset by peer (os error 104)")
      << unanswered.failure.full();
}

TEST_F(Call, ParseFailureKeepsTheReaderErrorAsCause) {
  daemon.script({FakeDaemon::line("hello")});
  auto r = tarn::call(sock, "system.ping", Json::object());
  ASSERT_FALSE(r);
  // `message()` is the outer text alone, while `full()` also appends the causes, so the parser's
  // text is missing here but counted below.
  EXPECT_EQ(r.error().message(), "parsing response: hello");
  EXPECT_EQ(r.error().causes().size(), 1u);
}

TEST(CallConnect, NamesThePathAndTheSystemError) {
  TempDir dir;
  const std::string missing = (dir.path / "none.sock").string();
  auto r = tarn::call(missing, "system.ping", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connecting to daemon socket " + missing + " (is `tarn server` running?)");
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_TRUE(r.error().causes()[0].starts_with("No such file or directory")) << r.error().causes()[0];

  // At 205 bytes this is longer than a Unix socket address can hold (108 bytes on Linux), so it
  // fails before any connection is tried, yet with the same message.
  const std::string long_path = "/tmp/" + std::string(200, 'x');
  auto t = tarn::call(long_path, "system.ping", Json::object());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "connecting to daemon socket " + long_path + " (is `tarn server` running?)");

  auto e = tarn::call("", "system.ping", Json::object());
  ASSERT_FALSE(e);
  // The two spaces are the empty path between its separators.
  EXPECT_EQ(e.error().message(), "connecting to daemon socket  (is `tarn server` running?)");
}

TEST_F(Call, QuickCallGivesUpOnASilentDaemon) {
  daemon.script({FakeDaemon::hang(), FakeDaemon::line(R"({"id":1,"result":2})")});
  const auto start = std::chrono::steady_clock::now();
  // The result has two layers: the outer one is empty when no answer came in time, the inner one
  // holds the reply or its error.
  auto slow = tarn::call_quick(sock, "system.ping", Json::object());
  EXPECT_FALSE(slow.has_value());
  // Only a lower bound is checked, which shows that the call really waited; an upper one could
  // fail on a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  auto fast = tarn::call_quick(sock, "system.ping", Json::object());
  ASSERT_TRUE(fast.has_value());
  ASSERT_TRUE(*fast);
  EXPECT_EQ((*fast)->dump(), "2");
}

// A peer that sends and sends without ever ending its line must not take all
// of the machine's memory.
TEST_F(Call, AReplyThatNeverEndsIsRefused) {
  // Sent in pieces of 64 KiB, so it takes 4096 of them to reach the limit of 268435456 bytes (256
  // MiB).
  daemon.script({FakeDaemon::endless(std::string(std::size_t{1} << 16, 'x'))});
  auto r = tarn::call(sock, "system.ping", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "daemon reply longer than 268435456 bytes");
}

// The variables are tried in the order TARN_SOCKET, TARN_STATE_DIR, XDG_STATE_HOME, HOME, and an
// empty one of the first three is passed over. Each step disables the variable that won before, so
// the steps depend on their order. The first names the socket itself, the others a directory to
// which the rest of the path is added.
TEST(DefaultSocket, PrefersANonEmptyTarnSocketThenTheStateDirectory) {
  ::setenv("TARN_SOCKET", "/run/x.sock", 1);
  EXPECT_EQ(tarn::default_socket(), "/run/x.sock");
  ::setenv("TARN_SOCKET", "", 1);
  ::setenv("TARN_STATE_DIR", "/s", 1);
  EXPECT_EQ(tarn::default_socket(), "/s/tarn.sock");
  ::setenv("TARN_STATE_DIR", "", 1);
  ::setenv("XDG_STATE_HOME", "/x", 1);
  EXPECT_EQ(tarn::default_socket(), "/x/tarn/tarn.sock");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(tarn::default_socket(), "/h/.local/state/tarn/tarn.sock");
  ::unsetenv("HOME");
  // Without HOME the path becomes relative to the current directory.
  EXPECT_EQ(tarn::default_socket(), "./.local/state/tarn/tarn.sock");
  // A variable that is not valid text counts as unset.
  ::setenv("TARN_STATE_DIR", "/bad\xff", 1);
  EXPECT_EQ(tarn::default_socket(), "./.local/state/tarn/tarn.sock");
  ::unsetenv("TARN_STATE_DIR");
}

}  // namespace
