#pragma once
// Stand-ins for the outside programs of `tarn import-kelp`: kelp's command
// line, ssh, and a running Claude Code session.
//
// Stand-in kelp (point KELP_BUNDLED_CLI_PATH at stand_in_kelp()); it works in
// the directory named by TARN_STAND_IN_KELP_DIR and appends every call to
// DIR/calls as one JSON array of its arguments, with "KELP_QUIET=1" in front
// when that was set:
//   restore-session --export PATH --force
//                copies DIR/export.json to PATH and writes the mode of
//                PATH's directory to DIR/export-dir-mode ("700 dir"); with DIR/export-fails
//                present it prints "no session to export" on standard error
//                and exits 1
//   sidebar-state --workspace ID
//                prints DIR/sidebar-ID, or "claude_code=idle" without one
//   close-workspace --workspace ID --force
//                with DIR/refuse-close-ID present prints "workspace is pinned"
//                on standard error and exits 1; else sends SIGTERM to every
//                pid listed in DIR/claude-ID.pids (one per line)
//   any command, with DIR/hang present: forks a child and neither ends;
//                both pids go to DIR/hang-pids, one per line
//   any command, with DIR/fail-quietly present: exits 3, printing nothing
//   any command, with DIR/flood-stderr holding N: writes N MiB to standard
//                error, then "the reason comes last", and exits 1
//   claude ARGS...
//                stands in for Claude Code: runs until a signal ends it; its
//                command line holds ARGS, which pgrep -f finds
//
// Stand-in ssh (link it as "ssh" into a directory on PATH): expects
// "-o BatchMode=yes -o ConnectTimeout=8 -- HOST COMMAND" and appends its
// arguments to DIR/calls (DIR from TARN_STAND_IN_SSH_DIR) as one JSON array.
// A host with a file DIR/hosts/HOST runs COMMAND with /bin/sh -c here, in the
// environment set over this one by the file's NAME=VALUE lines (such as the
// HOME and TARN_STATE_DIR of a second daemon), and exits with the shell's
// status. Any other host fails as an unknown host does, with status 255.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarn_test {

std::filesystem::path stand_in_kelp();
std::filesystem::path stand_in_ssh();

// The calls recorded in DIR/calls, each as its argument list.
std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& dir);

// Starts a stand-in Claude whose command line holds `args`; the caller ends
// and reaps it (end_claude).
pid_t start_claude(const std::vector<std::string>& args);
// SIGKILL unless it has ended, then reaps it; true when it had already ended
// by itself or by someone else's signal.
bool end_claude(pid_t pid);

}  // namespace tarn_test
