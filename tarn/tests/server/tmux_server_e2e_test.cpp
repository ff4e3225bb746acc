// The control clients of the user's own on a daemon's tmux server are none
// of the daemon's business, whoever reads them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::e2e::contains;
using tarn::e2e::Outcome;
using namespace std::chrono_literals;

// A daemon run by a user who cannot look into every process (here into a
// process of root's, as `tmux -C attach | sudo tee log` has it): a control
// client the user started is not the daemon's to end, whoever reads it.
class AsAnotherUser {
 public:
  static constexpr uid_t kUid = 65534;

  AsAnotherUser() {
    std::string tmpl = (fs::temp_directory_path() / "tarn-e2e-user-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    tarn_test::end_at_exit(dir_);
    for (const char* sub : {"home", "tmux", "state"}) fs::create_directories(dir_ / sub);
    for (const auto& p : fs::recursive_directory_iterator(dir_)) (void)::chown(p.path().c_str(), kUid, kUid);
    (void)::chown(dir_.c_str(), kUid, kUid);
    env_ = {"HOME=" + (dir_ / "home").string(), "TMUX_TMPDIR=" + (dir_ / "tmux").string(),
            "TARN_STATE_DIR=" + (dir_ / "state").string(), "SHELL=/bin/sh", "TMPDIR=" + dir_.string(),
            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  }
  ~AsAnotherUser() {
    stop_daemon();
    if (dir_.empty()) return;
    run({"tmux", "-L", socket_, "kill-server"});
    tarn_test::end_processes_with_env("TMUX_TMPDIR=" + (dir_ / "tmux").string());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }

  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUid),
                               "--regid=" + std::to_string(kUid), "--clear-groups", "--"});
    return argv;
  }
  pid_t start(std::vector<std::string> argv, const std::string& in, const std::string& out) const {
    return tarn::e2e::spawn(as_user(std::move(argv)), env_, in, out, out);
  }
  Outcome run(std::vector<std::string> argv) const {
    const std::string out = (dir_ / "run.out").string();
    Outcome r;
    r.status = tarn::e2e::wait_exit(start(std::move(argv), "/dev/null", out), 30s);
    r.out = tarn::e2e::slurp(out);
    return r;
  }

  bool start_daemon() {
    log_ = (dir_ / ("server" + std::to_string(starts_++) + ".log")).string();
    daemon_ = start({TARN_EXE, "server", "--no-browser", "--tmux-socket", socket_, "--ws-addr",
                     "127.0.0.1:" + std::to_string(tarn::e2e::free_port())},
                    "/dev/null", log_);
    return tarn_test::eventually([&] { return contains(tarn::e2e::slurp(log_), "zezov ready"); }, 60s);
  }
  int stop_daemon() {
    if (daemon_ <= 0) return -1;
    ::kill(daemon_, SIGTERM);
    return tarn::e2e::wait_exit(std::exchange(daemon_, -1), 30s);
  }
  std::string log() const { return tarn::e2e::slurp(log_); }

 private:
  fs::path dir_;
  std::string socket_ = "tarn-user-" + std::to_string(::getpid());
  std::vector<std::string> env_;
  std::string log_;
  int starts_ = 0;
  pid_t daemon_ = -1;
};

TEST(ControlClients, AUsersOwnClientSurvivesADaemonThatCannotSeeWhoReadsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  AsAnotherUser user;
  ASSERT_FALSE(user.dir().empty());
  const Outcome version = user.run({TARN_EXE, "--version"});
  if (version.status != 0) GTEST_SKIP() << "the built tarn cannot run as uid 65534 here: " << version.out;
  ASSERT_TRUE(user.start_daemon()) << user.log();

  // The user's own control client: its input held open by the test, its
  // output read by the test, a process of root's.
  const std::string in = (user.dir() / "client.in").string(), out = (user.dir() / "client.out").string();
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  const int writer = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
  const int reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_GE(reader, 0);
  const pid_t client = user.start({"tmux", "-L", user.socket(), "-C", "attach", "-t", "tarn"}, in, out);
  auto attached = [&] {
    return contains(user.run({"tmux", "-L", user.socket(), "list-clients", "-F", "#{client_pid}"}).out,
                    std::to_string(client) + "\n");
  };
  ASSERT_TRUE(tarn_test::eventually(attached));

  // Each start of the daemon looks for control clients to end.
  for (int restart = 0; restart < 2; ++restart) {
    EXPECT_EQ(user.stop_daemon(), 0) << user.log();
    ASSERT_TRUE(user.start_daemon()) << user.log();
    EXPECT_TRUE(tarn_test::running(client)) << user.log();
    EXPECT_TRUE(attached());
    EXPECT_FALSE(contains(user.log(), "ended a control client")) << user.log();
  }
  ::kill(client, SIGKILL);
  tarn::e2e::wait_exit(client, 10s);
  ::close(writer);
  ::close(reader);
}

}  // namespace
