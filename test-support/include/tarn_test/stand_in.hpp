#pragma once
// The stand-in Chromium: a program that accepts Chromium's command line and
// behaves as its extra arguments tell it, for the launch and supervision
// paths that a real Chromium cannot be made to take.
//
//   config.chromium_path = tarn_test::stand_in_chromium();
//   config.extra_args = tarn_test::stand_in_args("serve", dir);
//
// Modes (--stand-in=MODE):
//   serve         (default) a scripted DevTools peer (see fake_devtools.hpp)
//                 on descriptors 3 (commands) and 4 (answers), as Chromium
//                 started with --remote-debugging-pipe; points
//                 "SingletonLock" in --user-data-dir at "{host}-{pid}" as
//                 Chromium does; prints a few lines of noise (one naming a
//                 ws:// endpoint where nothing listens) on standard error;
//                 exits 0 once the other side closes the pipe, or when a
//                 signal ends it. Started without descriptors 3 and 4, it
//                 serves nothing and runs until a signal ends it.
//   exit          exits at once with status 3, printing nothing.
//   silent        prints noise but never answers; runs until killed.
//   bad-utf8      prints a line that is not UTF-8, then serves.
//   slow          waits --stand-in-delay-ms (default 2000), then serves.
//   fail-after=N  serves on its first N starts (counted in the directory),
//                 then exits at once with status 4.
// Flags:
//   --stand-in-dir=DIR     where it appends its pid to "pids", counts starts
//                          in "launches" and writes its arguments to "args",
//                          one per line
//   --stand-in-ignore-term ignores SIGTERM (only SIGKILL ends it)
//   --stand-in-child       forks a child into its process group that waits
//                          for a signal too (and ignores SIGTERM with the
//                          above); it does not keep descriptors 3 and 4
//   --stand-in-flood       once serving, writes 4 MiB to standard output and
//                          to standard error, then creates DIR/flooded
//   --stand-in-refuse=M    answers DevTools method M with error -32601
//   --stand-in-close-on=M  ends the DevTools connection instead of answering
//                          method M, and keeps running (also when the
//                          other side closes the pipe)

#include <filesystem>
#include <string>
#include <vector>

namespace tarn_test {

std::filesystem::path stand_in_chromium();

// {"--stand-in=MODE", "--stand-in-dir=DIR"}.
std::vector<std::string> stand_in_args(const std::string& mode, const std::filesystem::path& dir);

}  // namespace tarn_test
