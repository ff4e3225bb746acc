/*
 * Turns the facts of one look at a control socket's path into a step to bind, replace or refuse,
 * and words the message for a refusal. The checks run in a fixed order and the first that applies
 * decides: path length, folder, a process that listens or may listen, a symbolic link, then the
 * kind of thing found. Later checks and their wording rely on the earlier ones having returned, so
 * moving one can change both the step and the truth of its message.
 */
#include "daemon/socket_plan.hpp"

#include <fmt/format.h>

namespace tarn_core::daemon {

namespace {

using Kind = SocketLook::Kind;

// The phrases fit both after "is" and in brackets after a link's target. "Nothing answers" holds
// for a socket because plan_socket has by then refused the answers listens and unknown.
std::string_view what(Kind kind) {
  switch (kind) {
    case Kind::regular_file:
      return "a regular file";
    case Kind::directory:
      return "a directory";
    case Kind::special:
      return "a special file";
    case Kind::socket:
      return "a socket nothing answers at";
    case Kind::nothing:
      return "which does not exist";
    case Kind::unknown:
      break;
  }
  return "something this user cannot look at";
}

std::string taken(const std::filesystem::path& path, pid_t pid) {
  // A pid of 0 means the listener is not known, so the text leaves the number out.
  return fmt::format(
      "control socket {} is answered by {}; a second tarn server needs a control socket of its own: give it "
      "another --socket",
      path.string(), pid > 0 ? fmt::format("a running process (pid {})", pid) : "a running process");
}

std::string cannot_tell(const std::filesystem::path& path, const std::string& reason) {
  return fmt::format(
      "control socket {} may be answered by a running process, which this user cannot tell ({}): give this tarn "
      "server another --socket",
      path.string(), reason);
}

SocketPlan refuse(std::string why) { return SocketPlan{SocketPlan::Step::refuse, std::move(why)}; }

}  // namespace

SocketPlan plan_socket(const std::filesystem::path& path, const SocketLook& look, bool folder_made) {
  const std::string p = path.string();
  // The limit is inclusive: 107 bytes pass, 108 are refused.
  if (look.length > kSocketPathMax)
    return refuse(fmt::format(
        "control socket {} cannot be bound: its path is {} bytes long, and a Unix socket path holds at most {} "
        "bytes: give tarn server a shorter --socket",
        p, look.length, kSocketPathMax));
  // A bare name such as "a.sock" has no parent path, so messages name the folder as ".".
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  switch (look.folder) {
    case SocketLook::Folder::there:
      break;
    case SocketLook::Folder::missing:
      // Binds without reading the remaining facts: a missing folder holds nothing to replace.
      if (folder_made) return SocketPlan{};
      return refuse(fmt::format("control socket {} cannot be bound: there is no folder {}", p, folder.string()));
    case SocketLook::Folder::not_a_folder:
      return refuse(fmt::format("control socket {} cannot be bound: {} is not a folder", p, folder.string()));
    case SocketLook::Folder::unknown:
      return refuse(fmt::format("control socket {} cannot be bound: {}: {}", p, folder.string(), look.reason));
  }
  // What listens there is a running daemon's way in, also through a link;
  // what this user cannot look at may be one.
  if (look.kind == Kind::socket && look.answer == SocketLook::Answer::listens) return refuse(taken(path, look.pid));
  if (look.kind == Kind::unknown || (look.kind == Kind::socket && look.answer == SocketLook::Answer::unknown))
    return refuse(cannot_tell(path, look.reason));
  // A link is never replaced, nor what it leads to: someone made it.
  if (look.link)
    return refuse(fmt::format(
        "control socket {} is a symbolic link to {} ({}), not a socket; it is left as it is: give tarn server "
        "another --socket",
        p, look.link_to, what(look.kind)));
  switch (look.kind) {
    case Kind::nothing:
      return SocketPlan{};
    case Kind::socket:
      // Just a socket with Answer::nobody, reached without a link, gets this far.
      return SocketPlan{SocketPlan::Step::replace, {}};
    case Kind::regular_file:
    case Kind::directory:
    case Kind::special:
    case Kind::unknown:
      break;
  }
  return refuse(fmt::format(
      "control socket {} is {}, not a socket; it is left as it is: give tarn server another --socket", p,
      what(look.kind)));
}

}  // namespace tarn_core::daemon
