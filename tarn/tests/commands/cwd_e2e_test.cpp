// A relative --cwd names a directory of the caller's, not of the daemon,
// which runs in a directory of its own: the built executable run from
// other directories, with and without the shell's logical $PWD, against a
// real daemon and tmux.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_util.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarn::e2e::Outcome;
using tarn::e2e::Server;

struct CwdCase {
  std::string name;
  std::vector<std::string> args;   // after the command's name
  std::string from;                // where it runs ("" for a directory removed under it)
  std::optional<std::string> pwd;  // $PWD, unset when none
  int status;
  std::string cwd;                 // the new terminal's directory as sent (status 0), or a part of stderr
  std::string physical;            // where its shell runs, when it differs from `cwd`
};

// The terminal a command made: the last surface its output names.
std::string made_surface(const std::string& out) {
  const auto at = out.rfind("surface:");
  if (at == std::string::npos) return {};
  return out.substr(at, out.find_first_not_of("0123456789", at + 8) - at);
}

// The surface's workspace record and the tmux pane of the surface.
std::pair<Json, std::string> surface_place(const Server& s, const std::string& surface) {
  const Json tree = Json::parse(s.tarn({"--json", "tree"}).out, nullptr, false);
  if (!tree.is_object()) return {};
  for (const auto& w : tree["workspaces"])
    for (const auto& p : w["panes"])
      for (const auto& sf : p["surfaces"])
        if (sf["id"] == surface) return {w, sf.value("tmux_pane", "")};
  return {};
}

TEST(CallerCwd, ARelativeCwdIsTheCallersEveryCommandThatSendsOne) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  // Real names, so that where the shell runs can be compared with them.
  const fs::path t = fs::canonical(s.dir()) / "caller";
  fs::create_directories(t / "a" / "b");
  fs::create_directories(t / "real" / "deep");
  fs::create_symlink(t / "real" / "deep", t / "link");
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "base", "--cwd", t.string()}).status, 0);
  const std::string T = t.string();

  const std::vector<CwdCase> cases = {
      {"dot", {"new-workspace", "--cwd", "."}, T + "/a/b", T + "/a/b", 0, T + "/a/b", ""},
      {"dot without PWD", {"new-workspace", "--cwd", "."}, T + "/a/b", std::nullopt, 0, T + "/a/b", ""},
      {"dot dot", {"new-workspace", "--cwd", ".."}, T + "/a/b", T + "/a/b", 0, T + "/a", ""},
      {"a child", {"new-workspace", "--cwd", "b"}, T + "/a", T + "/a", 0, T + "/a/b", ""},
      {"dots, slashes, a trailing one", {"new-workspace", "--cwd", "./b/..//b/."}, T + "/a", T + "/a", 0, T + "/a/b",
       ""},
      {"dot dot at the root", {"new-workspace", "--cwd", "../.."}, "/", "/", 0, "/", ""},
      // Through the symbolic link the shell went through, as `cd ..` goes.
      {"dot dot from a symbolic link", {"new-workspace", "--cwd", ".."}, T + "/link", T + "/link", 0, T, ""},
      {"a child of a symbolic link", {"new-workspace", "--cwd", "."}, T + "/link", T + "/link", 0, T + "/link",
       T + "/real/deep"},
      // A $PWD that names another directory is not the shell's: the
      // system's name of it is taken.
      {"a stale PWD", {"new-workspace", "--cwd", ".."}, T + "/link", T + "/a", 0, T + "/real", ""},
      {"a PWD with dot dot in it", {"new-workspace", "--cwd", "."}, T + "/link", T + "/a/../link", 0,
       T + "/real/deep", ""},
      {"a relative PWD", {"new-workspace", "--cwd", "."}, T + "/link", "link", 0, T + "/real/deep", ""},
      // An absolute one is the caller's own text.
      {"absolute", {"new-workspace", "--cwd", T + "/a/../a"}, "/", "/", 0, T + "/a/../a", T + "/a"},
      {"missing", {"new-workspace", "--cwd", "nope"}, T, T, 1, "cwd is not a directory: " + T + "/nope", ""},
      // No shell tool reads a tilde: one that reaches us is a name.
      {"tilde", {"new-workspace", "--cwd", "~"}, T, T, 1, "cwd is not a directory: " + T + "/~", ""},
      {"a directory gone", {"new-workspace", "--cwd", "."}, "", std::nullopt, 1,
       "tarn: --cwd `.` names a directory from the current one, which cannot be read", ""},
      {"absolute from a directory gone", {"new-workspace", "--cwd", T + "/a"}, "", std::nullopt, 0, T + "/a", ""},
      {"new-split", {"new-split", "right", "--workspace", "base", "--cwd", ".."}, T + "/a/b", T + "/a/b", 0, T + "/a",
       ""},
      {"new-pane", {"new-pane", "--workspace", "base", "--cwd", "b"}, T + "/a", T + "/a", 0, T + "/a/b", ""},
      {"new-surface", {"new-surface", "--workspace", "base", "--working-directory", "."}, T + "/a/b", T + "/a/b", 0,
       T + "/a/b", ""},
      {"new-surface, missing", {"new-surface", "--workspace", "base", "--cwd", "b"}, T, T, 1,
       "cwd is not a directory: " + T + "/b", ""},
      // An empty name is no directory either: read by tmux, it would be
      // the daemon's own.
      {"empty", {"new-workspace", "--cwd", ""}, T, T, 1, "tarn: cwd is empty (InvalidParams)\n", ""},
      {"new-split, empty", {"new-split", "right", "--workspace", "base", "--cwd", ""}, T, T, 1,
       "tarn: cwd is empty (InvalidParams)\n", ""},
      {"new-pane, a file", {"new-pane", "--workspace", "base", "--cwd", T + "/a-file"}, "/", "/", 1,
       "tarn: cwd is not a directory: " + T + "/a-file (InvalidParams)\n", ""},
  };
  std::ofstream(t / "a-file") << "x";
  const fs::path gone = t / "gone";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "PWD"};
    if (!c.from.empty()) argv.insert(argv.end(), {"-C", c.from});
    if (c.pwd) argv.push_back("PWD=" + *c.pwd);
    if (c.from.empty()) {
      // The shell leaves the directory, removed, as tarn's current one.
      fs::create_directories(gone);
      argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$@\"", gone.string()});
    }
    argv.push_back(TARN_EXE);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome r = s.run_in_env(argv);
    ASSERT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.cwd), std::string::npos) << r.err;
      continue;
    }
    const std::string surface = made_surface(r.out);
    ASSERT_FALSE(surface.empty()) << r.out;
    auto [workspace, tmux_pane] = surface_place(s, surface);
    ASSERT_FALSE(tmux_pane.empty()) << r.out;
    if (c.args.front() == "new-workspace") {
      EXPECT_EQ(workspace.value("cwd", "?"), c.cwd);
    }
    const Outcome where = s.run_in_env(
        {"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "display-message", "-p", "-t", tmux_pane, "#{pane_current_path}"});
    EXPECT_EQ(where.out, (c.physical.empty() ? c.cwd : c.physical) + "\n");
  }
}

