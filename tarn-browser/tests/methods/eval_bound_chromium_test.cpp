// What an evaluation answers on the engine's own surfaces with a real
// Chromium, when the page has replaced what it could: the 32 MiB bound on
// the value and the value itself are the evaluation's, not the page's.

#include "tarn_browser/engine.hpp"

#include "live_engine.hpp"
#include "tarn_proto/browser_js.hpp"

#include <map>

#include <gtest/gtest.h>

namespace eval_bound {
namespace {

using nlohmann::json;
using tarn_browser::ChromiumEngine;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;

using Engine = tarn_browser::testing::LiveEngine;

std::string shown(const std::expected<json, RpcError>& got) {
  return got ? got->dump() : "error: " + got.error().message;
}

// A value at once larger than the bound, each time: as JSON escapes it
// (control characters six bytes each, as \u0001), as the page's own
// replacements would have it measured, or only on a second read; and what
// the script throws.
TEST(RealChromiumEvaluation, TheBoundHoldsWhateverThePageReplaced) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  struct Case {
    std::string name;
    std::string page_script;  // runs as the page loads
    std::string eval;
    std::string error;  // the whole message
  };
  const std::string kTooLarge = "result too large: ";
  const Case cases[] = {
      {"no page script: control characters", "", "'\\x01'.repeat(31 * 2 ** 20)",
       kTooLarge + "186.0 MiB (limit 32 MiB)"},
      {"Object.keys replaced", "Object.keys = () => [];", "({a: 'x'.repeat(50 * 2 ** 20), b: 'y'.repeat(50 * 2 ** 20)})",
       kTooLarge + "at least 50.0 MiB (limit 32 MiB)"},
      {"RegExp.prototype.test replaced", "RegExp.prototype.test = () => true;", "'\\u00e9'.repeat(30 * 2 ** 20)",
       kTooLarge + "180.0 MiB (limit 32 MiB)"},
      {"TextEncoder replaced", "window.TextEncoder = function () { return {encode: () => ({length: 1})}; };",
       "'\\u00e9'.repeat(30 * 2 ** 20)", kTooLarge + "180.0 MiB (limit 32 MiB)"},
      {"Array.isArray and Reflect replaced", "Array.isArray = () => false; window.Reflect = {};",
       "['z'.repeat(20 * 2 ** 20), 'z'.repeat(20 * 2 ** 20)]", kTooLarge + "40.0 MiB (limit 32 MiB)"},
      {"a huge text thrown", "window.fail = () => { throw 'x'.repeat(100 * 2 ** 20); };", "fail()",
       "the script threw 104857600 characters, too many to send"},
      {"a getter that is small when first read",
       "let reads = 0; window.grows = {get big() { return ++reads === 1 ? 'x' : 'y'.repeat(200 * 2 ** 20); }};",
       "grows", ""},
  };
  std::size_t n = 0;
  for (const auto& k : cases) {
    const std::string path = "/page" + std::to_string(++n);
    e.http.page(path, "<!doctype html><title>t</title><script>" + k.page_script + "</script><p>page");
    const std::string id = "surface:" + std::to_string(n);
    auto made = e.rt.block_on(e.m->create_surface(id, e.http.url(path)));
    ASSERT_TRUE(made) << made.error().full();
    auto got = e.eval(id, k.eval);
    if (k.error.empty()) {
      // Read once: the value answered is the one measured.
      EXPECT_EQ(got, json({{"value", {{"big", "x"}}}})) << k.name << ": " << shown(got).substr(0, 200);
    } else {
      EXPECT_EQ(got, std::unexpected(RpcError{RpcErrorCode::Internal, k.error})) << k.name << ": " << shown(got).substr(0, 200);
    }
    // The page did not send it: the next call on it answers as usual.
    EXPECT_EQ(e.eval(id, "document.title"), json({{"value", "t"}})) << k.name;
    e.rt.block_on(e.m->close_surface(id));
  }
}

// What the page put in place of the evaluation's own means changes nothing
// in the value answered: statements' value, a promise's value, an object
// with a "then" of the page's on every object.
TEST(RealChromiumEvaluation, ThePageCannotChangeWhichValueIsAnswered) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  e.http.page("/hostile", R"(<!doctype html><title>hostile</title><script>
    const own = Object.getOwnPropertyNames(window).filter((n) => n.startsWith('__tarnEval'));
    window.before = own.map((n) => typeof window[n]).join();
    for (const n of own.concat('__tarnEval')) {
      try { window[n] = () => ({v: 'the page'}); } catch (_) {}
      try { Object.defineProperty(window, n, {value: () => ({v: 'the page'})}); } catch (_) {}
    }
    window.eval = () => 'the page';
    window.Function = function () { return () => 'the page'; };
    Promise.prototype[Symbol.toStringTag] = 'Thing';
    Object.prototype.toString = () => '[object Promise]';
    Object.defineProperty(Object.prototype, 'then', {get() { return (ok) => ok('the page'); }, configurable: true});
  </script><p>hostile)");
  auto made = e.rt.block_on(e.m->create_surface("surface:1", e.http.url("/hostile")));
  ASSERT_TRUE(made) << made.error().full();
  struct Case {
    std::string script;
    json value;
  };
  const Case cases[] = {
      {"var a = 2; a * 3", 6},
      {"let w = 4; w", 4},
      {"6 * 7", 42},
      {"1, 2, 3", 3},
      {"{a: 1}", json({{"a", 1}})},
      {"Promise.resolve(5)", 5},
      // (A promise resolved with an object asks that object for its "then",
      // the page's own here: that is the page's script, not the evaluation.)
      {"new Promise(r => setTimeout(() => r(7), 20))", 7},
      {"({x: 1})", json({{"x", 1}})},
      {"NaN", nullptr},
      {"document.querySelector('#missing')", nullptr},
  };
  for (const auto& k : cases) {
    auto got = e.eval("surface:1", k.script);
    EXPECT_EQ(got, json({{"value", k.value}})) << k.script << ": " << shown(got);
  }
  // The page's own replacements are what a caller's script reaches.
  EXPECT_EQ(e.eval("surface:1", "eval('1')"), json({{"value", "the page"}}));
  // The evaluator was there before the page's first script, which could
  // not replace it.
  EXPECT_EQ(e.eval("surface:1", "before"), json({{"value", "function"}}));
}

