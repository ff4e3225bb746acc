#pragma once
// Scrollback files: a terminal's recent output, saved per surface under
// "scrollback" in the state directory and printed back into a recreated
// terminal by the restore command. The directory is 0700 and its files
// 0600: they hold raw terminal output, which may contain secrets. It is
// reached without following a link in its place, and files in it are
// written new (a link planted at a name is removed, never written through).

#include "tarn_core/async/runtime.hpp"
#include "tarn_proto/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::scrollback {

// At most this many bytes are saved (and so replayed) per terminal.
inline constexpr std::size_t kMaxBytes = 1024 * 1024;

std::filesystem::path dir(const std::filesystem::path& state_dir);
// surface:12 -> surface_12.txt: every byte other than an ASCII letter,
// digit or "-" becomes "_" (one per character).
std::string file_name(std::string_view surface);
std::filesystem::path path(const std::filesystem::path& state_dir, std::string_view surface);
std::filesystem::path restore_path(const std::filesystem::path& state_dir, std::string_view surface);

// The capture cut to what is worth keeping: trailing blank lines (white
// space and escape sequences only) dropped, one final "\n", and at most
// kMaxBytes kept from the end, starting at a line.
std::string prepare(std::string_view captured);

// The shell command of a recreated terminal: prints and deletes the file
// named by TARN_RESTORE_FILE, prints the marker line, then execs the
// user's login shell.
std::string_view restore_command();

// Writes the text through a temporary file and a rename.
async::Task<tarn_proto::Result<void>> save(std::filesystem::path state_dir, std::string surface, std::string text);
// Deletes saved files (*.txt) of surfaces not in `keep`; errors ignored.
async::Task<void> prune(std::filesystem::path state_dir, std::vector<std::string> keep);
// Deletes the surface's saved and staged files; errors ignored.
async::Task<void> forget(std::filesystem::path state_dir, std::string surface);
// Copies a non-empty saved file to the restore name; gives its path.
async::Task<std::optional<std::filesystem::path>> stage_restore(std::filesystem::path state_dir,
                                                                 std::string surface);

}  // namespace tarn_core::scrollback
