// The command line that creates a terminal's window: its exact text, and
// what a real tmux makes of it (environment, size, tags, hostile titles).

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tarn_core/rpc/rpc.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/utf8.hpp"
#include "rpc/harness.hpp"
#include "tmux/fixture.hpp"

namespace tarn_core::rpc {
namespace {

TerminalSpec spec(std::string title, std::optional<std::string> command = std::nullopt) {
  return TerminalSpec{"workspace:1", "surface:2", std::move(title), "/tmp/w", {}, std::move(command), 80, 24};
}

const StartCheck kCheck{"/usr/bin/tmux", "tarn-start-1", "@tarn-start-1"};

TEST(RpcNewWindowLine, ExactText) {
  const std::string last = "\"tarn:{end}\"";
  const auto lines = new_window_commands("tarn", "/s/tarn.sock", spec("shell"), kCheck);
  ASSERT_EQ(lines.size(), 6u);
  // The window runs the start script, its directory and the check's names
  // after it as arguments of their own.
  EXPECT_TRUE(lines[0].starts_with(
      "new-window -d -a -t " + last + " -P -F \"#{window_id} #{pane_id}\" -n \"shell\" -c \"/tmp/w\""
      " -e \"TARN_SOCKET=/s/tarn.sock\" -e \"TARN_WORKSPACE_ID=workspace:1\" -e \"TARN_SURFACE_ID=surface:2\""
      " \"/bin/sh\" \"-c\" \"d=\\$1 "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\" \"tarn-start\" \"/tmp/w\" \"/usr/bin/tmux\" \"tarn-start-1\" \"@tarn-start-1\""))
      << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"set-option -w -t " + last + " @tarn_surface \"surface:2\"",
                                      "set-option -w -t " + last + " @tarn_workspace \"workspace:1\"",
                                      "set-option -w -t " + last + " @tarn_title \"shell\"",
                                      "set-option -w -t " + last + " window-size manual",
                                      "resize-window -t " + last + " -x 80 -y 24"}));
  TerminalSpec imported = spec("shell");
  imported.importing = true;
  const auto commands = new_window_commands("tarn", "/s/tarn.sock", imported, kCheck);
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_EQ(commands[1], "set-option -w -t " + last + " @tarn_import \"workspace:1\"");
  EXPECT_EQ(commands[2], "set-option -w -t " + last + " @tarn_surface \"surface:2\"");
  // Two checks never share a name.
  EXPECT_NE(start_check().channel, start_check().channel);
  EXPECT_EQ(start_check().mark.front(), '@');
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
  hashes.cwd = "/d/#{pane_id} \"$(x)\"";
  const Case cases[] = {
      {extra,
       {" -e \"TARN_SURFACE_ID=surface:2\" -e \"TARN_RESTORE_FILE=/r/f\" -e \"TARN_SURFACE_ID=again\" \"/bin/sh\"",
        " \"@tarn-start-1\" \"vim \\\"a b\\\" \\$HOME \\`x\\` \\\\ ; echo\""}},
      {small, {"-n \"term\"", "-x 2 -y 2", "@tarn_title \"\""}},
      {huge, {"-x 10000 -y 10000"}},
      // tmux reads -c as a format, and the script's arguments as they are.
      {hashes,
       {"-n \"##(touch /tmp/x) a_b_c\"", "-c \"/d/##{pane_id} \\\"\\$(x)\\\"\"",
        " \"tarn-start\" \"/d/#{pane_id} \\\"\\$(x)\\\"\" ", "@tarn_title \"#(touch /tmp/x) a.b:c\""}},
      {spec("two\nlines\ttab"), {"-n \"two_lines_tab\"", "@tarn_title \"two lines tab\""}},
  };
  for (const auto& c : cases) {
    std::string all;
    for (const auto& l : new_window_commands("tarn", "/s", c.spec, kCheck)) all += "\n" + l;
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
  tarn_test::TempDir home;
  const std::string h = home.path.string();
  tree::SessionState st;
  tarn_proto::Workspace ws;
  ws.id = "workspace:1";
  ws.cwd = "/work";
  st.workspaces.push_back(ws);
  ws.id = "workspace:2";
  ws.cwd = "";
  st.workspaces.push_back(ws);
  auto p = [](const char* t) { return *tarn_proto::json::parse_value(t); };
  ::setenv("HOME", h.c_str(), 1);
  EXPECT_EQ(default_cwd(p(R"({"cwd": "/x"})"), st, "workspace:1"), "/x");
  EXPECT_EQ(default_cwd(p(R"({"cwd": ""})"), st, "workspace:1"), "");
  EXPECT_EQ(default_cwd(p(R"({"cwd": 5})"), st, "workspace:1"), "/work");
  EXPECT_EQ(default_cwd(p(R"({})"), st, "workspace:2"), h);
  EXPECT_EQ(default_cwd(p(R"({})"), st, "workspace:9"), h);
  EXPECT_EQ(default_cwd(p(R"({})"), st, std::nullopt), h);
  // A $HOME a shell cannot start in is none: never the daemon's own
  // directory, which an empty or relative one would name.
  for (const std::string& bad : {std::string(""), std::string("rel/dir"), h + "/missing"}) {
    ::setenv("HOME", bad.c_str(), 1);
    EXPECT_EQ(default_cwd(p(R"({})"), st, std::nullopt), "/") << bad;
  }
  ::unsetenv("HOME");
  EXPECT_EQ(default_cwd(p(R"({})"), st, std::nullopt), "/");
}

