// The pure parts of the request methods: the wording of a missing param,
// error forms, zoom steps and device metrics, and the answers to JavaScript
// dialogs. The param readers shared with other engines are tested beside
// them in tarn-core.

#include "tarn_browser/methods/methods.hpp"
#include "tarn_browser/surface/pacing.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace tarn_browser::methods;
using tarn_proto::RpcErrorCode;

TEST(MethodParams, RequiredStringsNameTheParam) {
  const json p = {{"s", "text"}, {"n", 1.5}, {"t", true}, {"null", nullptr}};
  EXPECT_EQ(req(p, "s"), "text");
  for (auto key : {"n", "null", "missing", "t"})
    EXPECT_EQ(req(p, key), std::unexpected(RpcError{RpcErrorCode::InvalidParams,
                                                    "missing required param `" + std::string(key) + "`"}));
  EXPECT_EQ(req(json(nullptr), "url").error().message, "missing required param `url`");
  EXPECT_EQ(req(json::array({"url"}), "url").error().code, RpcErrorCode::InvalidParams);
}

TEST(MethodParams, ErrorForms) {
  EXPECT_EQ(err_unknown("browser.Eval"), (RpcError{RpcErrorCode::UnknownMethod, "unknown browser method `browser.Eval`"}));
  EXPECT_EQ(err_invalid("x").code, RpcErrorCode::InvalidParams);
  EXPECT_EQ(err_not_found("x").code, RpcErrorCode::NotFound);
  EXPECT_EQ(err_unsupported("x").code, RpcErrorCode::Unsupported);
  EXPECT_EQ(err_internal("x").code, RpcErrorCode::Internal);
  EXPECT_EQ(method_names().size(), 25u);
}

TEST(MethodParams, ZoomSteps) {
  struct Case {
    std::int64_t step;
    double from, want;
  };
  const Case cases[] = {
      {0, 2.5, 1.0}, {1, 1, 1.1},    {-1, 1, 0.9},  {5, 1, 1.1},    {1, 0.7, 0.75}, {1, 3, 3},
      {-1, 0.5, 0.5}, {-1, 0.6, 0.5}, {1, 0.5, 0.67}, {-1, 3, 2.5}, {1, 10, 3},    {-7, 1.3, 1.25},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(step_zoom(c.step, c.from), c.want) << c.step << " from " << c.from;
}

// A request that moves the page waits for its navigation until its bound,
// counted from when it began, whatever it waited before it asked (its turn
// behind input, the page's own navigation), and always gives the address
// kLeastNavigationLimit.
TEST(MethodParams, ANavigationsBoundCountsFromTheRequestsStart) {
  using namespace std::chrono_literals;
  static_assert(kLeastNavigationLimit == 2s);
  const auto began = tarn_core::async::Clock::now();
  struct Case {
    std::chrono::milliseconds waited;  // before it asked for its address
    std::chrono::milliseconds bound;   // from when it began
  };
  const Case cases[] = {
      {0ms, 10s}, {3s, 10s}, {8s, 10s}, {8200ms, 10200ms}, {10s, 12s}, {25s, 27s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigation_deadline(began, began + c.waited), began + c.bound) << c.waited.count() << " ms waited";
}

TEST(MethodParams, ZoomedMetrics) {
  EXPECT_EQ(tarn_browser::surface::zoomed_metrics(1000, 700, 2.0f, 1.25),
            (json{{"width", 800}, {"height", 560}, {"deviceScaleFactor", 2.5}, {"mobile", false}}));
  EXPECT_EQ(tarn_browser::surface::zoomed_metrics(1000, 700, 1.0f, 0), (json{{"width", 1000}, {"height", 700}, {"deviceScaleFactor", 1.0}, {"mobile", false}}));
  EXPECT_EQ(tarn_browser::surface::zoomed_metrics(1000, 700, 1.0f, -2), tarn_browser::surface::zoomed_metrics(1000, 700, 1.0f, 1));
  EXPECT_EQ(tarn_browser::surface::zoomed_metrics(0, 0, 1.0f, 3), (json{{"width", 1}, {"height", 1}, {"deviceScaleFactor", 3.0}, {"mobile", false}}));
  // Halves round away from zero.
  EXPECT_EQ(tarn_browser::surface::zoomed_metrics(5, 3, 1.0f, 2)["width"], 3);
  EXPECT_EQ(tarn_browser::surface::zoomed_metrics(5, 3, 1.0f, 2)["height"], 2);
}

TEST(MethodParams, DialogAnswers) {
  struct Case {
    json opening;
    bool accept;
    std::string text;
  };
  const Case cases[] = {
      {{{"type", "alert"}, {"message", "hi"}}, false, "alert dialog dismissed: hi"},
      {{{"type", "confirm"}, {"message", "sure?"}}, false, "confirm dialog dismissed: sure?"},
      {{{"type", "prompt"}, {"message", ""}, {"defaultPrompt", "x"}}, false, "prompt dialog dismissed"},
      {{{"type", "beforeunload"}, {"message", ""}}, true, "beforeunload dialog accepted"},
      {json(nullptr), false, "dialog dismissed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialog_answer(c.opening), (json{{"accept", c.accept}})) << c.opening.dump();
    const json entry = dialog_entry(c.opening);
    EXPECT_EQ(entry["type"], "dialog");
    EXPECT_EQ(entry["level"], "info");
    EXPECT_EQ(entry["text"], c.text);
  }
}

}  // namespace
