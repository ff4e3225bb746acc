/*
 * Defines two plain value records and the severity enum that one of them carries. Each record
 * pairs text keys with member pointers in a constexpr tuple, so generic code can walk its members
 * without naming them.
 */
#pragma once
// Notifications and log entries posted by agents, hooks and users for the
// desktop app (not the daemon's own diagnostic log).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "tarn_proto/codec.hpp"

namespace tarn_proto {

struct Notification {
  std::string id;  // "n{created_at}-{sequence}"
  std::string title;
  // Absent and empty differ: nullopt and "" compare unequal.
  std::optional<std::string> subtitle;
  std::optional<std::string> body;
  std::optional<std::string> workspace;  // "workspace:{}"
  std::optional<std::string> surface;    // "surface:{}"
  std::uint64_t created_at = 0;          // milliseconds since the Unix epoch
  bool read = false;

  static constexpr std::string_view kName = "Notification";
  // A new member needs its own entry here; operator== picks it up without one.
  static constexpr auto kFields = std::tuple{
      field("id", &Notification::id),
      field("title", &Notification::title),
      field("subtitle", &Notification::subtitle),
      field("body", &Notification::body),
      field("workspace", &Notification::workspace),
      field("surface", &Notification::surface),
      field("created_at", &Notification::created_at),
      field("read", &Notification::read),
  };
  // Compares read as well, so marking a copy as read makes it unequal to the original.
  friend bool operator==(const Notification&, const Notification&) = default;
};

enum class LogLevel : std::uint8_t { Info, Success, Warning, Error };
// The unnamed argument only selects the overload. Entries follow enumerator order: Warning is 2,
// and entry 2 is {"warning", "Warning"}.
constexpr std::array<EnumName, 4> enum_names(LogLevel) {
  return {{{"info", "Info"}, {"success", "Success"}, {"warning", "Warning"}, {"error", "Error"}}};
}

struct LogEntry {
  LogLevel level = LogLevel::Info;
  std::optional<std::string> source;
  std::string message;
  std::uint64_t created_at = 0;  // milliseconds since the Unix epoch

  static constexpr std::string_view kName = "LogEntry";
  static constexpr auto kFields = std::tuple{
      field("level", &LogEntry::level),
      field("source", &LogEntry::source),
      field("message", &LogEntry::message),
      field("created_at", &LogEntry::created_at),
  };
  // Includes created_at, so the same message logged at two different times compares unequal.
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

}  // namespace tarn_proto
