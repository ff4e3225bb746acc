// A `tarn server` that cannot run refuses at once, before it starts or
// makes anything: a control socket path it cannot bind, another daemon's
// state directory, control socket or tmux server. It exits 1 naming why,
// and leaves no tmux server, no browser, no claim on a tmux server, no
// state or profile directory, and whatever was at the path as it was. One
// refused at its session, by a daemon recorded on the tmux server after its
// claim, has made its state directory by then, but started no browser.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_util.hpp"
#include "take_back.hpp"
#include "tarn_test/processes.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::e2e::contains;
using tarn::e2e::Outcome;
using tarn::e2e::Server;
using namespace std::chrono_literals;

// What a refused start must not have touched, as lstat and readlink see it.
struct PathState {
  bool there = false;
  mode_t mode = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::string link_to;
  std::string content;

  static PathState of(const fs::path& p) {
    PathState s;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return s;
    s.there = true;
    s.mode = st.st_mode;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) s.link_to = fs::read_symlink(p, ec).string();
    if (S_ISREG(st.st_mode)) s.content = tarn::e2e::slurp(p);
    return s;
  }
  bool operator==(const PathState& o) const {
    return there == o.there && mode == o.mode && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && link_to == o.link_to &&
           content == o.content;
  }
};

// A refused start of its own state directory, tmux server and port, with
// a browser wanted: a Chromium that only records that it was started.
struct RefusedRun {
  const Server& s;
  fs::path state_dir;
  std::string tmux_socket;
  fs::path launches;  // written by the Chromium, when one is started

  RefusedRun(const Server& server, const std::string& name)
      : s(server),
        state_dir(server.dir() / ("state-" + name)),
        tmux_socket(server.tmux_socket() + "-" + name),
        launches(server.dir() / ("launches-" + name)) {}

  fs::path chromium() const {
    const fs::path script = s.dir() / ("chromium-" + tmux_socket);
    std::ofstream(script) << "#!/bin/sh\necho started >> '" << launches.string() << "'\nexit 1\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  std::vector<std::string> args(const std::optional<fs::path>& socket) const {
    std::vector<std::string> a = {TARN_EXE,         "server",          "--chromium-path",  chromium().string(),
                                  "--state-dir",    state_dir.string(), "--tmux-socket",   tmux_socket,
                                  "--ws-addr",      "127.0.0.1:" + std::to_string(tarn::e2e::free_port())};
    if (socket) a.insert(a.begin() + 1, {"--socket", socket->string()});
    return a;
  }

  // The start's outcome; one that gets as far as "ready" was not refused,
  // and is ended (its processes go with the fixture's).
  Outcome run(const std::optional<fs::path>& socket) const {
    auto started = s.start_in_env(args(socket));
    // Its refusal is its last line, "tarn: …" (a browser launch says "tarn-browser: …").
    EXPECT_TRUE(tarn_test::eventually(
        [&] { return contains("\n" + started.err(), "\ntarn: ") || contains(started.out(), "zezov ready"); }, 60s));
    if (contains(started.out(), "zezov ready")) {
      ADD_FAILURE() << "the start was not refused:\n" << started.out();
      return Outcome{-1, started.out(), started.err()};
    }
    return started.finish();
  }

  fs::path claim() const {
    return fs::canonical(s.dir() / "tmux") / ("tmux-" + std::to_string(::getuid())) / (".tarn-claim-" + tmux_socket);
  }
  bool tmux_runs(const std::string& socket) const {
    return s.run_in_env({"/usr/bin/env", "tmux", "-L", socket, "list-sessions"}).status == 0;
  }

  // Nothing of its own started or made. `state_dir_there`: it was there before.
  void expect_nothing_left(bool state_dir_there = false) const {
    EXPECT_FALSE(tmux_runs(tmux_socket)) << "a tmux server was started";
    EXPECT_FALSE(fs::exists(launches)) << "Chromium was started";
    EXPECT_FALSE(fs::exists(claim())) << "a claim file was left";
    if (!state_dir_there) {
      EXPECT_FALSE(fs::exists(state_dir)) << "the state directory was made";
    }
  }
};

