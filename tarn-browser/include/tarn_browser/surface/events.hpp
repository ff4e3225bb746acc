#pragma once
// What the DevTools events of a surface's pages do: screen images paced to
// the daemon, url/title/loading kept in step with the shown page, console
// messages, exceptions and log entries kept for "browser.console" and
// "browser.errors". The entry builders and the JPEG size reader are pure.

#include "tarn_browser/surface/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarn_browser::surface {

// Handles one event of the surface's page sessions. Never fails: a problem
// ends the handling of that one event.
tarn_core::async::Task<void> handle_event(std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn,
                                          Broadcast events, cdp::CdpEvent event);

// The steps of one "Page.screencastFrame" (acknowledged to Chromium at once,
// handed to the daemon when nothing is in flight, else held as the newest).
tarn_core::async::Task<void> handle_screencast_frame(std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn,
                                                     Broadcast events, std::string session, nlohmann::json params);

// The most of one entry's text (and of its url) that is kept: a page that
// logs without end could otherwise hold gigabytes in a surface's 1000
// entries.
inline constexpr std::size_t kMaxEntryText = 64 * 1024;
// What a cut text ends with.
inline constexpr std::string_view kCutMarker = "\u2026[cut at 64 KiB]";

// The text as it is when it fits kMaxEntryText bytes; else its first bytes
// up to a character boundary, then kCutMarker.
std::string bounded_text(std::string text);
// A JSON string member bounded the same way; other values as they are.
nlohmann::json bounded_value(nlohmann::json v);

// {"level", "text", "timestamp", "type"} of a "Runtime.consoleAPICalled".
nlohmann::json console_entry(const nlohmann::json& params);
// {"column", "level", "line", "text", "type", "url"} of a "Runtime.exceptionThrown".
nlohmann::json exception_entry(const nlohmann::json& params);
// {"level", "line", "text", "type", "url"} of a "Log.entryAdded" entry.
nlohmann::json log_entry(const nlohmann::json& entry);
// The text of one console argument.
std::string arg_text(const nlohmann::json& arg);

// (width, height) from the first start-of-frame marker of a JPEG file; never
// reads outside `bytes`.
std::optional<std::pair<std::uint16_t, std::uint16_t>> jpeg_dimensions(std::string_view bytes);

}  // namespace tarn_browser::surface
