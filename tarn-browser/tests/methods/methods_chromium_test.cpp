// The request methods on real Chromium pages served from loopback.

#include "methods/input_targets.hpp"
#include "methods/real_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_browser::testing::RealChromium;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;

// Each handler appends a word to #out, so one string shows which events fired and in what order.
// Keydowns go to keys as key, code and keyCode, with modifiers added, such as
// Tab:Tab:9:ctrl:shift. The margin above #far makes the page tall enough to scroll, and the blanks
// around Banana are there for the select by label.
constexpr const char* kFormPage = R"(<!doctype html><title>form</title>
<style>#far{margin-top:3000px}</style>
<input id="q" value="old">
<textarea id="notes"></textarea>
<select id="pick"><option value="a">Apple</option><option value="b"> Banana </option></select>
<button id="go" onclick="document.getElementById('out').textContent += 'click;'"
        ondblclick="document.getElementById('out').textContent += 'dbl;'"
        onmouseover="document.getElementById('out').textContent += 'over;'">Go</button>
<button id="hidden" style="display:none" onclick="document.getElementById('out').textContent += 'hidden;'">H</button>
<a id="link" href="/other">Other page</a>
<div id="out"></div>
<div id="far">far below</div>
<script>
  window.keys = [];
  document.addEventListener('keydown', e => keys.push(e.key + ':' + e.code + ':' + e.keyCode +
      (e.ctrlKey ? ':ctrl' : '') + (e.shiftKey ? ':shift' : '')));
</script>)";

// Reads a page value as text for the checks: a string comes back without quotes, anything else as
// its JSON, so innerWidth 427 gives "427" and undefined gives "null". A failed call turns into
// "error: ..." instead of ending the test, so the mismatch prints its cause.
std::string value(RealChromium& c, tarn_browser::testing::CdpPage& page, const std::string& script) {
  auto v = c.call(page, "browser.eval", {{"script", script}});
  if (!v) return "error: " + v.error().message;
  return (*v)["value"].is_string() ? (*v)["value"].get<std::string>() : (*v)["value"].dump();
}

