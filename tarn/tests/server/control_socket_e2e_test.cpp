// One control socket, one daemon: a second daemon given the socket of a
// running one does not start and leaves it that one's; a socket nothing
// answers at any more is taken as before; of two started at once on one
// socket one runs; and another user is told why the socket turns it away.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::e2e::contains;
using tarn::e2e::Outcome;
using tarn::e2e::Server;
using namespace std::chrono_literals;

// `tarn server` with a state directory, tmux server and port of its own,
// on the control socket `socket`.
std::vector<std::string> server_args(const fs::path& state_dir, const std::string& tmux_socket,
                                     const fs::path& socket) {
  return {TARN_EXE,      "server",    "--no-browser", "--state-dir", state_dir.string(),
          "--tmux-socket", tmux_socket, "--socket",     socket.string(),
          "--ws-addr",     "127.0.0.1:" + std::to_string(tarn::e2e::free_port())};
}

bool answers(const Server& s, const fs::path& socket) {
  return s.tarn({"--socket", socket.string(), "ping"}).status == 0;
}

std::string taken(const fs::path& socket, pid_t pid) {
  return "tarn: control socket " + socket.string() + " is answered by a running process (pid " + std::to_string(pid) +
         "); a second tarn server needs a control socket of its own: give it another --socket\n";
}

bool tmux_server_runs(const Server& s, const std::string& tmux_socket) {
  return s.run_in_env({"/usr/bin/env", "tmux", "-L", tmux_socket, "list-sessions"}).status == 0;
}

