// Starting the private tmux server and its session, and the defaults the
// daemon relies on. These run tmux directly, never through the control client.

#include "tarn_core/process/process.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_proto/utf8.hpp"

#include <array>

namespace tarn_core::tmux {

using namespace std::chrono_literals;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

// A tmux server that stops answering must not hang start-up or a restart.
constexpr auto kDirectRunLimit = std::chrono::milliseconds(10s);

// Not a coroutine: the argument list is built before anything is awaited.
template <class... A>
async::Task<Result<process::Output>> run_tmux(const TmuxConfig& cfg, bool capture, const A&... args) {
  std::vector<std::string> argv{"tmux", "-L", cfg.socket, std::string(args)...};
  process::Options opts;
  if (capture) opts.out = opts.err = process::Stdio::pipe;
  return process::run(std::move(argv), opts, kDirectRunLimit);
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

async::Task<Result<void>> ensure_session(TmuxConfig cfg) {
  auto has = co_await run_tmux(cfg, false, "has-session", "-t", cfg.session);
  if (!has) co_return fail(std::move(has).error().context("running tmux has-session"));
  if (!has->status.success()) {
    auto made = co_await run_tmux(cfg, true, "new-session", "-d", "-s", cfg.session, "-x", "200", "-y", "50");
    if (!made) co_return fail(std::move(made).error().context("running tmux new-session"));
    if (!made->status.success())
      co_return fail("tmux new-session failed: " + std::string(tarn_proto::utf8::trim(tarn_proto::utf8::repair(made->err))));
    for (const auto& [name, value] : kSessionOptions) co_await run_tmux(cfg, false, "set-option", "-g", name, value);
  }
  co_await server_defaults(cfg);
  co_return Result<void>();
}

async::Task<void> server_defaults(TmuxConfig cfg) {
  co_await run_tmux(cfg, false, "set-option", "-s", "set-clipboard", "on");
  co_await run_tmux(cfg, false, "set-option", "-g", "default-terminal", "screen-256color");
  co_await run_tmux(cfg, false, "set-option", "-s", "terminal-features[90]", "xterm*:RGB");

  // Only a known set of the environment tmux inherited reaches terminals.
  if (auto env = co_await run_tmux(cfg, true, "show-environment", "-g")) {
    for (const auto& line : output_lines(env->out)) {
      std::string name = line.substr(0, line.find('='));
      if (name.empty() || name.front() == '-' || keep_env(name)) continue;
      co_await run_tmux(cfg, false, "set-environment", "-g", "-u", name);
    }
  }
  co_await run_tmux(cfg, false, "set-environment", "-g", "COLORTERM", "truecolor");
  co_await run_tmux(cfg, false, "set-option", "-s", "focus-events", "on");

  bool idle_exists = false;
  if (auto windows = co_await run_tmux(cfg, true, "list-windows", "-t", "=" + cfg.session, "-F", "#{window_name}")) {
    for (const auto& line : output_lines(windows->out))
      if (line == "_tarn_idle") idle_exists = true;
  }
  if (!idle_exists)
    co_await run_tmux(cfg, false, "new-window", "-d", "-t", "=" + cfg.session + ":", "-n", "_tarn_idle",
                            "exec tail -f /dev/null");
  co_await run_tmux(cfg, false, "select-window", "-t", "=" + cfg.session + ":=_tarn_idle");
}

}  // namespace tarn_core::tmux
