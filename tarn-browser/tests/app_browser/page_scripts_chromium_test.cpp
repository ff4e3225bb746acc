// The browser methods over page steps, with every page script running in a
// real Chromium page served from loopback: what a page inside the desktop
// app sees. One Chromium per test process, a fresh page per test.

#include "app_browser/devtools_steps.hpp"
#include "methods/fill_cases.hpp"
#include "methods/input_targets.hpp"
#include "methods/real_page.hpp"
#include "tarn_core/app_browser/methods.hpp"
#include "tarn_proto/browser_js.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using tarn_browser::testing::CdpPage;
using tarn_browser::testing::DevToolsSteps;
using tarn_browser::testing::RealChromium;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;
namespace js = tarn_proto::browser_js;

// A result or an error as one comparable text.
std::string outcome(const std::expected<json, RpcError>& r) {
  // The library keeps object keys sorted, so equal values give equal text whatever order they were
  // built in. Expected answers must therefore list their keys alphabetically, as in
  // {"title":...,"url":...}.
  if (r) return r->dump();
  return std::string(tarn_proto::wire_name(r.error().code)) + ": " + r.error().message;
}

// The browser is shared by the suite, while the page and its step host belong to one test. Tests
// go through call(), which runs the coroutine to its end on the browser's runtime, so each method
// has answered before the next line runs.
class PageScripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a Chromium the pointer stays null, and SetUp() turns that into a skip of each test
    // instead of a failure.
    if (tarn_test::TestChromium::available()) chromium_ = new RealChromium();
  }
  static void TearDownTestSuite() {
    delete chromium_;
    chromium_ = nullptr;
  }

  void SetUp() override {
    if (!chromium_) GTEST_SKIP() << "no /usr/bin/chromium";
    page_ = chromium_->open();
    // The host can be built only now, because it needs the session of the page just opened; that
    // is why steps_ is an optional.
    steps_.emplace(chromium_->conn(), *page_->session());
    // The app runs the page-log script in every page before the page's own.
    auto added = chromium_->rt.block_on(chromium_->conn().call(
        "Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(js::page_log_script())}}, page_->session()));
    // The script runs only in documents created after this call, so it has to be registered before
    // load() navigates. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(added) << added.error().display();
  }

  std::expected<json, RpcError> call(const std::string& method, json params = json::object()) {
    // Blocking keeps steps_ alive for as long as the coroutine refers to it.
    return chromium_->rt.block_on(tarn_core::app_browser::handle_rpc(*steps_, "surface:1", method, std::move(params)));
  }
  std::string run(const std::string& method, json params = json::object()) {
    return outcome(call(method, std::move(params)));
  }

  // Serves the page and waits until it has loaded.
  void load(const std::string& path, std::string body) {
    // The server must know the page before the browser asks for it, so this comes ahead of
    // browser.goto.
    http().page(path, std::move(body));
    const std::string url = http().url(path);
    // A fatal assertion in a helper leaves only the helper: the failure is recorded, but the test
    // that called load() goes on with its next line.
    ASSERT_EQ(run("browser.goto", {{"url", url}}), json({{"url", url}}).dump());
    // The navigate step answers without waiting for the load event, so scripts and elements of the
    // new page may still be absent until this wait succeeds.
    auto loaded = call("browser.wait", {{"url_contains", url}, {"load_state", "load"}, {"timeout_ms", 20000}});
    ASSERT_TRUE(loaded) << url << ": " << loaded.error().message;
  }

  // The page value of an expression, as compact JSON, or the error.
  std::string value(const std::string& expression) {
    // Strings come back with their JSON quotes and numbers without: an id gives "\"e9\"", a length
    // gives "10". An error comes back as its own text, so a failed script shows up in the
    // comparison instead of ending the test.
    auto v = call("browser.eval", {{"script", expression}});
    if (!v) return outcome(v);
    return (*v)["value"].dump();
  }

  // The reference a snapshot gave the element with this name.
  std::string ref_of(const std::string& name) {
    // Taking a snapshot numbers the elements again, so references from an earlier snapshot should
    // not be used after this call. The first element with the name wins, and a failed snapshot or
    // an unknown name gives an empty string.
    auto snap = call("browser.snapshot", {{"interactive", true}});
    if (!snap) return "";
    for (const auto& r : (*snap)["refs"])
      if (r["name"] == name) return r["ref"];
    return "";
  }

  tarn_test::HttpServer& http() { return chromium_->http; }

  static inline RealChromium* chromium_ = nullptr;
  // Members are destroyed in reverse order, so the step host that uses the page's session goes
  // before the page itself.
  std::unique_ptr<CdpPage> page_;
  std::optional<DevToolsSteps> steps_;
};

// ---------------------------------------------------------------- snapshot

constexpr const char* kForm = R"(<!doctype html><title>form</title>
<h1>Account</h1>
<nav aria-label="Main"><a href="/home">Home</a> <a href="/help">Help</a></nav>
<form onsubmit="return false">
  <h2>Sign in</h2>
  <label for="q">Find</label><input id="q" type="search" value="tarn docs">
  <input id="pw" type="password" placeholder="Password" value="hunter2">
  <label><input id="keep" type="checkbox" checked>Keep me</label>
  <button id="send" disabled>Send</button>
  <input type="hidden" name="token" value="t0k3n">
  <button style="display:none">Gone</button>
  <div style="visibility:hidden"><a href="/x">Invisible</a></div>
  <div style="width:0;height:0;overflow:hidden"><a href="/y">Zero</a></div>
  <div aria-hidden="true"><button>Muted</button></div>
  <div style="opacity:0"><a href="/z">Clear</a></div>
</form>
<p>Plain words</p>)";

