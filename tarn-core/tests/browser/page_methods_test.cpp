// The methods over page scripts that every engine shares, against a page
// that records each expression and answers canned values: which scripts
// run, in which order params are read, and what becomes of the values.

#include "tarn_core/browser/page_methods.hpp"

#include "tarn_proto/browser_js.hpp"
#include "tarn_proto/json.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace {

using nlohmann::json;
using tarn_core::async::Runtime;
using tarn_core::async::Task;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;
namespace cb = tarn_core::browser;
namespace js = tarn_proto::browser_js;

// Runs the shared page methods against a scripted page and checks both sides of each: the exact
// expressions sent and the answer made from the values that came back. The page hands out its
// answers in order, one for each evaluation, and keeps every expression it was given. The table
// drives get, select, scroll and link lookups through one function type, so the methods share a
// single loop. Outline answers are built from a value alone and are tested without a page.
class CannedScriptPage final : public cb::ScriptPage {
 public:
  explicit CannedScriptPage(std::vector<cb::Answer> answers) : answers_(answers.begin(), answers.end()) {}
  Task<cb::Answer> evaluate(std::string expression) override {
    // Recorded before an answer is looked for, so an evaluation that gets an error or has no
    // canned answer still shows in the list.
    expressions.push_back(std::move(expression));
    // Once the answers run out the page gives null, as a script that found nothing would; the link
    // cases with no answers rely on this for their null href.
    if (answers_.empty()) co_return json(nullptr);
    cb::Answer a = std::move(answers_.front());
    answers_.pop_front();
    co_return a;
  }
  // Public so that a test can compare the whole sequence after the run.
  std::vector<std::string> expressions;

 private:
  std::deque<cb::Answer> answers_;
};

// Turns an answer into one string, the JSON text or "code: message", so that one expected column
// serves success and failure.
std::string page_outcome(const cb::Answer& r) {
  if (r) return tarn_proto::json::to_text(*r);
  return std::string(tarn_proto::wire_name(r.error().code)) + ": " + r.error().message;
}

using PageRun = std::function<Task<cb::Answer>(cb::ScriptPage&, const json&)>;

struct PageCase {
  const char* name;
  PageRun run;
  std::string params;
  // Taken in order, one for each evaluation. An error here stands for a script that threw.
  std::vector<cb::Answer> answers;
  // The exact scripts in the order they ran; an empty list means the params had to be refused
  // before the page was touched.
  std::vector<std::string> expressions;
  std::string want;
};

