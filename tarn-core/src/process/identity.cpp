// Which process a pid names, from /proc.

#include "tarn_core/process/identity.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace tarn_core::process {

namespace {

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

struct Seen {
  Presence presence = Presence::unknown;
  std::uint64_t start = 0;
};

Seen look_up(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  std::string stat(std::istreambuf_iterator<char>(f), {});
  if (stat.empty()) {
    const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    return {gone ? Presence::gone : Presence::unknown, 0};
  }
  // The command name in parentheses may hold blanks and parentheses of
  // its own: the fields are counted from after the last ")". The state is
  // the third field, the start time the 22nd.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty()) {
    const auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const auto e = rest.find(' ');
    fields.push_back(rest.substr(0, e));
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  }
  if (fields.size() < 20) return {};
  if (fields[0] == "Z" || fields[0] == "X") return {Presence::gone, 0};
  auto start = decimal(fields[19]);
  if (!start) return {};
  return {Presence::running, *start};
}

}  // namespace

std::optional<Identity> identity_of(pid_t pid) {
  const Seen seen = look_up(pid);
  if (seen.presence == Presence::gone) return std::nullopt;
  // Without a start time to give, the identity names none, and nobody
  // takes the process for one started at another time.
  Identity who{pid, std::nullopt};
  if (seen.presence == Presence::running) who.start = seen.start;
  return who;
}

std::string written(const Identity& who) {
  return std::to_string(who.pid) + ":" + (who.start ? std::to_string(*who.start) : std::string());
}

const std::string& own_identity() {
  static const std::string me = written(identity_of(::getpid()).value_or(Identity{::getpid(), std::nullopt}));
  return me;
}

std::optional<Identity> parse_identity(std::string_view text) {
  const auto colon = text.find(':');
  const auto pid = decimal(text.substr(0, colon));
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  Identity who{static_cast<pid_t>(*pid), std::nullopt};
  if (colon == std::string_view::npos || colon + 1 == text.size()) return who;
  who.start = decimal(text.substr(colon + 1));
  if (!who.start) return std::nullopt;
  return who;
}

Presence presence(const Identity& who) {
  const Seen seen = look_up(who.pid);
  if (seen.presence != Presence::running) return seen.presence;
  if (who.start && *who.start != seen.start) return Presence::gone;
  return Presence::running;
}

}  // namespace tarn_core::process
