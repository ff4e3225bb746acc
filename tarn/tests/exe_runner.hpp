#pragma once
// Runs the built executable as a user would and collects what it printed
// and how it ended.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarn::exe_testing {

struct Outcome {
  pid_t pid = -1;
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct Options {
  std::vector<std::string> env;  // the whole environment
  std::string stdin_text;
  bool close_stdout = false;  // the reader is gone before anything is written
};

// The test's own environment, to pass on whole.
inline std::vector<std::string> current_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

inline std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

inline Outcome run(std::vector<std::string> args, const Options& opt = {}) {
  args.insert(args.begin(), TARN_EXE);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = opt.env;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  Outcome r;
  if (opt.close_stdout) ::close(out[0]);
  int rc = ::posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(rc, 0);
  std::thread feeder([&] {
    // A program that exits without reading its input must not take the test
    // down with SIGPIPE: the write then just fails.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    (void)!::write(in[1], opt.stdin_text.data(), opt.stdin_text.size());
    ::close(in[1]);
  });
  if (!opt.close_stdout) r.out = drain(out[0]);
  r.err = drain(err[0]);
  feeder.join();
  int ws = 0;
  if (rc == 0 && ::waitpid(r.pid, &ws, 0) == r.pid) {
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  }
  return r;
}

}  // namespace tarn::exe_testing
