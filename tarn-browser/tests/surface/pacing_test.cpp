// The screencast's pacing: the DevTools parameters it chooses and how
// acknowledgements move it, on a clock the tests set.

#include "tarn_browser/surface/pacing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace tarn_browser::surface;

// Non-finite inputs are tested apart from merely huge ones because the two can end differently:
// 1e30 ms gives the largest divisor, while infinity gives 1.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Pacing, FrameDivisorFollowsTheAcknowledgementTime) {
  struct Case {
    float ms;
    std::uint32_t every_nth;
  };
  // The divisor stays between 1 and 30: 1000 ms and 1e30 ms both stop at 30, while zero, negative
  // and non-finite times fall back to 1, so every frame is sent.
  for (const Case& c : {Case{16, 1}, {40, 2}, {50, 3}, {100, 6}, {120, 7}, {300, 18}, {475, 30}, {1000, 30},
                        {1e30f, 30}, {0, 1}, {-5, 1}, {kNaN, 1}, {kInf, 1}, {-kInf, 1}, {1, 1}})
    EXPECT_EQ(every_nth_for_ack_ms(c.ms), c.every_nth) << c.ms;
}

TEST(Pacing, ScreencastParamsByLevel) {
  struct Case {
    std::uint32_t level;
    int quality;
    std::uint32_t w, h;
  };
  // Level 1 lowers only the JPEG quality, and level 2 also shrinks the image, from 2000x1400 to
  // 1200x840. Level 7 expects the same as level 2, so higher levels degrade nothing further.
  for (const Case& c : {Case{0, 70, 2000, 1400}, {1, 48, 2000, 1400}, {2, 48, 1200, 840}, {7, 48, 1200, 840}}) {
    json p = screencast_params(1000, 700, c.level, 4, 2.0f);
    EXPECT_EQ(p, (json{{"format", "jpeg"}, {"quality", c.quality}, {"maxWidth", c.w}, {"maxHeight", c.h},
                       {"everyNthFrame", 4}}))
        << c.level;
  }
  // A divisor of 0 is raised to 1.
  EXPECT_EQ(screencast_params(1000, 700, 0, 0, 1.0f)["everyNthFrame"], 1);
}

TEST(Pacing, ClientSizesAndScalesAreClampedBeforeTheyBecomeIntegers) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    std::uint32_t max_w, max_h;
  };
  // The scale is limited to 16 and each side to 1 through 16384: at 1e30, 800 becomes 800 * 16 =
  // 12800, while 1280 * 16 = 20480 is cut to 16384. A scale that is zero, negative or non-finite
  // counts as 1. Halves round up, so 3x5 at 0.5 gives 2x3.
  for (const Case& c : {Case{0, 0, 1.0f, 1, 1},
                        {1280, 800, kInf, 1280, 800},
                        {1280, 800, kNaN, 1280, 800},
                        {1280, 800, -2.0f, 1280, 800},
                        {1280, 800, 0.0f, 1280, 800},
                        {1280, 800, 1e30f, 16384, 12800},
                        {4294967295u, 4294967295u, 3e38f, 16384, 16384},
                        {1, 1, 0.25f, 1, 1},
                        {3, 5, 0.5f, 2, 3}}) {
    json p = screencast_params(c.w, c.h, 0, 1, c.scale);
    EXPECT_EQ(p["maxWidth"], c.max_w) << c.w << "x" << c.h << " @" << c.scale;
    EXPECT_EQ(p["maxHeight"], c.max_h) << c.w << "x" << c.h << " @" << c.scale;
  }
}

TEST(Pacing, ZoomedMetrics) {
  // Zoom divides the layout size and multiplies the device scale: 1000 / 1.25 = 800, 700 / 1.25 =
  // 560 and 2.0 * 1.25 = 2.5.
  EXPECT_EQ(zoomed_metrics(1000, 700, 2.0f, 1.25),
            (json{{"width", 800}, {"height", 560}, {"deviceScaleFactor", 2.5}, {"mobile", false}}));
  // An unusable zoom acts as 1, which also keeps the division away from zero.
  for (double zoom : {0.0, -1.0, std::nan("")})
    EXPECT_EQ(zoomed_metrics(1000, 700, 2.0f, zoom),
              (json{{"width", 1000}, {"height", 700}, {"deviceScaleFactor", 2.0}, {"mobile", false}}))
        << zoom;
  EXPECT_EQ(zoomed_metrics(0, 0, 1.0f, 1.0)["width"], 1);
  EXPECT_EQ(zoomed_metrics(0, 0, 1.0f, 1.0)["height"], 1);
  const json huge = zoomed_metrics(4294967295u, 10, kInf, 1.0);
  EXPECT_EQ(huge["width"], 16384);
  EXPECT_EQ(huge["deviceScaleFactor"], 1.0);
}

// The sequence number is repeated in the data, so a test can tell that the payload travelled with
// its number.
PendingFrame frame(std::uint32_t seq) { return PendingFrame{"jpeg" + std::to_string(seq), seq, 10, 20}; }

