#pragma once
// A private tmux server for one test: a fresh directory that serves as HOME
// and TMUX_TMPDIR (so no user configuration is read and no other server is
// reached), a socket name unique to the process, and at teardown every
// process started in that directory's name ended (the server, its clients,
// a server some client started again) and the directory removed. Should the
// test process die first, the same happens when it is gone (end_at_exit).
//
// It sets process environment, so build it before the test's
// async::Runtime starts its threads. Tests run one per process under CTest.

#include "tarn_core/tmux/tmux.hpp"
#include "tarn_test/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tarn_test {

class TmuxTestServer {
 public:
  TmuxTestServer();
  ~TmuxTestServer();
  TmuxTestServer(const TmuxTestServer&) = delete;
  TmuxTestServer& operator=(const TmuxTestServer&) = delete;

  const std::filesystem::path& dir() const { return dir_.path; }
  const std::string& socket() const { return socket_; }
  tarn_core::tmux::TmuxConfig config() const { return {socket_, "tarn"}; }

  // tmux -L <socket> args..., run directly; gives standard output.
  std::string tmux(std::vector<std::string> args, int* status = nullptr) const;
  // The same with the trailing line feed removed.
  std::string tmux1(std::vector<std::string> args) const;

  // Ends the server and every client attached to it, by signal when
  // kill-server does not finish the job.
  void kill_server() const;

  // Puts an executable script first on PATH under the given name.
  void fake_program(const std::string& name, const std::string& script);

 private:
  std::string tag_;  // first: the directory's name comes from it
  TempDir dir_;      // removed after the destructor has ended every process in its name
  std::string socket_;
  std::string old_path_;
};

}  // namespace tarn_test
