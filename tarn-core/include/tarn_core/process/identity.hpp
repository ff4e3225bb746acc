#pragma once
// Which process a pid names: a pid and the moment that process started, so
// a pid the system has handed to another process since reads as gone.
//
//   const std::string& me = own_identity();            // "4242:123456"
//   auto named = parse_identity(me);
//   if (named && presence(*named) == Presence::gone) ...

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::process {

struct Identity {
  pid_t pid = 0;
  // Clock ticks after boot, as /proc says; absent when it could not be read.
  std::optional<std::uint64_t> start;
};

// The process `pid` names now, with its start when it can be read;
// nullopt when no such process runs.
std::optional<Identity> identity_of(pid_t pid);
// "<pid>:<start>", or "<pid>:" without a start.
std::string written(const Identity& who);
// This process, written.
const std::string& own_identity();

// "<pid>" or "<pid>:<start>", or "<pid>:"; nullopt for anything else.
std::optional<Identity> parse_identity(std::string_view text);

// What the system says of the process `who` names. A process that has
// ended and waits to be reaped is gone; so is one with that pid that
// started at another time. Unknown: there is a process with that pid, but
// when it started cannot be read.
enum class Presence { running, gone, unknown };
Presence presence(const Identity& who);

}  // namespace tarn_core::process
