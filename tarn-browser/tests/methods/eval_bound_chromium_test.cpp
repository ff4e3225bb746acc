// What an evaluation answers on the engine's own surfaces with a real
// Chromium, when the page has replaced what it could: the 32 MiB bound on
// the value and the value itself are the evaluation's, not the page's.

#include "tarn_browser/engine.hpp"

#include "live_engine.hpp"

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

}  // namespace
}  // namespace eval_bound
