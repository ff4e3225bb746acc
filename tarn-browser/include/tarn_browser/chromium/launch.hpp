#pragma once
// One start of Chromium: profile checks, the fixed command line, a process
// group of its own, and the DevTools pipe it is driven over.
//
//   auto started = co_await chromium::launch(config);
//   // started->child leads its group; started->pipe is the daemon's end of
//   // Chromium's descriptors 3 and 4 (see cdp/pipe.hpp)
//
// DevTools is reached only through that pipe: no debugging port is opened,
// so no other local user can drive the browser. Both output streams are
// drained for the whole life of the process, so Chromium never blocks on,
// or dies of, a full or closed pipe. Every failure after the process
// started kills its whole group (the child handle does so when dropped).

#include "tarn_browser/cdp/pipe.hpp"
#include "tarn_browser/chromium/config.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_proto/error.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace tarn_browser::chromium {

// The arguments after the executable. With `as_root`, "--no-sandbox" is
// added after the window size: Chromium refuses to start as root without it.
std::vector<std::string> chromium_args(const BrowserConfig& config, bool as_root);

struct Launched {
  tarn_core::process::Child child;  // standard input null; both output pipes taken by the drains
  cdp::DevToolsPipe pipe;
};

// Chromium says nothing when it is ready; it answers the first command
// once it is, and must do so within this time (see start_process).
inline constexpr std::chrono::milliseconds kReadyLimit{30'000};

// Errors: the profile's ("chromium profile {} is in use by process {}", an
// operating-system text), the pipe's (an operating-system text), "failed to
// spawn {}: {}", "chromium stderr not captured".
tarn_core::async::Task<tarn_proto::Result<Launched>> launch(BrowserConfig config);

}  // namespace tarn_browser::chromium