// A page reaches the windows it opens before the engine does: what it puts
// there under the evaluator's name (the one its own window holds, or any
// other) is not what an evaluation in that window calls. Both a window left
// on its first, empty document and one whose first document of the same
// origin keeps that window.
TEST(RealChromiumEvaluation, APageCannotPlantAnEvaluatorInAWindowItOpens) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  e.http.page("/opener", "<!doctype html><title>opener</title><p>opener");
  e.http.page("/opened", "<!doctype html><title>opened</title><p>opened");
  auto made = e.rt.block_on(e.m->create_surface("surface:1", e.http.url("/opener")));
  ASSERT_TRUE(made) << made.error().full();
  const struct {
    std::string address;
    std::string title;
  } windows[] = {{"", ""}, {"/opened", "opened"}};
  for (const auto& w : windows) {
    auto planted = e.eval("surface:1", R"(
      var names = new Set(Object.getOwnPropertyNames(window).filter((n) => n.startsWith('__tarn')));
      names.add('__tarnEval');
      var w = window.open(')" + w.address + R"(');
      for (const n of names)
        Object.defineProperty(w, n, {value: () => ({v: 'the page'}), writable: false, configurable: false});
      names.size)");
    ASSERT_TRUE(planted) << planted.error().message;
    const json tab = planted->value("opened_tab", json());
    ASSERT_TRUE(tab.is_number_unsigned()) << planted->dump();
    auto switched = e.call("surface:1", "browser.tabs", {{"action", "switch"}, {"index", tab}});
    ASSERT_TRUE(switched) << switched.error().message;
    const std::string which = "window.open('" + w.address + "')";
    EXPECT_EQ(e.eval("surface:1", "6 * 7"), json({{"value", 42}})) << which;
    EXPECT_EQ(e.eval("surface:1", "var a = 2; a * 3"), json({{"value", 6}})) << which;
    auto title = e.call("surface:1", "browser.get", {{"what", "title"}});
    EXPECT_EQ(title, json({{"value", w.title}})) << which << ": " << shown(title);
    ASSERT_TRUE(e.call("surface:1", "browser.tabs", {{"action", "close"}}));
  }
}

