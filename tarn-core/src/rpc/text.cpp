// The pure parts of terminal creation: the tmux command line, the working
// directory rule, the names of idle shells and a new browser surface.

#include <algorithm>
#include <array>
#include <cstdlib>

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

std::vector<std::string> new_window_commands(std::string_view session, std::string_view socket_path,
                                             const TerminalSpec& spec) {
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
  return text::home_or_root();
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