// The steps share one page and its history, so their order matters: the refused back must come
// before the first load, and the refused forward right after /other is loaded, while each is at
// its end of the history.
TEST(RealChromiumMethods, ReadingAndNavigation) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  RealChromium c;
  c.http.page("/form", kFormPage);
  c.http.page("/other", "<!doctype html><title>other</title><p>second page</p>");
  auto page = c.open();

  // Evaluation: numbers, promises, undefined, exceptions and broken text.
  EXPECT_EQ(c.call(*page, "browser.eval", {{"script", "1+1"}}), json({{"value", 2}}));
  // The script's value is a promise that settles after 50 ms. The answer holds the 7 it resolves
  // to, so the call waits for the promise.
  EXPECT_EQ(c.call(*page, "browser.eval", {{"script", "new Promise(r => setTimeout(() => r(7), 50))"}}),
            json({{"value", 7}}));
  // JSON has no undefined, so it reads as null, with the value member still present.
  EXPECT_EQ(c.call(*page, "browser.eval", {{"script", "undefined"}}), json({{"value", nullptr}}));
  // The doubled backslash leaves the escape for the page to read, which makes half a surrogate
  // pair. UTF-8 cannot hold that, so the answer carries U+FFFD, the bytes EF BF BD. The expected
  // literal is split before b because b is a hex digit and would otherwise join the last escape.
  EXPECT_EQ(c.call(*page, "browser.eval", {{"script", "'a\\ud800b'"}}), json({{"value", "a\xEF\xBF\xBD" "b"}}));
  auto thrown = c.call(*page, "browser.eval", {{"script", "throw new Error('nope')"}});
  // An ASSERT, since the lines below read error(), which may only be done when the call failed.
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code, RpcErrorCode::Internal);
  EXPECT_NE(thrown.error().message.find("Error: nope"), std::string::npos) << thrown.error().message;

  // The first history entry has nothing before it.
  EXPECT_EQ(c.call(*page, "browser.back"), std::unexpected(RpcError{RpcErrorCode::NotFound, "no such history entry"}));

  c.load(*page, c.http.url("/form"));
  EXPECT_EQ(c.call(*page, "browser.url"), json({{"title", "form"}, {"url", c.http.url("/form")}}));
  EXPECT_EQ(c.call(*page, "browser.get", {{"what", "title"}}), json({{"value", "form"}}));
  EXPECT_EQ(c.call(*page, "browser.get", {{"what", "value"}, {"target", "#q"}}), json({{"value", "old"}}));
  // The count takes in the button with display:none, hence 2 and not 1.
  EXPECT_EQ(c.call(*page, "browser.get", {{"what", "count"}, {"target", "button"}}), json({{"value", 2}}));
  // The attribute comes back as it is written in the page, "/other", while link_at further down
  // answers with the full URL of the same link.
  EXPECT_EQ(c.call(*page, "browser.get", {{"what", "attr"}, {"target", "#link"}, {"name", "href"}}),
            json({{"value", "/other"}}));
  // Reading from an element that does not exist answers null; acting on one, as a click does, is a
  // not_found error.
  EXPECT_EQ(c.call(*page, "browser.get", {{"what", "text"}, {"target", "#missing"}}), json({{"value", nullptr}}));

  auto snap = c.call(*page, "browser.snapshot", {{"interactive", true}});
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_NE((*snap)["text"].get<std::string>().find("Other page"), std::string::npos) << (*snap)["text"];
  EXPECT_FALSE((*snap)["refs"].empty());

  // A link under a point of the view.
  auto box = c.call(*page, "browser.eval",
                    {{"script", "(() => { const r = document.getElementById('link').getBoundingClientRect();"
                                " return [r.left + r.width / 2, r.top + r.height / 2]; })()"}});
  ASSERT_TRUE(box);
  // The middle of the link is measured in the page, so the test does not depend on fonts or
  // layout. The numbers count from the corner of the view, so nothing may scroll between measuring
  // and asking.
  const double lx = (*box)["value"][0], ly = (*box)["value"][1];
  EXPECT_EQ(c.call(*page, "browser.link_at", {{"x", lx}, {"y", ly}}), json({{"href", c.http.url("/other")}}));
  EXPECT_EQ(c.call(*page, "browser.link_at", {{"x", 1200}, {"y", 700}}), json({{"href", nullptr}}));

  // History: forward is at its end, back and forward move between pages.
  c.load(*page, c.http.url("/other"));
  EXPECT_EQ(c.call(*page, "browser.forward"),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "no such history entry"}));
  // The answer to back is empty and says nothing of the page reached, so the wait below holds the
  // test until /form has loaded before it goes forward again.
  ASSERT_EQ(c.call(*page, "browser.back"), json::object());
  ASSERT_TRUE(c.call(*page, "browser.wait", {{"url_contains", "/form"}, {"load_state", "load"}}));
  ASSERT_EQ(c.call(*page, "browser.forward"), json::object());
  ASSERT_TRUE(c.call(*page, "browser.wait", {{"text", "second page"}}));
  EXPECT_EQ(c.call(*page, "browser.reload"), json::object());
  ASSERT_TRUE(c.call(*page, "browser.wait", {{"text", "second page"}, {"load_state", "load"}}));

  // Zoom changes the page's viewport.
  EXPECT_EQ(c.call(*page, "browser.zoom", {{"step", 1}}), json({{"zoom", 1.1}}));
  // A zoom above the range is brought down to 3.0 and the answer names the value in force, while
  // zero, below, is refused.
  EXPECT_EQ(c.call(*page, "browser.zoom", {{"zoom", 10}}), json({{"zoom", 3.0}}));
  // 1280 / 3 is 426.67, which the page reports as 427.
  EXPECT_EQ(value(c, *page, "innerWidth"), "427");  // 1280 / 3
  EXPECT_EQ(c.call(*page, "browser.zoom", {{"zoom", 0}}),
            std::unexpected(RpcError{RpcErrorCode::InvalidParams, "zoom must be a positive number"}));
  // With neither step nor zoom the call goes back to 1.0; it does not keep the 3.0 set before, as
  // the width of 1280 then confirms.
  EXPECT_EQ(c.call(*page, "browser.zoom"), json({{"zoom", 1.0}}));
  EXPECT_EQ(value(c, *page, "innerWidth"), "1280");
}

