// One start of Chromium, against the stand-in program: the command line, the
// DevTools pipe handed to it, the profile checks and the drains.

#include "tarn_browser/chromium/launch.hpp"

#include "tarn_browser/cdp/connection.hpp"

#include "browser_test_util.hpp"
#include "tarn_test/stand_in.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarn_browser::chromium::BrowserConfig;
using tarn_browser::chromium::chromium_args;
using tarn_browser::testing::running;
using tarn_browser::testing::TempDir;
using tarn_browser::testing::stand_in_pids;
using tarn_core::async::Runtime;

BrowserConfig stand_in(const fs::path& dir, const std::string& mode, std::vector<std::string> more = {}) {
  BrowserConfig c;
  c.chromium_path = tarn_test::stand_in_chromium();
  c.user_data_dir = dir / "state/chromium";
  c.extra_args = tarn_test::stand_in_args(mode, dir);
  c.extra_args.insert(c.extra_args.end(), more.begin(), more.end());
  return c;
}

TEST(ChromiumArgs, TheFixedCommandLine) {
  BrowserConfig c;
  c.user_data_dir = "/p/chromium";
  // The whole vector is compared, so the order counts as well as the content. The two literals of
  // --disable-features have no comma between them and join into one argument.
  const std::vector<std::string> want = {
      "--remote-debugging-pipe",
      "--user-data-dir=/p/chromium",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-dev-shm-usage",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-features=Translate,BackForwardCache,AcceptCHFrame,MediaRouter,OptimizationHints,"
      "CalculateNativeWinOcclusion,RenderDocument",
      "--mute-audio",
      "--password-store=basic",
      "--use-mock-keychain",
      "--hide-crash-restore-bubble",
      "--disable-auto-reload",
      "--window-size=1280,800",
      "--headless=new",
      "about:blank",
  };
  EXPECT_EQ(chromium_args(c, false), want);

  // As root only --no-sandbox is added, after the window size.
  auto root = want;
  // Index 16 is the window size, so inserting at 17 puts the flag right behind it and ahead of
  // --headless=new.
  root.insert(root.begin() + 17, "--no-sandbox");
  EXPECT_EQ(chromium_args(c, true), root);

  // Headed, with extra arguments: they follow the window size directly.
  c.headless = false;
  c.window_width = 800;
  c.window_height = 600;
  c.extra_args = {"--a", "--b=c"};
  auto headed = chromium_args(c, false);
  // The 19 arguments of the plain command line lose --headless=new and gain two extra ones, which
  // makes 20. The check is an ASSERT because the lines below index into the vector.
  ASSERT_EQ(headed.size(), 20u);
  EXPECT_EQ(headed[16], "--window-size=800,600");
  EXPECT_EQ(headed[17], "--a");
  EXPECT_EQ(headed[18], "--b=c");
  EXPECT_EQ(headed[19], "about:blank");
}

