// The pure parts of terminal creation: the tmux command line, the working
// directory rule, the names of idle shells and a new browser surface.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "probe/internal.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn_core::rpc {

using tmux::format_quote;
using tmux::shell_quote;

namespace {

constexpr unsigned kMaxWindowCells = 10000;

// The tmux window list is one tab-separated row per window; a title with a
// line break or tab must not split its row.
std::string one_line(std::string v) {
  std::replace_if(v.begin(), v.end(), [](char ch) { return ch == '\t' || ch == '\r' || ch == '\n'; }, ' ');
  return v;
}

}  // namespace

namespace {

// The script a new terminal's window runs (StartCheck): $1 the directory,
// $2 the tmux program, $3 the channel, $4 the mark, then the command when
// one is given. Without one it starts what tmux starts: default-command
// through the default shell when set, else the default shell as a login
// shell ($SHELL: tmux sets it to default-shell). A script that could not
// enter the directory keeps its window open until the daemon, having
// unbound it, closes it: a window that ended on its own would take its
// surface with it.
constexpr std::string_view kStartScript =
    "d=$1 t=$2 ch=$3 mark=$4; shift 4; "
    "if ! cd -- \"$d\" 2>/dev/null; then \"$t\" set-option -s \"$mark\" 1 \\; wait-for -S \"$ch\"; exec \"$t\" wait-for \"$ch-closed\"; fi; "
    "if [ $# -gt 0 ]; then \"$t\" wait-for -S \"$ch\"; exec \"$SHELL\" -c \"$1\"; fi; "
    "c=$(\"$t\" show-options -Aqv default-command \\; wait-for -S \"$ch\"); "
    "if [ -n \"$c\" ]; then exec \"$SHELL\" -c \"$c\"; fi; "
    "exec \"$SHELL\" -l";

}  // namespace

StartCheck start_check() {
  static const std::uint64_t base = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid());
  }();
  static std::atomic<std::uint64_t> count{0};
  std::string name = fmt::format("tarn-start-{:016x}-{}", base, ++count);
  // tmux as the daemon runs it: the first "tmux" in $PATH that may be run.
  return StartCheck{probe::detail::find_program("tmux").value_or("tmux"), name, "@" + name};
}

std::vector<std::string> new_window_commands(std::string_view session, std::string_view socket_path,
                                             const TerminalSpec& spec, const StartCheck& check) {
  // The window goes after the session's last one, in the background, so
  // the rest of the sequence finds it as the last window: tmux runs the
  // sequence as a whole, before any other client's command.
  const std::string last = shell_quote(std::string(session) + ":{end}");
  // The window name and start directory are expanded as formats by tmux, so
  // their "#" are doubled; everything else is plain quoted text.
  std::string line = "new-window -d -a -t " + last + " -P -F \"#{window_id} #{pane_id}\" -n ";
  line += format_quote(tmux::sanitize_window_name(spec.title));
  line += " -c ";
  line += format_quote(spec.cwd);
  auto env = [&](std::string_view name, std::string_view value) {
    line += " -e ";
    line += shell_quote(std::string(name) + "=" + std::string(value));
  };
  env("TARN_SOCKET", tarn_proto::utf8::repair(socket_path));
  env("TARN_WORKSPACE_ID", spec.workspace);
  env("TARN_SURFACE_ID", spec.surface);
  for (const auto& [name, value] : spec.env) env(name, value);
  // More than one argument: tmux runs them as they are, with no shell
  // between, and none of them is read as a format.
  for (std::string_view arg : {std::string_view("/bin/sh"), std::string_view("-c"), kStartScript,
                               std::string_view("tarn-start"), std::string_view(spec.cwd),
                               std::string_view(check.tmux), std::string_view(check.channel),
                               std::string_view(check.mark)}) {
    line += ' ';
    line += shell_quote(arg);
  }
  if (spec.command) {
    line += ' ';
    line += shell_quote(*spec.command);
  }
  std::vector<std::string> commands{std::move(line)};
  // The tags first: whatever fails after them, the window is known for
  // what it is. The import's before the surface's: a window that carries
  // that one carries this too.
  if (spec.importing)
    commands.push_back("set-option -w -t " + last + " " + std::string(kImportTag) + " " + shell_quote(spec.workspace));
  commands.push_back("set-option -w -t " + last + " @tarn_surface " + shell_quote(spec.surface));
  commands.push_back("set-option -w -t " + last + " @tarn_workspace " + shell_quote(spec.workspace));
  commands.push_back("set-option -w -t " + last + " @tarn_title " + shell_quote(one_line(spec.title)));
  // tmux refuses sizes outside 2 to 10000 cells; the tree keeps the size asked for.
  auto cells = [](std::uint16_t n) { return std::to_string(std::clamp<unsigned>(n, 2, kMaxWindowCells)); };
  commands.push_back("set-option -w -t " + last + " window-size manual");
  commands.push_back("resize-window -t " + last + " -x " + cells(spec.cols) + " -y " + cells(spec.rows));
  return commands;
}

std::string default_cwd(const Params& params, const tree::SessionState& st,
                        std::optional<std::string_view> workspace) {
  if (auto cwd = s(params, "cwd")) return *cwd;
  if (workspace)
    if (const auto* ws = st.workspace(*workspace); ws && !ws->cwd.empty()) return ws->cwd;
  return text::home_dir();
}

DirState dir_state(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return DirState::missing;
  return ::access(path.c_str(), X_OK) == 0 ? DirState::usable : DirState::not_searchable;
}

std::optional<std::string> cwd_refusal(const std::string& cwd, DirState (*look)(const std::string&)) {
  if (cwd.empty()) return "cwd is empty";
  // A name with a NUL in it names, to the system, only what comes before.
  if (cwd.find('\0') != std::string::npos) return "cwd is not a directory: " + text::debug_quote(cwd);
  if (cwd.front() != '/') return "cwd is not an absolute path: " + cwd;
  switch (look(cwd)) {
    case DirState::usable: return std::nullopt;
    case DirState::missing: return "cwd is not a directory: " + cwd;
    case DirState::not_searchable: return "cwd cannot be entered: " + cwd;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> start_directory(const std::string& cwd, bool explicit_cwd, bool nested,
                                                        const std::string& home,
                                                        DirState (*look)(const std::string&)) {
  auto refused = cwd_refusal(cwd, look);
  if (!refused) return cwd;
  if (nested) return home;
  if (explicit_cwd) return std::unexpected(std::move(*refused));
  return std::unexpected("the workspace's directory is gone: " + cwd + " (give a cwd)");
}

bool is_idle_shell(std::string_view command) {
  static constexpr std::array<std::string_view, 12> kShells = {"sh",   "nu",   "zsh",  "ksh",  "csh",  "bash",
                                                               "fish", "dash", "tcsh", "-zsh", "login", "-bash"};
  return command.empty() || std::find(kShells.begin(), kShells.end(), command) != kShells.end();
}

tarn_proto::Surface browser_surface(std::string id, std::optional<std::string> url, bool in_app) {
  tarn_proto::surface_kind::Browser kind;
  kind.url = url.value_or("about:blank");
  kind.in_app = in_app;
  std::string title = url.value_or("browser");
  return tarn_proto::Surface{std::move(id), std::move(title), std::move(kind)};
}

bool surface_is_browser(const tree::SessionState& st, std::string_view surface) {
  const auto* sf = st.surface(surface);
  return sf && std::holds_alternative<tarn_proto::surface_kind::Browser>(sf->kind);
}

}  // namespace tarn_core::rpc