// Which directory a request's terminal may start in, and the words of a
// refusal; a step of an import starts at home where its folder is not here.
TEST(RpcNewWindowLine, StartDirectories) {
  auto look = [](const std::string& path) {
    if (path == "/here" || path == "/home/h") return DirState::usable;
    if (path == "/locked") return DirState::not_searchable;
    return DirState::missing;
  };
  struct Case {
    std::string cwd;
    bool explicit_cwd, nested;
    std::string want;  // the directory, or "!" and the refusal
  };
  const std::string nul("/here\0/x", 8);
  const Case cases[] = {
      {"/here", true, false, "/here"},
      {"/here", false, false, "/here"},
      {"/here", true, true, "/here"},
      {"", true, false, "!cwd is empty"},
      {".", true, false, "!cwd is not an absolute path: ."},
      {"here", true, false, "!cwd is not an absolute path: here"},
      {"/gone", true, false, "!cwd is not a directory: /gone"},
      {"/locked", true, false, "!cwd cannot be entered: /locked"},
      {nul, true, false, "!cwd is not a directory: \"/here\\0/x\""},
      {"/gone", false, false, "!the workspace's directory is gone: /gone (give a cwd)"},
      {"rel", false, false, "!the workspace's directory is gone: rel (give a cwd)"},
      {"/gone", true, true, "/home/h"},
      {"", true, true, "/home/h"},
      {"/gone", false, true, "/home/h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.cwd) + (c.explicit_cwd ? " asked" : " the workspace's") +
                 (c.nested ? " in an import" : ""));
    auto got = start_directory(c.cwd, c.explicit_cwd, c.nested, "/home/h", look);
    EXPECT_EQ(got ? *got : "!" + got.error(), c.want);
    if (c.explicit_cwd && !c.nested) {
      auto refused = cwd_refusal(c.cwd, look);
      EXPECT_EQ(refused ? "!" + *refused : c.cwd, c.want);
    }
  }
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
  auto replies = c.rt.block_on(c.tmux->sequence(new_window_commands("tarn", "/s/my sock", s, start_check())));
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

// A terminal's shell starts in its directory or not at all: tmux would
// start it elsewhere without a word when the directory is gone by then (as
// when it goes right after the request looked at it). What tmux itself
// would start there stays the same: the login shell, the command, or
// default-command.
TEST(RpcSpawnTerminal, AShellRunsInItsDirectoryOrNotAtAll) {
  tarn_test::RpcHarness h;
  ASSERT_TRUE(h.inner);
  namespace fs = std::filesystem;
  const fs::path dir = fs::canonical(h.client.server.dir());
  // Read by a login shell only ($HOME is the server's directory).
  std::ofstream(dir / ".profile") << "echo login > \"$HOME/login-$TARN_SURFACE_ID\"\n";
  fs::create_directories(dir / "here");
  const fs::path odd = dir / "odd $(touch m) `touch m` \"q\" #{pane_id}; x";
  fs::create_directories(odd);
  std::ofstream(dir / "a-file") << "x";
  struct Case {
    const char* name;
    std::string cwd;
    std::optional<std::string> command;
    std::string default_command;  // tmux's, for the case
    const char* refused;          // the start of the error; null when the terminal is made
    std::string wrote;            // the file in the directory its program writes, with what
  };
  const std::string here = (dir / "here").string();
  const std::string writes_pwd = "pwd > \"$HOME/pwd-$TARN_SURFACE_ID\"; exec sleep 600";
  const std::vector<Case> cases = {
      {"a login shell", here, std::nullopt, "", nullptr, "login"},
      {"a command", here, writes_pwd, "", nullptr, "pwd"},
      {"tmux's default-command", here, std::nullopt, writes_pwd, nullptr, "pwd"},
      {"a name that means something to a shell and to tmux", odd.string(), writes_pwd, "", nullptr, "pwd"},
      {"a directory that is gone", (dir / "gone").string(), writes_pwd, "",
       "cwd could not be entered as the terminal started: ", ""},
      {"a file", (dir / "a-file").string(), std::nullopt, "", "cwd could not be entered as the terminal started: ", ""},
      {"a relative name", "here", writes_pwd, "", "cwd is not an absolute path: ", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string surface = "surface:" + std::to_string(100 + ++n);
    if (!c.default_command.empty()) h.client.server.tmux({"set-option", "-g", "default-command", c.default_command});
    const auto windows_before = h.client.server.tmux({"list-windows", "-a", "-F", "#{window_id}"});
    TerminalSpec spec{"workspace:1", surface, "t", c.cwd, {}, c.command, 80, 24};
    auto made = h.client.rt.block_on(spawn_terminal(h.inner, spec));
    h.client.server.tmux({"set-option", "-gu", "default-command"});
    if (c.refused) {
      ASSERT_FALSE(made);
      EXPECT_TRUE(made.error().cwd);
      EXPECT_EQ(made.error().error.message(), c.refused + c.cwd);
      EXPECT_EQ(h.client.server.tmux({"list-windows", "-a", "-F", "#{window_id}"}), windows_before);
      EXPECT_FALSE(fs::exists(dir / ("pwd-" + surface)));
      EXPECT_FALSE(fs::exists(dir / ("login-" + surface)));
      continue;
    }
    ASSERT_TRUE(made) << made.error().error.full();
    const fs::path wrote = dir / (c.wrote + "-" + surface);
    const std::string want = c.wrote == "pwd" ? c.cwd + "\n" : "login\n";
    EXPECT_TRUE(tarn_test::eventually([&] { return tarn_test::read_file(wrote) == want; }))
        << tarn_test::read_file(wrote);
    EXPECT_EQ(h.client.server.tmux1({"display-message", "-p", "-t", made->pane, "#{pane_current_path}"}), c.cwd);
  }
  EXPECT_FALSE(fs::exists(dir / "m"));
  EXPECT_FALSE(fs::exists(dir / "here" / "m"));
  EXPECT_FALSE(fs::exists(odd / "m"));
}

// A tmux server started while the one before it was still going away can
// be left running with its socket's path taken from it: the daemon's own
// client still drives it, but a new client finds no server there. Its
// terminals are made all the same.
TEST(RpcSpawnTerminal, AServerWhosePathWasTakenStillMakesTheTerminal) {
  tarn_test::RpcHarness h;
  ASSERT_TRUE(h.inner);
  namespace fs = std::filesystem;
  const fs::path path = h.client.server.dir() / ("tmux-" + std::to_string(::getuid())) / h.client.server.socket();
  ASSERT_TRUE(fs::exists(path));
  const fs::path aside = path.string() + ".aside";
  fs::rename(path, aside);
  TerminalSpec spec{"workspace:1", "surface:7", "t", fs::canonical(h.client.server.dir()).string(), {}, std::nullopt,
                    80, 24};
  auto made = h.client.rt.block_on(spawn_terminal(h.inner, spec));
  auto windows = h.client.rt.block_on(h.inner->tmux.command("list-windows -a -F '#{window_id}'"));
  fs::rename(aside, path);
  ASSERT_TRUE(made) << made.error().error.full();
  ASSERT_TRUE(windows) << windows.error().full();
  EXPECT_NE(windows->find(made->window), std::string::npos) << *windows;
}

}  // namespace
}  // namespace tarn_core::rpc