// A control socket path that cannot be bound refuses the start, naming the
// path and why; the path is left as it was.
TEST(RefusedStart, AControlSocketPathThatCannotBeBoundRefusesTheStart) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const fs::path scratch = s.dir() / "scratch";
  fs::create_directories(scratch / "a-directory");
  std::ofstream(scratch / "notes") << "my notes";
  std::ofstream(scratch / "other-notes") << "other notes";
  fs::create_symlink(scratch / "gone", scratch / "dangling");
  fs::create_symlink("other-notes", scratch / "to-a-file");
  const std::string hint = ", not a socket; it is left as it is: give tarn server another --socket\n";
  auto too_long = [](const fs::path& p) {
    return "tarn: control socket " + p.string() + " cannot be bound: its path is " + std::to_string(p.string().size()) +
           " bytes long, and a Unix socket path holds at most 107 bytes: give tarn server a shorter --socket\n";
  };
  const fs::path long_socket = scratch / (std::string(120 - scratch.string().size(), 'x') + ".sock");
  // With no --socket: tarn.sock in a state directory of 100 bytes.
  const std::string base = (s.dir() / "state-long-").string();
  const fs::path long_state = base + std::string(100 - base.size(), 'y');
  struct Case {
    std::string name;
    std::optional<fs::path> socket;  // none: the state directory's
    std::string err;
  };
  const Case cases[] = {
      {"file", scratch / "notes", "tarn: control socket " + (scratch / "notes").string() + " is a regular file" + hint},
      {"dir", scratch / "a-directory",
       "tarn: control socket " + (scratch / "a-directory").string() + " is a directory" + hint},
      {"dangling", scratch / "dangling",
       "tarn: control socket " + (scratch / "dangling").string() + " is a symbolic link to " +
           (scratch / "gone").string() + " (which does not exist)" + hint},
      {"link", scratch / "to-a-file",
       "tarn: control socket " + (scratch / "to-a-file").string() + " is a symbolic link to other-notes (a regular "
       "file)" + hint},
      {"nofolder", scratch / "nowhere" / "tarn.sock",
       "tarn: control socket " + (scratch / "nowhere" / "tarn.sock").string() + " cannot be bound: there is no folder " +
           (scratch / "nowhere").string() + "\n"},
      {"long", long_socket, too_long(long_socket)},
      {"longstate", std::nullopt, too_long(long_state / "tarn.sock")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusedRun start(s, c.name);
    if (!c.socket) start.state_dir = long_state;
    const fs::path path = c.socket ? *c.socket : long_state / "tarn.sock";
    const PathState before = PathState::of(path);
    const Outcome r = start.run(c.socket);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, c.err);
    start.expect_nothing_left();
    EXPECT_TRUE(PathState::of(path) == before) << "the path was touched";
    EXPECT_FALSE(fs::exists(scratch / "gone"));
    EXPECT_FALSE(fs::exists(scratch / "nowhere"));
  }
  // The running daemon is none the worse.
  EXPECT_EQ(s.tarn({"ping"}).status, 0);
}

// A start on a running daemon's state directory, control socket or tmux
// server is refused before it starts a browser (on that daemon's profile)
// or makes its own claim, state directory or profile.
TEST(RefusedStart, AStartOnARunningDaemonsPlaceStartsAndLeavesNothing) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string pid = std::to_string(s.pid());

  {
    SCOPED_TRACE("its state directory");
    RefusedRun start(s, "samedir");
    start.state_dir = s.state_dir();
    const Outcome r = start.run(std::nullopt);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "tarn: another tarn server is already running with state dir " + s.state_dir().string() + "\n");
    start.expect_nothing_left(true);
    EXPECT_FALSE(fs::exists(s.state_dir() / "chromium")) << "a profile was made";
    EXPECT_EQ(std::atoi(tarn::e2e::slurp(s.state_dir() / "tarn.lock").c_str()), s.pid());
  }
  {
    SCOPED_TRACE("its control socket");
    RefusedRun start(s, "samesocket");
    const fs::path socket = s.state_dir() / "tarn.sock";
    const Outcome r = start.run(socket);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "tarn: control socket " + socket.string() + " is answered by a running process (pid " + pid +
                         "); a second tarn server needs a control socket of its own: give it another --socket\n");
    start.expect_nothing_left();
  }
  {
    SCOPED_TRACE("its tmux server");
    RefusedRun start(s, "sametmux");
    start.tmux_socket = s.tmux_socket();
    const Outcome r = start.run(s.dir() / "own.sock");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.err, "tmux server \"" + s.tmux_socket() + "\" is driven by the tarn server of state "
                                "directory " + fs::canonical(s.state_dir()).string() + " (pid " + pid + ")"))
        << r.err;
    EXPECT_FALSE(fs::exists(start.launches)) << "Chromium was started";
    EXPECT_FALSE(fs::exists(start.state_dir)) << "the state directory was made";
    EXPECT_FALSE(fs::exists(s.dir() / "own.sock"));
  }
  EXPECT_EQ(s.tarn({"ping"}).status, 0);
  EXPECT_EQ(s.stop(), 0) << s.log();
}

