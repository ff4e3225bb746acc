// The executable prints where it should and exits with the right status.

#include <gtest/gtest.h>

#include "exe_runner.hpp"

namespace {


// The built executable with `args` and the test's environment.
tarn::exe_testing::Outcome run(std::vector<std::string> args) {
  // Passing the current environment on lets the child see variables set by the test or its caller.
  return tarn::exe_testing::run(std::move(args), {.env = tarn::exe_testing::current_env()});
}

// Help or a version that was asked for goes to standard output with status 0. A missing command or
// bad arguments go to standard error with status 2.
TEST(Executable, ExitStatusesAndStreams) {
  tarn::exe_testing::Outcome bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_TRUE(bare.err.starts_with("tarn: persistent terminal and browser workspaces, driven like kelp\n\nUsage: "));

  tarn::exe_testing::Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // A bare call shows the same page as --help; only the stream and the status differ.
  EXPECT_EQ(help.out, bare.err);
  EXPECT_TRUE(help.err.empty());

  tarn::exe_testing::Outcome version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarn 0.1.0\n");

  tarn::exe_testing::Outcome bad = run({"tree", "--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_TRUE(bad.err.starts_with("error: unexpected argument '--bogus' found\n")) << bad.err;

  // The bytes 0xff and 0xfe never occur in valid UTF-8, so the argument must be refused before it
  // is used as text.
  tarn::exe_testing::Outcome not_utf8 = run({"send", "\xff\xfe"});
  EXPECT_EQ(not_utf8.status, 2);
  EXPECT_TRUE(not_utf8.err.starts_with("error: invalid UTF-8")) << not_utf8.err;

  tarn::exe_testing::Outcome browser = run({"browser"});
  EXPECT_EQ(browser.status, 2);
  EXPECT_TRUE(browser.out.empty());
  EXPECT_TRUE(browser.err.starts_with("Drive a browser pane")) << browser.err;
}

}  // namespace