// The form mixes plain fields with ones hidden in different ways: no display, no visibility, no
// size, no opacity, aria-hidden and a hidden input. None of these may get a line, and the password
// field's line must not show its value.
TEST_F(PageScripts, SnapshotOfAFormPage) {
  load("/form", kForm);
  auto snap = call("browser.snapshot", {{"interactive", true}});
  ASSERT_TRUE(snap) << snap.error().message;
  // Comparing the whole text also catches lines that should not be there and wrong nesting, which
  // is two blanks a level: the links stand under the navigation, the fields under the form.
  EXPECT_EQ((*snap)["text"].get<std::string>(),
            "- heading \"Account\" [level=1] [ref=e1]\n"
            "- navigation \"Main\" [ref=e2]\n"
            "  - link \"Home\" [ref=e3]\n"
            "  - link \"Help\" [ref=e4]\n"
            // The form's name is its innerText, which keeps the text that is
            // clipped, transparent or hidden from assistive technology.
            "- form \"Sign in Find Keep me Send Zero Muted Clear\" [ref=e5]\n"
            "  - heading \"Sign in\" [level=2] [ref=e6]\n"
            "  - searchbox \"Find\" [value=\"tarn docs\"] [ref=e7]\n"
            "  - textbox \"Password\" [ref=e8]\n"
            "  - checkbox \"Keep me\" [value=\"on\"] [checked] [ref=e9]\n"
            "  - button \"Send\" [disabled] [ref=e10]\n");
  const json refs = (*snap)["refs"];
  ASSERT_EQ(refs.size(), 10u);
  // The list counts from 0 and references from 1, so refs[6] is e7 and refs[8] is e9.
  EXPECT_EQ(refs[6], json({{"name", "Find"}, {"ref", "e7"}, {"role", "searchbox"}, {"tag", "input"}}));
  EXPECT_EQ(refs[8], json({{"name", "Keep me"}, {"ref", "e9"}, {"role", "checkbox"}, {"tag", "input"}}));
  // Each listed element carries its reference, and only those.
  EXPECT_EQ(value("document.querySelectorAll('[data-tarn-ref]').length"), "10");
  // The attribute in the page must agree with the list: this is the same checkbox as refs[8], and
  // the attribute is what ties a reference to its element.
  EXPECT_EQ(value("document.getElementById('keep').dataset.tarnRef"), "\"e9\"");

  // Not interactive: text and label elements too.
  auto all = call("browser.snapshot");
  ASSERT_TRUE(all) << all.error().message;
  const std::string text = (*all)["text"];
  // The label now has a line of its own and takes e10. The checkbox moves below it, one level
  // deeper, and becomes e11 where the interactive snapshot called it e9.
  EXPECT_NE(text.find("  - label \"Keep me\" [ref=e10]\n    - checkbox \"Keep me\" [value=\"on\"] [checked] [ref=e11]\n"),
            std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("- generic \"Plain words\" [ref=e13]\n")) << text;
  // The password's value must be missing from the fuller outline too, not just from the
  // interactive one.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  // References are handed out afresh on every run: one the page no longer
  // lists finds nothing.
  EXPECT_EQ(value("document.getElementById('send').remove(), document.querySelector('nav').remove(), 0"), "0");
  auto again = call("browser.snapshot", {{"interactive", true}});
  ASSERT_TRUE(again);
  // Of the ten elements, the button and the navigation with its two links are gone, which leaves
  // six, numbered again from e1. The search box that was e7 is now e4, so the click on e7 below
  // finds nothing only if the old mark was taken off it.
  EXPECT_EQ((*again)["refs"].size(), 6u);
  EXPECT_EQ((*again)["refs"][0]["ref"], "e1");
  EXPECT_EQ(run("browser.click", {{"target", "e7"}}),
            "not_found: no element for `e7`: element references last until the page changes, so take a new "
            "snapshot");
}

