// What a start does at its control socket's path, from tables of what a
// look found there: no file, no socket, no daemon.

#include "daemon/socket_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarn_core::daemon::plan_socket;
using tarn_core::daemon::SocketLook;
using tarn_core::daemon::SocketPlan;
using Kind = SocketLook::Kind;
using Folder = SocketLook::Folder;
using Answer = SocketLook::Answer;
using Step = SocketPlan::Step;

// Refusals quote this path, and its folder, /run/me, is what the folder rows expect to see named.
const std::string kPath = "/run/me/tarn.sock";
// Shared ending of the refusals for a path that holds something other than a socket. The texts are
// compared whole, so it starts with the semicolon that joins it to "not a socket".
const std::string kHint = "; it is left as it is: give tarn server another --socket";

// The base that the other builders start from: a path of acceptable length whose folder keeps its
// default value, so that only the kind and the answer decide the plan.
SocketLook at(Kind kind, Answer answer = Answer::nobody) {
  SocketLook l;
  // The plan goes by this field and does not measure the path, which lets long_path() claim 108
  // bytes while the test still passes the short kPath.
  l.length = kPath.size();
  l.kind = kind;
  l.answer = answer;
  return l;
}

// For a link, kind and answer describe what it leads to. The target is quoted as given, so a
// relative "notes.txt" appears in the refusal unresolved.
SocketLook link(std::string to, Kind kind, Answer answer = Answer::nobody) {
  SocketLook l = at(kind, answer);
  l.link = true;
  l.link_to = std::move(to);
  return l;
}

// Nothing is at the path itself, so the folder alone decides. The reason shows up in the refusal
// for Folder::unknown, while a missing folder gets a fixed text without it.
SocketLook in(Folder folder, std::string reason = {}) {
  SocketLook l = at(Kind::nothing);
  l.folder = folder;
  l.reason = std::move(reason);
  return l;
}

SocketLook long_path(std::size_t length) {
  SocketLook l = at(Kind::nothing);
  l.length = length;
  return l;
}

// A socket nobody answers at is replaced only when it sits at the path itself; the same socket
// behind a link is refused.
TEST(PlanSocket, BindsWhereNothingIsReplacesWhatNobodyAnswersAtAndRefusesTheRest) {
  SocketLook live = at(Kind::socket, Answer::listens);
  live.pid = 4242;
  SocketLook unclear = at(Kind::socket, Answer::unknown);
  unclear.reason = "Permission denied";
  // The answer stays at nobody here, so the unknown kind must be enough to refuse; otherwise a
  // socket that could not be examined might be replaced.
  SocketLook unreadable = at(Kind::unknown);
  unreadable.reason = "Permission denied";
  // A listening target outranks the link: the expected refusal names pid 7 and does not mention
  // the symbolic link.
  SocketLook linked_live = link("/run/other.sock", Kind::socket, Answer::listens);
  linked_live.pid = 7;
  struct Case {
    const char* name;
    SocketLook look;
    // True when the start creates the folder itself, which turns a missing folder from a refusal
    // into a bind.
    bool folder_made;
    Step step;
    // Empty exactly in the rows that bind or replace.
    std::string refusal;
  };
  // The length rows sit on both sides of the limit: sun_path has 108 bytes on Linux and one goes
  // to the ending null, so 107 passes and 108 is refused.
  const Case cases[] = {
      {"nothing there", at(Kind::nothing), false, Step::bind, ""},
      {"a socket nobody answers at", at(Kind::socket), false, Step::replace, ""},
      {"a running daemon's socket", live, false, Step::refuse,
       "control socket " + kPath + " is answered by a running process (pid 4242); a second tarn server needs a "
       "control socket of its own: give it another --socket"},
      {"a socket this user cannot tell about", unclear, false, Step::refuse,
       "control socket " + kPath + " may be answered by a running process, which this user cannot tell "
       "(Permission denied): give this tarn server another --socket"},
      {"a path this user cannot look at", unreadable, false, Step::refuse,
       "control socket " + kPath + " may be answered by a running process, which this user cannot tell "
       "(Permission denied): give this tarn server another --socket"},
      {"a regular file", at(Kind::regular_file), false, Step::refuse,
       "control socket " + kPath + " is a regular file, not a socket" + kHint},
      {"a directory", at(Kind::directory), false, Step::refuse,
       "control socket " + kPath + " is a directory, not a socket" + kHint},
      {"a pipe or device", at(Kind::special), false, Step::refuse,
       "control socket " + kPath + " is a special file, not a socket" + kHint},
      {"a link to nothing", link("/run/gone", Kind::nothing), false, Step::refuse,
       "control socket " + kPath + " is a symbolic link to /run/gone (which does not exist), not a socket" + kHint},
      {"a link to a file", link("notes.txt", Kind::regular_file), false, Step::refuse,
       "control socket " + kPath + " is a symbolic link to notes.txt (a regular file), not a socket" + kHint},
      {"a link to a socket nobody answers at", link("/run/old.sock", Kind::socket), false, Step::refuse,
       "control socket " + kPath + " is a symbolic link to /run/old.sock (a socket nothing answers at), not a "
       "socket" + kHint},
      {"a link to a running daemon's socket", linked_live, false, Step::refuse,
       "control socket " + kPath + " is answered by a running process (pid 7); a second tarn server needs a "
       "control socket of its own: give it another --socket"},
      {"no such folder", in(Folder::missing, "No such file or directory"), false, Step::refuse,
       "control socket " + kPath + " cannot be bound: there is no folder /run/me"},
      {"no folder yet, made with the state directory", in(Folder::missing), true, Step::bind, ""},
      {"the folder is a file", in(Folder::not_a_folder), false, Step::refuse,
       "control socket " + kPath + " cannot be bound: /run/me is not a folder"},
      {"the folder cannot be looked at", in(Folder::unknown, "Permission denied"), false, Step::refuse,
       "control socket " + kPath + " cannot be bound: /run/me: Permission denied"},
      {"107 bytes", long_path(107), false, Step::bind, ""},
      {"108 bytes", long_path(108), false, Step::refuse,
       "control socket " + kPath + " cannot be bound: its path is 108 bytes long, and a Unix socket path holds at "
       "most 107 bytes: give tarn server a shorter --socket"},
      {"too long, whatever its folder", [] {
         // With folder_made true a missing folder alone would bind, so this row shows that length
         // is still checked: 300 bytes must be refused.
         SocketLook l = in(Folder::missing);
         l.length = 300;
         return l;
       }(),
       true, Step::refuse,
       "control socket " + kPath + " cannot be bound: its path is 300 bytes long, and a Unix socket path holds at "
       "most 107 bytes: give tarn server a shorter --socket"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& c : cases) {
    const SocketPlan plan = plan_socket(kPath, c.look, c.folder_made);
    EXPECT_EQ(plan.step, c.step) << c.name;
    EXPECT_EQ(plan.refusal, c.refusal) << c.name;
  }
}

// A path without a slash has no folder part to quote, so the refusal must name "." instead of an
// empty string.
TEST(PlanSocket, AFolderOfARelativePathIsTheWorkingDirectory) {
  SocketLook l = in(Folder::not_a_folder);
  l.length = 8;
  EXPECT_EQ(plan_socket("tarn.sock", l, false).refusal, "control socket tarn.sock cannot be bound: . is not a folder");
}

}  // namespace
