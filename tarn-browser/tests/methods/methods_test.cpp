// The request methods against a scripted DevTools peer: how DevTools
// failures, page exceptions and odd answers become request errors, what is
// sent for each method, and that bad params send nothing.

#include "tarn_browser/methods/methods.hpp"

#include "methods/cdp_page.hpp"
#include "tarn_proto/browser_js.hpp"
#include "tarn_test/fake_devtools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_browser::cdp::CdpConnection;
using tarn_browser::methods::Answer;
using tarn_browser::testing::CdpPage;
using tarn_core::async::Runtime;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;
using Action = tarn_test::FakeDevTools::Action;

// One scripted browser tab for a test: the fake peer, a runtime to drive coroutines from the test
// thread, a live connection over pipes, and a page attached as session S1. The order of the
// members matters, since `conn` is initialised by `connect()`, which already uses `devtools` and
// `rt`, and `page` is built from `conn`. Destruction runs the other way, so the page and
// connection go before the runtime they run on.
struct PagePeer {
  tarn_test::FakeDevTools devtools;
  Runtime rt{2};
  CdpConnection conn = connect();
  CdpPage page{conn, std::string("S1")};

  CdpConnection connect() {
    const auto ends = devtools.connect();
    // The two ends handed out by the fake are wrapped in OwnedFd at once. Swapping `to_peer` and
    // `from_peer` would leave each side writing where nobody reads.
    auto c = rt.block_on(CdpConnection::connect(
        tarn_browser::cdp::DevToolsPipe{tarn_browser::cdp::OwnedFd(ends.to_peer), tarn_browser::cdp::OwnedFd(ends.from_peer)}));
    // Runs inside a member initialiser, where a gtest ASSERT cannot be used because it returns
    // void from the function. An exception stops the test before a half-built peer is used.
    if (!c) throw std::runtime_error(c.error().full());
    return *c;
  }
  // Runs one request to its end on the calling thread, so when it returns the commands the request
  // waited for are already in `sent()`. Without `params` the request carries an empty object,
  // which is not the same input as the null that some cases pass.
  Answer call(std::string method, json params = json::object()) {
    return rt.block_on(tarn_browser::methods::handle(page, std::move(method), std::move(params)));
  }
  // The commands the page was sent, as JSON.
  std::vector<json> sent() const {
    // Parsed afresh from the peer's whole record at each call, oldest first. The record is not
    // reset between requests, so tests take the size before a call and compare the growth, and use
    // `back()` for the newest command.
    std::vector<json> out;
    for (const auto& t : devtools.commands()) out.push_back(json::parse(t));
    return out;
  }
  std::vector<std::string> sent_methods() const {
    std::vector<std::string> out;
    for (const auto& c : sent()) out.push_back(c["method"]);
    return out;
  }
};

namespace js = tarn_proto::browser_js;

// An engine page script as the page is sent it, measured by the page's
// evaluator before its value is sent back: a function of its mark, called
// with it (none on a page that cannot hear it).
std::string page_script(std::string_view expression, js::Evaluator evaluator = js::Evaluator::page) {
  // Built with the same helper and size limit as the engine's own scripts, so the tests compare
  // the wrapping as a whole and do not repeat its text. The argument 0 is the mark of a page that
  // has none.
  return "(" + js::bounded_function(expression, tarn_browser::methods::kMaxResult, evaluator) + ")(0)";
}

// A page script's value as the page sends it: wrapped, once measured.
json evaluated(json value) {
  // The `v` wrapper keeps two cases apart: a script whose value is null arrives as {"v": null},
  // while a bare null means that the page had no evaluator to run the script.
  return {{"result", {{"type", "object"}, {"value", {{"v", std::move(value)}}}}}};
}