// A caller's script runs as an expression when it is one, else as
// statements, and its value is measured in the page before it is sent: one
// too large fails its own call without being sent, and the page answers
// the next call as usual.
TEST(RealChromiumMethods, EvaluationValuesAndTheirBound) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  RealChromium c;
  auto page = c.open();
  // An empty error marks a case that must answer with value; otherwise value is not looked at.
  struct Case {
    std::string script;
    json value;         // when it answers
    std::string error;  // else the start of its message
  };
  // The sizes follow from the bytes sent: 20 Mi of é at six bytes each is 120 MiB, and 6 Mi
  // control characters make 36 MiB, though both texts are shorter than the limit of 32 Mi
  // characters. `{a: 1}` is an object because it is tried as an expression first; as statements it
  // would be a block worth 1.
  const Case cases[] = {
      {"var q = 3; q * 2", 6, ""},
      {"let w = 4; w", 4, ""},
      {"{a: 1}", json({{"a", 1}}), ""},  // an object, as every browser host reads it
      {"function f() {}", json::object(), ""},
      {"var f; function g() {}", nullptr, ""},
      {"'ok'", "ok", ""},
      {"1, 'last'", "last", ""},  // a comma expression is worth its last operand
      {"NaN", nullptr, ""},
      {"-0", nullptr, ""},
      {"10n", nullptr, ""},
      {"[1, undefined, () => 1, NaN]", json::array({1, nullptr, json::object(), nullptr}), ""},
      {"({a: 1, f() {}, u: undefined})", json({{"a", 1}, {"f", json::object()}}), ""},
      {"Promise.resolve([2])", json::array({2}), ""},
      {"Promise.reject(new Error('r'))", nullptr, "Error: r"},
      {"throw new TypeError('t')", nullptr, "TypeError: t"},
      {"throw 'plain words'", nullptr, "plain words"},
      // What would be too long to send is said in few words.
      {"throw 'x'.repeat(2 ** 17)", nullptr, "the script threw 131072 characters, too many to send"},
      {"throw new Error('y'.repeat(2 ** 17))", nullptr, "the script threw "},
      {"Promise.reject('z'.repeat(2 ** 17))", nullptr, "the script threw 131072 characters, too many to send"},
      // An object's names and class would be sent as they are: only its
      // message goes, or that it had none.
      {"throw {['k'.repeat(2 ** 20)]: 1}", nullptr, "the script threw an object without a message"},
      {"throw {message: 'said'}", nullptr, "said"},
      {"throw null", nullptr, "null"},
      {"}{", nullptr, "SyntaxError: "},
      {"Symbol('s')", nullptr, "CDP error -32000: Object couldn't be returned by value"},
      {"window", nullptr, "Object reference chain is too long"},
      {"'a'.repeat(100 * 2 ** 20)", nullptr, "result too large: at least 100.0 MiB (limit 32 MiB)"},
      {"new Promise(r => setTimeout(() => r('b'.repeat(40 * 2 ** 20)), 10))", nullptr,
       "result too large: at least 40.0 MiB (limit 32 MiB)"},
      // One text met forty times is sent forty times; counting stops at the bound.
      {"Array(40).fill('c'.repeat(2 ** 20))", nullptr, "result too large: at least 32.0 MiB (limit 32 MiB)"},
      // Six bytes each, as DevTools writes them (\u00e9).
      {"({text: '\u00e9'.repeat(20 * 2 ** 20)})", nullptr, "result too large: 120.0 MiB (limit 32 MiB)"},
      // Control characters likewise (\u0001).
      {"'\x01'.repeat(6 * 2 ** 20)", nullptr, "result too large: 36.0 MiB (limit 32 MiB)"},
      // Texts each within the bound, all ASCII, counted whole.
      {"({a: 'f'.repeat(20 * 2 ** 20), b: 'g'.repeat(20 * 2 ** 20)})", nullptr,
       "result too large: 40.0 MiB (limit 32 MiB)"},
  };
  // All cases run on the same page, one after another, so a script that left it busy or broken
  // would show in the 1+1 that follows it.
  for (const auto& k : cases) {
    auto got = c.call(*page, "browser.eval", {{"script", k.script}});
    if (k.error.empty()) {
      EXPECT_EQ(got, json({{"value", k.value}})) << k.script;
    } else {
      ASSERT_FALSE(got) << k.script;
      EXPECT_EQ(got.error().code, RpcErrorCode::Internal) << k.script;
      // Only the start is compared, because what follows the message, such as a stack, is not
      // fixed by the case.
      EXPECT_TRUE(got.error().message.starts_with(k.error)) << k.script << ": " << got.error().message;
    }
    // The page is free at once for the next call.
    EXPECT_EQ(c.call(*page, "browser.eval", {{"script", "1+1"}}), json({{"value", 2}})) << k.script;
  }
  // A page that replaces eval afterwards changes no script's value.
  ASSERT_EQ(c.call(*page, "browser.eval", {{"script", "window.eval = () => 'the page'; 0"}}), json({{"value", 0}}));
  // The replaced eval stays for the life of the page, so this comes after the table. The two
  // scripts take both ways: `6 * 7` is an expression, while `var z = 6; z * 7` can only run as
  // statements.
  EXPECT_EQ(c.call(*page, "browser.eval", {{"script", "6 * 7"}}), json({{"value", 42}}));
  EXPECT_EQ(c.call(*page, "browser.eval", {{"script", "var z = 6; z * 7"}}), json({{"value", 42}}));
}

