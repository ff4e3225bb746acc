// The executable prints where it should and exits with the right status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  // Stays -1 when the process could not be started or was ended by a signal, so it can't be
  // confused with an exit status.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or an error, then closes `fd`; the caller must not use the descriptor
// afterwards.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

// Runs the built executable with `args`; both streams are small enough to
// be read one after the other once it has exited.
Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), TARN_EXE);
  std::vector<char*> argv;
  // The pointers refer to the strings inside `args`, so they are taken only after the insertion
  // above, which may move those strings. `args` must then stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The child has no use for the read ends, which belong to the parent.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  pid_t pid = -1;
  Outcome r;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(rc, 0);
  // The parent has closed its own write ends by now. While it held one open, the pipe would never
  // reach end of file and this read would not return.
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  int ws = 0;
  // The wait also reaps the child. A status is recorded only for a normal exit.
  if (rc == 0 && ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  return r;
}

TEST(Executable, ExitStatusesAndStreams) {
  Outcome bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_TRUE(bare.err.starts_with("tarn: persistent terminal and browser workspaces, driven like kelp\n\nUsage: "));

  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // The usage text is the same either way; only the stream and the status differ: standard error
  // and 2 without arguments, standard output and 0 when asked for.
  EXPECT_EQ(help.out, bare.err);
  EXPECT_TRUE(help.err.empty());

  Outcome version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarn 0.1.0\n");

  Outcome bad = run({"tree", "--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_TRUE(bad.err.starts_with("error: unexpected argument '--bogus' found\n")) << bad.err;

  // Neither 0xff nor 0xfe can occur in valid UTF-8.
  Outcome not_utf8 = run({"send", "\xff\xfe"});
  EXPECT_EQ(not_utf8.status, 2);
  EXPECT_TRUE(not_utf8.err.starts_with("error: invalid UTF-8")) << not_utf8.err;

  Outcome browser = run({"browser"});
  EXPECT_EQ(browser.status, 2);
  EXPECT_TRUE(browser.out.empty());
  EXPECT_TRUE(browser.err.starts_with("Drive a browser pane")) << browser.err;
}

}  // namespace
