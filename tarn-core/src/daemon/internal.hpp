#pragma once
// Helpers shared by the daemon's sources.

#include <spdlog/spdlog.h>

// gcc 12 pairs Asio's recycling coroutine-frame allocator (aligned_alloc,
// then free through the frame's operator delete) as a mismatch once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <string_view>

namespace tarn_core::daemon {

// One "key=value" field of a log line; the value is quoted when it is empty
// or holds a blank, a quote, a backslash, '=' or a control character.
std::string kv(std::string_view key, std::string_view value);
std::string kv(std::string_view key, std::uint64_t value);

}  // namespace tarn_core::daemon