// Each case scripts one reply to Runtime.evaluate and runs the same eval against it. Comparing
// with std::unexpected checks the code and the message together.
TEST(BrowserMethods, DevToolsFailuresBecomeRequestErrors) {
  PagePeer p;
  struct Case {
    Action action;
    RpcError want;
  };
  // Only -32602 and -32601 have request codes of their own and keep their message as it is; -32000
  // becomes Internal with the number in front. An `error` or `exceptionDetails` key that is
  // present but null still counts as a failure, with a fallback message. For exceptions the thrown
  // object's description or string value wins over `text`, which is often just "Uncaught".
  const Case cases[] = {
      {Action::error(-32602, "Invalid parameters"), {RpcErrorCode::InvalidParams, "Invalid parameters"}},
      {Action::error(-32601, "'Runtime.evaluate' wasn't found"),
       {RpcErrorCode::Unsupported, "'Runtime.evaluate' wasn't found"}},
      {Action::error(-32000, "boom"), {RpcErrorCode::Internal, "CDP error -32000: boom"}},
      {Action::raw(R"({"id":{id},"error":null})"), {RpcErrorCode::Internal, "CDP error -1: cdp error"}},
      {Action::reply({{"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "Error: no"}}}}}}),
       {RpcErrorCode::Internal, "Error: no"}},
      {Action::reply({{"exceptionDetails", {{"text", "Uncaught SyntaxError"}}}}),
       {RpcErrorCode::Internal, "Uncaught SyntaxError"}},
      {Action::reply({{"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"type", "string"}, {"value", "no"}}}}}}),
       {RpcErrorCode::Internal, "no"}},
      {Action::reply({{"exceptionDetails", nullptr}}), {RpcErrorCode::Internal, "evaluation failed"}},
      {Action::reply({{"result", {{"subtype", "error"}, {"description", "TypeError: x"}}}}),
       {RpcErrorCode::Internal, "TypeError: x"}},
      {Action::reply({{"result", {{"subtype", "error"}}}}), {RpcErrorCode::Internal, "evaluation error"}},
  };
  for (const auto& c : cases) {
    // Replaces the reply set by the previous case, so each pass sees its own failure only.
    p.devtools.on("Runtime.evaluate", c.action);
    EXPECT_EQ(p.call("browser.eval", {{"script", "x"}}), std::unexpected(c.want)) << c.want.message;
  }
  // An undefined value and a reply without "result" both answer null.
  p.devtools.on("Runtime.evaluate", Action::reply({{"result", {{"type", "undefined"}}}}));
  EXPECT_EQ(p.call("browser.eval", {{"script", "undefined"}}), json({{"value", nullptr}}));
  p.devtools.on("Runtime.evaluate", Action::raw(R"({"id":{id}})"));
  EXPECT_EQ(p.call("browser.eval", {{"script", "x"}}), json({{"value", nullptr}}));

  // The evaluation itself: the caller's script run and measured by the
  // page's evaluator before its value is sent, promises awaited, by value,
  // as a user gesture.
  const json last = p.sent().back();
  EXPECT_EQ(last["method"], "Runtime.evaluate");
  EXPECT_EQ(last["sessionId"], "S1");
  // Still the page's evaluator and not one brought along: a reply without any "result" is not
  // taken for a page that lacks an evaluator, so no second script followed it.
  EXPECT_EQ(last["params"], (json{{"expression", js::bounded_script("x", tarn_browser::methods::kMaxResult,
                                                                      js::Evaluator::page)},
                                  {"returnByValue", true},
                                  {"awaitPromise", true},
                                  {"userGesture", true}}));
}

// A script, expression or statements, is one round trip: the page's
// evaluator tells them apart. Only a page without an evaluator (its script
// answers null) is sent a second script, bringing one along.
TEST(BrowserMethods, AnEvaluationIsOneRoundTrip) {
  PagePeer p;
  p.devtools.on("Runtime.evaluate", Action::reply(evaluated(6)));
  // The last script is not valid JavaScript and is still sent exactly like the others. The engine
  // does not look at the syntax, so nothing here depends on telling expressions from statements
  // before sending.
  for (const char* script : {"var a = 2; a * 3", "6", "}{"}) {
    // Taken anew for each script because the record keeps growing; one more command afterwards is
    // the single round trip.
    const std::size_t before = p.sent().size();
    EXPECT_EQ(p.call("browser.eval", {{"script", script}}), json({{"value", 6}})) << script;
    ASSERT_EQ(p.sent().size(), before + 1) << script;
    EXPECT_EQ(p.sent().back()["params"]["expression"],
              js::bounded_script(script, tarn_browser::methods::kMaxResult, js::Evaluator::page));
  }
  // A bare null, not wrapped in `v`, is how a page without an evaluator answers. This reply stays
  // in place, so the second script gets it as well.
  p.devtools.on("Runtime.evaluate", Action::reply({{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}}));
  const std::size_t before = p.sent().size();
  EXPECT_EQ(p.call("browser.eval", {{"script", "6"}}), json({{"value", nullptr}}));
  const auto sent = p.sent();
  // Exactly two: the null that answers the second script is final and becomes the value, so a page
  // that keeps answering null cannot cause endless retries.
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before]["params"]["expression"],
            js::bounded_script("6", tarn_browser::methods::kMaxResult, js::Evaluator::page));
  EXPECT_EQ(sent[before + 1]["params"]["expression"],
            js::bounded_script("6", tarn_browser::methods::kMaxResult, js::Evaluator::brought));
  // An engine script likewise.
  EXPECT_EQ(p.call("browser.get", {{"what", "title"}}), json({{"value", nullptr}}));
  // The newest command is the second attempt. The brought evaluator shows that engine scripts fall
  // back in the same way as the caller's scripts.
  EXPECT_EQ(p.sent().back()["params"]["expression"],
            page_script("document.title", js::Evaluator::brought));
}

// A page made again (Chromium restarted, its tab anew) names its evaluator
// anew: an evaluation that went out as the page before named it, and found
// none there, is made again as the page shown names it, never with an
// evaluator brought along, which would take what the page's own scripts
// had replaced by then.
TEST(BrowserMethods, AnEvaluationFollowsAPageMadeAgain) {
  PagePeer p;
  // The page goes by the first name when the script is sent and by the second when it is sent
  // again. The changed name sets this apart from the test above, where a null answer leads to
  // `Evaluator::brought`.
  p.page.evaluator_names({"__tarnEval_OLD", "__tarnEval_NEW"});
  p.devtools.on("Runtime.evaluate", Action::reply(evaluated(6)));
  // Answers one evaluation only, ahead of the standing reply: the first script finds no evaluator
  // under the old name, the second gets 6.
  p.devtools.on_next("Runtime.evaluate",
                     Action::reply({{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}}));
  const std::size_t before = p.sent().size();
  EXPECT_EQ(p.call("browser.eval", {{"script", "({a: 1})"}}), json({{"value", 6}}));
  const auto sent = p.sent();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before]["params"]["expression"],
            js::bounded_script("({a: 1})", tarn_browser::methods::kMaxResult, js::Evaluator::page, "__tarnEval_OLD"));
  EXPECT_EQ(sent[before + 1]["params"]["expression"],
            js::bounded_script("({a: 1})", tarn_browser::methods::kMaxResult, js::Evaluator::page, "__tarnEval_NEW"));
}

// Covers what the page's evaluator can report in place of a plain value: too large, measured in
// full or cut short, too deeply nested, or nothing usable.
TEST(BrowserMethods, TheWrappedValueOfAnEvaluation) {
  PagePeer p;
  struct Case {
    json wrapped;  // what the page sends as the script's value
    Answer want;
  };
  // Sizes are shown in MiB with one decimal: 104857602 / 1048576 gives 100.0, and 33554440, only 8
  // bytes over the limit of 33554432, gives 32.0. `cut` means that measuring stopped early, hence
  // "at least". Members of the wrong type count as 0 and false, so a garbled report is still an
  // error and not a value.
  const Case cases[] = {
      {{{"v", {{"a", 1}}}}, json({{"value", {{"a", 1}}}})},
      {{{"v", nullptr}}, json({{"value", nullptr}})},
      // undefined, NaN and the like: DevTools sends no value for them.
      {json::object(), json({{"value", nullptr}})},
      {"not wrapped", json({{"value", nullptr}})},
      {{{"over", 104857602}, {"cut", false}},
       std::unexpected(RpcError{RpcErrorCode::Internal, "result too large: 100.0 MiB (limit 32 MiB)"})},
      {{{"over", 33554440}, {"cut", true}},
       std::unexpected(RpcError{RpcErrorCode::Internal, "result too large: at least 32.0 MiB (limit 32 MiB)"})},
      {{{"over", "lots"}, {"cut", "yes"}},
       std::unexpected(RpcError{RpcErrorCode::Internal, "result too large: 0.0 MiB (limit 32 MiB)"})},
      {{{"deep", true}}, std::unexpected(RpcError{RpcErrorCode::Internal, "Object reference chain is too long"})},
  };
  for (const auto& c : cases) {
    p.devtools.on("Runtime.evaluate", Action::reply({{"result", {{"type", "object"}, {"value", c.wrapped}}}}));
    EXPECT_EQ(p.call("browser.eval", {{"script", "x"}}), c.want) << c.wrapped;
  }
  // The engine's own page scripts are measured the same way, as expressions.
  p.devtools.on("Runtime.evaluate", Action::reply(evaluated("T")));
  EXPECT_EQ(p.call("browser.get", {{"what", "title"}}), json({{"value", "T"}}));
  EXPECT_EQ(p.sent().back()["params"]["expression"], page_script("document.title"));
}

// The requests here must fail before anything reaches the page. Wrongly typed params are reported
// as missing, and null params are read as having none.
TEST(BrowserMethods, DispatchAndParamErrorsSendNothing) {
  PagePeer p;
  struct Case {
    std::string method;
    json params;
    RpcError want;
  };
  // Method and key names are matched by exact case: `browser.Eval` and `ctrl+tab` are unknown,
  // while `Ctrl+Shift+Tab` is accepted in the pointer test. The last cases refuse a zoom of zero
  // or less; a small positive one such as 0.1 is not an error but is raised to the minimum, as the
  // zoom test shows.
  const Case cases[] = {
      {"browser.Eval", {{"script", "1"}}, {RpcErrorCode::UnknownMethod, "unknown browser method `browser.Eval`"}},
      {"browser.nope", nullptr, {RpcErrorCode::UnknownMethod, "unknown browser method `browser.nope`"}},
      {"browser.open", {{"url", "about:blank"}}, {RpcErrorCode::Unsupported, "browser.open is routed by the daemon"}},
      {"browser.goto", {{"url", 5}}, {RpcErrorCode::InvalidParams, "missing required param `url`"}},
      {"browser.goto", nullptr, {RpcErrorCode::InvalidParams, "missing required param `url`"}},
      {"browser.get", {{"what", "text"}}, {RpcErrorCode::InvalidParams, "unknown what `text`"}},
      {"browser.get", {{"what", "colour"}, {"target", "p"}}, {RpcErrorCode::InvalidParams, "unknown what `colour`"}},
      {"browser.link_at", {{"x", 1}}, {RpcErrorCode::InvalidParams, "missing `y`"}},
      {"browser.link_at", {{"x", "1"}, {"y", 2}}, {RpcErrorCode::InvalidParams, "missing `x`"}},
      {"browser.type", {{"target", "#q"}}, {RpcErrorCode::InvalidParams, "missing required param `text`"}},
      {"browser.select", {{"value", "a"}}, {RpcErrorCode::InvalidParams, "missing required param `target`"}},
      {"browser.press", {{"key", "F5"}}, {RpcErrorCode::InvalidParams, "unknown key `F5`"}},
      {"browser.press", {{"key", "ctrl+tab"}}, {RpcErrorCode::InvalidParams, "unknown key `ctrl+tab`"}},
      {"browser.press", {{"key", "+"}}, {RpcErrorCode::InvalidParams, "unknown key `+`"}},
      {"browser.zoom", {{"zoom", 0}}, {RpcErrorCode::InvalidParams, "zoom must be a positive number"}},
      {"browser.zoom", {{"zoom", -1}}, {RpcErrorCode::InvalidParams, "zoom must be a positive number"}},
  };
  for (const auto& c : cases) EXPECT_EQ(p.call(c.method, c.params), std::unexpected(c.want)) << c.method;
  // Checked once after the loop, which covers the whole table: one command from any case would
  // make the list non-empty.
  EXPECT_EQ(p.devtools.commands(), std::vector<std::string>{});
  // A refused zoom must not be remembered either, or later steps and pointer positions would be
  // reckoned from it.
  EXPECT_EQ(p.page.zoom(), 1.0);
}

// Two different lacks with different errors: no connection at all is Internal, a live connection
// without a session is NotFound. PagePeer always attaches a session, so both pages are built by
// hand.
TEST(BrowserMethods, NoConnectionAndNoPage) {
  Runtime rt(2);
  // Neither a connection nor a session.
  CdpPage down(std::nullopt, std::nullopt);
  auto r = rt.block_on(tarn_browser::methods::handle(down, "browser.reload", json::object()));
  EXPECT_EQ(r, std::unexpected(RpcError{RpcErrorCode::Internal, "chromium not running"}));

  tarn_test::FakeDevTools devtools;
  const auto ends = devtools.connect();
  auto conn = rt.block_on(CdpConnection::connect(
      tarn_browser::cdp::DevToolsPipe{tarn_browser::cdp::OwnedFd(ends.to_peer), tarn_browser::cdp::OwnedFd(ends.from_peer)}));
  ASSERT_TRUE(conn);
  CdpPage pageless(*conn, std::nullopt);
  for (auto method : {"browser.eval", "browser.click", "browser.screenshot", "browser.back"}) {
    // Holds what eval and click each require, so the missing page is the only thing left to
    // complain about.
    json params{{"script", "1"}, {"target", "a"}};
    auto a = rt.block_on(tarn_browser::methods::handle(pageless, method, std::move(params)));
    EXPECT_EQ(a, std::unexpected(RpcError{RpcErrorCode::NotFound, "surface has no page"})) << method;
  }
  // The recorded address and title stand in for a page that cannot answer.
  pageless.set_recorded("https://example.test/", "Example");
  auto u = rt.block_on(tarn_browser::methods::handle(pageless, "browser.url", json::object()));
  EXPECT_EQ(u, json({{"title", "Example"}, {"url", "https://example.test/"}}));
  // JSON comparison ignores the order of keys, so the exact text is checked too. nlohmann's
  // default object sorts its keys, which puts `title` before `url`.
  EXPECT_EQ(u->dump(), R"({"title":"Example","url":"https://example.test/"})");
}

// Back and forward read the history first, then go to the neighbouring entry by its id. Each step
// changes the scripted index or entries to reach another edge of the list.
TEST(BrowserMethods, History) {
  PagePeer p;
  const json three = json::array({{{"id", 10}}, {{"id", 11}}, {{"id", 12}}});
  // At index 0 of three, back has nowhere to go, and forward takes index 1, whose id is 11.
  p.devtools.on("Page.getNavigationHistory", Action::reply({{"currentIndex", 0}, {"entries", three}}));
  EXPECT_EQ(p.call("browser.back"), std::unexpected(RpcError{RpcErrorCode::NotFound, "no such history entry"}));
  EXPECT_EQ(p.call("browser.forward"), json::object());
  EXPECT_EQ(p.sent().back()["params"], (json{{"entryId", 11}}));

  // At the last index the roles are reversed: forward would need index 3 and fails, back lands on
  // id 11 again.
  p.devtools.on("Page.getNavigationHistory", Action::reply({{"currentIndex", 2}, {"entries", three}}));
  EXPECT_EQ(p.call("browser.forward"), std::unexpected(RpcError{RpcErrorCode::NotFound, "no such history entry"}));
  EXPECT_EQ(p.call("browser.back"), json::object());
  EXPECT_EQ(p.sent().back()["params"], (json{{"entryId", 11}}));

  // The current entry has no id, yet back succeeds, because only the entry that is gone to needs
  // one.
  p.devtools.on("Page.getNavigationHistory",
                Action::reply({{"currentIndex", 1}, {"entries", json::array({{{"id", 1}}, {{"url", "x"}}})}}));
  EXPECT_EQ(p.call("browser.back"), json::object());
  EXPECT_EQ(p.call("browser.forward"), std::unexpected(RpcError{RpcErrorCode::NotFound, "no such history entry"}));
  // The entry exists but 1.5 is not a usable id. That is Internal, a malformed answer, as against
  // NotFound for an entry that is not there.
  p.devtools.on("Page.getNavigationHistory",
                Action::reply({{"currentIndex", 0}, {"entries", json::array({{{"id", 1}}, {{"id", 1.5}}})}}));
  EXPECT_EQ(p.call("browser.forward"), std::unexpected(RpcError{RpcErrorCode::Internal, "history entry missing id"}));
  // A reply without index or entries reads as an empty history, not as a failure.
  p.devtools.on("Page.getNavigationHistory", Action::reply(json::object()));
  EXPECT_EQ(p.call("browser.back"), std::unexpected(RpcError{RpcErrorCode::NotFound, "no such history entry"}));
}

// Chromium shows its own error page under a chrome-error address. The answer must then give the
// address from the history and the reason for the failure, while an ordinary page keeps its own
// address and only gains a status when that tells of an error.
TEST(BrowserMethods, TheAddressOfAPageThatDidNotLoadIsTheOneItTried) {
  struct Case {
    json page;  // what the page says of itself
    json answer;
  };
  // Builds what an error page says of itself; status 0 means that no status is known.
  const auto error_page = [](const char* code, int status = 0) {
    return json{{"url", "chrome-error://chromewebdata/"}, {"title", "x"}, {"status", status}, {"error", code}};
  };
  // The code text decides first: "HTTP ERROR 404" yields the number 404, and a name such as
  // ERR_CONNECTION_REFUSED gets "net::" put in front. With an empty code the navigation's status
  // is used if there is one. "4o4" is not a number, so with no status either the reason is
  // unknown.
  const Case cases[] = {
      {error_page("ERR_CONNECTION_REFUSED"),
       {{"url", "http://x/tried"}, {"title", "x"}, {"load_error", "net::ERR_CONNECTION_REFUSED"}}},
      {error_page("HTTP ERROR 404"),
       {{"url", "http://x/tried"}, {"title", "x"}, {"http_status", 404}}},
      {error_page(""), {{"url", "http://x/tried"}, {"title", "x"}, {"load_error", "unknown reason"}}},
      // Read before its script wrote the code: the status its navigation came with.
      {error_page("", 404), {{"url", "http://x/tried"}, {"title", "x"}, {"http_status", 404}}},
      {error_page("HTTP ERROR 500", 500), {{"url", "http://x/tried"}, {"title", "x"}, {"http_status", 500}}},
      {error_page("HTTP ERROR 4o4"),
       {{"url", "http://x/tried"}, {"title", "x"}, {"load_error", "unknown reason"}}},
      {{{"url", "http://x/here"}, {"title", "Gone"}, {"error", nullptr}, {"status", 410}},
       {{"url", "http://x/here"}, {"title", "Gone"}, {"http_status", 410}}},
      {{{"url", "http://x/here"}, {"title", "Fine"}, {"error", nullptr}, {"status", 200}},
       {{"url", "http://x/here"}, {"title", "Fine"}}},
  };
  PagePeer p;
  p.devtools.on("Page.getNavigationHistory",
                Action::reply({{"currentIndex", 1}, {"entries", json::array({{{"url", "http://x/a"}}, {{"url", "http://x/tried"}}})}}));
  for (const auto& c : cases) {
    p.devtools.on("Runtime.evaluate", Action::reply(evaluated(c.page)));
    EXPECT_EQ(p.call("browser.url"), c.answer) << c.page.dump();
  }
}

// Nothing is scripted for the navigation commands, so the peer's default reply has to count as
// success. The address is never loaded.
TEST(BrowserMethods, NavigationAndZoom) {
  PagePeer p;
  EXPECT_EQ(p.call("browser.goto", {{"url", "http://127.0.0.1:1/x"}}), json({{"url", "http://127.0.0.1:1/x"}}));
  EXPECT_TRUE(p.page.loading());
  // The address asked for is recorded straight away, without waiting for the page to report it.
  EXPECT_EQ(p.rt.block_on(p.page.recorded_url()), "http://127.0.0.1:1/x");
  EXPECT_EQ(p.call("browser.stop"), json::object());
  EXPECT_FALSE(p.page.loading());
  // Two in all after goto and stop; a change that adds one or drops one shows up here.
  EXPECT_EQ(p.page.metas(), 2);
  EXPECT_EQ(p.call("browser.reload"), json::object());
  EXPECT_EQ(p.sent().back()["params"], (json{{"ignoreCache", false}}));

  struct Case {
    json params;
    double want;
  };
  // The cases build on each other and must stay in order, since a step starts from the zoom left
  // by the case before: 1.0 to 1.1 to 1.25. Neither step nor zoom resets to 1.0, 10 is held to
  // 3.0, one step down from there is 2.5, and 0.1 is raised to 0.5. The string "2" is not a number
  // and so resets like an empty request.
  const Case cases[] = {
      {{{"step", 1}}, 1.1}, {{{"step", 1}}, 1.25}, {json::object(), 1.0}, {{{"zoom", 10}}, 3.0},
      {{{"step", -1}}, 2.5}, {{{"zoom", 0.1}}, 0.5}, {{{"zoom", "2"}}, 1.0},
  };
  for (const auto& c : cases) {
    auto a = p.call("browser.zoom", c.params);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_DOUBLE_EQ((*a)["zoom"].get<double>(), c.want) << c.params.dump();
    // Checked apart from the value because nlohmann compares 1 and 1.0 as equal; a whole zoom must
    // still be sent as a float.
    EXPECT_TRUE((*a)["zoom"].is_number_float());
    EXPECT_DOUBLE_EQ(p.page.zoom(), c.want);
  }
  const json metrics = p.sent().back();
  EXPECT_EQ(metrics["method"], "Emulation.setDeviceMetricsOverride");
  EXPECT_EQ(metrics["params"], (json{{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1.0}, {"mobile", false}}));
  // One metrics command for each of the seven zoom cases, including those held to a limit, and
  // none from reading the recorded address.
  EXPECT_EQ(p.sent_methods(),
            (std::vector<std::string>{"Page.navigate", "Page.stopLoading", "Page.reload",
                                      "Emulation.setDeviceMetricsOverride", "Emulation.setDeviceMetricsOverride",
                                      "Emulation.setDeviceMetricsOverride", "Emulation.setDeviceMetricsOverride",
                                      "Emulation.setDeviceMetricsOverride", "Emulation.setDeviceMetricsOverride",
                                      "Emulation.setDeviceMetricsOverride"}));

  // A zoomed surface looks for links at the page point under the client's.
  p.devtools.on("Runtime.evaluate", Action::reply(evaluated(nullptr)));
  p.call("browser.zoom", {{"zoom", 2}});
  EXPECT_EQ(p.call("browser.link_at", {{"x", 200}, {"y", 100}}), json({{"href", nullptr}}));
  // At zoom 2 the client's point (200,100) is divided by 2, giving (100,50) on the page. Only this
  // part of the script is compared, so the rest of it may change freely.
  EXPECT_NE(p.sent().back()["params"]["expression"].get<std::string>().find("elementFromPoint(100,50)"),
            std::string::npos);
}

// Pointer methods first run a script that finds the element and its position, then send input
// events or, for a hidden element, fall back to a script. The replies here walk through visible,
// hidden and not found, and then keys.
TEST(BrowserMethods, PointerSequences) {
  PagePeer p;
  p.devtools.on("Runtime.evaluate",
                Action::reply(evaluated({{"found", true}, {"visible", true}, {"x", 40.5}, {"y", 20}})));
  ASSERT_EQ(p.call("browser.dblclick", {{"target", "e3"}}), json::object());
  std::vector<json> mouse;
  for (const auto& c : p.sent())
    if (c["method"] == "Input.dispatchMouseEvent") mouse.push_back(c["params"]);
  // Must stop the test on a mismatch, as the loop below indexes `want` by the number of events
  // received.
  ASSERT_EQ(mouse.size(), 5u);
  // Type, button, click count and held buttons. A double click is two full press and release pairs
  // after a single move, the second with a count of 2. `buttons` is 1 while the left button is
  // down and 0 again on release.
  const std::tuple<std::string, std::string, int, int> want[] = {
      {"mouseMoved", "none", 0, 0},    {"mousePressed", "left", 1, 1}, {"mouseReleased", "left", 1, 0},
      {"mousePressed", "left", 2, 1}, {"mouseReleased", "left", 2, 0},
  };
  for (std::size_t i = 0; i < mouse.size(); ++i) {
    const auto& [type, button, clicks, buttons] = want[i];
    EXPECT_EQ(mouse[i], (json{{"type", type}, {"x", 40.5}, {"y", 20.0}, {"button", button}, {"clickCount", clicks},
                              {"buttons", buttons}, {"modifiers", 0}}));
  }

  // Hidden: a hover does nothing, a click or double click is one script click.
  p.devtools.on("Runtime.evaluate", Action::reply(evaluated({{"found", true}, {"visible", false}})));
  const auto before = p.sent().size();
  EXPECT_EQ(p.call("browser.hover", {{"target", "#hidden"}}), json::object());
  // One command only, the script that looks for the element; no mouse event follows.
  EXPECT_EQ(p.sent().size(), before + 1);
  EXPECT_EQ(p.call("browser.dblclick", {{"target", "#hidden"}}), json::object());
  // Two more than after the hover: the lookup and one script click, even though a double click was
  // asked for.
  EXPECT_EQ(p.sent().size(), before + 3);
  EXPECT_NE(p.sent().back()["params"]["expression"].get<std::string>().find(".click()"), std::string::npos);

  p.devtools.on("Runtime.evaluate", Action::reply(evaluated({{"found", false}})));
  // A snapshot reference such as `e9` gets the advice to take a new snapshot. A selector such as
  // `#gone` gets the plain message below, and scroll has wording of its own.
  EXPECT_EQ(p.call("browser.click", {{"target", "e9"}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound,
                                     "no element for `e9`: element references last until the page changes, so "
                                     "take a new snapshot"}));
  EXPECT_EQ(p.call("browser.scroll", {{"target", "#gone"}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "scroll target not found"}));
  // A key for an element that is not there goes nowhere: only the focus
  // script was sent.
  const auto focus_only = p.sent().size() + 1;
  EXPECT_EQ(p.call("browser.press", {{"key", "Ctrl+Shift+Tab"}, {"target", "#gone"}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "no element for `#gone`"}));
  EXPECT_EQ(p.sent().size(), focus_only);
  // Without a target it goes to what holds the focus.
  EXPECT_EQ(p.call("browser.press", {{"key", "Ctrl+Shift+Tab"}}), json::object());
  const auto keys = p.sent();
  // The last two commands are key-down and key-up. Modifiers are a bit mask in DevTools: Ctrl is 2
  // and Shift is 8, together 10.
  EXPECT_EQ(keys[keys.size() - 2]["params"],
            (json{{"type", "keyDown"}, {"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9},
                  {"nativeVirtualKeyCode", 9}, {"modifiers", 10}}));
  EXPECT_EQ(keys.back()["params"]["type"], "keyUp");

  // A failed key-down sends no key-up.
  p.devtools.on("Input.dispatchKeyEvent", Action::error(-32000, "gone"));
  const auto n = p.sent().size();
  EXPECT_EQ(p.call("browser.press", {{"key", "Enter"}}),
            std::unexpected(RpcError{RpcErrorCode::Internal, "CDP error -32000: gone"}));
  // Only the failed key-down was added to the record.
  EXPECT_EQ(p.sent().size(), n + 1);
}

// Without a path the image goes back as base64; with one it is decoded and written, and only the
// path is answered.
TEST(BrowserMethods, ScreenshotFiles) {
  PagePeer p;
  // A 1x1 PNG.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  p.devtools.on("Page.captureScreenshot", Action::reply({{"data", png}}));
  EXPECT_EQ(p.call("browser.screenshot"), json({{"png_base64", png}}));
  EXPECT_EQ(p.sent().back()["params"], (json{{"format", "png"}}));

  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("tarn-shot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "shot.png").string();
  EXPECT_EQ(p.call("browser.screenshot", {{"path", file}}), json({{"path", file}}));
  // The text has 96 base64 characters, two of them padding: 96 / 4 * 3 - 2 = 70 bytes. A file
  // holding the undecoded text would be 96 bytes long.
  EXPECT_EQ(std::filesystem::file_size(file), 70u);

  const std::string missing = (dir / "no/such/dir/shot.png").string();
  // Missing parent directories are not created; the system's reason is passed on together with the
  // path.
  EXPECT_EQ(p.call("browser.screenshot", {{"path", missing}}),
            std::unexpected(RpcError{RpcErrorCode::Internal, "write " + missing + ": No such file or directory"}));
  // Nobody reads the FIFO: opening it for writing would block for good.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = p.call("browser.screenshot", {{"path", fifo}});
  // Stops on an unexpected success, because calling `error()` on an answer that holds a value is
  // undefined.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "write " + fifo + ": not a regular file");

  p.devtools.on("Page.captureScreenshot", Action::reply({{"data", "not base64!"}}));
  auto bad = p.call("browser.screenshot", {{"path", file}});
  ASSERT_FALSE(bad);
  // `rfind` with position 0 tests for a prefix. The rest of the message gives the decoder's detail
  // and is left open.
  EXPECT_EQ(bad.error().message.rfind("bad screenshot base64: ", 0), 0u) << bad.error().message;
  // A `data` member that is not a string counts as no data, even when no file is asked for.
  p.devtools.on("Page.captureScreenshot", Action::reply({{"data", 5}}));
  EXPECT_EQ(p.call("browser.screenshot"),
            std::unexpected(RpcError{RpcErrorCode::Internal, "screenshot returned no data"}));
  std::filesystem::remove_all(dir);
}

TEST(BrowserMethods, WaitAndLogs) {
  PagePeer p;
  // No condition holds at once, without asking the page.
  auto now = p.call("browser.wait", json::object());
  ASSERT_TRUE(now);
  // Bounded loosely: a busy machine may take a while to run even this.
  EXPECT_LT((*now)["waited_ms"].get<std::uint64_t>(), 1000u);
  EXPECT_TRUE(p.devtools.commands().empty());

  // A selector that never matches: passes every 100 ms until the limit.
  p.devtools.on("Runtime.evaluate", Action::reply(evaluated(false)));
  const auto start = std::chrono::steady_clock::now();
  // The standing false makes each pass fail, so the wait ends by its limit and the message names
  // both the limit and the condition.
  EXPECT_EQ(p.call("browser.wait", {{"selector", "#never"}, {"timeout_ms", 250}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "wait timed out after 250 ms waiting for selector `#never`"}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 4s);  // far below the default limit of 5 s
  EXPECT_GE(p.devtools.commands().size(), 2u);  // asked again, not once
  EXPECT_EQ(p.sent().front()["params"]["expression"], page_script("!!document.querySelector(\"#never\")"));

  // Texts enter the page as string literals.
  p.devtools.on("Runtime.evaluate", Action::reply(evaluated(true)));
  ASSERT_TRUE(p.call("browser.wait", {{"text", "say \"hi\" \\ </script>"}}));
  // Quotes and backslashes are escaped as in JSON, so the text cannot end the literal early.
  // `</script>` stays as it is, since the expression is not placed inside HTML.
  EXPECT_EQ(p.sent().back()["params"]["expression"],
            page_script("!!document.body && document.body.innerText.includes(\"say \\\"hi\\\" \\\\ </script>\")"));

  // Conditions in order; the first that fails ends the pass.
  p.devtools.on("Runtime.evaluate", Action::reply(evaluated("http://127.0.0.1/a")));
  // Any address contains the empty string, so this condition holds.
  ASSERT_TRUE(p.call("browser.wait", {{"url_contains", ""}}));
  // A limit of 0 still allows one pass. The address fails first, so the message speaks of it and
  // the load state is never asked for, which the next check confirms by the last script sent.
  EXPECT_EQ(p.call("browser.wait", {{"url_contains", "/b"}, {"load_state", "load"}, {"timeout_ms", 0}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound,
                                     "wait timed out after 0 ms waiting for an address containing `/b`"}));
  EXPECT_EQ(p.sent().back()["params"]["expression"], page_script("location.href"));
  p.devtools.on("Runtime.evaluate", Action::reply(evaluated("interactive")));
  // The page reports "interactive", which is enough for domcontentloaded but, below, not for
  // networkidle.
  ASSERT_TRUE(p.call("browser.wait", {{"load_state", "domcontentloaded"}}));
  EXPECT_FALSE(p.call("browser.wait", {{"load_state", "networkidle"}, {"timeout_ms", 0}}));
  p.devtools.on("Runtime.evaluate", Action::error(-32000, "gone"));
  // A DevTools failure comes back as itself and is not turned into a timeout.
  EXPECT_EQ(p.call("browser.wait", {{"selector", "a"}}),
            std::unexpected(RpcError{RpcErrorCode::Internal, "CDP error -32000: gone"}));

  p.page.push(tarn_browser::methods::PageLog::console, {{"text", "one"}});
  p.page.push(tarn_browser::methods::PageLog::console, {{"text", "two"}});
  p.page.push(tarn_browser::methods::PageLog::errors, {{"text", "bad"}});
  // Clearing still answers the entries it removes, so none are lost to the caller. It empties this
  // log only: the errors log is read in full further down.
  EXPECT_EQ(p.call("browser.console", {{"clear", true}}),
            json({{"entries", {{{"text", "one"}}, {{"text", "two"}}}}}));
  EXPECT_EQ(p.call("browser.console"), json({{"entries", json::array()}}));
  // `clear` has to be a real boolean. The string "yes" is ignored, so the entry is still there for
  // the next call.
  EXPECT_EQ(p.call("browser.errors", {{"clear", "yes"}}), json({{"entries", {{{"text", "bad"}}}}}));
  EXPECT_EQ(p.call("browser.errors"), json({{"entries", {{{"text", "bad"}}}}}));
}

}  // namespace
