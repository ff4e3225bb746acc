/*
 * Fits a screencast to its receiver: the slower the acknowledgements, the fewer and smaller the
 * frames. admit_frame and acknowledge share a Pacing that holds one frame in flight and at most
 * one waiting, and acknowledge also keeps the smoothed ack_ms. adapt turns that average into level
 * and every_nth, inputs of the kind screencast_params takes, and returns true when either changed.
 */
#include "tarn_browser/surface/pacing.hpp"

#include <algorithm>
#include <cmath>

namespace tarn_browser::surface {

namespace {

// Rounded half away from zero within [1, kMaxPixels]; NaN counts as 1.
std::uint32_t pixels(float v) {
  if (!(v >= 1.0f)) return 1;
  v = std::min(v, kMaxPixels);
  return static_cast<std::uint32_t>(std::lround(v));
}

std::uint32_t pixels(double v) {
  if (!(v >= 1.0)) return 1;
  v = std::min(v, static_cast<double>(kMaxPixels));
  return static_cast<std::uint32_t>(std::lround(v));
}

}  // namespace

float clamp_scale(float scale) {
  if (!std::isfinite(scale) || scale <= 0.0f) return 1.0f;
  return std::min(scale, kMaxScale);
}

// Level 0 is full size at quality 70, level 1 lowers only the quality to 48, and level 2 and up
// also shrink both sides to 0.6.
nlohmann::json screencast_params(std::uint32_t width, std::uint32_t height, std::uint32_t level,
                                 std::uint32_t every_nth, float scale) {
  const float factor = level >= 2 ? 0.6f : 1.0f;
  const float s = clamp_scale(scale);
  const float w = std::min(static_cast<float>(width), kMaxPixels);
  const float h = std::min(static_cast<float>(height), kMaxPixels);
  nlohmann::json p = nlohmann::json::object();
  p["format"] = "jpeg";
  p["quality"] = level == 0 ? 70 : 48;
  p["maxWidth"] = pixels(s * w * factor);
  p["maxHeight"] = pixels(s * h * factor);
  p["everyNthFrame"] = std::max<std::uint32_t>(every_nth, 1);
  return p;
}

std::uint32_t every_nth_for_ack_ms(float ms) {
  if (!std::isfinite(ms) || ms <= 0.0f) return 1;
  // 48 ms is 2.88 frames at 60 a second; dividing by 0.95 gives 3.03, so a time just short of
  // three frames still floors to 3.
  float frames = std::floor(ms * 60.0f / 1000.0f / 0.95f);
  frames = std::clamp(frames, 1.0f, static_cast<float>(kMaxEveryNth));
  return static_cast<std::uint32_t>(frames);
}

nlohmann::json zoomed_metrics(std::uint32_t width, std::uint32_t height, float scale, double zoom) {
  const double z = zoom > 0.0 && std::isfinite(zoom) ? zoom : 1.0;
  nlohmann::json p = nlohmann::json::object();
  // Zoom 2 turns a width of 1000 into 500 and doubles the scale factor, so the device pixels stay
  // about the same.
  p["width"] = pixels(std::min(static_cast<double>(width), static_cast<double>(kMaxPixels)) / z);
  p["height"] = pixels(std::min(static_cast<double>(height), static_cast<double>(kMaxPixels)) / z);
  p["deviceScaleFactor"] = z * static_cast<double>(clamp_scale(scale));
  p["mobile"] = false;
  return p;
}

std::optional<PendingFrame> admit_frame(Pacing& p, PendingFrame frame, Clock::time_point now) {
  if (!p.in_flight) {
    p.in_flight = InFlight{now, frame.seq};
    p.pending.reset();
    return frame;
  }
  // A newer frame overwrites the waiting one, so a slow receiver skips to the latest instead of
  // working through a backlog.
  p.pending = std::move(frame);
  return std::nullopt;
}

std::optional<PendingFrame> acknowledge(Pacing& p, std::uint32_t seq, Clock::time_point now) {
  if (auto flight = std::exchange(p.in_flight, std::nullopt)) {
    const float sample = std::chrono::duration<float, std::milli>(now - flight->sent_at).count();
    // An average of 100 ms and a sample of 200 ms give 130 ms.
    if (p.ack_ms > 0.0f)
      p.ack_ms = 0.3f * sample + 0.7f * p.ack_ms;
    else
      p.ack_ms = sample;  // also replaces a value that is not a number
  }
  if (p.pending && p.pending->seq > seq) {
    auto frame = std::exchange(p.pending, std::nullopt);
    p.in_flight = InFlight{now, frame->seq};
    return frame;
  }
  return std::nullopt;
}

bool adapt(Pacing& p, Clock::time_point now) {
  if (p.last_adapt && now - *p.last_adapt < std::chrono::seconds(1)) return false;
  std::uint32_t level = p.level;
  if (p.ack_ms > kStepUpMs)
    level = std::min(level + 1, kMaxLevel);
  else if (p.ack_ms > 0.0f && p.ack_ms < kStepDownMs)
    level = level == 0 ? 0 : level - 1;
  const std::uint32_t every_nth = every_nth_for_ack_ms(p.ack_ms);
  if (level == p.level && every_nth == p.every_nth) return false;
  p.level = level;
  p.every_nth = every_nth;
  // Set only on a change, so calls that alter nothing do not restart the one-second wait.
  p.last_adapt = now;
  return true;
}

}  // namespace tarn_browser::surface
