/*
 * Runs the scrollback functions against throwaway directories and checks both their results and
 * what is left on disk. Naming, trimming and the restore command's text are plain calls, while
 * save, stage_restore and prune are driven to completion with block_on. They share one directory
 * under the state path: save writes a surface's .txt, stage_restore makes a .restore from it, and
 * prune deletes .txt files. The restore command is run in a real shell, which prints the file
 * named by TARN_RESTORE_FILE, removes it and then becomes the user's shell.
 */
#include "file_util.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_core/scrollback/scrollback.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace tarn_core;
namespace fs = std::filesystem;

namespace {

using tarn_test::TempDir;

using tarn_test::read_file;

// The struct starts zeroed and stat's result is not looked at, so a missing path reads as mode 0
// and fails every comparison made here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Scrollback, NamesFiles) {
  EXPECT_EQ(scrollback::file_name("surface:12"), "surface_12.txt");
  // A character outside ASCII becomes one underscore, not one per byte: the two bytes of \xc3\xa9
  // give a single "_". The hyphen is kept.
  EXPECT_EQ(scrollback::file_name("a.b c\xc3\xa9-d"), "a_b_c_-d.txt");
  EXPECT_EQ(scrollback::path("/s", "surface:12"), fs::path("/s/scrollback/surface_12.txt"));
  EXPECT_EQ(scrollback::restore_path("/s", "surface:12"), fs::path("/s/scrollback/surface_12.restore"));
}

TEST(Scrollback, PreparesCaptures) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Only blank lines at the end are dropped, and text that remains ends in exactly one line feed.
  // A line holding just spaces and control sequences counts as blank.
  const Case cases[] = {
      {"empty", "", ""},
      {"one line feed", "\n", ""},
      {"only blanks and colours", "  \n\t\r\n\x1b[0m\n\x1b[1;31m \x1b[0m", ""},
      {"inner blank lines stay", "a\n\nb\n\n", "a\n\nb\n"},
      {"ESC then a character is text", "a\n\x1b(B", "a\n\x1b(B\n"},
      {"unfinished control sequence is blank", "a\n\x1b[12;", "a\n"},
      {"lone ESC at the end is blank", "a\n \x1b", "a\n"},
      {"colours kept on kept lines", "\x1b[31mred\x1b[0m\n", "\x1b[31mred\x1b[0m\n"},
      {"unicode space is blank", "a\n\xe3\x80\x80", "a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrollback::prepare(c.in), c.want) << c.name;
}

TEST(Scrollback, CutsToTheLastMebibyteAtALineStart) {
  const std::size_t limit = scrollback::kMaxBytes;
  // Exactly the limit, final line feed included: kept whole.
  std::string exact = std::string(limit - 1, 'a') + "\n";
  EXPECT_EQ(scrollback::prepare(exact).size(), limit);
  // One byte over: everything up to the first line feed at or after byte 2 goes.
  std::string over = "ab\n" + std::string(limit - 3, 'c');
  // The input is exactly the limit long but has no final line feed. The one prepare adds makes it
  // limit + 1, so the limit applies to the text with that line feed.
  auto cut = scrollback::prepare(over);
  EXPECT_EQ(cut, std::string(limit - 3, 'c') + "\n");
  // One line longer than the limit leaves nothing.
  EXPECT_EQ(scrollback::prepare(std::string(2000000, 'x')), "");
  // Multi-byte text before the cut goes with its line.
  std::string multi = "x\xc3\xa9\n" + std::string(limit - 2, 'd');  // total limit + 3
  // Three bytes too many put the cut on the line feed itself (x, two bytes, then it). That line
  // feed goes too, or the result would open with an empty line.
  EXPECT_EQ(scrollback::prepare(multi), std::string(limit - 2, 'd') + "\n");
}

TEST(Scrollback, SavesPrivatelyPrunesAndStages) {
  TempDir state;
  async::Runtime rt(2);
  ASSERT_TRUE(rt.block_on(scrollback::save(state.path, "surface:1", "one\n")));
  ASSERT_TRUE(rt.block_on(scrollback::save(state.path, "surface:1", "two\n")));
  ASSERT_TRUE(rt.block_on(scrollback::save(state.path, "surface:9", "nine\n")));
  // Empty text still creates a file, which the staging and pruning checks below rely on.
  ASSERT_TRUE(rt.block_on(scrollback::save(state.path, "surface:5", "")));
  auto dir = scrollback::dir(state.path);
  EXPECT_EQ(read_file(dir / "surface_1.txt"), "two\n");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "surface_1.txt"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "surface_1.txt.tmp"));

  // Empty saved files are not staged.
  EXPECT_EQ(rt.block_on(scrollback::stage_restore(state.path, "surface:5")), std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "surface_5.txt"));
  EXPECT_EQ(rt.block_on(scrollback::stage_restore(state.path, "surface:404")), std::nullopt);
  auto staged = rt.block_on(scrollback::stage_restore(state.path, "surface:9"));
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, dir / "surface_9.restore");
  EXPECT_EQ(read_file(*staged), "nine\n");
  EXPECT_EQ(mode_of(*staged), 0600u);
  // Staging leaves the saved file in place, so it is a copy and not a move.
  EXPECT_TRUE(fs::exists(dir / "surface_9.txt"));

  // Prune is given the surfaces to keep and removes only .txt files of others. This leftover .tmp
  // and the staged .restore must both survive it.
  std::ofstream(dir / "surface_9.txt.tmp") << "x";
  rt.block_on(scrollback::prune(state.path, {"surface:1"}));
  EXPECT_TRUE(fs::exists(dir / "surface_1.txt"));
  EXPECT_FALSE(fs::exists(dir / "surface_9.txt"));
  EXPECT_FALSE(fs::exists(dir / "surface_5.txt"));
  EXPECT_TRUE(fs::exists(dir / "surface_9.restore"));
  EXPECT_TRUE(fs::exists(dir / "surface_9.txt.tmp"));

  TempDir empty;
  rt.block_on(scrollback::prune(empty.path / "missing", {}));  // nothing to list: nothing happens
}