// #out is never cleared, so each expected text repeats what came before it; a new step that fires
// events changes all the later ones.
TEST(RealChromiumMethods, ElementInteraction) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  RealChromium c;
  c.http.page("/form", kFormPage);
  auto page = c.open();
  c.load(*page, c.http.url("/form"));

  EXPECT_EQ(c.call(*page, "browser.hover", {{"target", "#go"}}), json::object());
  EXPECT_EQ(c.call(*page, "browser.click", {{"target", "#go"}}), json::object());
  EXPECT_EQ(c.call(*page, "browser.dblclick", {{"target", "#go"}}), json::object());
  // Hovering gives over, the click gives click, and the double click gives click, click, dbl.
  // There is no second over, as the pointer was already on the button.
  EXPECT_EQ(value(c, *page, "document.getElementById('out').textContent"), "over;click;click;click;dbl;");
  // Hidden: hovering does nothing, a double click is one script click.
  EXPECT_EQ(c.call(*page, "browser.hover", {{"target", "#hidden"}}), json::object());
  EXPECT_EQ(c.call(*page, "browser.dblclick", {{"target", "#hidden"}}), json::object());
  EXPECT_EQ(value(c, *page, "document.getElementById('out').textContent"), "over;click;click;click;dbl;hidden;");
  EXPECT_EQ(c.call(*page, "browser.click", {{"target", "#nothing"}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "no element for `#nothing`"}));

  // Clicking by reference from a snapshot.
  auto snap = c.call(*page, "browser.snapshot", {{"interactive", true}});
  ASSERT_TRUE(snap);
  std::string ref;
  // The reference is looked up by the button's name, since its number depends on what else the
  // snapshot lists. The line after next checks that the snapshot's text shows the same reference
  // as its refs.
  for (const auto& r : (*snap)["refs"])
    if (r["name"] == "Go") ref = r["ref"];
  ASSERT_FALSE(ref.empty()) << (*snap)["text"];
  EXPECT_NE((*snap)["text"].get<std::string>().find("- button \"Go\" [ref=" + ref + "]"), std::string::npos);
  EXPECT_EQ(c.call(*page, "browser.click", {{"target", ref}}), json::object());
  EXPECT_EQ(value(c, *page, "document.getElementById('out').textContent"),
            "over;click;click;click;dbl;hidden;click;");

  // Typing goes key by key; characters outside the basic plane count once.
  EXPECT_EQ(c.call(*page, "browser.fill", {{"target", "#q"}}), json({{"filled", 0}}));
  // The six are a, B, 1, the space, é and the emoji. Counting UTF-16 units would give 7, as the
  // emoji takes two.
  EXPECT_EQ(c.call(*page, "browser.type", {{"target", "#q"}, {"text", "aB1 é😀"}}), json({{"typed", 6}}));
  EXPECT_EQ(value(c, *page, "document.getElementById('q').value"), "aB1 é😀");
  // The first three entries are the first three typed characters, so the clicks and the empty fill
  // before them sent no keydown. The capital B carries no shift mark.
  EXPECT_EQ(value(c, *page, "keys.slice(0, 3).join(',')"), "a:KeyA:65,B:KeyB:66,1:Digit1:49");
  EXPECT_EQ(c.call(*page, "browser.type", {{"target", "#q"}, {"text", ""}}), json({{"typed", 0}}));
  EXPECT_EQ(c.call(*page, "browser.fill", {{"target", "#notes"}, {"text", "line ✓"}}), json({{"filled", 6}}));
  EXPECT_EQ(value(c, *page, "document.getElementById('notes').value"), "line ✓");
  EXPECT_EQ(c.call(*page, "browser.fill", {{"target", "#nope"}, {"text", "x"}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "no element for `#nope`"}));

  // Key combinations on the focused element.
  EXPECT_EQ(c.call(*page, "browser.press", {{"key", "Backspace"}, {"target", "#notes"}}), json::object());
  // Backspace took the ✓, so the fill had left the caret at the end of the text.
  EXPECT_EQ(value(c, *page, "document.getElementById('notes').value"), "line ");
  EXPECT_EQ(c.call(*page, "browser.press", {{"key", "Ctrl+Shift+Tab"}}), json::object());
  // Without a target the press goes to whatever has the focus. Only the last entry is read, and
  // the page's listener sits on the document, so it does not matter which element that is.
  EXPECT_EQ(value(c, *page, "keys[keys.length - 1]"), "Tab:Tab:9:ctrl:shift");
  EXPECT_EQ(c.call(*page, "browser.press", {{"key", "F5"}}),
            std::unexpected(RpcError{RpcErrorCode::InvalidParams, "unknown key `F5`"}));

  // The option is found by its label without the blanks around it, and the answer is its value, b.
  // On an element that is no list, as #q below, the text is set as the value itself.
  EXPECT_EQ(c.call(*page, "browser.select", {{"target", "#pick"}, {"value", "Banana"}}), json({{"value", "b"}}));
  EXPECT_EQ(c.call(*page, "browser.select", {{"target", "#pick"}, {"value", "Cherry"}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "no option matching `Cherry`"}));
  EXPECT_EQ(c.call(*page, "browser.select", {{"target", "#q"}, {"value", "set"}}), json({{"value", "set"}}));

  // Without parameters nothing moves and the call only reports the position.
  EXPECT_EQ(c.call(*page, "browser.scroll"), json({{"found", true}, {"x", 0}, {"y", 0}}));
  auto scrolled = c.call(*page, "browser.scroll", {{"dy", 200}});
  ASSERT_TRUE(scrolled);
  EXPECT_EQ((*scrolled)["y"], 200);
  auto far = c.call(*page, "browser.scroll", {{"target", "#far"}});
  ASSERT_TRUE(far);
  // The margin of 3000 pixels puts #far well down the page. The exact offset depends on the height
  // of the view, so only a lower bound is checked.
  EXPECT_GT((*far)["y"].get<double>(), 2000);
  EXPECT_EQ(c.call(*page, "browser.scroll", {{"target", "#gone"}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "scroll target not found"}));
}

