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
//                 on 127.0.0.1:0; points "SingletonLock" in --user-data-dir
//                 at "{host}-{pid}" as Chromium does; prints a few lines of
//                 noise and then "DevTools listening on ws://..." on standard
//                 error; runs until a signal ends it.
//   exit          exits at once with status 3, printing nothing.
//   silent        prints noise but never an endpoint; runs until killed.
//   bad-utf8      prints a line that is not UTF-8, then waits as silent does.
//   slow          waits --stand-in-delay-ms (default 2000), then serves.
//   remote        prints an endpoint on 192.0.2.1, then waits.
//   fail-after=N  serves on its first N starts (counted in the directory),
//                 then exits at once with status 4.
// Flags:
//   --stand-in-dir=DIR     where it appends its pid to "pids", counts starts
//                          in "launches" and writes its arguments to "args",
//                          one per line
//   --stand-in-ignore-term ignores SIGTERM (only SIGKILL ends it)
//   --stand-in-child       forks a child into its process group that waits
//                          for a signal too (and ignores SIGTERM with the above)
//   --stand-in-flood       after the endpoint writes 4 MiB to standard output
//                          and to standard error, then creates DIR/flooded
//   --stand-in-refuse=M    answers DevTools method M with error -32601
//   --stand-in-close-on=M  ends the DevTools connection instead of answering
//                          method M, and keeps running

#include <filesystem>
#include <string>
#include <vector>

namespace tarn_test {

std::filesystem::path stand_in_chromium();

// {"--stand-in=MODE", "--stand-in-dir=DIR"}.
std::vector<std::string> stand_in_args(const std::string& mode, const std::filesystem::path& dir);

}  // namespace tarn_test
