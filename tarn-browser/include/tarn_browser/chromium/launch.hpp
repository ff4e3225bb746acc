#pragma once
// One start of Chromium: profile checks, the fixed command line, a process
// group of its own, and the DevTools endpoint read from its standard error.
//
//   auto started = co_await chromium::launch(config);
//   // started->child leads its group; started->endpoint is "ws://127.0.0.1:.../devtools/browser/..."
//
// Both output streams are drained for the whole life of the process, so
// Chromium never blocks on, or dies of, a full or closed pipe. Every failure
// after the process started kills its whole group (the child handle does so
// when dropped).

#include "tarn_browser/chromium/config.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_proto/error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_browser::chromium {

// The arguments after the executable. With `as_root`, "--no-sandbox" is
// added after the window size: Chromium refuses to start as root without it.
std::vector<std::string> chromium_args(const BrowserConfig& config, bool as_root);

// The DevTools URL on one line of Chromium's standard error: from the first
// "ws://" to the end, without surrounding white space; nullopt without one.
std::optional<std::string> endpoint_in_line(std::string_view line);

struct Launched {
  tarn_core::process::Child child;  // standard input null; both output pipes taken by the drains
  std::string endpoint;
};

inline constexpr std::chrono::milliseconds kEndpointLimit{30'000};

// Errors: the profile's ("chromium profile {} is in use by process {}", an
// operating-system text), "failed to spawn {}: {}", "chromium exited before
// printing a DevTools endpoint", "stream did not contain valid UTF-8",
// "timed out waiting for the DevTools endpoint".
tarn_core::async::Task<tarn_proto::Result<Launched>> launch(BrowserConfig config,
                                                            std::chrono::milliseconds endpoint_limit = kEndpointLimit);

}  // namespace tarn_browser::chromium