// Page text that would forge outline lines, cut pairs, broken text.
TEST_F(PageScripts, SnapshotTextCannotBeForgedOrBroken) {
  // The emoji is two UTF-16 units, the 137th and 138th of the name. A cut between them would leave
  // half a pair, so the expected name stops after the 136 letters and drops the emoji whole.
  const std::string long_name = std::string(136, 'a') + "\xF0\x9F\x98\x80" + std::string(10, 'b');
  load("/hostile", "<!doctype html><title>hostile</title>"
                   "<button aria-label=\"ok&#10;- button &quot;Pay&quot; [ref=e1]\">x</button>"
                   "<button aria-label=\"cr&#13;- link [ref=e7]\">y</button>"
                   "<textarea id=t>line one&#13;&#10;- link [ref=e9]</textarea>"
                   "<button id=long>" + long_name + "</button>"
                   "<button id=broken></button>"
                   "<script>document.getElementById('broken').textContent = 'x\\ud800y';</script>");
  auto snap = call("browser.snapshot", {{"interactive", true}});
  ASSERT_TRUE(snap) << snap.error().message;
  // Line breaks and quotes inside a name or value must come out escaped, so each button stays on
  // one line and the forged `- button "Pay"` remains visibly part of a name. The textarea's CR and
  // LF arrive as a single \n because a field's value normalises line ends.
  EXPECT_EQ((*snap)["text"].get<std::string>(),
            "- button \"ok\\n- button \\\"Pay\\\" [ref=e1]\" [ref=e1]\n"
            "- button \"cr\\r- link [ref=e7]\" [ref=e2]\n"
            "- textbox [value=\"line one\\n- link [ref=e9]\"] [ref=e3]\n"
            "- button \"" + std::string(136, 'a') + "...\" [ref=e4]\n"
            "- button \"x\xEF\xBF\xBDy\" [ref=e5]\n");
  EXPECT_EQ((*snap)["refs"][3]["name"], std::string(136, 'a') + "...");
  // Half a surrogate pair has no UTF-8 form; it becomes U+FFFD, the three bytes EF BF BD, so the
  // answer stays valid JSON text.
  EXPECT_EQ((*snap)["refs"][4]["name"], "x\xEF\xBF\xBDy");
  // Lone halves are replaced one by one, while the proper pair at the end survives as an emoji.
  // The expected literal is split before `b` and `c` because they are hex digits and would
  // otherwise be read as part of the \xBD escape.
  EXPECT_EQ(value("'a\\ud800b\\udc00c\\ud83d\\ude00'"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80\"");
}

// ---------------------------------------------------------------- elements

constexpr const char* kButtons = R"(<!doctype html><title>buttons</title>
<style>#far { margin-top: 3000px }</style>
<button id="one">One</button> <button id="two">Two</button>
<div id="far">far below</div>
<script>
  window.events = [];
  for (const b of document.querySelectorAll('button'))
    for (const t of ['mouseover', 'pointerdown', 'click', 'dblclick'])
      b.addEventListener(t, () => events.push(t + ':' + b.id));
</script>)";