TEST(Pacing, OneFrameInFlightAndTheNewestHeld) {
  Pacing p;
  const auto t0 = Clock::now();
  auto first = admit_frame(p, frame(1), t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_FALSE(admit_frame(p, frame(2), t0));
  EXPECT_FALSE(admit_frame(p, frame(3), t0));  // replaces 2, which is never sent
  // Acknowledging 1 releases the held frame, which is now the one in flight.
  auto next = acknowledge(p, 1, t0 + 10ms);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 3u);
  EXPECT_EQ(next->data, "jpeg3");
  // Nothing held: the acknowledgement of 3 only ends the flight.
  EXPECT_FALSE(acknowledge(p, 3, t0 + 20ms));
  EXPECT_FALSE(p.in_flight);
  // A held frame no newer than the acknowledged one stays held.
  ASSERT_TRUE(admit_frame(p, frame(4), t0));
  EXPECT_FALSE(admit_frame(p, frame(5), t0));
  // Frame 4 is in flight here, yet the acknowledgement names 5. The flight ends all the same, but
  // 5 is not newer than 5 and so is not returned.
  EXPECT_FALSE(acknowledge(p, 5, t0 + 30ms));
  ASSERT_TRUE(p.pending);
  EXPECT_EQ(p.pending->seq, 5u);
  // With nothing in flight, the next frame goes at once and drops the held one.
  auto sixth = admit_frame(p, frame(6), t0);
  ASSERT_TRUE(sixth);
  EXPECT_FALSE(p.pending);
}

TEST(Pacing, AcknowledgementTimesAreSmoothed) {
  Pacing p;
  const auto t0 = Clock::now();
  admit_frame(p, frame(1), t0);
  acknowledge(p, 1, t0 + 100ms);
  // The first sample is taken whole, with no earlier average mixed in.
  EXPECT_FLOAT_EQ(p.ack_ms, 100.0f);
  admit_frame(p, frame(2), t0 + 100ms);
  acknowledge(p, 2, t0 + 300ms);
  // The second flight lasted from 100 ms to 300 ms, so the sample is 200 and the average 0.3 * 200
  // + 0.7 * 100 = 130.
  EXPECT_NEAR(p.ack_ms, 0.3f * 200.0f + 0.7f * 100.0f, 0.01f);
  // Nothing in flight: no sample, but a newer held frame still goes.
  p.pending = frame(9);
  auto held = acknowledge(p, 2, t0 + 900ms);
  ASSERT_TRUE(held);
  EXPECT_NEAR(p.ack_ms, 130.0f, 0.01f);
  p.ack_ms = kNaN;
  // Frame 9 left at 900 ms, so this sample is 50. A NaN average is replaced by the sample, since
  // blending would keep it NaN for good.
  acknowledge(p, 9, t0 + 950ms);
  EXPECT_NEAR(p.ack_ms, 50.0f, 0.01f);
}

TEST(Pacing, LevelAndDivisorAdaptAtMostOncePerSecond) {
  struct Case {
    std::uint32_t level_before;
    float ack_ms;
    bool changed;
    std::uint32_t level_after, every_nth_after;
  };
  // The level moves one step at a time, up above 120 ms and down below 50 ms, with both bounds
  // themselves staying put. A new divisor alone counts as a change, as at 120.0, where the level
  // stays 1 but the divisor goes from 1 to 7. Times of 0 or NaN change nothing.
  for (const Case& c : {Case{0, 200.0f, true, 1, 12},
                        {0, 30.0f, false, 0, 1},
                        {1, 120.0f, true, 1, 7},
                        {1, 120.5f, true, 2, 7},
                        {1, 50.0f, true, 1, 3},
                        {1, 49.9f, true, 0, 3},
                        {1, 0.0f, false, 1, 1},
                        {1, kNaN, false, 1, 1},
                        {2, 300.0f, true, 2, 18}}) {
    Pacing p;
    p.level = c.level_before;
    p.ack_ms = c.ack_ms;
    const auto now = Clock::now();
    EXPECT_EQ(adapt(p, now), c.changed) << c.ack_ms;
    EXPECT_EQ(p.level, c.level_after) << c.ack_ms;
    EXPECT_EQ(p.every_nth, c.every_nth_after) << c.ack_ms;
    // The time is recorded only when something changed, so an idle round does not delay the next
    // adjustment.
    EXPECT_EQ(p.last_adapt.has_value(), c.changed) << c.ack_ms;
  }
  Pacing p;
  p.ack_ms = 200.0f;
  const auto t0 = Clock::now();
  ASSERT_TRUE(adapt(p, t0));
  p.ack_ms = 400.0f;
  // 400 ms would raise the level, so only the one-second window holds it back; at exactly 1000 ms
  // the window is over.
  EXPECT_FALSE(adapt(p, t0 + 999ms));
  EXPECT_EQ(p.level, 1u);
  EXPECT_TRUE(adapt(p, t0 + 1000ms));
  EXPECT_EQ(p.level, 2u);
  EXPECT_EQ(p.every_nth, 25u);
  // A round that changes nothing leaves the window where it was.
  EXPECT_FALSE(adapt(p, t0 + 2500ms));
  // The window had passed by 2500 ms, so the refusal came from level and divisor already matching
  // 400 ms.
  EXPECT_EQ(*p.last_adapt, t0 + 1000ms);
}

}  // namespace
