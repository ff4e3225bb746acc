// The daemon's pieces on their own, and the daemon as a process.

#include "daemon/test_util.hpp"
#include "daemon/net.hpp"

#include "tarn_core/tree/state_file.hpp"

#include <sys/stat.h>

using namespace tarn_core;
using namespace std::chrono_literals;
using daemon::ClientSink;
using daemon::Coalescer;
using daemon::Out;

namespace {

// socket_path() is worked out on each call: with no socket given it is the state directory plus
// "tarn.sock", and a given socket is used whole, not placed under the state directory. The same
// Config is asked twice to show the switch.
TEST(DaemonConfig, PathsFollowTheStateDirUnlessASocketIsGiven) {
  daemon::Config c;
  c.state_dir = "/s";
  EXPECT_EQ(c.state_path(), "/s/state.json");
  EXPECT_EQ(c.socket_path(), "/s/tarn.sock");
  c.socket = "/elsewhere/x.sock";
  EXPECT_EQ(c.socket_path(), "/elsewhere/x.sock");
}

// Relative paths are taken from the folder the daemon starts in; nothing
// else about a path changes: a ".." may follow a link.
TEST(DaemonConfig, RelativePathsAreTakenFromTheStartingFolder) {
  // The starting folder is a parameter, so these rows need no change of the process's own folder.
  // From "/w", "./st/" becomes "/w/st/": the "." goes and the last slash stays. "../up" becomes
  // "/w/../up", and "/abs/./st" is already absolute and left alone. An empty state directory stays
  // empty, which leaves the socket as plain "tarn.sock".
  struct Case {
    std::filesystem::path cwd;
    std::filesystem::path state_dir;
    std::optional<std::filesystem::path> socket;
    std::filesystem::path want_state_dir;
    std::filesystem::path want_socket;
  } cases[] = {
      {"/w", "rel/st", std::nullopt, "/w/rel/st", "/w/rel/st/tarn.sock"},
      {"/w", "./st/", "./ctl.sock", "/w/st/", "/w/ctl.sock"},
      {"/w", ".", "s/./t.sock", "/w", "/w/s/t.sock"},
      {"/w", "../up", "link/../s.sock", "/w/../up", "/w/link/../s.sock"},
      {"/w", "/abs/./st", "/abs/../s.sock", "/abs/./st", "/abs/../s.sock"},
      {"/", "st", std::nullopt, "/st", "/st/tarn.sock"},
      {"/w", "", std::nullopt, "", "tarn.sock"},
  };
  for (const auto& c : cases) {
    daemon::Config given;
    given.state_dir = c.state_dir;
    given.socket = c.socket;
    // A tmux socket is given by name, not as a path, so it has to come through without the
    // starting folder in front.
    given.tmux_socket = "t";
    const auto made = daemon::absolute_paths(given, c.cwd);
    // Paths compare element by element, so a lost trailing slash ("/w/st" for "/w/st/") or a
    // folded ".." would fail here.
    EXPECT_EQ(made.state_dir, c.want_state_dir) << c.state_dir;
    EXPECT_EQ(made.socket_path(), c.want_socket) << c.state_dir;
    EXPECT_EQ(made.tmux_socket, "t");
  }
}

// A tmux server records its daemon's state directory by one name however
// the directory was given, made yet or not.
TEST(DaemonConfig, OneNameForAStateDirectory) {
  tarn_test::TempDir tmp("tarn-state-name");
  // The temporary folder may itself lie behind a link. Without its canonical form the wanted names
  // below could differ from resolved ones for that reason alone.
  const auto real = std::filesystem::canonical(tmp.path);
  std::filesystem::create_directories(real / "made");
  std::filesystem::create_directory_symlink(real / "made", real / "link");
  // The current folder belongs to the whole process and is put back after the loop. The loop uses
  // EXPECT, not ASSERT, so that a failed row cannot return before that.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(real);
  // Links are resolved as far as the path exists and the rest is appended, without a trailing
  // slash: "link/new/" gives real/made/new, since "link" leads to "made" and "new" is not there
  // yet.
  struct Case {
    std::filesystem::path given;
    std::filesystem::path want;
  } cases[] = {
      {real / "made", real / "made"},
      {real / "made/", real / "made"},
      {real / "made/../made/.", real / "made"},
      {real / "link", real / "made"},
      {"made", real / "made"},
      {"./link/", real / "made"},
      {real / "new", real / "new"},
      {real / "new/", real / "new"},
      {"link/new/", real / "made/new"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon::state_dir_name(c.given), c.want.string()) << c.given;
  std::filesystem::current_path(cwd);
}

TEST(DaemonConfig, DefaultStateDir) {
  // A null pointer stands for an unset variable, "" for one set to nothing. TARN_STATE_DIR is
  // taken as it is, while XDG_STATE_HOME gets "/tarn" and HOME gets "/.local/state/tarn". Empty
  // values of the first two fall through to the next. An empty HOME gives a path relative to
  // nothing, an unset one a path from ".". The byte 0xff is not valid UTF-8, and such a value is
  // passed over like an empty one.
  struct Case {
    const char* tarn;
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/t", "/x", "/h", "/t"},
      {"", "/x", "/h", "/x/tarn"},
      {nullptr, "", "/h", "/h/.local/state/tarn"},
      {"", nullptr, "", ".local/state/tarn"},
      {nullptr, nullptr, nullptr, "./.local/state/tarn"},
      {"\xff", nullptr, "/h", "/h/.local/state/tarn"},
  };
  auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
  for (const auto& c : cases) {
    set("TARN_STATE_DIR", c.tarn);
    set("XDG_STATE_HOME", c.xdg);
    set("HOME", c.home);
    // The "-" stands in for unset variables because a null char pointer must not be streamed.
    EXPECT_EQ(default_state_dir().string(), c.want) << (c.tarn ? c.tarn : "-") << " " << (c.xdg ? c.xdg : "-");
  }
}

// Every call takes the time as an argument, so the test steps through the window by adding to t0
// and never sleeps.
TEST(DaemonCoalescer, OneWindowFromTheFirstNotice) {
  Coalescer c(50ms);
  auto t0 = Coalescer::Clock::now();
  EXPECT_FALSE(c.remaining(t0));
  // With nothing armed there is no deadline: remaining() is empty, which is not the same as zero,
  // and fire() says no.
  EXPECT_FALSE(c.fire(t0));
  c.arm(t0);
  EXPECT_EQ(c.remaining(t0), 50ms);
  c.arm(t0 + 20ms);  // an open window keeps its deadline
  // 50 ms less the 20 already gone. Had the second arm() restarted the window, this would be 50
  // ms, and steady notices could put the deadline off forever.
  EXPECT_EQ(c.remaining(t0 + 20ms), 30ms);
  EXPECT_FALSE(c.fire(t0 + 49ms));
  // Past the deadline the wait is zero, never negative, and asking does not close the window: the
  // fire() below still succeeds.
  EXPECT_EQ(c.remaining(t0 + 60ms), Coalescer::Clock::duration::zero());
  // The deadline itself counts as due. A successful fire() closes the window, so the next one
  // fails until something arms it again.
  EXPECT_TRUE(c.fire(t0 + 50ms));
  EXPECT_FALSE(c.fire(t0 + 60ms));
  EXPECT_FALSE(c.remaining(t0 + 60ms));
}

TEST(DaemonClientSink, BoundedInOrderAndSilentOnceClosed) {
  ClientSink sink(3);
  // Queues "a", "b" and "c", which fills the sink to its limit of three.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sink.push(Out::binary(std::string(1, char('a' + i)))));
  EXPECT_FALSE(sink.push(Out::binary("d")));  // full: dropped, the caller resyncs
  auto items = sink.take_all();
  ASSERT_EQ(items.size(), 3u);
  // The last item is "c": a full sink turns the new item away and keeps the older ones in order.
  EXPECT_EQ(*std::get<Out::Bytes>(items[2].item), "c");
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_TRUE(sink.push(Out::binary("e")));
  sink.clear();
  EXPECT_EQ(sink.size(), 0u);
  // After this, true from push() means only that the caller has nothing to resync, not that the
  // item was queued.
  sink.close();
  EXPECT_TRUE(sink.push(Out::binary("f")));  // a closed sink swallows pushes
  EXPECT_EQ(sink.size(), 0u);
}

TEST(DaemonClientSink, CopiesShareTheBytes) {
  auto item = Out::binary(std::string(1000, 'x'));
  Out copy = item;
  // Compares the pointers, not the contents: one payload queued for many clients is held once.
  EXPECT_EQ(std::get<Out::Bytes>(copy.item).get(), std::get<Out::Bytes>(item.item).get());
  auto msg = Out::msg(tarn_proto::server_msg::TermExited{"surface:1"});
  Out msg_copy = msg;
  // text() refers to a string held in the shared message, so equal addresses show that copies use
  // one serialised text.
  EXPECT_EQ(&std::get<tarn_proto::SharedServerMsg>(msg_copy.item).text(),
            &std::get<tarn_proto::SharedServerMsg>(msg.item).text());
  EXPECT_EQ(std::get<tarn_proto::SharedServerMsg>(msg.item).text(), R"({"type":"term_exited","surface":"surface:1"})");
}

TEST(DaemonPeers, OnlyThePeersOfTheDaemonsOwnUserGetIn) {
  const struct {
    // Either the uid found for the peer or the error that kept it from being found.
    tarn_proto::Result<uid_t> owner;
    uid_t daemon;
    std::optional<std::string> why;
    // Tells "could not find out" apart from "someone else". The fault tests expect a WebSocket
    // peer to get 503 in the first case and 403 in the second.
    bool unchecked;
  } cases[] = {
      {uid_t{1000}, 1000, std::nullopt, false},
      {uid_t{0}, 0, std::nullopt, false},
      {uid_t{4242}, 1000, "owned by uid 4242", false},
      {uid_t{4242}, 0, "owned by uid 4242", false},
      // root, too, drives only its own daemon
      {uid_t{0}, 1000, "owned by uid 0", false},
      {tarn_proto::fail("Too many open files"), 1000, "Too many open files", true},
  };
  for (const auto& c : cases) {
    auto refusal = daemon::refuse_peer(c.owner, c.daemon);
    // Stops on a mismatch, since below a refusal the wanted reason is dereferenced.
    ASSERT_EQ(refusal.has_value(), c.why.has_value()) << c.daemon;
    if (!refusal) continue;
    EXPECT_EQ(refusal->why, *c.why);
    EXPECT_EQ(refusal->unchecked, c.unchecked);
  }
}

TEST(DaemonPeers, RefusalsInABurstAreLoggedOncePerWindowWithTheCountBetween) {
  daemon::RefusalLog log;
  const auto t0 = daemon::RefusalLog::Clock::now();
  // next() gives the number of refusals left out since the last logged one, or nothing when this
  // one is to be left out too. The window is 10 s from the last logged refusal: those at 1, 5000
  // and 9999 ms are held back, so the one at 10000 ms reports 3 and opens a new window. That holds
  // back 10001 ms, which 60000 ms reports as 1.
  const struct {
    std::chrono::milliseconds at;
    std::optional<std::size_t> logged_after;  // unlogged before it; nothing: not logged
  } steps[] = {
      {0ms, 0}, {1ms, std::nullopt}, {5000ms, std::nullopt}, {9999ms, std::nullopt},
      {10000ms, 3}, {10001ms, std::nullopt}, {60000ms, 1}, {120000ms, 0},
  };
  for (const auto& s : steps) EXPECT_EQ(log.next(t0 + s.at), s.logged_after) << s.at.count();
}

// ---------------------------------------------------------------- as a process

using DaemonRun = tarn_test::DaemonProcessTest;

TEST_F(DaemonRun, SigtermLogsShuttingDownAndSavesALastTime) {
  tarn_test::DaemonProcess d(state, server.socket());
  ASSERT_TRUE(d.wait_output("zezov ready")) << d.output();
  EXPECT_NE(d.output().find("socket=" + (state / "tarn.sock").string()), std::string::npos) << d.output();
  // With the file gone, the one read after the exit can only come from a later save.
  std::filesystem::remove(state / "state.json");  // the start-up save may already have happened
  ::kill(d.pid(), SIGTERM);
  auto st = d.wait_exit();
  ASSERT_TRUE(st);
  // WIFEXITED tells a handled signal from a process that SIGTERM simply killed.
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << d.output();
  EXPECT_NE(d.output().find("shutting down"), std::string::npos);
  auto saved = tarn_test::read_file(state / "state.json");
  EXPECT_TRUE(saved.starts_with(R"({"host":"testhost","folders":[])")) << saved;
  EXPECT_NE(saved.back(), '\n');
  // The save goes through this temporary name, which must not outlive it.
  EXPECT_FALSE(std::filesystem::exists(state / "state.json.tmp"));
  struct stat st_file{}, st_dir{};
  ASSERT_EQ(::stat((state / "state.json").c_str(), &st_file), 0);
  ASSERT_EQ(::stat(state.c_str(), &st_dir), 0);
  // The mask drops the file type bits. Only the owner may read the state or enter its directory.
  EXPECT_EQ(st_file.st_mode & 0777, 0600u);
  EXPECT_EQ(st_dir.st_mode & 0777, 0700u);
}

TEST_F(DaemonRun, ASignalDuringStartUpStillEndsWithASave) {
  // tmux is slow to answer the first question, and the signal comes meanwhile.
  const std::string real = tarn_test::run_program({"sh", "-c", "command -v tmux"});
  const auto asked = server.dir() / "asked";
  server.fake_program("tmux", "case \"$*\" in *new-session*) touch '" + asked.string() + "'; sleep 1;; esac\nexec " +
                                  real.substr(0, real.find('\n')) + " \"$@\"\n");
  tarn_test::DaemonProcess d(state, server.socket());
  // Only once the daemon is starting: a slow start (a sanitizer build) must
  // not meet the signal before the daemon listens for it.
  ASSERT_TRUE(tarn_test::eventually([&] { return std::filesystem::exists(asked); }, 30s)) << d.output();
  ::kill(d.pid(), SIGTERM);
  auto st = d.wait_exit(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << d.output();
  // The signal does not abort the start: the daemon gets ready first and then shuts down.
  EXPECT_NE(d.output().find("zezov ready"), std::string::npos) << d.output();
  EXPECT_NE(d.output().find("shutting down"), std::string::npos) << d.output();
  EXPECT_TRUE(std::filesystem::exists(state / "state.json"));
}

TEST_F(DaemonRun, ASecondDaemonOnTheSameStateDirIsRefused) {
  tarn_test::DaemonProcess first(state, server.socket());
  ASSERT_TRUE(first.wait_output("zezov ready")) << first.output();
  // A different tmux socket leaves the state directory as the only thing the two share, so the
  // refusal must come from that.
  tarn_test::DaemonProcess second(state, server.socket() + "-2");
  auto st = second.wait_exit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
  EXPECT_NE(second.output().find("another tarn server is already running with state dir " + state.string()),
            std::string::npos)
      << second.output();
  // The refused daemon must not have removed or taken over the first one's socket file on its way
  // out.
  tarn_test::UnixClient c(state / "tarn.sock");
  ASSERT_TRUE(c.ok());
  c.send(R"({"id":1,"method":"system.ping"})" "\n");
  EXPECT_EQ(c.line(), R"({"id":1,"result":{"pong":true}})");
  ::kill(first.pid(), SIGTERM);
  EXPECT_TRUE(first.wait_exit());
}

TEST_F(DaemonRun, AnUnreadableStateFileIsKeptAside) {
  std::filesystem::create_directories(state);
  // An object cut off after its brace, which cannot be parsed.
  std::ofstream(state / "state.json") << "{";
  tarn_test::DaemonProcess d(state, server.socket());
  ASSERT_TRUE(d.wait_output("zezov ready")) << d.output();
  EXPECT_NE(d.output().find("ignoring unreadable state: "), std::string::npos) << d.output();
  // The end of the name is not fixed, so the file is found by its prefix.
  std::filesystem::path aside;
  for (auto& e : std::filesystem::directory_iterator(state))
    if (e.path().filename().string().starts_with("state.json.unreadable-")) aside = e.path();
  ASSERT_FALSE(aside.empty()) << d.output();
  EXPECT_EQ(tarn_test::read_file(aside), "{");
  EXPECT_NE(d.output().find("moved_to=" + aside.string()), std::string::npos) << d.output();
  // The fresh tree is saved over the old name.
  EXPECT_TRUE(tarn_test::eventually(
      [&] { return tarn_test::read_file(state / "state.json").starts_with(R"({"host":"testhost")"); }));
  ::kill(d.pid(), SIGTERM);
  EXPECT_TRUE(d.wait_exit());
}

// A malformed note of where imported workspaces came from costs only
// itself: the daemon says it dropped it and loads the rest, names, folders
// and log included; nothing is set aside.
TEST_F(DaemonRun, AMalformedImportedNoteIsDroppedAndTheRestLoaded) {
  std::filesystem::create_directories(state);
  // Built and written by the tree's own code, so the note added below is the only malformed part.
  tree::SessionState st("testhost");
  const auto folder = st.add_folder("Work", std::nullopt);
  st.add_workspace(tree::one_pane_workspace({.id = st.next_workspace(),
                                             .title = "My Project",
                                             .folder = folder.id,
                                             .cwd = server.dir().string(),
                                             .pane = st.next_pane(),
                                             .surface = {.id = st.next_surface(),
                                                         .title = "shell",
                                                         .kind = tarn_proto::surface_kind::Terminal{}}}));
  st.push_log({.message = "a line of the log"});
  std::string text = tree::write_state_file(st);
  // The text ends in the closing brace of the object, with no line feed after it, so inserting
  // before the last character adds one more member to it.
  text.insert(text.size() - 1, R"(,"imported":{"kelp":7})");
  std::ofstream(state / "state.json") << text;

  tarn_test::DaemonProcess d(state, server.socket());
  ASSERT_TRUE(d.wait_output("zezov ready")) << d.output();
  EXPECT_NE(d.output().find(R"(dropped from the state: "imported" entry "kelp": invalid type: integer `7`)"),
            std::string::npos)
      << d.output();
  EXPECT_EQ(d.output().find("unreadable"), std::string::npos) << d.output();
  ::kill(d.pid(), SIGTERM);
  ASSERT_TRUE(d.wait_exit());
  // Read after the stop, so this checks what survived both the load and the save that followed.
  auto saved = tree::read_state_file(tarn_test::read_file(state / "state.json"));
  ASSERT_TRUE(saved) << saved.error().full();
  ASSERT_EQ(saved->workspaces.size(), 1u);
  EXPECT_EQ(saved->workspaces[0].title, "My Project");
  EXPECT_EQ(saved->workspaces[0].folder, folder.id);
  ASSERT_EQ(saved->folders.size(), 1u);
  EXPECT_EQ(saved->folders[0].name, "Work");
  ASSERT_FALSE(saved->logs.empty());
  EXPECT_EQ(saved->logs[0].message, "a line of the log");
  for (const auto& e : std::filesystem::directory_iterator(state))
    EXPECT_EQ(e.path().filename().string().find("unreadable"), std::string::npos) << e.path();
}

TEST_F(DaemonRun, AStateFileFromAnotherHostTakesTheCurrentName) {
  std::filesystem::create_directories(state);
  // The workspace counter is 4 although no workspace is left. It has to survive, or ids already
  // handed out would be used again.
  std::ofstream(state / "state.json")
      << R"({"host":"elsewhere","folders":[],"workspaces":[],"counters":{"folder":0,"workspace":4,"pane":0,"surface":0,"notification":0}})";
  tarn_test::DaemonProcess d(state, server.socket());
  ASSERT_TRUE(d.wait_output("zezov ready")) << d.output();
  EXPECT_NE(d.output().find("loaded state"), std::string::npos);
  ::kill(d.pid(), SIGTERM);
  ASSERT_TRUE(d.wait_exit());
  auto saved = tarn_test::read_file(state / "state.json");
  EXPECT_TRUE(saved.starts_with(R"({"host":"testhost")")) << saved;
  EXPECT_NE(saved.find(R"("workspace":4)"), std::string::npos) << saved;
}

// Links planted in the state directory are not followed: neither a save
// nor the ids kept ahead of it ("ids.json", written at start and at the
// stop) write through a temporary file's link or the file's own, nor
// change the mode of what it points to; a link at "ids.json" is no marks.
TEST_F(DaemonRun, APlantedTemporaryFileLinkIsNotFollowed) {
  int n = 0;
  for (const char* planted : {"state.json.tmp", "ids.json.tmp", "ids.json"}) {
    SCOPED_TRACE(planted);
    // A tmux server of its own: one keeps the state directory it served.
    const std::string tmux_socket = server.socket() + "-" + std::to_string(++n);
    const auto dir = server.dir() / (std::string("state-") + planted);
    std::filesystem::create_directories(dir);
    const auto victim = server.dir() / (std::string("bashrc-") + planted);
    // Marks a start would take, were the link followed.
    std::ofstream(victim) << R"({"folder":900,"workspace":900,"pane":900,"surface":900,"notification":900})";
    // Differs from the 0600 the daemon gives its state file, so a mode change made through the
    // link would show.
    std::filesystem::permissions(victim, std::filesystem::perms(0644));
    std::filesystem::create_symlink(victim, dir / planted);
    const std::string original = tarn_test::read_file(victim);
    tarn_test::DaemonProcess d(dir, tmux_socket);
    ASSERT_TRUE(d.wait_output("zezov ready")) << d.output();
    ::kill(d.pid(), SIGTERM);
    ASSERT_TRUE(d.wait_exit());
    (void)tarn_test::run_program({"tmux", "-L", tmux_socket, "kill-server"});
    EXPECT_EQ(tarn_test::read_file(victim), original);
    struct stat st{};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The planted name must not remain a link either: what the daemon leaves there is its own.
    for (const char* file : {"state.json", "ids.json"}) EXPECT_FALSE(std::filesystem::is_symlink(dir / file)) << file;
    EXPECT_TRUE(tarn_test::read_file(dir / "state.json").starts_with(R"({"host":"testhost")")) << d.output();
    // Brought down at the stop to the ids in use: none, the link's ignored.
    EXPECT_EQ(tarn_test::read_file(dir / "ids.json"),
              R"({"folder":0,"workspace":0,"pane":0,"surface":0,"notification":0})")
        << d.output();
  }
}

TEST_F(DaemonRun, APlantedLockFileLinkIsRefused) {
  std::filesystem::create_directories(state);
  // Nothing exists at the target, so opening the lock through the link with permission to create
  // would make the file.
  const auto target = server.dir() / "made-by-the-lock";
  std::filesystem::create_symlink(target, state / "tarn.lock");
  tarn_test::DaemonProcess d(state, server.socket());
  auto st = d.wait_exit(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << d.output();
  EXPECT_NE(d.output().find("tarn.lock"), std::string::npos) << d.output();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
}

TEST_F(DaemonRun, WithoutTmuxStartingFailsAndBindsNothing) {
  server.fake_program("tmux", "exit 1\n");
  tarn_test::DaemonProcess d(state, server.socket());
  auto st = d.wait_exit(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
  EXPECT_NE(d.output().find("tarn: starting tmux backend: "), std::string::npos) << d.output();
  // The control socket is bound only once tmux is up, so no client can connect to a daemon that is
  // about to fail.
  EXPECT_FALSE(std::filesystem::exists(state / "tarn.sock"));
}

}  // namespace