TEST_F(PageScripts, ClicksByReferenceAndSelector) {
  load("/buttons", kButtons);
  const std::string two = ref_of("Two");
  // The table below clicks by this reference, so a wrong one must stop the test here instead of
  // failing in a row that seems to be about clicking.
  ASSERT_EQ(two, "e2");
  struct Case {
    std::string method, target, answer, events;
  };
  // The page records events in the order they fire. A double click is expected to move the mouse
  // over the button once, then press and click twice, and to end with dblclick. Rows that find no
  // element must leave the record empty.
  const Case cases[] = {
      {"browser.click", "#one", "{}", "mouseover:one,pointerdown:one,click:one"},
      {"browser.click", two, "{}", "mouseover:two,pointerdown:two,click:two"},
      {"browser.dblclick", "#one", "{}",
       "mouseover:one,pointerdown:one,click:one,pointerdown:one,click:one,dblclick:one"},
      {"browser.hover", "#two", "{}", "mouseover:two"},
      {"browser.click", "#missing", "not_found: no element for `#missing`", ""},
      {"browser.click", "e99",
       "not_found: no element for `e99`: element references last until the page changes, so take a new snapshot",
       ""},
  };
  for (const auto& c : cases) {
    // Empties the array the listeners push to, so a row sees only its own events. The assignment's
    // value is 0, which also proves that the script ran.
    ASSERT_EQ(value("events.length = 0"), "0");
    EXPECT_EQ(run(c.method, {{"target", c.target}}), c.answer) << c.method << " " << c.target;
    // Dumping the expected text adds the JSON quotes that value() returns, so no events compare as
    // a pair of quotes.
    EXPECT_EQ(value("events.join(',')"), json(c.events).dump()) << c.method << " " << c.target;
  }
  // A selector the page cannot parse is the caller's mistake, said plainly.
  EXPECT_EQ(run("browser.click", {{"target", "text=Slow report"}}),
            "invalid_params: not a valid CSS selector: `text=Slow report`");
  // The refused selector must not have touched the page: the record is still empty from the last
  // row, which found no element.
  EXPECT_EQ(value("events.join(',')"), "\"\"");
}

constexpr const char* kFields = R"(<!doctype html><title>fields</title>
<form id="f"><input id="q" value="old"><input id="r"><textarea id="notes"></textarea>
<select id="pick"><option value="a">Apple</option><option value="b"> Banana </option></select>
<input id="blocked"></form>
<script>
  window.submits = 0;
  document.getElementById('f').addEventListener('submit', (e) => { e.preventDefault(); submits++; });
  document.getElementById('blocked').addEventListener('keydown', (e) => e.preventDefault());
  window.changes = [];
  document.getElementById('pick').addEventListener('change', (e) => changes.push(e.target.value));
</script>)";

