// The command line that creates a terminal's window: its exact text, and
// what a real tmux makes of it (environment, size, tags, hostile titles).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarn_core/rpc/rpc.hpp"
#include "tarn_proto/utf8.hpp"
#include "tmux/fixture.hpp"

namespace tarn_core::rpc {
namespace {

TerminalSpec spec(std::string title, std::optional<std::string> command = std::nullopt) {
  return TerminalSpec{"workspace:1", "surface:2", std::move(title), "/tmp/w", {}, std::move(command), 80, 24};
}

TEST(RpcNewWindowLine, ExactText) {
  const std::string last = "\"tarn:{end}\"";
  EXPECT_EQ(new_window_commands("tarn", "/s/tarn.sock", spec("shell")),
            (std::vector<std::string>{
                "new-window -d -a -t " + last + " -P -F \"#{window_id} #{pane_id}\" -n \"shell\" -c \"/tmp/w\""
                " -e \"TARN_SOCKET=/s/tarn.sock\" -e \"TARN_WORKSPACE_ID=workspace:1\" -e \"TARN_SURFACE_ID=surface:2\"",
                "set-option -w -t " + last + " @tarn_surface \"surface:2\"",
                "set-option -w -t " + last + " @tarn_workspace \"workspace:1\"",
                "set-option -w -t " + last + " @tarn_title \"shell\"",
                "set-option -w -t " + last + " window-size manual",
                "resize-window -t " + last + " -x 80 -y 24"}));
  TerminalSpec imported = spec("shell");
  imported.importing = true;
  const auto commands = new_window_commands("tarn", "/s/tarn.sock", imported);
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_EQ(commands[1], "set-option -w -t " + last + " @tarn_import \"workspace:1\"");
  EXPECT_EQ(commands[2], "set-option -w -t " + last + " @tarn_surface \"surface:2\"");
}

TEST(RpcNewWindowLine, QuotesEveryValue) {
  struct Case {
    TerminalSpec spec;
    std::vector<std::string> parts;  // each must appear in one of the lines
  };
  TerminalSpec extra = spec("t", "vim \"a b\" $HOME `x` \\ ; echo");
  extra.env = {{"TARN_RESTORE_FILE", "/r/f"}, {"TARN_SURFACE_ID", "again"}};
  TerminalSpec small = spec("");
  small.cols = 0;
  small.rows = 1;
  TerminalSpec huge = spec("t");
  huge.cols = 65535;
  huge.rows = 10001;
  TerminalSpec hashes = spec("#(touch /tmp/x) a.b:c");
  hashes.cwd = "/d/#{pane_id}";
  const Case cases[] = {
      {extra,
       {" -e \"TARN_SURFACE_ID=surface:2\" -e \"TARN_RESTORE_FILE=/r/f\" -e \"TARN_SURFACE_ID=again\""
        " \"vim \\\"a b\\\" \\$HOME \\`x\\` \\\\ ; echo\""}},
      {small, {"-n \"term\"", "-x 2 -y 2", "@tarn_title \"\""}},
      {huge, {"-x 10000 -y 10000"}},
      {hashes,
       {"-n \"##(touch /tmp/x) a_b_c\"", "-c \"/d/##{pane_id}\"", "@tarn_title \"#(touch /tmp/x) a.b:c\""}},
      {spec("two\nlines\ttab"), {"-n \"two_lines_tab\"", "@tarn_title \"two lines tab\""}},
  };
  for (const auto& c : cases) {
    std::string all;
    for (const auto& l : new_window_commands("tarn", "/s", c.spec)) all += "\n" + l;
    for (const auto& part : c.parts) EXPECT_NE(all.find(part), std::string::npos) << part << "\nin: " << all;
  }
}

TEST(RpcNewWindowLine, IdleShellsAndWords) {
  for (const char* idle : {"sh", "nu", "zsh", "ksh", "csh", "bash", "fish", "dash", "tcsh", "-zsh", "login", "-bash", ""})
    EXPECT_TRUE(is_idle_shell(idle)) << idle;
  for (const char* busy : {"Bash", "vim", "sleep", "claude", "-sh"}) EXPECT_FALSE(is_idle_shell(busy)) << busy;
  using tarn_proto::utf8::split_fields;
  EXPECT_EQ(split_fields("  \u00a0vim  a\tb\n"), (std::vector<std::string_view>{"vim", "a", "b"}));
  EXPECT_TRUE(split_fields(" \u2003 ").empty());
}

TEST(RpcNewWindowLine, DefaultDirectory) {
  tree::SessionState st;
  tarn_proto::Workspace ws;
  ws.id = "workspace:1";
  ws.cwd = "/work";
  st.workspaces.push_back(ws);
  ws.id = "workspace:2";
  ws.cwd = "";
  st.workspaces.push_back(ws);
  auto p = [](const char* t) { return *tarn_proto::json::parse_value(t); };
  ::setenv("HOME", "/home/h", 1);
  EXPECT_EQ(default_cwd(p(R"({"cwd": "/x"})"), st, "workspace:1"), "/x");
  EXPECT_EQ(default_cwd(p(R"({"cwd": ""})"), st, "workspace:1"), "");
  EXPECT_EQ(default_cwd(p(R"({"cwd": 5})"), st, "workspace:1"), "/work");
  EXPECT_EQ(default_cwd(p(R"({})"), st, "workspace:2"), "/home/h");
  EXPECT_EQ(default_cwd(p(R"({})"), st, "workspace:9"), "/home/h");
  EXPECT_EQ(default_cwd(p(R"({})"), st, std::nullopt), "/home/h");
  ::unsetenv("HOME");
  EXPECT_EQ(default_cwd(p(R"({})"), st, std::nullopt), "/");
}

TEST(RpcNewWindowLine, BrowserSurfaceRecord) {
  auto blank = browser_surface("surface:3", std::nullopt, false);
  EXPECT_EQ(tarn_proto::json::to_text(tarn_proto::to_value(blank)),
            R"({"can_go_back":false,"can_go_forward":false,"id":"surface:3","in_app":false,"kind":"browser",)"
            R"("loading":false,"title":"browser","url":"about:blank"})");
  auto page = browser_surface("surface:4", "https://x.test/", true);
  EXPECT_EQ(page.title, "https://x.test/");
  tree::SessionState st;
  EXPECT_FALSE(surface_is_browser(st, "surface:4"));
}

// The line as tmux runs it: the window exists with its tags and size, a
// shell in it sees the environment, and nothing in a title is executed.
TEST(RpcNewWindowLine, RealTmuxRunsNothingFromTitles) {
  tarn_test::Client c;
  ASSERT_TRUE(c.tmux);
  auto marker = c.server.dir() / "pwned";
  auto out = c.server.dir() / "env";
  auto cwd = c.server.dir() / "d#1";
  std::filesystem::create_directories(cwd);
  TerminalSpec s = spec("#(touch " + marker.string() + ")\nx", "printf '%s %s %s' \"$TARN_SOCKET\" \"$TARN_WORKSPACE_ID\" "
                                                              "\"$TARN_SURFACE_ID\" > " + out.string() + "; pwd >> " +
                                                              out.string() + "; exec sleep 600");
  s.cwd = cwd.string();
  s.cols = 70;
  s.rows = 20;
  // Beside another window made since the idle one: the sequence tags the
  // window it made.
  ASSERT_TRUE(c.cmd("new-window -d -t \"tarn:\" \"exec sleep 600\""));
  auto replies = c.rt.block_on(c.tmux->sequence(new_window_commands("tarn", "/s/my sock", s)));
  ASSERT_EQ(replies.size(), 6u);
  for (const auto& r : replies) ASSERT_TRUE(r) << r.error().full();
  auto ids = tarn_proto::utf8::split_fields(*replies.front());
  ASSERT_EQ(ids.size(), 2u) << *replies.front();
  ASSERT_TRUE(tarn_test::eventually([&] {
    std::ifstream f(out);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    return all.find('\n') != std::string::npos;
  }));
  std::ifstream f(out);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all, "/s/my sock workspace:1 surface:2" + cwd.string() + "\n");
  auto fmt = "#{window_name}|#{@tarn_title}|#{@tarn_surface}|#{@tarn_workspace}|#{window_width}x#{window_height}";
  EXPECT_EQ(c.server.tmux1({"display-message", "-p", "-t", std::string(ids[0]), fmt}),
            "#(touch " + marker.string().substr(0, 32 - 8) + "|#(touch " + marker.string() +
                ") x|surface:2|workspace:1|70x20");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Only the window the sequence made is tagged.
  std::vector<std::string> tagged;
  const std::string listed = c.server.tmux1({"list-windows", "-t", "tarn", "-F", "#{window_id} #{@tarn_surface}"});
  for (auto line : tmux::split_lines(listed))
    if (!line.ends_with(' ')) tagged.emplace_back(line);
  EXPECT_EQ(tagged, std::vector<std::string>{std::string(ids[0]) + " surface:2"}) << listed;
}

}  // namespace
}  // namespace tarn_core::rpc
