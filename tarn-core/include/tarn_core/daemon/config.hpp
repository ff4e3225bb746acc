#pragma once
// What the `server` command tells the daemon, and the helpers the command
// line shares with it to find the same files.

#include <filesystem>
#include <optional>
#include <string>

namespace tarn_core::daemon {

struct Config {
  std::filesystem::path state_dir;            // "state.json", "tarn.sock", "scrollback", "pastes"
  std::optional<std::filesystem::path> socket;  // --socket; absent: "tarn.sock" in state_dir
  std::string tmux_socket;                    // tmux -L name
  std::string ws_addr;                        // "127.0.0.1:7878": an IP address and a port
  std::string host;                           // shown to clients
  bool app_browser = false;                   // browser pages live inside the desktop app

  std::filesystem::path state_path() const { return state_dir / "state.json"; }
  std::filesystem::path socket_path() const { return socket ? *socket : state_dir / "tarn.sock"; }
};

// A relative `p` as from the folder `cwd`, without its "." parts; nothing
// else changes (a ".." may follow a link, and a link stays as given). An
// absolute or empty path is kept as it is.
std::filesystem::path from_folder(const std::filesystem::path& p, const std::filesystem::path& cwd);

// `config` with a relative state directory and socket path taken from
// `cwd`, the folder the daemon starts in. The daemon hands these paths to
// terminals that start in other folders (and to clients, in its log and
// its answers), where a relative path names another file or none.
Config absolute_paths(Config config, const std::filesystem::path& cwd);

// The host name shown to clients: /etc/hostname trimmed, else $HOSTNAME,
// else "localhost".
std::string hostname();

// Sets up the structured log on standard output: time, level, message and
// key=value fields; the level filter comes from SPDLOG_LEVEL (default info).
void init_logging();

}  // namespace tarn_core::daemon

namespace tarn_core {

// $TARN_STATE_DIR, else $XDG_STATE_HOME/tarn, else $HOME/.local/state/tarn.
std::filesystem::path default_state_dir();

}  // namespace tarn_core