TEST(RealChromiumMethods, WaitsAndScreenshots) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  RealChromium c;
  c.http.page("/slow", R"(<!doctype html><title>slow</title><body><script>
    setTimeout(() => { const d = document.createElement('div'); d.id = 'late';
                       d.textContent = 'arrived "late"'; document.body.appendChild(d); }, 300);
  </script></body>)");
  auto page = c.open();
  c.load(*page, c.http.url("/slow"));

  // Both conditions must hold, and the element appears only after 300 ms. The quotes in its text
  // check that the text reaches the page unbroken.
  auto waited = c.call(*page, "browser.wait", {{"selector", "#late"}, {"text", "arrived \"late\""}});
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_LE((*waited)["waited_ms"].get<std::uint64_t>(), 5000u);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.call(*page, "browser.wait", {{"selector", "#never"}, {"timeout_ms", 250}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "wait timed out after 250 ms waiting for selector `#never`"}));
  // Measured on the steady clock, which clock changes do not move: the wait must last its whole
  // timeout before it fails.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  auto shot = c.call(*page, "browser.screenshot");
  ASSERT_TRUE(shot);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ((*shot)["png_base64"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);
  // The process id keeps test processes running at the same time from writing to one file.
  const auto file = std::filesystem::temp_directory_path() / ("tarn-shot-" + std::to_string(::getpid()) + ".png");
  EXPECT_EQ(c.call(*page, "browser.screenshot", {{"path", file.string()}}), json({{"path", file.string()}}));
  EXPECT_GT(std::filesystem::file_size(file), 1000u);
  std::filesystem::remove(file);
  const std::string missing = "/nonexistent-tarn-dir/shot.png";
  // The missing directory is not created; the system's own error text is passed on after the path.
  EXPECT_EQ(c.call(*page, "browser.screenshot", {{"path", missing}}),
            std::unexpected(RpcError{RpcErrorCode::Internal, "write " + missing + ": No such file or directory"}));
}

}  // namespace