// A directory removed right after the request: the terminal starts in it
// (and its shell sees it go) or the command fails naming it. It never
// starts anywhere else, the daemon's own directory least of all. Swept
// over the moment of the removal, for each command that makes a terminal.
TEST(CallerCwd, ADirectoryRemovedRightAfterTheRequestIsNeverReplaced) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const fs::path t = fs::canonical(s.dir()) / "caller";
  fs::create_directories(t);
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "base", "--cwd", t.string()}).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"new-workspace"}, {"new-split", "right", "--workspace", "base"}, {"new-surface", "--workspace", "base"}};
  const int delays_us[] = {0, 300, 700, 1000, 1500, 2000, 3000, 4000, 6000, 9000, 14000, 20000, 30000, 50000};
  int started = 0, refused = 0, n = 0;
  for (const int delay : delays_us) {
    for (const auto& command : commands) {
      const fs::path dir = t / ("d" + std::to_string(++n));
      fs::create_directories(dir);
      SCOPED_TRACE(command.front() + " with the directory removed after " + std::to_string(delay) + " us");
      std::vector<std::string> args = command;
      args.insert(args.end(), {"--cwd", dir.string()});
      auto run = s.start_tarn(args);
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      fs::remove(dir);
      const Outcome r = run.finish();
      if (r.status != 0) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(dir.string()), std::string::npos) << r.err;
        ++refused;
        continue;
      }
      const std::string surface = made_surface(r.out);
      ASSERT_FALSE(surface.empty()) << r.out;
      auto [workspace, tmux_pane] = surface_place(s, surface);
      ASSERT_FALSE(tmux_pane.empty()) << r.out;
      const Outcome where = s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "display-message", "-p",
                                          "-t", tmux_pane, "#{pane_current_path}"});
      // The shell's directory, gone: the system names it with " (deleted)".
      EXPECT_TRUE(where.out.starts_with(dir.string() + "\n") || where.out.starts_with(dir.string() + " (deleted)"))
          << where.out;
      ++started;
    }
  }
  // Removed before the daemon looked, it is refused; how many got further
  // depends on the machine.
  RecordProperty("started", started);
  RecordProperty("refused", refused);
  EXPECT_GT(refused, 0);
}

}  // namespace
