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
//   --stand-in-reply=M=J   answers DevTools method M with the JSON result J
//                          (such as Target.createTarget={"targetId":"t1"})
//   --stand-in-first=N     the mode and --stand-in-close-on hold for the
//                          first N starts only (counted in the directory);
//                          later starts serve

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarn_test {

std::filesystem::path stand_in_chromium();

// {"--stand-in=MODE", "--stand-in-dir=DIR"}.
std::vector<std::string> stand_in_args(const std::string& mode, const std::filesystem::path& dir);

// The stand-in WebKit helper: a program that speaks the helper's JSON lines
// on standard input and output. It is started without arguments, so it is
// reached through a script that passes them:
//
//   auto helper = tarn_test::stand_in_webkit(dir, "serve");   // dir/tarn-webkit
//   WebKitBackend::launch(helper);
//   tarn_test::stand_in_received(dir);   // every line it was sent, in order
//
// It appends its pid to DIR/pids, counts starts in DIR/launches and appends
// each line it receives to DIR/received. It answers every command that
// carries an "id"; "create" and a "navigate" step are followed by a "meta"
// event; a running screencast sends "frame" events (JPEG-shaped bytes) while
// fewer than --window are unacknowledged. "step" answers: "eval" with the
// text of DIR/eval, else {"ok":true,"v":"stand-in"} (a script containing
// "window.close()" is answered and then followed by a "closed" event, one
// containing "stand-in:silent" is never answered),
// "navigate" to a url beginning "fail:" with the error "cannot open {url}",
// "screenshot" with {"png_base64": ...}, the others with null. It exits at
// the end of its input.
//
// Modes:
//   serve         (default) says {"event":"ready"} and serves.
//   garbage       says a line that is not JSON first, then serves.
//   never-ready   never says ready; logs its input and runs until killed.
//   exit          exits at once with status 3.
//   ready-twice   says ready twice, then serves.
//   die-on-step   serves, and exits with status 5 at its first "step".
//   bad-utf8      after ready says a line that is not UTF-8, then serves.
//   close-output  serves until "init", then closes its standard output and
//                 runs until killed.
//   flood         serves, and from its first "step" on writes garbage
//                 lines among its replies from a second thread (text,
//                 bytes that are not UTF-8, deep nesting, wrong types, 1 MiB
//                 lines, and one line of --flood-line-mib=N MiB when N is
//                 given), then creates DIR/flooded and goes on serving.
// Flags: --first-only (the mode holds for the first start only; later
// starts serve), --linger (run until killed after the end of input),
// --frame-bytes=N (64), --frames=N (per screencast; no end by default),
// --window=N (1).
std::filesystem::path stand_in_webkit_program();

// Writes DIR/tarn-webkit, an executable script that runs the stand-in with
// the mode, DIR and the flags, and gives its path.
std::filesystem::path stand_in_webkit(const std::filesystem::path& dir, const std::string& mode,
                                      const std::vector<std::string>& flags = {});

// The lines the stand-in received so far, and the pids of its starts.
std::vector<std::string> stand_in_received(const std::filesystem::path& dir);
std::vector<pid_t> stand_in_pids(const std::filesystem::path& dir);

// A private directory for one stand-in helper's files, removed with it.
struct StandInDir {
  std::filesystem::path path;
  StandInDir();
  ~StandInDir();
  StandInDir(const StandInDir&) = delete;
  StandInDir& operator=(const StandInDir&) = delete;
  std::vector<std::string> received() const { return stand_in_received(path); }
  std::vector<pid_t> pids() const { return stand_in_pids(path); }
  // The pid of the latest start, or -1.
  pid_t newest() const;
  // Whether the process group of every start has ended within `limit` each.
  bool all_gone(std::chrono::milliseconds limit) const;
};

}  // namespace tarn_test
