// browser.wait over page steps: the order of the conditions, where a pass
// stops, errors, and the time limit (huge ones included).

#include "tarn_core/app_browser/methods.hpp"

#include <gtest/gtest.h>

#include "app_browser/fake_steps.hpp"

using namespace tarn_core::app_browser;
using namespace tarn_test;
using namespace std::chrono_literals;
namespace js = tarn_proto::browser_js;
using tarn_core::async::Runtime;
using tarn_proto::RpcErrorCode;

namespace {

// The refs and texts in the tables become whole scripts here, because ops are compared as exact
// text. The ref `e5` turns into the attribute selector `[data-tarn-ref="e5"]`, quoted by
// json_string, and `!!` makes an element or null into a plain JSON boolean.
const std::string kSelectorE5 = evaluates("!!document.querySelector(" + js::json_string("[data-tarn-ref=\"e5\"]") + ")");
// Without the `document.body` guard a page that has no body yet would throw, which ends the pass
// with an error instead of false.
const std::string kTextHi = evaluates("!!document.body && document.body.innerText.includes(\"hi\")");
const std::string kHref = evaluates("location.href");
const std::string kReady = evaluates("document.readyState");

struct Pass {
  const char* name;
  std::string params;
  // Handed out in order, one for each step the pass sends.
  std::vector<StepResult> answers;
  // The full list of steps expected, so one step too many fails the row just as a missing one
  // does.
  std::vector<std::string> ops;
  std::string want;  // "true", "false" or an error
};

// A selector step that errors is followed by a second script that checks the selector itself. If
// that answers true the first error stands ("internal: the tarn app went away"); if it answers
// false the error becomes invalid_params naming the selector. A text step that throws gets no such
// second look.
TEST(WaitCondition, OnePassInOrderStoppingAtTheFirstThatFails) {
  const Pass cases[] = {
      {"no conditions", "{}", {}, {}, "true"},
      {"params not an object", "[]", {}, {}, "true"},
      {"every condition holds", R"({"selector":"e5","text":"hi","url_contains":"/a","load_state":"load"})",
       {page_value(true), page_value(true), page_value("http://x/a"), page_value("complete")},
       {kSelectorE5, kTextHi, kHref, kReady}, "true"},
      {"the first that fails ends the pass", R"({"selector":"e5","text":"hi","url_contains":"/a"})",
       {page_value(false)}, {kSelectorE5}, "false"},
      {"only JSON true holds", R"({"selector":"e5"})", {page_value(1)}, {kSelectorE5}, "false"},
      {"text", R"({"text":"hi","selector":5})", {page_value(false)}, {kTextHi}, "false"},
      {"url without the part", R"({"url_contains":"/b"})", {page_value("http://x/a")}, {kHref}, "false"},
      {"url that is not text", R"({"url_contains":"/b"})", {page_value(nullptr)}, {kHref}, "false"},
      {"an empty url part holds", R"({"url_contains":""})", {page_value(nullptr)}, {kHref}, "true"},
      {"dom loaded when interactive", R"({"load_state":"domcontentloaded"})", {page_value("interactive")},
       {kReady}, "true"},
      {"dom loaded when complete", R"({"load_state":"domcontentloaded"})", {page_value("complete")}, {kReady},
       "true"},
      {"dom not loaded while loading", R"({"load_state":"domcontentloaded"})", {page_value("loading")}, {kReady},
       "false"},
      {"load needs complete", R"({"load_state":"load"})", {page_value("interactive")}, {kReady}, "false"},
      {"network idle needs complete", R"({"load_state":"networkidle"})", {page_value("complete")}, {kReady},
       "true"},
      {"another load word holds without a look", R"({"load_state":"commit"})", {}, {}, "true"},
      {"conditions of other kinds are left out", R"({"selector":null,"text":1,"url_contains":[],"load_state":{}})",
       {}, {}, "true"},
      {"a failed step ends the pass", R"({"selector":"e5","text":"hi"})",
       {host_error(RpcErrorCode::Internal, "the tarn app went away"), page_value(true)},
       {kSelectorE5, evaluates(js::selector_check_expr("[data-tarn-ref=\"e5\"]"))}, "internal: the tarn app went away"},
      {"a selector the page cannot read", R"({"selector":"text=Slow report","text":"hi"})",
       {page_threw("'text=Slow report' is not a valid selector"), page_value(false)},
       {evaluates("!!document.querySelector(\"text=Slow report\")"), evaluates(js::selector_check_expr("text=Slow report"))},
       "invalid_params: not a valid CSS selector: `text=Slow report`"},
      {"a script that threw ends the pass", R"({"text":"hi"})", {page_threw("no body")}, {kTextHi},
       "internal: page: no body"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    FakeSteps host(c.answers);
    // Calls wait_condition directly, so a row is a single pass with no repeats and no time limit.
    auto r = rt.block_on(wait_condition(host, "surface:3", Json::parse(c.params)));
    // `r` alone only says that no error came back; `*r` holds the verdict. Errors are flattened to
    // "code: message" so that one string covers all three outcomes.
    const std::string got = r ? (*r ? "true" : "false") : std::string(tarn_proto::wire_name(r.error().code)) + ": " + r.error().message;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(host.ops(), c.ops) << c.name;
  }
}

// Goes through handle_rpc, so unlike the table above it also runs the parameter checks, the
// repeated passes and the time limit.
std::expected<Json, tarn_proto::RpcError> wait(Runtime& rt, FakeSteps& host, std::string params) {
  return rt.block_on(handle_rpc(host, "surface:3", "browser.wait", Json::parse(params)));
}

TEST(BrowserWait, HoldsAtOnceWithoutConditions) {
  Runtime rt(2);
  FakeSteps host;
  auto r = wait(rt, host, R"({"timeout_ms":100})");
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_TRUE((*r)["waited_ms"].is_number_unsigned()) << r->dump();
  // A loose bound, far above the 100 ms limit, so a slow machine does not fail the test.
  EXPECT_LT((*r)["waited_ms"].get<std::uint64_t>(), 5000u);
  EXPECT_TRUE(host.ops().empty());
}

// The words match exactly: other case, a trailing space and the empty string are refused. `commit`
// is refused here although wait_condition lets it hold, so the check has to come before the first
// pass. `complete` is a readyState value, not a load state.
TEST(BrowserWait, AnUnknownLoadStateIsRefusedBeforeAnyLook) {
  struct Case {
    const char* state;
    bool known;
  };
  const Case cases[] = {{"load", true},         {"domcontentloaded", true}, {"networkidle", true},
                        {"netwrokidle", false}, {"commit", false},          {"LOAD", false},
                        {"", false},            {"load ", false},           {"complete", false}};
  Runtime rt(2);
  for (const auto& c : cases) {
    // `complete` satisfies all three known states on the first pass, so those rows need just this
    // one answer.
    FakeSteps host({page_value("complete")});
    auto r = wait(rt, host, std::string(R"({"load_state":)") + Json(c.state).dump() + "}");
    if (c.known) {
      EXPECT_TRUE(r) << c.state << ": " << outcome(r);
      continue;
    }
    EXPECT_EQ(outcome(r), std::string("invalid_params: unknown load state `") + c.state +
                              "`: use load, domcontentloaded or networkidle")
        << c.state;
    EXPECT_TRUE(host.ops().empty()) << c.state;
  }
}

// The condition is looked at before the limit is tested, so 0 ms still sends one step. The message
// names the selector as the caller gave it, `e5`, not the attribute selector sent to the page.
TEST(BrowserWait, ALimitOfZeroStillLooksOnce) {
  Runtime rt(2);
  FakeSteps host({page_value(false)});
  EXPECT_EQ(outcome(wait(rt, host, R"({"selector":"e5","timeout_ms":0})")),
            "not_found: wait timed out after 0 ms waiting for selector `e5`");
  EXPECT_EQ(host.ops(), std::vector<std::string>{kSelectorE5});
}

TEST(BrowserWait, PassesUntilTheConditionHolds) {
  // A limit that is not a non-negative integer means the default 5 s, which
  // two passes 100 ms apart stay well inside; the largest limit must not
  // overflow into a deadline already past.
  for (const char* limit : {"-1", "1.5", "\"250\"", "18446744073709551615", "9223372036854775807"}) {
    Runtime rt(2);
    // False and then true: success takes exactly two passes, and a wait that gave up after the
    // first would return an error.
    FakeSteps host({page_value(false), page_value(true)});
    // The limit is spliced in as raw JSON, so `-1` and `1.5` arrive as numbers and `"250"` as a
    // string.
    auto r = wait(rt, host, std::string(R"({"selector":"e5","timeout_ms":)") + limit + "}");
    ASSERT_TRUE(r) << limit << ": " << outcome(r);
    EXPECT_EQ(host.ops(), (std::vector<std::string>{kSelectorE5, kSelectorE5})) << limit;
  }
}

// A bare null as the step's whole reply means the script never ran, unlike page_value(nullptr),
// where it ran and gave null. Only a false condition leads to another pass; an error ends the
// wait, hence the single op.
TEST(BrowserWait, AnErrorIsNotRetried) {
  Runtime rt(2);
  FakeSteps host({Json(nullptr)});
  EXPECT_EQ(outcome(wait(rt, host, R"({"text":"hi"})")), "internal: the script did not run (syntax error?)");
  EXPECT_EQ(host.ops(), std::vector<std::string>{kTextHi});
}

}  // namespace
