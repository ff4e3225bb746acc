// Typing, reading, uploading and the sidebar methods over the control socket
// of a real daemon process, and what of it the daemon saves.

#include "daemon/test_util.hpp"

namespace {

using namespace std::chrono_literals;

using RpcIoSocket = tarn_test::DaemonProcessTest;

TEST_F(RpcIoSocket, TerminalsUploadsAndSidebar) {
  tarn_test::DaemonProcess d(state, server.socket());
  // Connecting has to wait for this line, as the client below tries the socket just once.
  ASSERT_TRUE(d.wait_output("zezov ready")) << d.output();
  tarn_test::UnixClient c(state / "tarn.sock");
  ASSERT_TRUE(c.ok());
  // One request per line and one line back. A daemon silent for 15 seconds yields "<no answer>",
  // so the comparison fails with readable text instead of hanging.
  auto ask = [&](const std::string& request) {
    c.send(request + "\n");
    return c.line(15s).value_or("<no answer>");
  };
  ASSERT_EQ(ask(R"({"id":1,"method":"workspace.new","params":{"name":"dev"}})"),
            R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})");
  EXPECT_EQ(ask(R"({"id":2,"method":"term.send","params":{"surface":"1","text":"echo tarn-$((6*7))\n"}})"),
            R"({"id":2,"result":{"surface":"surface:1"}})");
  std::string seen;
  ASSERT_TRUE(tarn_test::eventually([&] {
    seen = ask(R"({"id":3,"method":"term.read_screen","params":{"caller_surface":"surface:1"}})");
    // The shell's next prompt too: a line typed before it is echoed ahead of
    // the prompt, and the Backspace below would then erase the prompt's space.
    const auto answered = seen.find("tarn-42\\n");
    // In the raw JSON line "tarn-42\n" takes 9 characters, the backslash and the n included. A
    // quote right after them means the text ends there and the prompt has not been drawn yet.
    return answered != std::string::npos && answered + 9 < seen.size() && seen[answered + 9] != '"';
  })) << seen;
  EXPECT_TRUE(seen.starts_with(R"({"id":3,"result":{"surface":"surface:1","text":")")) << seen;
  // A named key edits the typed line before Enter runs it.
  EXPECT_EQ(ask(R"({"id":4,"method":"term.send","params":{"text":"echo tarn-x9"}})"),
            R"({"id":4,"result":{"surface":"surface:1"}})");
  // Backspace removes the 9, so what Enter runs is "echo tarn-x". Key names are accepted in lower
  // case.
  for (const char* key : {"backspace", "enter"})
    EXPECT_EQ(ask(std::string(R"({"id":4,"method":"term.send_key","params":{"key":")") + key + "\"}}"),
              R"({"id":4,"result":{"surface":"surface:1"}})");
  // Typed and answered: the text shows up twice, the erased 9 nowhere.
  ASSERT_TRUE(tarn_test::eventually([&] {
    seen = ask(R"({"id":5,"method":"term.read_screen"})");
    auto first = seen.find("tarn-x");
    // The first match is the typed command, the second the shell's output. Waiting for both makes
    // sure that the command has run before the erased 9 is looked for.
    return first != std::string::npos && seen.find("tarn-x", first + 1) != std::string::npos;
  })) << seen;
  EXPECT_EQ(seen.find("tarn-x9"), std::string::npos) << seen;

  std::string put = ask(R"({"id":6,"method":"file.put","params":{"name":"shot one.png","data":"iVBORw=="}})");
  const std::string prefix = R"({"id":6,"result":{"path":")" + (state / "pastes").string() + "/";
  ASSERT_TRUE(put.starts_with(prefix) && put.ends_with(R"(-shot-one.png"}})")) << put;
  // Cuts off the prefix, which ends in a slash, and the three closing characters "}} of the
  // answer, leaving the bare file name.
  auto path = put.substr(prefix.size(), put.size() - prefix.size() - 3);
  EXPECT_EQ(tarn_test::read_file(state / "pastes" / path), "\x89PNG");

  const std::pair<std::string, std::string> steps[] = {
      {R"({"id":7,"method":"notify.create","params":{"title":"done","caller_surface":"surface:1"}})", R"({"id":7,"result":{"id":"n)"},
      {R"({"id":8,"method":"status.set","params":{"key":"ci","value":"green"}})",
       R"({"id":8,"result":{"key":"ci","workspace":"workspace:1"}})"},
      {R"({"id":9,"method":"log.append","params":{"level":"success","message":"built"}})", R"({"id":9,"result":{}})"},
      {R"({"id":10,"method":"agent.session","params":{"surface":"1","id":"sess-1","cwd":"/tmp"}})",
       R"({"id":10,"result":{}})"},
      {R"({"id":11,"method":"agent.state","params":{"state":"needs_input"}})",
       R"({"id":11,"result":{"workspace":"workspace:1"}})"},
  };
  // Just the start of each answer is compared, because the id of a new notification is not known
  // beforehand. The steps also leave behind the state looked for in state.json below.
  for (const auto& [request, answer] : steps) EXPECT_TRUE(ask(request).starts_with(answer)) << request;
  // The session id is also stored on the tmux window. The request named no agent, and "claude" was
  // filled in.
  auto win = server.tmux1({"list-windows", "-a", "-F", "#{@tarn_surface} #{@tarn_agent_session}"});
  EXPECT_NE(win.find("surface:1 claude:sess-1"), std::string::npos) << win;

  ::kill(d.pid(), SIGTERM);
  // state.json is read after the process has gone, so that anything it writes while stopping is
  // included.
  ASSERT_TRUE(d.wait_exit());
  auto saved = tarn_test::read_file(state / "state.json");
  // These are pieces of the raw text, so they depend on the compact form and key order in which
  // the state is written. The notification was never marked read, hence the count of 1.
  for (const char* part : {R"("title":"done")", R"("unread_notifications":1)", R"("key":"ci","value":"green")",
                           R"("level":"success","source":null,"message":"built")", R"("agent":"needs_input")",
                           R"("surface:1":{"cwd":"/tmp","agent":{"agent":"claude","id":"sess-1"}})"})
    EXPECT_NE(saved.find(part), std::string::npos) << part << "\n" << saved;
}

}  // namespace
