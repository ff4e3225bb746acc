#pragma once
// The request methods: every named request that reaches the daemon (control
// socket, WebSocket `rpc`, or the daemon itself) goes through dispatch(),
// which rewrites target references, runs the method and answers with exactly
// one response carrying the request's id.
//
//   auto response = co_await rpc::dispatch(services, request);
//
// Methods hold the tree lock only around synchronous edits of the tree and
// never while they wait for tmux, a browser engine or the file system; they
// give the daemon's notices (tree_changed, mark_dirty) themselves.
//
// Adding a method: write `async::Task<RpcResponse> name(Call&)` in one of the
// src/rpc/*.cpp files, declare it in rpc/internal.hpp and add one line to the
// method table in rpc/dispatch.cpp.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/rpc/params.hpp"
#include "tarn_proto/error.hpp"
#include "tarn_proto/rpc.hpp"

namespace tarn_core::rpc {
class Services;
}

namespace tarn_core::rpc {

// The daemon as the request layer sees it (rpc/services.hpp).
using ServicesPtr = std::shared_ptr<Services>;

// Never fails: a failure is the response's error.
async::Task<tarn_proto::RpcResponse> dispatch(ServicesPtr svc, tarn_proto::RpcRequest request);

// A request made from inside another one (id 0): its result (null when it has
// none), or "{method}: {message}" without the error code. Its "cwd" is taken
// as given, also when no such directory is here: the import builds
// workspaces whose folders may be another machine's (their terminals then
// start in the home directory, start_directory). With `import`, the
// request is a step of that import (tree::SessionState::imports): what it
// makes is noted as the import's, and a browser page it makes that cannot
// load stays, its message under "not_loaded" in the result.
async::Task<std::expected<nlohmann::json, std::string>> sub_call(ServicesPtr svc, std::string method,
                                                                 nlohmann::json params,
                                                                 std::optional<std::uint64_t> import = std::nullopt);

// Tears a workspace down: terminals killed, pages closed, scrollback
// forgotten, viewers told, the workspace removed. Never fails.
async::Task<void> close_workspace(ServicesPtr svc, std::string workspace);
// The same for one surface.
async::Task<void> close_surface(ServicesPtr svc, std::string surface);

// ---- Terminals

// The window option that marks a terminal an import made while that import
// is still building (TerminalSpec::importing).
inline constexpr std::string_view kImportTag = "@tarn_import";

struct TerminalSpec {
  std::string workspace;
  std::string surface;
  std::string title;
  std::string cwd;  // an absolute path: the shell runs there or not at all
  std::vector<std::pair<std::string, std::string>> env;  // after the daemon's own three
  std::optional<std::string> command;                   // none: tmux's default shell
  std::uint16_t cols = 120;
  std::uint16_t rows = 30;
  // Made by an import still building (spawn_terminal_env finds out): its
  // window is tagged "@tarn_import", so that a daemon that stopped halfway
  // closes it at its next start rather than adopting it.
  bool importing = false;
};

struct TermIds {
  std::string window;  // @N
  std::string pane;    // %N
  friend bool operator==(const TermIds&, const TermIds&) = default;
};

// How a new terminal is sure of its directory. tmux starts a shell whose
// directory is gone in another one without a word, so the window runs a
// small sh script instead, which enters the directory itself and only then
// becomes the shell or the command (as tmux would have started them). It
// tells the daemon through tmux whether it could: it signals `channel`
// (tmux wait-for), having set the server option `mark` first when it could
// not. The directory and the command reach it as arguments of their own,
// never as script text.
struct StartCheck {
  std::string tmux;     // the tmux program the script runs
  std::string channel;  // unique to this terminal's start
  std::string mark;     // "@" and the same
};
// A check of names nobody else uses, with the tmux found in $PATH.
StartCheck start_check();

// The tmux command sequence that creates the terminal's window in the
// background with its environment (its reply "@window %pane") and tags and
// sizes it, to be sent as one line (Tmux::sequence): the window never
// stands untagged, whenever the daemon stops.
std::vector<std::string> new_window_commands(std::string_view session, std::string_view socket_path,
                                             const TerminalSpec& spec, const StartCheck& check);

// Why a terminal was not made.
struct SpawnError {
  tarn_proto::Error error;
  // Its directory could not be entered as its shell started (gone since it
  // was looked at, or not searchable): nothing else was wrong.
  bool cwd = false;
};

// Creates the window of a terminal surface that already stands in the tree
// and binds the surface to it, once its shell is in spec.cwd; a window
// whose shell could not get there is closed again. The caller must not hold
// the tree lock. Whether the window gets the "@tarn_import" tag is read
// from the tree.
async::Task<std::expected<TermIds, SpawnError>> spawn_terminal_env(ServicesPtr svc, TerminalSpec spec);
// The same without extra environment (what the request methods use).
async::Task<std::expected<TermIds, SpawnError>> spawn_terminal(ServicesPtr svc, TerminalSpec spec);

// A new terminal's directory as asked: params "cwd", else the workspace's
// cwd when set, else text::home_dir(). Run under the tree lock.
std::string default_cwd(const Params& params, const tree::SessionState& st,
                        std::optional<std::string_view> workspace);

// What a directory is to a new terminal.
enum class DirState { usable, missing, not_searchable };
// Looks: a directory (through symbolic links) whose name the daemon's user
// may search.
DirState dir_state(const std::string& path);

// Why a request's "cwd" cannot be a terminal's directory, or nothing when it
// can: it must be an absolute path of a directory that can be entered. A
// relative one would be the daemon's own directory's.
std::optional<std::string> cwd_refusal(const std::string& cwd, DirState (*look)(const std::string&) = dir_state);

// Where a request's new terminal starts, given the directory asked for
// (default_cwd): that one when it can be entered; for a step of an import,
// whose folders may be another machine's, else `home` (text::home_dir());
// otherwise the refusal. `explicit_cwd`: the request named it ("cwd"),
// else it is the workspace's.
std::expected<std::string, std::string> start_directory(const std::string& cwd, bool explicit_cwd, bool nested,
                                                        const std::string& home,
                                                        DirState (*look)(const std::string&) = dir_state);

// The foreground program of the first of these terminals that is not an idle
// shell, or none. The caller must not hold the tree lock.
async::Task<std::optional<std::string>> busy_program(ServicesPtr svc, std::vector<std::string> surfaces);
// An idle shell's foreground command name ("bash", "-zsh", "login" ...), or empty.
bool is_idle_shell(std::string_view command);

// ---- Browser surfaces

// A new browser surface's record: titled by its url, "about:blank" without one.
tarn_proto::Surface browser_surface(std::string id, std::optional<std::string> url, bool in_app);
bool surface_is_browser(const tree::SessionState& st, std::string_view surface);
// Asks the engine for the page of a surface already in the tree; a refused
// page takes the surface out again. Error text "browser: {}". A page made
// whose navigation failed stays: the value is then what the caller is told,
// naming the surface ("surface:5 opened, but could not load ...").
async::Task<std::expected<std::optional<tarn_proto::RpcError>, std::string>> create_page(
    ServicesPtr svc, std::string surface, std::optional<std::string> url);

// Every "browser.*" request without a method of its own goes here: to the
// desktop app when the request's browser surface is shown there, else to
// the engine's page of it; without an engine, unsupported.
async::Task<tarn_proto::RpcResponse> route_browser(ServicesPtr svc, std::uint64_t id, std::string method,
                                                   nlohmann::json params);

}  // namespace tarn_core::rpc
