#pragma once
// What a start does at its control socket's path, decided apart from doing
// it: a look at the path gives the facts, plan_socket the step, with no
// file touched in between. The start asks before it makes or starts
// anything, so a path it cannot use refuses it with nothing to undo; the
// bind asks again, in its turn, right before it binds.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarn_core::daemon {

// The longest path a Unix socket address holds, in bytes (its last byte
// ends the text).
inline constexpr std::size_t kSocketPathMax = 107;

// What a look at the control socket's path found.
struct SocketLook {
  enum class Folder : std::uint8_t { there, missing, not_a_folder, unknown };
  enum class Kind : std::uint8_t { nothing, socket, regular_file, directory, special, unknown };
  enum class Answer : std::uint8_t { nobody, listens, unknown };

  std::size_t length = 0;         // bytes of the path
  Folder folder = Folder::there;  // the folder the path is in
  bool link = false;              // the path is a symbolic link
  std::string link_to;            // link: where it points, as written
  Kind kind = Kind::nothing;      // what is there; for a link, what it leads to
  Answer answer = Answer::nobody;  // a socket: whether a process listens there
  pid_t pid = 0;                   // listens: that process, when known
  std::string reason;              // unknown folder, kind or answer: the system's word
};

struct SocketPlan {
  enum class Step : std::uint8_t {
    bind,     // nothing is there
    replace,  // a socket nothing answers at: left by a daemon that did not stop cleanly
    refuse,   // the start ends, with `refusal`, and the path stays as it is
  };
  Step step = Step::bind;
  std::string refusal;  // names the path and why
};

// `folder_made`: the start makes the path's folder (the state directory,
// or a folder above it), so one missing is no refusal.
SocketPlan plan_socket(const std::filesystem::path& path, const SocketLook& look, bool folder_made);

}  // namespace tarn_core::daemon
