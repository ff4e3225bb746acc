// Requests over the control socket of a real daemon process: exact lines in,
// exact lines out, terminals that know where they run, and the tree saved.

#include "daemon/test_util.hpp"

namespace {

using namespace std::chrono_literals;

using RpcSocket = tarn_test::DaemonProcessTest;

// Runs one daemon from start to shutdown. The requests share its state, so the refs in each answer
// depend on the order of the steps.
TEST_F(RpcSocket, RequestsOverTheControlSocket) {
  tarn_test::DaemonProcess d(state, server.socket());
  // Connecting waits for the ready line, because the daemon runs as its own process and may not be
  // listening yet.
  ASSERT_TRUE(d.wait_output("zezov ready")) << d.output();
  tarn_test::UnixClient c(state / "tarn.sock");
  ASSERT_TRUE(c.ok());
  auto ids = server.dir() / "ids";
  // The command writes to the relative path "ids", which lands in the server directory through
  // cwd. With exec, sleep replaces the shell, so it becomes the program tmux reports and the one
  // named in the busy error.
  nlohmann::json made = {
      {"id", 1},
      {"method", "workspace.new"},
      {"params",
       {{"name", "dev"},
        {"cwd", server.dir().string()},
        {"command", "printf '%s %s %s' \"$TARN_SOCKET\" \"$TARN_WORKSPACE_ID\" \"$TARN_SURFACE_ID\" > ids; exec sleep 600"}}}};
  const std::pair<std::string, std::string> steps[] = {
      {made.dump(), R"({"id":1,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":2,"method":"pane.split","params":{"side":"down","caller_surface":"surface:1"}})",
       R"({"id":2,"result":{"pane":"pane:2","surface":"surface:2"}})"},
      {R"({"id":3,"method":"system.identify","params":{"caller_surface":"surface:1","caller_pid":1}})",
       R"({"id":3,"result":{"pane":"pane:1","surface":"surface:1","workspace":"workspace:1"}})"},
      {R"({"id":4,"method":"surface.close","params":{"surface":"1","if_idle":true}})",
       R"({"id":4,"error":{"code":"busy","message":"sleep"}})"},
      {R"({"id":5,"method":"workspace.new","params":{"name":"dev"}})",
       R"({"id":5,"result":{"pane":"pane:3","surface":"surface:3","workspace":"workspace:2"}})"},
      {R"({"id":6,"method":"workspace.close","params":{"workspace":"dev"}})",
       R"({"id":6,"error":{"code":"invalid_params","message":"2 workspaces are named \"dev\"; use a ref like workspace:1"}})"},
      {R"({"id":7,"method":"workspace.close","params":{"workspace":"2"}})", R"({"id":7,"result":{"workspace":"workspace:2"}})"},
      {R"({"id":8,"method":"nope"})", R"({"id":8,"error":{"code":"unknown_method","message":"unknown method: nope"}})"},
  };
  for (const auto& [request, answer] : steps) {
    if (request.find(R"("id":4)") != std::string::npos) {
      // The busy test needs the program running in the terminal first.
      ASSERT_TRUE(tarn_test::eventually([&] {
        // Seeing sleep also means that printf has finished, as exec comes after it, so the ids
        // file is complete when it is read below.
        return server.tmux({"list-panes", "-a", "-F", "#{pane_current_command}"}).find("sleep\n") != std::string::npos;
      }));
    }
    c.send(request + "\n");
    auto line = c.line(15s);
    ASSERT_TRUE(line) << request << "\n" << d.output();
    EXPECT_EQ(*line, answer) << request;
  }
  // The terminal was given the socket path and its own refs, the same ones the first answer
  // returned.
  EXPECT_EQ(tarn_test::read_file(ids), (state / "tarn.sock").string() + " workspace:1 surface:1");

  ::kill(d.pid(), SIGTERM);
  // The saved state is read only after the process has exited, so a write made during shutdown is
  // not missed.
  ASSERT_TRUE(d.wait_exit());
  auto saved = tarn_test::read_file(state / "state.json");
  EXPECT_NE(saved.find(R"("id":"workspace:1","title":"dev")"), std::string::npos) << saved;
  // Workspace:2 was closed by request 7 and must not come back from the saved file.
  EXPECT_EQ(saved.find(R"("id":"workspace:2")"), std::string::npos) << saved;
}

}  // namespace
