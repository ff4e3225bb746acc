#pragma once
// Screencast pacing and the DevTools parameters it chooses. Pure functions
// over a surface's Pacing record; the callers hold its lock.
//
// Frames from Chromium go to the daemon one at a time: the first is sent at
// once and stays in flight until a client acknowledges it; frames arriving
// meanwhile replace one held frame. Each acknowledgement gives a sample of
// the acknowledgement time, smoothed 0.3 new / 0.7 old; at most once a
// second the quality level and the frame divisor follow it:
//
//   level  JPEG quality  size      step up above 120 ms,
//   0      70            1.0       step down below 50 ms
//   1      48            1.0
//   2      48            0.6       divisor = ack time in 60 fps frames / 0.95, 1..30
//
// Sizes and scales come from clients: they are clamped as floating-point
// values before any conversion to an integer.

#include "tarn_browser/surface/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace tarn_browser::surface {

inline constexpr float kStepUpMs = 120.0f;
inline constexpr float kStepDownMs = 50.0f;
inline constexpr std::uint32_t kMaxLevel = 2;
inline constexpr std::uint32_t kMaxEveryNth = 30;
// No screen is larger; beyond it a size would only make Chromium allocate.
inline constexpr float kMaxPixels = 16384.0f;
inline constexpr float kMaxScale = 16.0f;

// A client's scale: not finite or not above 0 counts as 1.0; at most kMaxScale.
float clamp_scale(float scale);

// The params of "Page.startScreencast".
nlohmann::json screencast_params(std::uint32_t width, std::uint32_t height, std::uint32_t level,
                                 std::uint32_t every_nth, float scale);
// The frame divisor for a smoothed acknowledgement time: 1..30.
std::uint32_t every_nth_for_ack_ms(float ms);
// The params of "Emulation.setDeviceMetricsOverride" for a viewport, scale and zoom.
nlohmann::json zoomed_metrics(std::uint32_t width, std::uint32_t height, float scale, double zoom);

using Clock = tarn_core::async::Clock;

// A decoded frame from Chromium: the frame to send to the daemon now, or
// nothing when one is in flight (then it is held, replacing an older one).
std::optional<PendingFrame> admit_frame(Pacing& p, PendingFrame frame, Clock::time_point now);

// A client acknowledged `seq`: ends the in-flight interval (one sample) and
// gives the held frame to send when it is newer than `seq`.
std::optional<PendingFrame> acknowledge(Pacing& p, std::uint32_t seq, Clock::time_point now);

// Moves level and divisor after the smoothed time, at most once a second;
// true when either changed (the screencast must be restarted).
bool adapt(Pacing& p, Clock::time_point now);

}  // namespace tarn_browser::surface