TEST(SharedPageMethods, ScriptsAndAnswers) {
  const PageRun get_brief = [](cb::ScriptPage& p, const json& q) { return cb::get_value(p, q, cb::Missing::brief); };
  const PageRun get_named = [](cb::ScriptPage& p, const json& q) { return cb::get_value(p, q, cb::Missing::named); };
  const PageRun select = [](cb::ScriptPage& p, const json& q) { return cb::select_option(p, q, cb::Missing::brief); };
  const PageRun scroll = [](cb::ScriptPage& p, const json& q) { return cb::scroll_page(p, q); };
  const PageRun link_unzoomed = [](cb::ScriptPage& p, const json& q) { return cb::link_at(p, q, 1.0); };
  const PageRun link_zoomed = [](cb::ScriptPage& p, const json& q) { return cb::link_at(p, q, 2.0); };
  // A zoom of 0 cannot be divided by; the case using it expects the point to go through unchanged.
  const PageRun link_bad_zoom = [](cb::ScriptPage& p, const json& q) { return cb::link_at(p, q, 0.0); };
  // Targets such as `e1` are turned into a selector before they go into a script, while error
  // messages keep the name the caller typed.
  const std::string e1 = js::target_selector("e1");
  const std::string kStale = ": element references last until the page changes, so take a new snapshot";
  // A thrown script does not say by itself whether the selector was at fault. The cases using this
  // expect a second script that checks the selector: false turns the error into invalid_params,
  // true lets the first error through.
  const cb::Answer threw = std::unexpected(RpcError{RpcErrorCode::Internal, "page: SyntaxError"});
  // Cases that name two bad params fix the reading order: `what`, then `target` before `value`,
  // then `x` before `y`. A scroll distance of the wrong type counts as 0, so a dx of "9" scrolls
  // by 0 and 40. Link points are divided by the zoom: 10 and 20 at zoom 2 look up 5 and 10.
  const PageCase cases[] = {
      {"get the title", get_brief, R"({"what":"title"})", {json("T")}, {*js::get_expr("title", {}, {})},
       R"({"value":"T"})"},
      {"get reads what first", get_brief, R"({"target":5})", {}, {}, "invalid_params: missing `what`"},
      {"get worded the other way", get_named, "null", {}, {}, "invalid_params: missing required param `what`"},
      {"get an unknown word", get_named, R"({"what":"colour"})", {}, {}, "invalid_params: unknown what `colour`"},
      {"get an evaluation error", get_brief, R"({"what":"url"})",
       {std::unexpected(RpcError{RpcErrorCode::Internal, "page: x"})}, {*js::get_expr("url", {}, {})},
       "internal: page: x"},
      {"select an option", select, R"({"target":"e1","value":"b"})",
       {json::parse(R"({"found":true,"ok":true,"value":"b"})")}, {js::select_expr(e1, "b")}, R"({"value":"b"})"},
      {"select with the value missing from the answer", select, R"({"target":"e1","value":"b"})",
       {json::parse(R"({"found":true,"ok":true})")}, {js::select_expr(e1, "b")}, R"({"value":null})"},
      {"select on no element", select, R"({"target":"e1","value":"b"})", {json::parse(R"({"found":false})")},
       {js::select_expr(e1, "b")}, "not_found: no element for `e1`" + kStale},
      {"select with a selector the page cannot read", select, R"({"target":"a[","value":"b"})",
       {threw, json(false)}, {js::select_expr("a[", "b"), js::selector_check_expr("a[")},
       "invalid_params: not a valid CSS selector: `a[`"},
      {"select whose script failed otherwise", select, R"({"target":"#s","value":"b"})", {threw, json(true)},
       {js::select_expr("#s", "b"), js::selector_check_expr("#s")}, "internal: page: SyntaxError"},
      {"select no matching option", select, R"({"target":"e1","value":"b"})",
       {json::parse(R"({"found":true,"ok":false})")}, {js::select_expr(e1, "b")},
       "not_found: no option matching `b`"},
      {"select reads target before value", select, R"({"value":1})", {}, {}, "invalid_params: missing `target`"},
      {"scroll the page", scroll, R"({"dy":40,"dx":"9"})", {json::parse(R"({"found":true,"x":0,"y":40})")},
       {js::scroll_expr(std::nullopt, 0, 40)}, R"({"found":true,"x":0,"y":40})"},
      {"scroll a missing target", scroll, R"({"target":"e1"})", {json::parse(R"({"found":false})")},
       {js::scroll_expr(std::string_view(e1), 0, 0)}, std::string("not_found: scroll target not found") + kStale},
      {"scroll a missing target named by a selector", scroll, R"({"target":"#x"})",
       {json::parse(R"({"found":false})")}, {js::scroll_expr(std::string_view("#x"), 0, 0)},
       "not_found: scroll target not found"},
      {"scroll to a selector the page cannot read", scroll, R"({"target":"text=Slow report"})", {threw, json(false)},
       {js::scroll_expr(std::string_view("text=Slow report"), 0, 0), js::selector_check_expr("text=Slow report")},
       "invalid_params: not a valid CSS selector: `text=Slow report`"},
      {"get text at a selector the page cannot read", get_brief, R"({"what":"text","target":"##"})",
       {threw, json(false)}, {*js::get_expr("text", "##", {}), js::selector_check_expr("##")},
       "invalid_params: not a valid CSS selector: `##`"},
      {"link at a point", link_unzoomed, R"({"x":10,"y":20.5})", {json("http://a/")}, {js::link_at_expr(10, 20.5)},
       R"({"href":"http://a/"})"},
      {"link at a zoomed point", link_zoomed, R"({"x":10,"y":20})", {}, {js::link_at_expr(5, 10)},
       R"({"href":null})"},
      {"link at with a zoom that is no factor", link_bad_zoom, R"({"x":10,"y":20})", {}, {js::link_at_expr(10, 20)},
       R"({"href":null})"},
      {"link at reads x first", link_zoomed, R"({"y":"1"})", {}, {}, "invalid_params: missing `x`"},
      {"link at needs a number y", link_zoomed, R"({"x":1,"y":"1"})", {}, {}, "invalid_params: missing `y`"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    // A new page for each case, so neither answers nor recorded expressions carry over.
    CannedScriptPage page(c.answers);
    const json params = json::parse(c.params);
    // The task is given references to the page and the params; block_on finishes it while both are
    // still alive.
    auto r = rt.block_on(c.run(page, params));
    EXPECT_EQ(page_outcome(r), c.want) << c.name;
    // Comparing the full list also catches a script too many, such as a selector check after a
    // plain success.
    EXPECT_EQ(page.expressions, c.expressions) << c.name;
  }
}

TEST(SharedPageMethods, OutlineAnswers) {
  struct Case {
    const char* params;
    const char* value;
    const char* want;
  };
  // Only an explicit false leaves `refs` out; null, an absent key or params that are not an object
  // keep it. Text or refs that are missing or of the wrong type become an empty string and an
  // empty list, so the answer keeps its shape.
  const Case cases[] = {
      {"{}", R"({"text":"- a","refs":[{"ref":"e1"}]})", R"({"refs":[{"ref":"e1"}],"text":"- a"})"},
      {R"({"refs":true})", "{}", R"({"refs":[],"text":""})"},
      {R"({"refs":null})", R"({"text":5})", R"({"refs":[],"text":""})"},
      {R"({"refs":false})", R"({"text":"- a","refs":[{"ref":"e1"}]})", R"({"text":"- a"})"},
      {R"({"refs":false})", "null", R"({"text":""})"},
      {"[]", R"("- a")", R"({"refs":[],"text":""})"},
  };
  for (const auto& c : cases) {
    const json params = json::parse(c.params);
    // Compared as parsed JSON, so the order of keys does not matter.
    EXPECT_EQ(cb::outline_answer(json::parse(c.value), cb::refs_wanted(params)), json::parse(c.want))
        << c.params << " " << c.value;
  }
}

}  // namespace
