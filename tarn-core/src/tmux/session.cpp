// Starting the private tmux server and its session, and the defaults the
// daemon relies on. These run tmux directly, never through the control
// client, a few commands to a process.

#include "tarn_core/process/identity.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_proto/utf8.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

namespace tarn_core::tmux {

using namespace std::chrono_literals;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

// A tmux server that stops answering must not hang start-up or a restart.
constexpr auto kDirectRunLimit = std::chrono::milliseconds(10s);

using Command = std::vector<std::string>;

// The window every session keeps current, so no terminal's window is.
constexpr const char* kIdleWindow = "_tarn_idle";
constexpr const char* kIdleCommand = "exec tail -f /dev/null";

// tmux reads an argument that ends in ";" as the end of its command; a
// backslash before that ";" keeps it (tmux drops the backslash).
std::string literal_arg(std::string arg) {
  if (!arg.empty() && arg.back() == ';') arg.insert(arg.size() - 1, 1, '\\');
  return arg;
}

// Runs the commands in one tmux process, separated as tmux's own command
// line separates them: each start-up process costs far more than the
// command it carries. tmux stops at the first command that fails.
//
// A daemon's runs go only to a server that records it as its driver (or,
// `taking`, to one it may record itself on): the server at the socket may
// have died since the daemon looked, and another daemon made one there.
async::Task<Result<process::Output>> run_batch(const TmuxConfig& cfg, const std::vector<Command>& commands,
                                               bool taking = false) {
  std::vector<std::string> argv{"tmux", "-L", cfg.socket};
  for (auto& word : driver_guard(cfg, taking)) argv.push_back(std::move(word));
  for (const auto& cmd : commands) {
    if (argv.size() > 3) argv.emplace_back(";");
    for (const auto& arg : cmd) argv.push_back(literal_arg(arg));
  }
  process::Options opts;
  opts.out = opts.err = process::Stdio::pipe;
  return process::run(std::move(argv), opts, kDirectRunLimit);
}

async::Task<Result<process::Output>> run_one(const TmuxConfig& cfg, const Command& cmd) {
  const std::vector<Command> one{cmd};
  co_return co_await run_batch(cfg, one);
}

bool succeeded(const Result<process::Output>& r) { return r && r->status.success(); }

// Whether a run was stopped by its driver guard: the server records another
// daemon as its driver, and nothing of the run was done there.
bool refused_by_guard(const TmuxConfig& cfg, const Result<process::Output>& r) {
  return !cfg.owner.empty() && r && !r->status.success() && r->out.empty() &&
         tarn_proto::utf8::trim(tarn_proto::utf8::repair(r->err)) == kNotMeantRefusal;
}

// This daemon as the server's driver: its state directory and its process.
std::vector<Command> driver_records(const TmuxConfig& cfg) {
  if (cfg.owner.empty()) return {};
  return {{"set-option", "-s", std::string(kOwnerOption), cfg.owner},
          {"set-option", "-s", std::string(kDaemonOption), process::own_identity()}};
}

// The commands one by one, each failure ignored: what is left to do after a
// batch stopped at a failing command.
async::Task<void> run_each(const TmuxConfig& cfg, const std::vector<Command>& commands) {
  for (const auto& cmd : commands) co_await run_one(cfg, cmd);
}

// Splits decoded output into lines at "\n", dropping a "\r" before it; a
// last line without "\n" counts.
std::vector<std::string> output_lines(const std::string& bytes) {
  std::string s = tarn_proto::utf8::repair(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    std::size_t end = nl == std::string::npos ? s.size() : nl;
    std::string line = s.substr(start, end - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Global options of a new session, in the order they are set.
constexpr std::array<std::pair<const char*, const char*>, 5> kSessionOptions{{
    {"status", "off"},
    {"history-limit", "50000"},
    {"destroy-unattached", "off"},
    {"exit-empty", "off"},
    {"window-size", "latest"},
}};

// The server options every start sets. show-environment comes first, so
// that one failing option cannot keep its list from the caller.
std::vector<Command> server_options() {
  return {{"show-environment", "-g"},
          {"set-option", "-s", "set-clipboard", "on"},
          {"set-option", "-g", "default-terminal", "screen-256color"},
          {"set-option", "-s", "terminal-features[90]", "xterm*:RGB"}};
}

// What the rest of the defaults need from server_options' output: the
// inherited variables that terminals must not see.
std::vector<std::string> unwanted_env(const std::string& shown) {
  std::vector<std::string> names;
  for (const auto& line : output_lines(shown)) {
    std::string name = line.substr(0, line.find('='));
    if (name.empty() || name.front() == '-' || keep_env(name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// The defaults after the server options: the environment, focus events and
// the idle window, which is made only where none is (`idle_exists`
// unknown: looked up).
async::Task<void> finish_defaults(const TmuxConfig& cfg, const std::vector<std::string>& unset,
                                  std::optional<bool> idle_exists) {
  std::vector<Command> env;
  for (const auto& name : unset) env.push_back({"set-environment", "-g", "-u", name});
  env.push_back({"set-environment", "-g", "COLORTERM", "truecolor"});
  env.push_back({"set-option", "-s", "focus-events", "on"});
  const Command list{"list-windows", "-t", "=" + cfg.session, "-F", "#{window_name}"};
  const Command make_idle{"new-window", "-d", "-t", "=" + cfg.session + ":", "-n", kIdleWindow, kIdleCommand};
  const Command select_idle{"select-window", "-t", "=" + cfg.session + ":=" + kIdleWindow};

  std::vector<Command> batch = env;
  if (idle_exists) {
    if (!*idle_exists) batch.push_back(make_idle);
    batch.push_back(select_idle);
    if (!succeeded(co_await run_batch(cfg, batch))) {
      co_await run_each(cfg, env);
      if (!*idle_exists) co_await run_one(cfg, make_idle);
      co_await run_one(cfg, select_idle);
    }
    co_return;
  }
  batch.push_back(list);
  auto listed = co_await run_batch(cfg, batch);
  if (!succeeded(listed)) {
    co_await run_each(cfg, env);
    listed = co_await run_one(cfg, list);
  }
  bool exists = false;
  if (listed)
    for (const auto& line : output_lines(listed->out))
      if (line == kIdleWindow) exists = true;
  if (!exists) co_await run_one(cfg, make_idle);
  co_await run_one(cfg, select_idle);
}

// server_options, run on their own, behind the daemon's record on the
// server (the first thing done there): nothing when the server records
// another daemon, and nothing is done there then.
async::Task<std::optional<std::vector<std::string>>> apply_server_options(const TmuxConfig& cfg) {
  const auto records = driver_records(cfg);
  const auto opts = server_options();
  std::vector<Command> batch = records;
  batch.insert(batch.end(), opts.begin(), opts.end());
  auto shown = co_await run_batch(cfg, batch, true);
  if (refused_by_guard(cfg, shown)) co_return std::nullopt;
  if (succeeded(shown)) co_return unwanted_env(shown->out);
  if (!records.empty()) {
    // Named: gcc 12 mishandles temporaries inside a co_await expression.
    auto recorded = co_await run_batch(cfg, records, true);
    if (refused_by_guard(cfg, recorded)) co_return std::nullopt;
  }
  const std::vector<Command> rest(opts.begin() + 1, opts.end());
  co_await run_each(cfg, rest);
  co_return shown ? unwanted_env(shown->out) : std::vector<std::string>{};
}

// server_defaults, saying whether the server records another daemon (and
// nothing was done there).
async::Task<bool> defaults_refused(const TmuxConfig& cfg) {
  auto unset = co_await apply_server_options(cfg);
  if (!unset) co_return true;
  co_await finish_defaults(cfg, *unset, std::nullopt);
  co_return false;
}

// A server told to exit (kill-server, its last session gone) still takes
// new clients until it is gone, and a new-session that reaches it fails
// with one of these, or ends without a word when the server is gone before
// it answers; the next try starts a server of its own.
bool server_went_away(std::string_view err) {
  return err.empty() || err.find("server exited") != std::string_view::npos ||
         err.find("lost server") != std::string_view::npos;
}

// What a tmux run that failed said, or how it ended when it said nothing.
std::string failure_said(const process::Output& run) {
  std::string said(tarn_proto::utf8::trim(tarn_proto::utf8::repair(run.err)));
  if (!said.empty()) return said;
  return "tmux ended with " + run.status.describe() + " and said nothing";
}

// How long a new session is asked for again while the server it reaches
// is going away: a server with many windows takes a while to end them.
constexpr auto kExitingServerWait = std::chrono::milliseconds(5s);
constexpr auto kFirstRetryPause = std::chrono::milliseconds(20);
constexpr auto kLongestRetryPause = std::chrono::milliseconds(500);

struct Attempt {
  Result<void> result;
  bool server_gone = false;  // failed only because the server went away under it
  bool refused = false;      // the server records another daemon as its driver
};

// A new server costs two tmux processes: the session with its options and
// the server options, then the environment and the idle window. The new
// session is asked for at once rather than looked for first: when it
// exists already the request fails, and costs no more than the look.
async::Task<Attempt> try_ensure_session(const TmuxConfig& cfg) {
  // The new session prints its id: output without it means new-session
  // itself failed, and nothing after it ran.
  // Its first window is the idle window: a shell there would only sit idle
  // beside it.
  // The daemon is recorded before it, in the same line, which tmux runs
  // before any other client's command: the session is made on a server that
  // records this daemon, and none on one that records another.
  std::vector<Command> batch = driver_records(cfg);
  const auto session_at = batch.end() - batch.begin();
  batch.push_back({"new-session", "-d", "-P", "-F", "#{session_id}", "-s", cfg.session, "-x", "200", "-y", "50", "-n",
                   kIdleWindow, kIdleCommand});
  for (const auto& [name, value] : kSessionOptions) batch.push_back({"set-option", "-g", name, value});
  const auto options_end = batch.end() - batch.begin();
  for (auto& cmd : server_options()) batch.push_back(std::move(cmd));
  auto made = co_await run_batch(cfg, batch, true);
  if (!made) co_return Attempt{fail(std::move(made).error().context("running tmux new-session"))};
  if (refused_by_guard(cfg, made)) co_return Attempt{Result<void>(), false, true};
  const auto first_nl = made->out.find('\n');
  if (made->out.empty() || first_nl == std::string::npos) {
    // tmux names a session that exists in its message; any other failure
    // is told apart by looking, so a reworded message costs a process, not
    // the start.
    const bool duplicate = made->err.find("duplicate session") != std::string::npos;
    if (!duplicate) {
      std::vector<std::string> argv{"tmux", "-L", cfg.socket, "has-session", "-t", "=" + cfg.session};
      auto has = co_await process::run(std::move(argv), {}, kDirectRunLimit);
      if (!has || !has->status.success())
        co_return Attempt{fail("tmux new-session failed: " + failure_said(*made)),
                          server_went_away(tarn_proto::utf8::trim(made->err))};
    }
    // Named: gcc 12 mishandles aggregate temporaries inside a co_await
    // expression.
    const bool refused = co_await defaults_refused(cfg);
    co_return Attempt{Result<void>(), false, refused};
  }
  if (!made->status.success()) {
    const std::vector<Command> options(batch.begin() + session_at + 1, batch.begin() + options_end);
    co_await run_each(cfg, options);
    const bool refused = co_await defaults_refused(cfg);
    co_return Attempt{Result<void>(), false, refused};
  }
  co_await finish_defaults(cfg, unwanted_env(made->out.substr(first_nl + 1)), true);
  co_return Attempt{};
}

}  // namespace

bool keep_env(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kKept{
      "HOME",   "LOGNAME", "USER",   "LANGUAGE",      "PATH",          "SSH_AUTH_SOCK",
      "LANG",   "XDG_RUNTIME_DIR", "SHELL", "__CF_USER_TEXT_ENCODING", "TMPDIR",
      "DBUS_SESSION_BUS_ADDRESS"};
  if (name.size() < 3) return false;
  for (auto k : kKept)
    if (k == name) return true;
  return name.starts_with("LC_");
}

// A start right after the server was killed, or a restart of the control
// client as it dies, meets a server on its way out: that failure is tried
// again for a few seconds, with short pauses; any other fails at once.
//
// A server told to exit waits for its control clients to go, and one whose
// daemon died (killed while tmux had output queued for it) never goes: such
// clients are ended first, and on every try.
async::Task<Result<Ensured>> ensure_session(TmuxConfig cfg) {
  const auto deadline = async::Clock::now() + kExitingServerWait;
  auto pause = kFirstRetryPause;
  for (;;) {
    co_await end_orphaned_clients(cfg);
    auto attempt = co_await try_ensure_session(cfg);
    if (attempt.refused) {
      // Named: gcc 12 mishandles aggregate temporaries inside a co_await
      // expression.
      ServerFound found = co_await look_at_server(cfg);
      co_return Ensured{std::move(found)};
    }
    if (attempt.result) co_return Ensured{};
    if (!attempt.server_gone) co_return fail(std::move(attempt.result).error());
    const auto left = deadline - async::Clock::now();
    if (left <= async::Clock::duration::zero()) {
      // Whatever keeps it from going is among them.
      for (const auto& run : co_await tmux_runs(cfg))
        spdlog::warn("tmux server \"{}\" still going away; its runs of tmux: {}", cfg.socket, run);
      co_return fail(std::move(attempt.result).error());
    }
    spdlog::debug("tmux server going away; asking for the session again: {}", attempt.result.error().message());
    co_await async::sleep(std::min<async::Clock::duration>(pause, left));
    pause = std::min(pause * 2, kLongestRetryPause);
  }
}

async::Task<void> server_defaults(TmuxConfig cfg) { (void)co_await defaults_refused(cfg); }

std::vector<std::string> driver_guard(const TmuxConfig& cfg, bool taking, const std::optional<std::string>& gone) {
  if (cfg.owner.empty()) return {};
  const std::string recorded = "#{" + std::string(kDaemonOption) + "}";
  auto is = [&](std::string_view value) { return "#{==:" + recorded + "," + format_literal(value) + "}"; };
  std::string allowed = is(process::own_identity());
  if (taking) {
    allowed = "#{||:" + is("") + "," + allowed + "}";
    if (gone) allowed = "#{||:" + allowed + "," + is(*gone) + "}";
  }
  // As meant_guard: a branch tmux cannot parse stops the line.
  return {"if-shell", "-F", "#{?" + allowed + ",,1}", "{"};
}

async::Task<Recorded> record_driver(TmuxConfig cfg, std::optional<std::string> gone) {
  const auto records = driver_records(cfg);
  if (records.empty()) co_return Recorded::recorded;
  std::vector<std::string> argv{"tmux", "-L", cfg.socket};
  for (auto& word : driver_guard(cfg, true, gone)) argv.push_back(std::move(word));
  argv.emplace_back(";");
  // Only the process: the state directory is recorded as the session is
  // made, where it counts, and a claim that goes no further leaves the
  // server's terminals under the directory they were recorded with.
  for (const auto& arg : records.back()) argv.push_back(literal_arg(arg));
  process::Options opts;
  opts.out = opts.err = process::Stdio::pipe;
  // set-option starts no server: one that is not running records nothing,
  // and the session's making records the daemon on the next.
  auto run = co_await process::run(std::move(argv), opts, kDirectRunLimit);
  if (refused_by_guard(cfg, run)) co_return Recorded::refused;
  co_return succeeded(run) ? Recorded::recorded : Recorded::no_server;
}

}  // namespace tarn_core::tmux