// A tmux that holds every new-session of its caller until `dir`/go is
// there, and says in `dir`/held that it holds one; the rest it runs at once.
fs::path held_tmux(const fs::path& dir) {
  fs::create_directories(dir);
  const char* path = std::getenv("PATH");
  std::ofstream(dir / "tmux") << "#!/bin/sh\n"
                                 "case \" $* \" in *\" new-session \"*)\n"
                                 "  : > '" << (dir / "held").string() << "'\n"
                                 "  while [ ! -e '" << (dir / "go").string() << "' ]; do sleep 0.02; done ;;\n"
                                 "esac\n"
                                 "PATH='" << (path ? path : "/usr/bin:/bin") << "' exec tmux \"$@\"\n";
  fs::permissions(dir / "tmux", fs::perms::owner_all);
  return dir;
}

// A start that has its claim, but meets another daemon recorded on the tmux
// server as it makes its session, is refused there, and has started no
// browser by then. The daemon of the fixture is put off its server (its
// claim file removed, the server killed) and held still; the start takes
// the claim, finds no server and is held at its new-session; the fixture's
// daemon, let go on, takes its server back; then the start goes on.
TEST(RefusedStart, AStartRefusedAtItsSessionHasStartedNoBrowser) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string a_dir = fs::canonical(s.state_dir()).string();
  const fs::path claim =
      fs::canonical(s.dir() / "tmux") / ("tmux-" + std::to_string(::getuid())) / (".tarn-claim-" + s.tmux_socket());
  auto drives = [&] {
    const auto seen = tarn::e2e::take_back::held(s);
    return seen.clients == 1 && seen.recorded == a_dir;
  };
  ASSERT_TRUE(drives());

  ASSERT_TRUE(s.pause());
  fs::remove(claim);
  s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "kill-server"});

  RefusedRun start(s, "session");
  start.tmux_socket = s.tmux_socket();
  const fs::path tmux = held_tmux(s.dir() / "held-tmux");
  std::vector<std::string> argv = start.args(std::nullopt);
  const char* path = std::getenv("PATH");
  argv.insert(argv.begin(), {"/usr/bin/env", "PATH=" + tmux.string() + ":" + (path ? path : "/usr/bin:/bin")});
  auto refused = s.start_in_env(argv);
  const bool held = tarn_test::eventually([&] { return fs::exists(tmux / "held"); }, 30s);
  // The claim the start holds goes as the fixture's did, and its daemon
  // takes the server back with a claim of its own.
  std::error_code ec;
  fs::remove(claim, ec);
  s.resume();
  ASSERT_TRUE(held) << refused.out() << refused.err();
  EXPECT_TRUE(tarn_test::eventually(drives, 30s)) << s.log();
  std::ofstream(tmux / "go") << "go";

  const Outcome r = refused.finish();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.err, "tmux server \"" + s.tmux_socket() + "\" is driven by the tarn server of state "
                              "directory " + a_dir + " (pid " + std::to_string(s.pid()) + ")"))
      << r.err << r.out;
  EXPECT_FALSE(fs::exists(start.launches)) << "Chromium was started:\n" << r.out;
  EXPECT_FALSE(fs::exists(start.state_dir / "chromium")) << "a profile was made";
  EXPECT_FALSE(fs::exists(start.state_dir / "tarn.sock"));
  // The fixture's daemon drives its server, untouched.
  EXPECT_TRUE(drives());
  EXPECT_EQ(s.tarn({"ping"}).status, 0);
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