// Symbolic links planted in the scrollback directory, or in its place, are
// never followed: nothing outside it is written, chmod-ed or deleted.
TEST(Scrollback, PlantedSymlinksAreNotFollowed) {
  TempDir state, elsewhere;
  async::Runtime rt(2);
  auto dir = scrollback::dir(state.path);
  fs::create_directories(dir);
  auto victim = elsewhere / "bashrc";
  std::ofstream(victim) << "original\n";
  // Set explicitly so the umask does not matter, and different from the 0600 of saved files, so a
  // chmod through a link would show.
  fs::permissions(victim, fs::perms(0644));
  // A plain open for writing at either of these names would go through the link and overwrite the
  // victim.
  fs::create_symlink(victim, dir / "surface_1.txt.tmp");
  fs::create_symlink(victim, dir / "surface_1.restore");
  EXPECT_TRUE(rt.block_on(scrollback::save(state.path, "surface:1", "new\n")));
  EXPECT_EQ(read_file(dir / "surface_1.txt"), "new\n");
  auto staged = rt.block_on(scrollback::stage_restore(state.path, "surface:1"));
  ASSERT_TRUE(staged);
  EXPECT_FALSE(fs::is_symlink(*staged));
  EXPECT_EQ(read_file(*staged), "new\n");
  EXPECT_EQ(read_file(victim), "original\n");
  EXPECT_EQ(mode_of(victim), 0644u);

  // The directory itself is a link to someone else's directory.
  TempDir other_state;
  auto theirs = elsewhere / "theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms(0755));
  std::ofstream(theirs / "surface_5.txt") << "theirs\n";
  fs::create_symlink(theirs, scrollback::dir(other_state.path));
  EXPECT_FALSE(rt.block_on(scrollback::save(other_state.path, "surface:1", "x\n")));
  EXPECT_EQ(rt.block_on(scrollback::stage_restore(other_state.path, "surface:5")), std::nullopt);
  // With nothing to keep, prune would delete surface_5.txt if it went through the link.
  rt.block_on(scrollback::prune(other_state.path, {}));
  EXPECT_EQ(read_file(theirs / "surface_5.txt"), "theirs\n");
  EXPECT_FALSE(fs::exists(theirs / "surface_1.txt"));
  EXPECT_FALSE(fs::exists(theirs / "surface_5.restore"));
  EXPECT_EQ(mode_of(theirs), 0755u);
}

// Runs the restore command under /bin/sh with the given environment.
std::string run_restore(const std::vector<std::string>& env_args) {
  async::Runtime rt(2);
  // env takes its -u options first, then assignments, then the command. Both variables are cleared
  // so that the values of whoever runs the tests cannot leak into a case that leaves them out.
  std::vector<std::string> argv{"env", "-u", "TARN_RESTORE_FILE", "-u", "SHELL"};
  argv.insert(argv.end(), env_args.begin(), env_args.end());
  argv.insert(argv.end(), {"/bin/sh", "-c", std::string(scrollback::restore_command())});
  auto r = rt.block_on(process::run(argv, {.out = process::Stdio::pipe}));
  EXPECT_TRUE(r);
  return r ? r->out : "";
}

TEST(Scrollback, RestoreCommandPrintsTheFileThenStartsTheShell) {
  EXPECT_EQ(scrollback::restore_command(),
            "sh -c 'f=$TARN_RESTORE_FILE; unset TARN_RESTORE_FILE; if [ -f \"$f\" ]; then cat \"$f\"; rm -f \"$f\"; "
            "printf \"\\033[0m\\n--- restored by tarn ---\\n\"; fi; exec \"${SHELL:-/bin/sh}\" -l'");
  TempDir d;
  auto stub = d.path / "stub-shell";
  // ${TARN_RESTORE_FILE-unset} prints "unset" only when the variable does not exist; an empty one
  // would print nothing, so this tells unset from emptied.
  std::ofstream(stub) << "#!/bin/sh\necho \"shell $* restore=${TARN_RESTORE_FILE-unset}\"\n";
  fs::permissions(stub, fs::perms::owner_all);
  auto file = d.path / "surface_1.restore";
  std::ofstream(file) << "saved output\n";

  EXPECT_EQ(run_restore({"TARN_RESTORE_FILE=" + file.string(), "SHELL=" + stub.string()}),
            "saved output\n\x1b[0m\n--- restored by tarn ---\nshell -l restore=unset\n");
  EXPECT_FALSE(fs::exists(file));
  // No file (or none named): only the shell.
  EXPECT_EQ(run_restore({"TARN_RESTORE_FILE=" + file.string(), "SHELL=" + stub.string()}), "shell -l restore=unset\n");
  EXPECT_EQ(run_restore({"SHELL=" + stub.string()}), "shell -l restore=unset\n");
  // A directory fails the command's -f test, so it is neither printed nor removed.
  EXPECT_EQ(run_restore({"TARN_RESTORE_FILE=" + d.path.string(), "SHELL=" + stub.string()}), "shell -l restore=unset\n");
  // Without SHELL, /bin/sh runs as a login shell (and ends at once: no input).
  EXPECT_EQ(run_restore({}), "");
}

}  // namespace