// Text and keys go to the element named or nowhere: never to the element
// that held the focus before.
TEST(RealChromiumMethods, InputGoesOnlyToTheElementNamed) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  RealChromium c;
  c.http.page("/targets", tarn_browser::testing::kTargetsPage);
  auto page = c.open();
  c.load(*page, c.http.url("/targets"));
  for (const auto& k : tarn_browser::testing::input_cases()) {
    // Each case starts from the same text, focus and key count. The script's last operand is the
    // id of the focused element, so "box" also proves that the focus arrived. Nothing else is put
    // back: edits to the other elements and the count of clicks last through the loop.
    ASSERT_EQ(value(c, *page, tarn_browser::testing::kFocusTheBox), "box");
    auto r = c.call(*page, k.method, k.params);
    EXPECT_EQ(r ? r->dump() : std::string(tarn_proto::wire_name(r.error().code)) + ": " + r.error().message, k.answer)
        << k.method << " " << k.params;
    EXPECT_EQ(value(c, *page, k.check), k.seen) << k.method << " " << k.params;
  }
}

// Errors say what went wrong in words an agent can act on.
TEST(RealChromiumMethods, ErrorsSayWhatToDoNext) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  RealChromium c;
  c.http.page("/report", R"(<!doctype html><title>report</title><h1>Report</h1>
<button id="go" onclick="window.clicks = (window.clicks || 0) + 1">Slow report</button>
<input id="q"><a href="/other">Other</a>)");
  c.http.page("/other", "<!doctype html><title>other</title><p>second page</p>");
  auto page = c.open();
  c.load(*page, c.http.url("/report"));
  auto snap = c.call(*page, "browser.snapshot", {{"interactive", true}});
  ASSERT_TRUE(snap) << snap.error().message;
  // Added only when the target has the form of a reference such as e2; a selector like #go gets
  // the plain message.
  const std::string stale = ": element references last until the page changes, so take a new snapshot";
  // One text for all eight methods that take a selector, so they must refuse it in the same words.
  const std::string bad = "invalid_params: not a valid CSS selector: `text=Slow report`";
  struct Case {
    std::string method;
    json params;
    std::string answer;  // the error as "code: message"
  };
  // In the last case the load state is already met, so the message names only the text still
  // awaited. A timeout of 0 still gives the usual timeout error.
  const Case before[] = {
      {"browser.click", {{"target", "text=Slow report"}}, bad},
      {"browser.type", {{"target", "text=Slow report"}, {"text", "x"}}, bad},
      {"browser.fill", {{"target", "text=Slow report"}, {"text", "x"}}, bad},
      {"browser.press", {{"key", "a"}, {"target", "text=Slow report"}}, bad},
      {"browser.select", {{"target", "text=Slow report"}, {"value", "x"}}, bad},
      {"browser.scroll", {{"target", "text=Slow report"}}, bad},
      {"browser.get", {{"what", "text"}, {"target", "text=Slow report"}}, bad},
      {"browser.wait", {{"selector", "text=Slow report"}}, bad},
      {"browser.wait", {{"selector", "#done"}, {"timeout_ms", 300}},
       "not_found: wait timed out after 300 ms waiting for selector `#done`"},
      {"browser.wait", {{"load_state", "load"}, {"text", "Done"}, {"timeout_ms", 0}},
       "not_found: wait timed out after 0 ms waiting for text `Done`"},
  };
  const auto outcome = [](const tarn_browser::methods::Answer& r) {
    return r ? r->dump() : std::string(tarn_proto::wire_name(r.error().code)) + ": " + r.error().message;
  };
  for (const auto& k : before) EXPECT_EQ(outcome(c.call(*page, k.method, k.params)), k.answer) << k.params;
  // None of the refused calls clicked the button. String() is needed because a bare undefined
  // would come back as null.
  EXPECT_EQ(value(c, *page, "String(window.clicks)"), "undefined");

  // References of the page before a navigation name nothing after it.
  c.load(*page, c.http.url("/other"));
  // The snapshot above gave out e2 and e3, and the load of /other ended them. Actions on them fail
  // with the advice to take a new snapshot, while get answers null as for any element that is not
  // there.
  const Case after[] = {
      {"browser.click", {{"target", "e2"}}, "not_found: no element for `e2`" + stale},
      {"browser.type", {{"target", "e3"}, {"text", "x"}}, "not_found: no element for `e3`" + stale},
      {"browser.scroll", {{"target", "e3"}}, "not_found: scroll target not found" + stale},
      // A selector of the page's own finds nothing, and says only that.
      {"browser.click", {{"target", "#go"}}, "not_found: no element for `#go`"},
      // What is not there reads as nothing.
      {"browser.get", {{"what", "text"}, {"target", "e2"}}, R"({"value":null})"},
  };
  for (const auto& k : after) EXPECT_EQ(outcome(c.call(*page, k.method, k.params)), k.answer) << k.params;
}