// The profile is prepared with open permissions and stale links first, so the checks after the
// start show what launch changed and not what it happened to find.
TEST(Launch, StartsInItsOwnGroupWithAPrivateProfileAndItsDevToolsPipe) {
  TempDir dir;
  Runtime rt(2);
  auto config = stand_in(dir.path, "serve");
  // Created in advance so that launch meets an existing directory. The mode is then set by chmod,
  // since the one given at creation depends on the umask.
  fs::create_directories(config.user_data_dir);
  ::chmod(config.user_data_dir.c_str(), 0755);
  // Both links point to a path that does not exist, as links left by a browser that is gone may
  // do. They have to be removed as links, without following them.
  for (const char* stale : {"SingletonSocket", "SingletonCookie"})
    fs::create_symlink("/nowhere", config.user_data_dir / stale);
  auto started = rt.block_on(tarn_browser::chromium::launch(config));
  ASSERT_TRUE(started) << started.error().full();
  // The pid is kept in a variable because the child handle is moved away before the last check.
  const pid_t pid = started->child.pid();
  // The child leads its own process group, so killing the group reaches its descendants but not
  // the test, which the next line confirms.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
  struct stat st{};
  ASSERT_EQ(::lstat(config.user_data_dir.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. The
  // 0755 set above must have become 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A plain exists() follows links and would report false for a dangling one even if it were still
  // there; symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(config.user_data_dir / "SingletonSocket")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(config.user_data_dir / "SingletonCookie")));
  // Descriptors 3 and 4 of the child are the pipe: it answers over them.
  auto conn = rt.block_on(tarn_browser::cdp::CdpConnection::connect(std::move(started->pipe)));
  ASSERT_TRUE(conn) << conn.error().full();
  EXPECT_TRUE(rt.block_on(conn->call("Browser.getVersion", nlohmann::json::object())));
  // The stand-in saw the whole command line (written before it answers).
  const std::string args = tarn_browser::testing::read_file(dir.path / "args");
  // The newline at the end makes sure the whole argument matched and not just the start of a
  // longer path.
  EXPECT_NE(args.find("--user-data-dir=" + config.user_data_dir.string() + "\n"), std::string::npos);
  EXPECT_TRUE(args.ends_with("about:blank\n"));
  // The flag must be there exactly when the test runs as root, so the check holds for either kind
  // of user.
  EXPECT_EQ(args.find("--no-sandbox") != std::string::npos, ::geteuid() == 0);
  // DevTools is reached through the pipe alone; a debugging port would open a second way in.
  EXPECT_EQ(args.find("--remote-debugging-port"), std::string::npos);
  { auto gone = std::move(started->child); }  // the handle kills the group
  // Runs after the block above has destroyed the moved handle, so the process must be gone by the
  // time the destructor returns.
  EXPECT_FALSE(running(pid));
}

TEST(Launch, MissingExecutableFailsBeforeAnyWait) {
  TempDir dir;
  Runtime rt(2);
  BrowserConfig c;
  c.chromium_path = dir.path / "no/such/chromium";
  c.user_data_dir = dir.path / "profile";
  auto started = rt.block_on(tarn_browser::chromium::launch(c));
  ASSERT_FALSE(started);
  // The message names the path and the system's own text for the error, so a wrong setting can be
  // recognised from it.
  EXPECT_EQ(started.error().message(), "failed to spawn " + c.chromium_path.string() + ": No such file or directory");
}

// What the system says of a program it will not run, with what it leaves
// out: of a directory and of a script whose interpreter is missing it says
// nothing that points at the file as it is.
TEST(Launch, AProgramThatCannotBeStartedIsNamedWithWhatIsWrongWithIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // nothing made: the path does not exist
    std::string want;                           // after "failed to spawn {path}: "
  };
  // Makes a function that writes the text and sets the permissions. Both are captured by value,
  // since the function runs long after this call has returned.
  auto file = [](std::string text, fs::perms perms) {
    return [text, perms](const fs::path& p) {
      std::ofstream(p) << text;
      fs::permissions(p, perms);
    };
  };
  // The system gives the same error for different faults. A directory and a file without the
  // execute bit both yield "Permission denied", and a missing interpreter yields the same "No such
  // file or directory" as a missing program. The words in brackets tell them apart, and the plain
  // missing file needs none.
  const std::vector<Case> cases = {
      {"missing", nullptr, "No such file or directory"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "Permission denied (it is a directory)"},
      {"not executable", file("#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write),
       "Permission denied (it is not executable)"},
      {"its interpreter missing", file("#!/no/such/sh\nexit 0\n", fs::perms::owner_all),
       "No such file or directory (the file is there; the interpreter its first line names, or its loader, is not)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Runtime rt(2);
    BrowserConfig config;
    config.chromium_path = dir.path / "chrome";
    config.user_data_dir = dir.path / "profile";
    // The first row has an empty function, which would throw if called.
    if (c.make) c.make(config.chromium_path);
    auto started = rt.block_on(tarn_browser::chromium::launch(config));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().message(), "failed to spawn " + config.chromium_path.string() + ": " + c.want) << c.name;
  }
}

// A pipe holds a limited amount, and a process that writes to a full one blocks until somebody
// reads. Launch has already returned when the flood is awaited, so the reading must go on by
// itself in the runtime.
TEST(Launch, OutputIsDrainedForTheProcessesWholeLife) {
  TempDir dir;
  Runtime rt(2);
  auto started = rt.block_on(tarn_browser::chromium::launch(stand_in(dir.path, "serve", {"--stand-in-flood"})));
  ASSERT_TRUE(started) << started.error().full();
  // 4 MiB on each stream only get through when both are read to the end.
  EXPECT_TRUE(tarn_browser::testing::eventually([&] { return fs::exists(dir.path / "flooded"); }, 20s));
  // The process must still be alive, so the output was drained during its life and not just
  // collected at its end.
  EXPECT_TRUE(running(started->child.pid()));
}

TEST(Launch, RefusesAProfileThatIsNotThisUsersOwnDirectory) {
  TempDir dir;
  Runtime rt(2);
  auto config = stand_in(dir.path, "serve");
  // The link's target is a proper directory of this user, so a check that followed the link would
  // find nothing to object to.
  fs::create_directories(dir.path / "elsewhere");
  // Only the parent is created, because the link itself takes the name of the profile.
  fs::create_directories(config.user_data_dir.parent_path());
  fs::create_directory_symlink(dir.path / "elsewhere", config.user_data_dir);
  auto linked = rt.block_on(tarn_browser::chromium::launch(config));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "profile directory " + config.user_data_dir.string() + " is a symbolic link");
  // No process was started for this directory, so the refusal comes before the spawn and nothing
  // can have written through the link.
  EXPECT_TRUE(stand_in_pids(dir.path).empty());

  // Changing the owner needs root. For other users the test ends here and is reported as skipped,
  // with the checks on the link already done.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the directory to another user";
  // This removes the link and leaves its target; a real directory then takes the same path for the
  // second half.
  fs::remove(config.user_data_dir);
  fs::create_directories(config.user_data_dir);
  // The test runs as uid 0 at this point, so a directory owned by 65534 belongs to another user.
  // Root could write to it all the same, which is why the owner has to be compared rather than
  // access tried.
  ASSERT_EQ(::chown(config.user_data_dir.c_str(), 65534, 65534), 0);
  auto foreign = rt.block_on(tarn_browser::chromium::launch(config));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "profile directory " + config.user_data_dir.string() + " is owned by another user");
  // As with the link, the refusal must come before a process exists.
  EXPECT_TRUE(stand_in_pids(dir.path).empty());
}

}  // namespace
