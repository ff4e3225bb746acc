#pragma once
// `tarn import-kelp`: kelp's workspaces rebuilt in tarn, here or on the host
// kelp runs them on (over ssh), with their Claude Code sessions handed over
// when they are moved.
//
// One run is sequential: kelp, ssh and pgrep run one at a time and are
// waited for, and nothing that happens to one workspace fails the run; it is
// that workspace's Outcome. Outside programs get no standard input and their
// output is captured; only exit status 0 counts as success.
//
// Text that reaches a shell (the remote command lines) is always quoted with
// sh_quote; a host is passed to ssh after "--" and refused when ssh could read
// it as an option or it holds white space.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn_proto/error.hpp"
#include "tarn_proto/kelp/records.hpp"

namespace tarn::import {

struct Opts {
  std::vector<std::string> only;  // kelp ids or titles; empty: all
  std::optional<std::string> from;
  bool move = false;
  bool force = false;
  bool dry_run = false;
};

// What became of one workspace.
struct Outcome {
  std::string title;
  std::string host;    // the remote host, or "this mac"
  std::string status;  // "skipped", "planned", "copied", "moved"
  std::optional<std::string> reason;
  std::optional<std::string> workspace;  // "workspace:N" as the daemon answered
  std::uint64_t tabs = 0;  // of the export, less those the daemon left out
  std::uint64_t agents = 0;
  std::uint64_t agents_resumed = 0;
  // As the daemon named them: the tabs it left out ({"message", "url"}) and
  // the browser tabs it made whose page did not load ({"message",
  // "surface"}); in the JSON form only when there are any.
  nlohmann::json left_out = nlohmann::json::array();
  nlohmann::json not_loaded = nlohmann::json::array();
  // Not built because the daemon failed or went away while building it,
  // rather than because it refused the workspace: the run ends with status
  // 1 once every workspace has had its turn. Not part of the JSON form.
  bool daemon_failed = false;
  // Of those, the daemon went away after it had the whole request and
  // before it answered: it may have the workspace whole.
  bool unanswered = false;
  // Built and live, but the daemon could not save it (why, and its state
  // file): a stop or crash of the daemon loses it. The run ends with status 1.
  std::optional<std::string> not_saved;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline constexpr std::string_view kThisMac = "this mac";

// The JSON form: one member per field, reason, workspace and not_saved left
// out when absent, left_out and not_loaded when empty.
nlohmann::json to_json(const Outcome& o);
// The outcome's line, and the reason's line when there is one.
std::string outcome_lines(const Outcome& o);
// Writes outcome_lines to standard output.
void print_outcome(const Outcome& o);
// "\n{} moved, {} copied, {} skipped{}\n".
std::string summary_line(const std::vector<Outcome>& outcomes, bool dry_run);

// Prints one line per workspace and the summary, or with `json` one document.
// Fails, after printing, when the daemon failed to build some workspace
// (Outcome::daemon_failed). A workspace built before, which the daemon
// still has, is not built again: it is "copied" with a reason saying so.
tarn_proto::Result<void> run(Opts opts, const std::string& socket, bool json);

// Which host answered the remote check, asked once per host in a run.
using HostCache = std::map<std::string, bool>;

// The steps of one workspace; `own_workspace` is the kelp workspace this
// command runs in, when known.
Outcome import_one(const Opts& opts, const std::string& socket, const std::optional<std::string>& own_workspace,
                   HostCache& hosts, const tarn_proto::kelp::KelpWorkspace& ws);

// How long one outside program of the import may run: kelp, and a whole
// command on a remote host (besides ssh's own 8 s to connect).
inline constexpr std::chrono::milliseconds kProgramLimit{60'000};
// How long one check for an agent's processes may take, here or on a host.
inline constexpr std::chrono::milliseconds kCheckLimit{20'000};
// A program printing more than this on its standard output is stopped:
// no answer the import reads is near it (an export has the same bound).
inline constexpr std::size_t kMaxProgramOutput = std::size_t{64} << 20;
// Of its standard error only the end is kept, for the message.
inline constexpr std::size_t kErrorTail = 4096;

// ---- kelp

// The program: $KELP_BUNDLED_CLI_PATH when something exists there, else the
// application's bundled one when it exists, else "kelp" on the search path.
std::string kelp_program();
// Runs kelp with KELP_QUIET=1; its standard output, or "kelp ARGS: WHAT"
// (failure_text).
tarn_proto::Result<std::string> kelp(const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit = kProgramLimit);
// The export as a JSON value: the --from file, or what kelp writes for us
// into a private work directory.
tarn_proto::Result<nlohmann::json> read_export(const std::optional<std::string>& from);
// Whether kelp reports the workspace's Claude as running; a failed probe is idle.
bool agent_running(const std::string& kelp_workspace);

// ---- running programs, here or on a host

struct ProgramOutput {
  int status = -1;  // exit status; -1 when it ended by a signal (or was stopped)
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;            // the last kErrorTail bytes of it at most
  std::size_t err_dropped = 0;  // bytes of it before those
  // Why it was stopped before its end (its whole process group killed):
  // it ran past its limit or printed past kMaxProgramOutput.
  std::optional<std::string> stopped;
};

// Runs argv[0] from the search path in a process group of its own:
// standard input empty, output and error captured, `env` (NAME=VALUE) set
// over the inherited environment; past `limit` the group is killed. The
// error is the system's when the program cannot be started.
tarn_proto::Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env = {},
                                              std::chrono::milliseconds limit = kProgramLimit);
// What went wrong with a program that did not succeed, for a message:
// why it was stopped, else its error output's end (trimmed), else its
// exit status and that it printed nothing.
std::string failure_text(const ProgramOutput& o);

// 'text' for a POSIX shell, each embedded ' written '\''.
std::string sh_quote(std::string_view text);
// Empty when ssh would take the host for a destination and nothing else;
// else why it is refused.
std::optional<std::string> refused_host(std::string_view host);
// `ssh -o BatchMode=yes -o ConnectTimeout=8 -- HOST COMMAND`, stopped past
// `limit`; fails only when ssh cannot be started or the host is refused.
tarn_proto::Result<ProgramOutput> ssh(const std::string& host, const std::string& command,
                                      std::chrono::milliseconds limit = kProgramLimit);
// Whether ~/.local/bin/tarn is an executable there.
bool host_has_tarn(const std::string& host);
// One request: to the local daemon on `socket`, or through the host's own
// tarn executable and its default socket.
tarn_proto::Result<nlohmann::json> call_on(const std::optional<std::string>& host, const std::string& socket,
                                           const std::string& method, const nlohmann::json& params);

// The "workspace.import" request of one workspace (call_on), and whether a
// failure is the daemon's own: here, an error other than a refusal of the
// workspace (invalid params), or no answer at all; then the error says what
// may be left of the workspace. A remote host's failures are its own to
// tell and count as refusals.
struct Built {
  tarn_proto::Result<nlohmann::json> result;
  bool daemon_failed = false;
  bool unanswered = false;  // it went away after the whole request, before an answer
};
Built build_on(const std::optional<std::string>& host, const std::string& socket, const nlohmann::json& params);
// The pgrep pattern for a session id: it matches the id, but not the command
// line that holds the pattern itself (the remote shell running pgrep).
std::string own_line_proof_pattern(std::string_view id);
// True once no process's command line names any of the ids; false when one
// still does after `limit`.
bool wait_agents_gone(const std::optional<std::string>& host, const std::vector<std::string>& ids,
                      std::chrono::milliseconds limit);

}  // namespace tarn::import