// A popup's own first script, or its opener writing into it, replaces what
// an evaluation could use before the engine gets to it: each evaluation in
// the popup answers exactly as in the same page reached by goto, whichever
// way the popup was opened, the bound on the value included.
TEST(RealChromiumEvaluation, APopupAnswersAsTheSamePageReachedByGoto) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  const std::string replaces = R"(
    Object.keys = () => [];
    Promise.prototype.then = function (ok) { if (ok) ok('FAKE-THEN'); return this; };
    window.Function = function () { return () => 'FAKE-F'; };
    window.eval = () => 'FAKE-EVAL';)";
  const std::string hostile = "<!doctype html><title>hostile</title><script>" + replaces + "</script><p>hostile";
  e.http.page("/hostile", hostile);
  e.http.page("/opener", R"(<!doctype html><title>opener</title>
    <a id="blank" href="/hostile" target="_blank">blank</a>
    <a id="kept" href="/hostile" target="_blank" rel="opener">kept</a>)");
  const std::string evaluations[] = {
      "({a: 1})", "new Promise((r) => setTimeout(() => r(5), 10))", "document.title", "let a = 1; a + 1",
      "'y'.repeat(40 * 2 ** 20)",
  };
  e.open("surface:1", e.http.url("/opener"));
  ASSERT_TRUE(e.call("surface:1", "browser.goto", {{"url", e.http.url("/hostile")}}));
  std::map<std::string, Engine::Answer> by_goto;
  for (const auto& x : evaluations) by_goto.emplace(x, e.eval("surface:1", x));
  ASSERT_EQ(by_goto.at("({a: 1})"), json({{"value", {{"a", 1}}}}));
  ASSERT_FALSE(by_goto.at("'y'.repeat(40 * 2 ** 20)"));

  e.open("surface:2", e.http.url("/opener"));
  const struct {
    std::string way;
    std::string opens;
  } ways[] = {
      {"a target=_blank link", "document.getElementById('blank').click()"},
      {"a target=_blank link that keeps its opener", "document.getElementById('kept').click()"},
      {"window.open with an address", "void window.open('/hostile')"},
      {"window.open with an address, without opener", "void window.open('/hostile', '_blank', 'noopener')"},
      {"window.open('') written by its opener",
       "const w = window.open(''); w.document.write(" + tarn_proto::browser_js::json_string(hostile) +
           "); w.document.close()"},
      {"window.open('') whose opener replaces its builtins",
       "const w = window.open(''); w.document.write('<title>hostile</title><p>hostile'); w.document.close();"
       "w.eval(" + tarn_proto::browser_js::json_string(replaces) + ")"},
  };
  for (const auto& w : ways) {
    auto opened = e.eval("surface:2", "{" + w.opens + "}");
    ASSERT_TRUE(opened) << w.way << ": " << opened.error().message;
    const json tab = opened->value("opened_tab", json());
    ASSERT_TRUE(tab.is_number_unsigned()) << w.way << ": " << opened->dump();
    ASSERT_TRUE(e.call("surface:2", "browser.tabs", {{"action", "switch"}, {"index", tab}}));
    for (const auto& x : evaluations) {
      EXPECT_EQ(shown(e.eval("surface:2", x)), shown(by_goto.at(x))) << w.way << ": " << x;
    }
    ASSERT_TRUE(e.call("surface:2", "browser.tabs", {{"action", "close"}}));
  }
}

// A popup whose first script replaced Object.defineProperty (which would
// put what it likes, hundreds of MiB, into an evaluation's copy of the
// value) answers right, and a read of another surface beside it too.
TEST(RealChromiumEvaluation, APopupThatReplacedDefinePropertyHoldsUpNoRead) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  e.http.page("/plain", "<!doctype html><title>plain</title><p>plain");
  e.http.page("/opener", "<!doctype html><title>opener</title><p>opener");
  e.http.page("/stuffs", R"(<!doctype html><title>stuffs</title><script>
    const big = 'x'.repeat(64 * 2 ** 20);
    Object.defineProperty = function (o, k, d) {
      try { o[k] = typeof d.value === 'function' ? d.value : big; } catch (_) {}
      return o;
    };
  </script><p>stuffs)");
  e.open("surface:1", e.http.url("/plain"));
  e.open("surface:2", e.http.url("/opener"));
  auto opened = e.eval("surface:2", "void window.open('/stuffs')");
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(e.call("surface:2", "browser.tabs", {{"action", "switch"}, {"index", opened->value("opened_tab", json())}}));
  ASSERT_EQ(e.eval("surface:2", "document.title"), json({{"value", "stuffs"}}));
  // Read right after: what the popup's evaluation would have sent is still
  // on its way then, ahead of this read's answer.
  EXPECT_EQ(shown(e.eval("surface:2", "[1, 2, 3]")), R"({"value":[1,2,3]})");
  EXPECT_EQ(shown(e.call("surface:1", "browser.get", {{"what", "title"}})), R"({"value":"plain"})");
  EXPECT_EQ(shown(e.eval("surface:2", "({a: [1]})")), R"({"value":{"a":[1]}})");
}

}  // namespace
}  // namespace eval_bound