// A daemon given the control socket of a running one (or a link to it),
// with everything else of its own, fails at once naming it, and starts
// nothing: the running one keeps answering there. Once the first is killed,
// its socket answers nobody, and the next start takes it; so does a start
// on a socket still open in what a gone daemon left (a child it had forked
// and that has not exec'd yet).
TEST(OneDaemonPerControlSocket, ASecondDaemonOnItFailsAndLeavesItToTheFirst) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const fs::path socket = s.state_dir() / "tarn.sock";
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "first's"}).status, 0);
  const fs::path scratch = s.dir() / "scratch";
  const std::string own_tmux = s.tmux_socket() + "-scratch";

  const Outcome second = s.start_in_env(server_args(scratch, own_tmux, socket)).finish();
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_EQ(second.err, taken(socket, s.pid()));
  EXPECT_FALSE(tmux_server_runs(s, own_tmux));
  EXPECT_FALSE(fs::exists(scratch / "state.json"));
  EXPECT_TRUE(answers(s, socket));
  EXPECT_TRUE(contains(s.tarn({"--socket", socket.string(), "list-workspaces"}).out, "first's"));
  // Nor through a link to it.
  const fs::path link = s.dir() / "link.sock";
  fs::create_symlink(socket, link);
  const Outcome linked = s.start_in_env(server_args(scratch, own_tmux, link)).finish();
  EXPECT_EQ(linked.status, 1) << linked.out;
  EXPECT_EQ(linked.err, taken(link, s.pid()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(answers(s, socket));

  s.kill9();
  auto next = s.start_in_env(server_args(scratch, own_tmux, socket));
  ASSERT_TRUE(tarn_test::eventually([&] { return answers(s, socket); }, 30s)) << next.out() << next.err();
  EXPECT_FALSE(contains(s.tarn({"--socket", socket.string(), "list-workspaces"}).out, "first's"));
  ::kill(std::atoi(tarn::e2e::slurp(scratch / "tarn.lock").c_str()), SIGTERM);
  EXPECT_EQ(next.finish().status, 0);

  // Listening, and then gone, with the socket held open by its child.
  const fs::path left = s.dir() / "left.sock";
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t gone = ::fork();
  if (gone == 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, left.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
    if (::fork() == 0) {
      const pid_t holder = ::getpid();
      (void)!::write(told[1], &holder, sizeof holder);
      ::sleep(60);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(told[1]);
  struct Holder {
    pid_t pid = -1;
    ~Holder() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } holder;
  ASSERT_EQ(::read(told[0], &holder.pid, sizeof holder.pid), static_cast<ssize_t>(sizeof holder.pid));
  ::close(told[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto after_gone = s.start_in_env(server_args(scratch, own_tmux, left));
  EXPECT_TRUE(tarn_test::eventually([&] { return answers(s, left); }, 30s)) << after_gone.out() << after_gone.err();
  ::kill(std::atoi(tarn::e2e::slurp(scratch / "tarn.lock").c_str()), SIGTERM);
  EXPECT_EQ(after_gone.finish().status, 0);
  s.run_in_env({"/usr/bin/env", "tmux", "-L", own_tmux, "kill-server"});
}

// Two daemons of their own state directories and tmux servers started at
// once on one control socket: one answers there, the other fails naming it
// and the one that runs.
TEST(OneDaemonPerControlSocket, OfTwoStartedAtOnceOneRuns) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path socket = s.dir() / ("race" + std::to_string(round) + ".sock");
    const std::string r = std::to_string(round);
    const fs::path dirs[2] = {s.dir() / ("race" + r + "a"), s.dir() / ("race" + r + "b")};
    const std::string tmux[2] = {s.tmux_socket() + "-race" + r + "a", s.tmux_socket() + "-race" + r + "b"};
    Server::Background started[2] = {s.start_in_env(server_args(dirs[0], tmux[0], socket)),
                                     s.start_in_env(server_args(dirs[1], tmux[1], socket))};
    int winner = -1;
    ASSERT_TRUE(tarn_test::eventually(
        [&] {
          for (int i : {0, 1})
            if (contains(started[i].err(), "control socket")) winner = 1 - i;
          return winner >= 0;
        },
        30s));
    ASSERT_TRUE(tarn_test::eventually([&] { return answers(s, socket); }, 30s)) << started[winner].out();
    const Outcome lost = started[1 - winner].finish();
    EXPECT_EQ(lost.status, 1) << lost.out;
    const pid_t won = std::atoi(tarn::e2e::slurp(dirs[winner] / "tarn.lock").c_str());
    EXPECT_EQ(lost.err, taken(socket, won));
    EXPECT_TRUE(answers(s, socket));
    ::kill(won, SIGTERM);
    EXPECT_EQ(started[winner].finish().status, 0);
    EXPECT_FALSE(fs::exists(socket));
    for (const auto& t : tmux) s.run_in_env({"/usr/bin/env", "tmux", "-L", t, "kill-server"});
  }
}

// `argv` run as the user nobody, with `env`.
Outcome as_nobody(const Server& s, std::vector<std::string> argv, const std::vector<std::string>& env) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  const std::string out = (s.dir() / "nobody.out").string(), err = (s.dir() / "nobody.err").string();
  Outcome r;
  r.status = tarn::e2e::wait_exit(tarn::e2e::spawn(argv, env, "/dev/null", out, err), 30s);
  r.out = tarn::e2e::slurp(out);
  r.err = tarn::e2e::slurp(err);
  return r;
}

// Another user on a control socket opened to everyone: each `tarn` run is
// told why it is turned away, though the daemon closes the connection
// before the request may be written; and that user's daemon, given the
// socket, does not take it (it cannot tell whether the daemon there runs).
TEST(OneDaemonPerControlSocket, AnotherUserIsToldWhyItIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const fs::path shared_parent = fs::temp_directory_path() / ("tarn-e2e-shared-" + std::to_string(::getpid()));
  fs::create_directories(shared_parent / "nobody");
  tarn_test::end_at_exit(shared_parent);
  fs::permissions(shared_parent, fs::perms::all);
  ASSERT_EQ(::chown((shared_parent / "nobody").c_str(), 65534, 65534), 0);
  const fs::path socket = shared_parent / "tarn.sock";
  Server s({"--no-browser", "--socket", socket.string()});
  ASSERT_TRUE(s.ready()) << s.log();
  fs::permissions(socket, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  const fs::path home = shared_parent / "nobody";
  const std::vector<std::string> env{"HOME=" + home.string(), "TMUX_TMPDIR=" + home.string(), "PATH=/usr/bin:/bin",
                                     "TARN_STATE_DIR=" + (home / "state").string()};
  const Outcome version = as_nobody(s, {TARN_EXE, "--version"}, env);
  if (version.status != 0) GTEST_SKIP() << "the built tarn cannot run as uid 65534 here: " << version.err;

  for (int run = 0; run < 40; ++run) {
    const Outcome ping = as_nobody(s, {TARN_EXE, "--socket", socket.string(), "ping"}, env);
    EXPECT_EQ(ping.status, 1);
    ASSERT_EQ(ping.err, "tarn: only the user running the tarn daemon may connect (Unsupported)\n") << "run " << run;
  }

  fs::permissions(socket, fs::perms::owner_read | fs::perms::owner_write);
  const Outcome daemon = as_nobody(
      s, {TARN_EXE, "server", "--no-browser", "--socket", socket.string(), "--tmux-socket", "nobody", "--ws-addr",
          "127.0.0.1:" + std::to_string(tarn::e2e::free_port())},
      env);
  EXPECT_EQ(daemon.status, 1) << daemon.out;
  EXPECT_EQ(daemon.err, "tarn: control socket " + socket.string() +
                            " may be answered by a running process, which this user cannot tell (Permission "
                            "denied): give this tarn server another --socket\n");
  EXPECT_TRUE(answers(s, socket));
  std::error_code ec;
  fs::remove_all(shared_parent, ec);
}

}  // namespace