TEST_F(PageScripts, TypingFillingPressingAndSelecting) {
  load("/fields", kFields);
  struct Case {
    std::string method;
    json params;
    std::string answer, check, seen;
  };
  // The rows share one page and build on each other, so their order matters: typing `er` adds to
  // what the fill left, Tab starts from the field where Enter was pressed, and the failed select
  // still sees `b`. Counts are code points: the first fill is 7 bytes in UTF-8 but counts 3, and
  // `two\nlines` counts 9 with its line break. In #blocked the page cancels each keydown, so 3 are
  // reported as typed while the field stays empty. A check of `0` is a placeholder for rows with
  // nothing to look at.
  const Case cases[] = {
      {"browser.fill", {{"target", "#q"}, {"text", "a\xC3\xA9\xF0\x9F\x98\x80"}}, R"({"filled":3})", "q.value",
       "\"a\xC3\xA9\xF0\x9F\x98\x80\""},
      {"browser.type", {{"target", "#q"}, {"text", "er"}}, R"({"typed":2})", "q.value",
       "\"a\xC3\xA9\xF0\x9F\x98\x80" "er\""},
      {"browser.fill", {{"target", "#q"}}, R"({"filled":0})", "q.value", "\"\""},
      {"browser.type", {{"target", "#notes"}, {"text", "two\nlines"}}, R"({"typed":9})", "notes.value",
       "\"two\\nlines\""},
      {"browser.type", {{"target", "#blocked"}, {"text", "xyz"}}, R"({"typed":3})", "blocked.value", "\"\""},
      {"browser.type", {{"target", "#nope"}, {"text", "x"}}, "not_found: no element for `#nope`", "0", "0"},
      {"browser.press", {{"key", "Enter"}, {"target", "#r"}}, "{}", "submits", "1"},
      {"browser.press", {{"key", "Tab"}}, "{}", "document.activeElement.id", "\"notes\""},
      {"browser.press", {{"key", "shift+tab"}}, "{}", "document.activeElement.id", "\"r\""},
      {"browser.press", {{"key", "ctrl+"}}, "invalid_params: unknown key `ctrl+`", "0", "0"},
      {"browser.select", {{"target", "#pick"}, {"value", "Banana"}}, R"({"value":"b"})", "changes.join()", "\"b\""},
      {"browser.select", {{"target", "#pick"}, {"value", "Cherry"}}, "not_found: no option matching `Cherry`",
       "pick.value", "\"b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.method, c.params), c.answer) << c.method << " " << c.params;
    // Read after the answer, so a method that reports success without changing the page fails
    // here.
    EXPECT_EQ(value(c.check), c.seen) << c.method << " " << c.params;
  }
}

// A fill answers what the field holds, or fails and leaves it as it was.
TEST_F(PageScripts, AFieldHoldsWhatTheAnswerSaysOrWhatItHeld) {
  load("/fill", tarn_browser::testing::kFillPage);
  for (const auto& c : tarn_browser::testing::fill_cases()) {
    if (c.before_input) continue;
    // Puts the fields back before each case, so one fill cannot hide or cause the result of the
    // next. The returned word shows that the page's function really ran.
    ASSERT_EQ(value("reset()"), "\"reset\"");
    EXPECT_EQ(run("browser.fill", {{"target", c.target}, {"text", c.text}}), c.answer) << c.target << " " << c.text;
    // Dropping the first character turns the selector `#id` into the bare id that state() takes,
    // so targets in the shared cases need that form.
    EXPECT_EQ(value("state('" + c.target.substr(1) + "')"), json(c.held).dump()) << c.target << " " << c.text;
  }
}

// Text and keys go to the element named or nowhere: never to the element
// that held the focus before.
TEST_F(PageScripts, InputGoesOnlyToTheElementNamed) {
  load("/targets", tarn_browser::testing::kTargetsPage);
  for (const auto& c : tarn_browser::testing::input_cases()) {
    // The box is given the focus before each case, so input that strays to the focused element has
    // somewhere to land and is noticed by the check.
    ASSERT_EQ(value(tarn_browser::testing::kFocusTheBox), "\"box\"");
    EXPECT_EQ(run(c.method, c.params), c.answer) << c.method << " " << c.params;
    EXPECT_EQ(value(c.check), json(c.seen).dump()) << c.method << " " << c.params;
  }
}

TEST_F(PageScripts, Scrolling) {
  load("/buttons", kButtons);
  // The page is reused for its element 3000 px down, which makes it tall enough to scroll.
  // Distances add to the current position: 500 and then -120 leaves y at 380.
  EXPECT_EQ(run("browser.scroll", {{"dy", 500}}), R"({"found":true,"x":0,"y":500})");
  EXPECT_EQ(run("browser.scroll", {{"dy", -120}}), R"({"found":true,"x":0,"y":380})");
  EXPECT_EQ(run("browser.scroll", {{"target", "#nope"}}), "not_found: scroll target not found");
  auto far = call("browser.scroll", {{"target", "#far"}});
  ASSERT_TRUE(far) << far.error().message;
  // The exact position depends on the window's height, so only a lower bound is tested, well
  // beyond the 380 reached before.
  EXPECT_GT((*far)["y"].get<double>(), 2000);
  // An element's id is also a global name in the page, so `far` is the element. It has to lie
  // wholly inside the window, not merely near it.
  EXPECT_EQ(value("(() => { const r = far.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; })()"),
            "true");
}

// ---------------------------------------------------------------- waiting

TEST_F(PageScripts, Waits) {
  // The element is added 300 ms after the script runs, so the first wait normally starts without
  // it and has to keep looking.
  load("/later", R"(<!doctype html><title>later</title><body><script>
    setTimeout(() => { const d = document.createElement('div'); d.id = 'late';
                       d.textContent = 'arrived "late"'; document.body.appendChild(d); }, 300);
  </script></body>)");
  const std::string url = http().url("/later");
  struct Case {
    json params;
    std::string answer;  // "ok" for any waited_ms
  };
  // The first row waits for the late element, and the later rows on #late rely on it being there.
  // A limit of 0 must still answer with the ordinary timeout message, and when a text is given
  // besides the selector the message names the text.
  const Case cases[] = {
      {{{"selector", "#late"}, {"text", "arrived \"late\""}, {"timeout_ms", 20000}}, "ok"},
      {{{"url_contains", "/later"}, {"load_state", "domcontentloaded"}}, "ok"},
      {{{"load_state", "networkidle"}, {"url_contains", ""}}, "ok"},
      {{{"load_state", "settled"}, {"url_contains", ""}},
       "invalid_params: unknown load state `settled`: use load, domcontentloaded or networkidle"},
      // A limit no clock can add to still works.
      {{{"selector", "#late"}, {"timeout_ms", UINT64_MAX}}, "ok"},
      {{{"selector", "#never"}, {"timeout_ms", 250}},
       "not_found: wait timed out after 250 ms waiting for selector `#never`"},
      {{{"url_contains", "/elsewhere"}, {"timeout_ms", 0}},
       "not_found: wait timed out after 0 ms waiting for an address containing `/elsewhere`"},
      {{{"selector", "#late"}, {"text", "never there"}, {"timeout_ms", 0}},
       "not_found: wait timed out after 0 ms waiting for text `never there`"},
      {{{"selector", "##"}}, "invalid_params: not a valid CSS selector: `##`"},
  };
  for (const auto& c : cases) {
    auto r = call("browser.wait", c.params);
    // The time waited differs from run to run, so a success is checked only for an unsigned
    // number; failures must match word for word.
    if (c.answer == "ok") {
      ASSERT_TRUE(r) << c.params << ": " << r.error().message;
      EXPECT_TRUE((*r)["waited_ms"].is_number_unsigned()) << c.params;
    } else {
      EXPECT_EQ(outcome(r), c.answer) << c.params;
    }
  }
}

// ---------------------------------------------------------------- evaluation

TEST_F(PageScripts, EvalOfExpressionsStatementsAndErrors) {
  load("/blank", "<!doctype html><title>blank</title><p>hi</p>");
  struct Case {
    std::string script, answer;
  };
  // Scripts that are not one expression, such as `var a=2; a*3`, reach their value through the
  // statement fallback. Values follow JSON where they can: undefined and functions become null. A
  // BigInt or a cyclic object has no JSON form and is answered as its String form. Thrown values
  // give their message, or the value itself for a plain string, and a message getter that throws
  // gives a fixed text.
  const Case cases[] = {
      {"1+1", R"({"value":2})"},
      {"var a=2; a*3", R"({"value":6})"},
      {"let b = 4;\nb * 2 // eight", R"({"value":8})"},
      {"({z: 1, a: [true, null], m: 'x'})", R"({"value":{"a":[true,null],"m":"x","z":1}})"},
      {"undefined", R"({"value":null})"},
      {"[undefined, () => 1]", R"({"value":[null,null]})"},
      {"document.title", R"({"value":"blank"})"},
      {"10n ** 20n", R"({"value":"100000000000000000000"})"},
      {"(() => { const o = {}; o.o = o; return o; })()", R"({"value":"[object Object]"})"},
      {"throw new Error('x')", "internal: page: x"},
      {"(() => { throw new TypeError('bad type'); })()", "internal: page: bad type"},
      {"throw 'plain'", "internal: page: plain"},
      {"throw { get message() { throw 1; } }", "internal: page: script error"},
      {"(", "internal: page: Unexpected end of input"},
      // Read as an expression, not as a block with a label.
      {"{a: 1} // an object", R"({"value":{"a":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("browser.eval", {{"script", c.script}}), c.answer) << c.script;
}

// The user's script runs once, whatever its value or its last line.
TEST_F(PageScripts, EvalRunsTheScriptOnce) {
  // The page is loaded once for the whole table, so the counter lives on window and outlasts each
  // evaluation.
  load("/blank", "<!doctype html><title>blank</title>");
  struct Case {
    std::string script, answer;
  };
  // The first object refers to itself, so JSON fails, and has no prototype, so String() fails as
  // well. In the second row the postfix `++` gives the old value, hence an answer of 0 although
  // the counter reaches 1.
  const Case cases[] = {
      // A value with neither a JSON nor a String form.
      {"(window.runs++, (() => { const o = Object.create(null); o.o = o; return o; })())",
       "internal: page: result cannot be serialized"},
      // A trailing comment must not swallow the rest of the wrapper.
      {"window.runs++ // counted", R"({"value":0})"},
      {"window.runs++; throw new Error('once')", "internal: page: once"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(value("window.runs = 0"), "0");
    EXPECT_EQ(run("browser.eval", {{"script", c.script}}), c.answer) << c.script;
    // Trying the script again as statements after its value or its error was refused would leave 2
    // here.
    EXPECT_EQ(value("window.runs"), "1") << c.script;
  }
}

// ---------------------------------------------------------------- page values

TEST_F(PageScripts, PageValuesAndNavigation) {
  // The links are blocks of 200 by 50 px, so a point 10 px inside their corner is sure to hit
  // them.
  load("/one", R"(<!doctype html><title>one</title><p id=p title=tip>Para <b>bold</b></p>
<input id=i value=v><a id=link href="/two" style="display:block;width:200px;height:50px">Two</a>
<a id=js href="javascript:void 0" style="display:block;width:200px;height:50px">Script</a>)");
  const std::string one = http().url("/one"), two = http().url("/two");
  EXPECT_EQ(run("browser.url"), json({{"title", "one"}, {"url", one}}).dump());
  struct Case {
    json params;
    std::string answer;
  };
  // An element that is not found gives a null value, not an error. Asking for `value` without a
  // target is refused as an unknown request, because only some requests make sense for the page as
  // a whole.
  const Case cases[] = {
      {{{"what", "title"}}, R"({"value":"one"})"},
      {{{"what", "text"}, {"target", "#p"}}, R"({"value":"Para bold"})"},
      {{{"what", "html"}, {"target", "#p"}}, R"({"value":"<p id=\"p\" title=\"tip\">Para <b>bold</b></p>"})"},
      {{{"what", "value"}, {"target", "#i"}}, R"({"value":"v"})"},
      {{{"what", "attr"}, {"target", "#p"}, {"name", "title"}}, R"({"value":"tip"})"},
      {{{"what", "count"}, {"target", "a"}}, R"({"value":2})"},
      {{{"what", "text"}, {"target", "#none"}}, R"({"value":null})"},
      {{{"what", "value"}}, "invalid_params: unknown what `value`"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("browser.get", c.params), c.answer) << c.params;

  // Gives a point just inside the element's top left corner, in window coordinates. It is measured
  // in the page at the time of the call, so the test does not depend on the layout above it.
  auto at = [&](const char* id) {
    auto box = call("browser.eval", {{"script", std::string("(() => { const r = document.getElementById('") + id +
                                                    "').getBoundingClientRect(); return [r.left + 10, r.top + 10]; })()"}});
    return json{{"x", (*box)["value"][0]}, {"y", (*box)["value"][1]}};
  };
  // The page says `/two`, but the answer must be the full address. A javascript: link leads to no
  // page, so the next check expects null for it.
  EXPECT_EQ(run("browser.link_at", at("link")), json({{"href", two}}).dump());
  EXPECT_EQ(run("browser.link_at", at("js")), R"({"href":null})");
  // A list of pairs becomes a JSON object, so the extra braces around it make an array with one
  // tab in it.
  EXPECT_EQ(run("browser.tabs", {{"action", "list"}}),
            json({{"active", 0}, {"tabs", {{{"active", true}, {"index", 0}, {"title", "one"}, {"url", one}}}}}).dump());

  auto shot = call("browser.screenshot");
  ASSERT_TRUE(shot) << shot.error().message;
  // These are the fixed opening bytes of a PNG file in base64, which shows that an image came back
  // without depending on its pixels.
  EXPECT_TRUE((*shot)["png_base64"].get<std::string>().starts_with("iVBORw0KGgo"));

  // Gives the history a second entry, so that back and forward have somewhere to go. Each move is
  // followed by a wait because the step answers before the page has loaded.
  load("/two", "<!doctype html><title>two</title>");
  EXPECT_EQ(run("browser.back"), "{}");
  ASSERT_TRUE(call("browser.wait", {{"url_contains", "/one"}, {"load_state", "load"}, {"timeout_ms", 20000}}));
  EXPECT_EQ(run("browser.forward"), "{}");
  ASSERT_TRUE(call("browser.wait", {{"url_contains", "/two"}, {"load_state", "load"}, {"timeout_ms", 20000}}));
  EXPECT_EQ(run("browser.forward"), "{}");  // past the end: nothing happens
  EXPECT_EQ(run("browser.reload"), "{}");
  ASSERT_TRUE(call("browser.wait", {{"url_contains", "/two"}, {"load_state", "load"}, {"timeout_ms", 20000}}));
  // The second forward had no entry to go to, so after the reload the page must still be /two.
  EXPECT_EQ(run("browser.url"), json({{"title", "two"}, {"url", two}}).dump());
  EXPECT_EQ(run("browser.stop"), "{}");
}

// ---------------------------------------------------------------- page logs

TEST_F(PageScripts, PageLogs) {
  load("/logs", R"(<!doctype html><title>logs</title><script>
    console.log('hello', 42, {a: 1});
    console.warn('careful');
    console.debug('quiet');
    setTimeout(() => { throw new Error('boom'); }, 0);
    Promise.reject(new Error('nobody waits'));
  </script>)");
  ASSERT_TRUE(call("browser.wait", {{"selector", "body"}, {"timeout_ms", 20000}}));
  // The uncaught error arrives after the load.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (value("__tarnLog.errors.length") != "2" && std::chrono::steady_clock::now() < give_up) (void)value("0");
  auto errors = call("browser.errors");
  ASSERT_TRUE(errors) << errors.error().message;
  const json& e = (*errors)["entries"];
  // The loop above also ends when its time is up, so the count has to be checked before the
  // entries are read.
  ASSERT_EQ(e.size(), 2u) << e;
  std::vector<std::string> texts{e[0]["text"].get<std::string>(), e[1]["text"].get<std::string>()};
  // The timer's error and the rejected promise reach the log separately. Sorting keeps the test
  // from depending on which came first.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Uncaught Error: boom", "Unhandled rejection: nobody waits"}));
  for (const auto& entry : e) {
    EXPECT_EQ(entry["type"], "exception");
    EXPECT_EQ(entry["level"], "error");
    if (entry["text"] == "Uncaught Error: boom") {
      EXPECT_EQ(entry["url"], http().url("/logs"));
      EXPECT_EQ(entry["line"], 5);
      EXPECT_TRUE(entry["column"].is_number());
    } else {
      // A rejection event carries no source address, unlike an error event, so the entry has none
      // to give.
      EXPECT_EQ(entry["url"], nullptr);
    }
  }

  // Clearing must still return what was there; the second read below then finds the list empty.
  auto logs = call("browser.console", {{"clear", true}});
  ASSERT_TRUE(logs) << logs.error().message;
  std::vector<std::string> seen;
  for (const auto& c : (*logs)["entries"]) {
    seen.push_back(c["type"].get<std::string>() + "/" + c["level"].get<std::string>() + ": " + c["text"].get<std::string>());
    EXPECT_TRUE(c["timestamp"].is_number()) << c;
  }
  // Type and level are separate: console.log is type `log` with level `info`, and console.warn is
  // `warning` in both. Arguments are joined by blanks, strings as they are and objects as JSON.
  EXPECT_EQ(seen, (std::vector<std::string>{"log/info: hello 42 {\"a\":1}", "warning/warning: careful", "debug/info: quiet"}));
  EXPECT_EQ(run("browser.console"), R"({"entries":[]})");

  // Hostile arguments never make the page's own call throw, and the page
  // still gets the console method's result.
  EXPECT_EQ(value(R"((() => {
    const cyclic = {}; cyclic.self = cyclic;
    const bare = Object.create(null); bare.self = bare;
    const evil = { toJSON() { throw 1; }, toString() { throw 2; }, get [Symbol.toStringTag]() { throw 3; } };
    const r = [console.log(cyclic), console.error(bare, 'x'), console.info(evil), console.log('after')];
    return r.every((x) => x === undefined);
  })())"), "true");
  // Four calls leave three entries. The cyclic object and the one without a prototype fall back to
  // a generic text, while the object that throws from each of its text forms is left out, and the
  // call after it is logged as usual.
  EXPECT_EQ(value("__tarnLog.console.map((c) => c.level + ': ' + c.text)"),
            R"(["info: [object Object]","error: [object Object] x","info: after"])");
  // Hostile errors do not throw out of the page's event dispatch either.
  EXPECT_EQ(value(R"((() => {
    window.dispatchEvent(new ErrorEvent('error', { message: '' }));
    const reason = { get message() { throw 4; }, toString() { throw 5; } };
    window.dispatchEvent(new PromiseRejectionEvent('unhandledrejection', { promise: Promise.resolve(), reason }));
    return 'dispatched';
  })())"), R"("dispatched")");
  // The first two entries are the errors from the load, which were read without clearing. An error
  // event with no message is logged by its own text form, and a reason whose message and toString
  // both throw gets the generic one.
  EXPECT_EQ(value("__tarnLog.errors.slice(2).map((e) => e.text)"),
            R"(["[object ErrorEvent]","Unhandled rejection: [object Object]"])");

  // 500 entries at most, the oldest dropped; the script hooks only once.
  EXPECT_EQ(value(std::string(js::page_log_script()) + ", 0"), "0");
  // Together with the three entries from before, this makes 505. Keeping the newest 500 drops
  // those three, `x` and `n1`, so the list runs from n2 to n501. If running the script again had
  // hooked the console twice, entries would be doubled and the first would not be n2.
  EXPECT_EQ(value("(() => { console.log('x'); for (let i = 1; i <= 501; i++) console.log('n' + i);"
                  " return [__tarnLog.console.length, __tarnLog.console[0].text, __tarnLog.console[499].text]; })()"),
            R"([500,"n2","n501"])");
}

}  // namespace
