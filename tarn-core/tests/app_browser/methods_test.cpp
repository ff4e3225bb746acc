// The browser methods over page steps, against a host that records each step
// and answers canned values: which steps each method runs, with which
// scripts, and what it makes of the answers.

#include "tarn_core/app_browser/methods.hpp"

#include <gtest/gtest.h>

#include "app_browser/fake_steps.hpp"
#include "tarn_proto/browser_js.hpp"

using namespace tarn_core::app_browser;
using namespace tarn_test;
namespace js = tarn_proto::browser_js;
using tarn_core::async::Runtime;
using tarn_proto::RpcErrorCode;

namespace {

// Both `browser.url` and `browser.tabs` are expected to run this script. The ops are compared as
// whole strings, so a changed space or field order here fails those cases even if the page would
// answer the same.
constexpr std::string_view kUrlAndTitle = "({url: location.href, title: document.title})";
// A reference such as `e1` has to reach the scripts as this attribute selector, while a CSS
// selector such as `#b` goes in as it stands. Error messages keep the form the caller typed, so
// the expected texts below say `e1` although the scripts hold this selector.
const std::string kRef1 = js::target_selector("e1");  // [data-tarn-ref="e1"]

// The answer of a focusing script for a text field that took the focus.
constexpr std::string_view kTakesText = R"({"found":true,"focused":true,"editable":true,"tag":"input type=text"})";

// The smallest answer an element script can give. It carries no `focused` or `editable`, so on its
// own it serves the cases that end in "no element" and the steps whose focus is not judged, such
// as a pointer or key script.
std::string found_text(bool f) { return f ? R"({"found":true})" : R"({"found":false})"; }
// Wraps the value as a page does after a script ran without throwing. That makes
// `value_of("null")` a script that gave null, which differs from a bare `Json(nullptr)`: the
// latter is a step with no usable answer, which `decode` reports as a script that did not run.
// Malformed text throws from `Json::parse` while the case list is being built, before a case of
// that list has run.
StepResult value_of(std::string_view json_text) { return page_value(Json::parse(json_text)); }

// One call of `handle_rpc` with everything that goes in and everything that must come out. The
// members are filled by position, so a new one placed in the middle shifts the meaning of the
// existing rows.
struct Case {
  const char* name;
  std::string method;
  // Parsed before the call, so it must be valid JSON but need not be an object: `null` and `[1,2]`
  // are used to show that a method with no required parameter accepts them.
  std::string params;  // JSON text
  // Handed out in order, one for each step. A step past the end gets null, so an empty list suits
  // both a method that must run no step and one such as reload, whose answer does not matter.
  std::vector<StepResult> answers;
  // The exact sequence of steps, with nothing left out. An empty list is a strong claim: the
  // method has to refuse its parameters before it touches the page. It also catches a surplus
  // step, which would otherwise just receive null unnoticed.
  std::vector<std::string> ops;
  // Object keys stand in sorted order here, whatever order the page sent them in: an answer with
  // `url` before `title` is expected back as `{"title":...,"url":...}`.
  std::string want;  // outcome()
};

// Runs the cases one after another. The checks are EXPECT, not ASSERT, so a failing case is
// reported under its name and the rest still run.
void run_cases(const std::vector<Case>& cases) {
  Runtime rt(2);
  for (const auto& c : cases) {
    // A new host for each case, so that unused answers and recorded calls of one case cannot leak
    // into the next.
    FakeSteps host(c.answers);
    // The parsed params are a temporary that lives until the end of this full expression.
    // `block_on` waits for the task inside it, so the params and the host outlast the task;
    // starting the task here and waiting for it on a later line would lose that.
    auto r = rt.block_on(handle_rpc(host, "surface:7", c.method, Json::parse(c.params)));
    EXPECT_EQ(outcome(r), c.want) << c.name;
    EXPECT_EQ(host.ops(), c.ops) << c.name;
    // `ops()` drops the surface, so it is checked apart: every step has to go to the surface the
    // call named. A case that ran no steps passes this loop without a check.
    for (const auto& call : host.calls()) EXPECT_EQ(call.surface, "surface:7") << c.name;
  }
}

// Methods that move the page or read from it. For goto, back, forward, reload and stop the step's
// own value is dropped: forward answers `{}` although the step gave 1, and goto echoes the address
// it was sent even when the host says `about:blank`. An error from the host is different and comes
// back unchanged, code and message.
TEST(HandleRpc, NavigationAndPageValues) {
  // The url result has both keys in every case: a missing title becomes null, and an answer of 7,
  // which is no object, makes both null. Parameters are checked in a fixed order, which decides
  // the message when several are wrong: `get` asks for `what` first, and `link_at` asks for `x`
  // before `y` and takes JSON numbers, so `"y":"2"` counts as missing. `get` of `value` with no
  // target is reported as an unknown `what`, not as a missing target. The tabs list is built from
  // the url script as one active entry at index 0.
  run_cases({
      {"url", "browser.url", "{}", {value_of(R"({"url":"http://a/","title":"A"})")},
       {evaluates(kUrlAndTitle)}, R"({"title":"A","url":"http://a/"})"},
      {"url with fields missing", "browser.url", "{}", {value_of(R"({"url":"http://a/"})")},
       {evaluates(kUrlAndTitle)}, R"({"title":null,"url":"http://a/"})"},
      {"url params not an object", "browser.url", "[1,2]", {value_of("7")},
       {evaluates(kUrlAndTitle)}, R"({"title":null,"url":null})"},
      {"goto", "browser.goto", R"({"url":"https://example.test/x?y"})", {Json(nullptr)},
       {"navigate:https://example.test/x?y"}, R"({"url":"https://example.test/x?y"})"},
      {"goto answers the url sent whatever the step gives", "browser.goto", R"({"url":"a.test"})",
       {Json("about:blank")}, {"navigate:a.test"}, R"({"url":"a.test"})"},
      {"goto text that cannot be an address", "browser.goto", R"({"url":"my notes"})", {}, {},
       "invalid_params: invalid URL `my notes`: type it whole, with its scheme, such as https://example.org/ or "
       "http://localhost:8080/"},
      {"goto an address with a blank", "browser.goto", R"({"url":"https://a.test/my notes"})", {}, {},
       "invalid_params: invalid URL `https://a.test/my notes`: an address holds no blanks or control characters (a "
       "blank is written %20)"},
      {"goto without url", "browser.goto", R"({"url":5})", {}, {}, "invalid_params: missing `url`"},
      {"back", "browser.back", "{}", {Json(nullptr)}, {"back"}, "{}"},
      {"forward", "browser.forward", "null", {Json(1)}, {"forward"}, "{}"},
      {"reload", "browser.reload", "{}", {}, {"reload"}, "{}"},
      {"stop", "browser.stop", "{}", {}, {"stop"}, "{}"},
      {"back fails with the host's error", "browser.back", "{}",
       {host_error(RpcErrorCode::Unsupported, "the tarn app is not keeping up")}, {"back"},
       "unsupported: the tarn app is not keeping up"},
      {"get text of a reference", "browser.get", R"({"what":"text","target":"e1"})", {value_of(R"("hi")")},
       {evaluates(*js::get_expr("text", kRef1, std::nullopt))}, R"({"value":"hi"})"},
      {"get attr by name", "browser.get", R"({"what":"attr","target":"a.x","name":"href"})",
       {value_of("null")}, {evaluates(*js::get_expr("attr", "a.x", "href"))}, R"({"value":null})"},
      {"get title ignores the target", "browser.get", R"({"what":"title","target":"#t"})", {value_of(R"("T")")},
       {evaluates("document.title")}, R"({"value":"T"})"},
      {"get needs what before anything", "browser.get", R"({"target":"#t"})", {}, {},
       "invalid_params: missing `what`"},
      {"get value without a target", "browser.get", R"({"what":"value"})", {}, {},
       "invalid_params: unknown what `value`"},
      {"get unknown word", "browser.get", R"({"what":"Text","target":"#t"})", {}, {},
       "invalid_params: unknown what `Text`"},
      {"link at a point", "browser.link_at", R"({"x":10.5,"y":-2})", {value_of(R"("http://a/b")")},
       {evaluates(js::link_at_expr(10.5, -2))}, R"({"href":"http://a/b"})"},
      {"link at whole numbers", "browser.link_at", R"({"x":3,"y":4})", {value_of("null")},
       {evaluates(js::link_at_expr(3, 4))}, R"({"href":null})"},
      {"link at needs x first", "browser.link_at", R"({"y":"1"})", {}, {}, "invalid_params: missing `x`"},
      {"link at needs a numeric y", "browser.link_at", R"({"x":1,"y":"2"})", {}, {},
       "invalid_params: missing `y`"},
      {"tabs list", "browser.tabs", R"({"action":"list"})", {value_of(R"({"title":"T","url":"u"})")},
       {evaluates(kUrlAndTitle)}, R"({"active":0,"tabs":[{"active":true,"index":0,"title":"T","url":"u"}]})"},
      {"tabs other action", "browser.tabs", R"({"action":"new"})", {}, {},
       "unsupported: this browser has one page; open another with `tarn new-surface --type browser`"},
      {"tabs without action", "browser.tabs", "{}", {}, {}, "invalid_params: missing `action`"},
      {"a method outside the table", "browser.zoom", "{}", {}, {},
       "unsupported: browser.zoom is not available for browsers in the tarn app"},
      {"open is not a page method", "browser.open", R"({"url":"x"})", {}, {},
       "unsupported: browser.open is not available for browsers in the tarn app"},
      {"names match whole", "browser.url2", "{}", {}, {},
       "unsupported: browser.url2 is not available for browsers in the tarn app"},
  });
}

// Actions on an element look at `found` first. When a click script throws, a second script asks
// whether the selector can be read: false makes it the caller's mistake (`invalid_params`), true
// leaves it a page error (`internal: page: boom`). Typing and filling also need `editable`, while
// a key press needs just `focused`, so a button can take Enter but a heading that took no focus
// gets no key. Typed text is counted in characters: the accented, emoji-ended sample is 7, though
// it is 11 bytes in UTF-8 and 8 units in UTF-16.
TEST(HandleRpc, ElementActions) {
  // A press with a target takes two steps: `focus_expr` on this selector, then `press_expr`, which
  // names no element and so relies on the focus the first step set. That is why a failed first
  // step has to end the call; otherwise the key would go to whatever held the focus before.
  const std::string ref2 = js::target_selector("e2");
  // Expected on "no element" messages when the target was a reference, as with `e1` and `e2`. A
  // CSS selector such as `#i` gets the message without it, since taking a new snapshot would not
  // help there.
  const std::string kStale = ": element references last until the page changes, so take a new snapshot";
  // A fill runs up to four scripts: `fill_expr` readies the field, `type_expr` without a target
  // types into the focus, `field_text_expr` reads what landed, and `fill_restore_expr` puts the
  // old text back if nothing was taken. For `a1b2` that lands as `12`, the result is `filled` 2
  // plus `value`, because the field differs from what was asked; `ab` that lands as `ab` gives
  // `filled` 2 alone. Empty text skips the typing step. An answer with `set` means the first
  // script already stored the value, so a date of 10 characters gives `filled` 10 with no typing.
  run_cases({
      {"click", "browser.click", R"({"target":"e1"})", {value_of(found_text(true))},
       {evaluates(js::pointer_expr(kRef1, 1))}, "{}"},
      {"double click", "browser.dblclick", R"({"target":"#b"})", {value_of(found_text(true))},
       {evaluates(js::pointer_expr("#b", 2))}, "{}"},
      {"hover", "browser.hover", R"({"target":"#b"})", {value_of(found_text(true))},
       {evaluates(js::pointer_expr("#b", 0))}, "{}"},
      {"click on nothing names the element as typed", "browser.click", R"({"target":"e1"})",
       {value_of(found_text(false))}, {evaluates(js::pointer_expr(kRef1, 1))},
       "not_found: no element for `e1`" + kStale},
      {"click on a selector the page cannot read", "browser.click", R"({"target":"##"})",
       {page_threw("'##' is not a valid selector"), value_of("false")},
       {evaluates(js::pointer_expr("##", 1)), evaluates(js::selector_check_expr("##"))},
       "invalid_params: not a valid CSS selector: `##`"},
      {"click whose script threw", "browser.click", R"({"target":"#b"})", {page_threw("boom"), value_of("true")},
       {evaluates(js::pointer_expr("#b", 1)), evaluates(js::selector_check_expr("#b"))}, "internal: page: boom"},
      {"click without target", "browser.click", "{}", {}, {}, "invalid_params: missing `target`"},
      {"type counts characters", "browser.type", R"({"target":"e1","text":"h\u00e9llo \ud83d\ude00"})",
       {value_of(R"({"found":true,"focused":true,"editable":true,"typed":7})")},
       {evaluates(js::type_expr(kRef1, "h\u00e9llo \U0001F600"))},
       R"({"typed":7})"},
      {"type empty text", "browser.type", R"({"target":"#i","text":""})", {value_of(kTakesText)},
       {evaluates(js::type_expr("#i", ""))}, R"({"typed":0})"},
      {"type reads target before text", "browser.type", R"({"text":"x"})", {}, {},
       "invalid_params: missing `target`"},
      {"type needs text", "browser.type", R"({"target":"#i"})", {}, {}, "invalid_params: missing `text`"},
      {"type into nothing", "browser.type", R"({"target":"#i","text":"x"})", {value_of(found_text(false))},
       {evaluates(js::type_expr("#i", "x"))}, "not_found: no element for `#i`"},
      {"fill types over the field's text and reads what landed", "browser.fill", R"({"target":"e1","text":"ab"})",
       {value_of(kTakesText), value_of(found_text(false)), value_of(R"("ab")")},
       {evaluates(js::fill_expr(kRef1, "ab")), evaluates(js::type_expr(std::nullopt, "ab")),
        evaluates(js::field_text_expr(kRef1))},
       R"({"filled":2})"},
      {"fill whose text the page made its own", "browser.fill", R"({"target":"#i","text":"a1b2"})",
       {value_of(kTakesText), value_of(found_text(true)), value_of(R"("12")")},
       {evaluates(js::fill_expr("#i", "a1b2")), evaluates(js::type_expr(std::nullopt, "a1b2")),
        evaluates(js::field_text_expr("#i"))},
       R"({"filled":2,"value":"12"})"},
      {"fill whose text the page turned away puts the field back", "browser.fill", R"({"target":"#i","text":"ab"})",
       {value_of(R"({"found":true,"focused":true,"editable":true,"tag":"input type=text","before":"old"})"),
        value_of(found_text(true)), value_of(R"("old")"), value_of("true")},
       {evaluates(js::fill_expr("#i", "ab")), evaluates(js::type_expr(std::nullopt, "ab")),
        evaluates(js::field_text_expr("#i")), evaluates(js::fill_restore_expr("#i"))},
       "invalid_params: `#i` took none of the text: the page turned it away as it was typed"},
      {"fill without text only empties", "browser.fill", R"({"target":"#i"})",
       {value_of(kTakesText), value_of(R"("")")},
       {evaluates(js::fill_expr("#i", "")), evaluates(js::field_text_expr("#i"))}, R"({"filled":0})"},
      {"fill of nothing stops after the clear", "browser.fill", R"({"target":"#i","text":"ab"})",
       {value_of(found_text(false))}, {evaluates(js::fill_expr("#i", "ab"))}, "not_found: no element for `#i`"},
      {"fill whose typing failed", "browser.fill", R"({"target":"#i","text":"ab"})",
       {value_of(kTakesText), page_threw("boom")},
       {evaluates(js::fill_expr("#i", "ab")), evaluates(js::type_expr(std::nullopt, "ab"))}, "internal: page: boom"},
      {"fill of a field of a form of its own types nothing", "browser.fill", R"({"target":"#d","text":"2024-01-02"})",
       {value_of(R"({"found":true,"focused":true,"editable":true,"tag":"input type=date","set":true})")},
       {evaluates(js::fill_expr("#d", "2024-01-02"))}, R"({"filled":10})"},
      {"fill of a field of a form of its own that its page empties", "browser.fill",
       R"({"target":"#d","text":"2024-01-02"})",
       {value_of(R"({"found":true,"focused":true,"editable":true,"tag":"input type=date","set":true,"holds":""})"),
        value_of("true")},
       {evaluates(js::fill_expr("#d", "2024-01-02")), evaluates(js::fill_restore_expr("#d"))},
       "invalid_params: `#d` took none of the text: the page turned it away as it was set"},
      {"fill that the field refused", "browser.fill", R"({"target":"e1","text":"QQ"})",
       {value_of(R"({"found":true,"focused":true,"editable":true,"tag":"input type=number","refused":"number",)"
                 R"("held":""})")},
       {evaluates(js::fill_expr(kRef1, "QQ"))},
       "invalid_params: `e1` cannot take `QQ`: a number field takes a number, such as 42 or -1.5"},
      {"fill past the field's maxlength", "browser.fill", R"({"target":"#i","text":"abcdef"})",
       {value_of(R"({"found":true,"focused":true,"editable":true,"tag":"input type=text","longest":3})")},
       {evaluates(js::fill_expr("#i", "abcdef"))}, "invalid_params: `#i` cannot take 6 characters: it holds at most 3"},
      {"type into what takes no text sends nothing", "browser.type", R"({"target":"h1","text":"x"})",
       {value_of(R"({"found":true,"focused":false,"editable":false,"tag":"h1","typed":0})")},
       {evaluates(js::type_expr("h1", "x"))},
       "invalid_params: `h1` cannot take text: <h1> is not a text field or editable content"},
      {"fill of what takes no text stops after the clear", "browser.fill", R"({"target":"h1","text":"ab"})",
       {value_of(R"({"found":true,"focused":false,"editable":false,"tag":"h1"})")}, {evaluates(js::fill_expr("h1", "ab"))},
       "invalid_params: `h1` cannot take text: <h1> is not a text field or editable content"},
      {"press on what took no focus sends no key", "browser.press", R"({"key":"a","target":"h1"})",
       {value_of(R"({"found":true,"focused":false,"editable":false,"tag":"h1"})")}, {evaluates(js::focus_expr("h1"))},
       "invalid_params: `h1` cannot take keys: it did not take the focus (hidden, disabled or inert?)"},
      {"select", "browser.select", R"({"target":"#s","value":"b"})",
       {value_of(R"({"found":true,"ok":true,"value":"b2"})")}, {evaluates(js::select_expr("#s", "b"))},
       R"({"value":"b2"})"},
      {"select without the page's value", "browser.select", R"({"target":"#s","value":"b"})",
       {value_of(R"({"found":true,"ok":true})")}, {evaluates(js::select_expr("#s", "b"))}, R"({"value":null})"},
      {"select without a matching option", "browser.select", R"({"target":"#s","value":"zz"})",
       {value_of(R"({"found":true,"ok":false,"value":"a"})")}, {evaluates(js::select_expr("#s", "zz"))},
       "not_found: no option matching `zz`"},
      {"select on nothing", "browser.select", R"({"target":"e2","value":"zz"})", {value_of(found_text(false))},
       {evaluates(js::select_expr(ref2, "zz"))}, "not_found: no element for `e2`" + kStale},
      {"select needs a value", "browser.select", R"({"target":"#s"})", {}, {}, "invalid_params: missing `value`"},
      {"press a chord", "browser.press", R"({"key":"Ctrl+Shift+Tab"})", {value_of(found_text(true))},
       {evaluates(js::press_expr("Tab", true, false, true, false))}, "{}"},
      {"press keeps a character's case", "browser.press", R"({"key":"A"})", {value_of(found_text(true))},
       {evaluates(js::press_expr("A", false, false, false, false))}, "{}"},
      {"press focuses the target first", "browser.press", R"({"key":"enter","target":"e2"})",
       {value_of(R"({"found":true,"focused":true,"editable":false,"tag":"button"})"), value_of(found_text(true))},
       {evaluates(js::focus_expr(ref2)), evaluates(js::press_expr("Enter", false, false, false, false))}, "{}"},
      {"press on a missing target sends no key", "browser.press", R"({"key":"a","target":"#x"})",
       {value_of(found_text(false))}, {evaluates(js::focus_expr("#x"))}, "not_found: no element for `#x`"},
      {"press an empty key", "browser.press", R"({"key":""})", {}, {}, "invalid_params: unknown key ``"},
      {"press a text ending in plus", "browser.press", R"({"key":"ctrl+"})", {}, {},
       "invalid_params: unknown key `ctrl+`"},
      {"press reads the key before the target", "browser.press", R"({"target":"#x"})", {}, {},
       "invalid_params: missing `key`"},
      {"scroll the window", "browser.scroll", R"({"dy":250})", {value_of(R"({"found":true,"x":0,"y":250})")},
       {evaluates(js::scroll_expr(std::nullopt, 0, 250))}, R"({"found":true,"x":0,"y":250})"},
      {"scroll amounts that are not numbers are 0", "browser.scroll", R"({"dx":"5","dy":null,"target":"e1"})",
       {value_of(R"({"found":true,"x":1.5,"y":2})")}, {evaluates(js::scroll_expr(kRef1, 0, 0))},
       R"({"found":true,"x":1.5,"y":2})"},
      {"scroll to nothing", "browser.scroll", R"({"target":"#x","dx":-20})", {value_of(found_text(false))},
       {evaluates(js::scroll_expr("#x", -20, 0))}, "not_found: scroll target not found"},
  });
}

// `eval` tries the script as an expression and, if the answer is null or empty, again as
// statements. Those answers mean that it did not compile, so nothing has run yet and a second try
// is harmless. A thrown error or a host error ends the call at once: a script that threw may
// already have changed the page, and running it again would repeat that.
TEST(HandleRpc, EvalSnapshotLogsAndScreenshots) {
  // Does not parse as an expression because of `var` and the semicolon, so it needs the second
  // wrapper. It has to stay equal to the script inside the params of the fallback case, which
  // spells it out again as JSON.
  const std::string statements = "var a=2; a*3";
  // Flags count just when they are JSON true, so `"interactive":"yes"` runs the plain snapshot. A
  // snapshot's `text` becomes empty if it is not a string, and `refs` becomes an empty list if
  // absent but is otherwise passed on as it came. A screenshot answer is a plain object, not
  // wrapped page text; an empty `png_base64` is accepted, a missing one is an error, and bad
  // base64 is reported even when a `path` is given. The `f()` case uses the raw string delimiter
  // `j` because its text holds `)"`, which would end a plain raw string.
  run_cases({
      {"eval of an expression", "browser.eval", R"({"script":"1+1"})", {value_of("2")},
       {"eval:" + js::wrap_expr("1+1")}, R"({"value":2})"},
      {"eval keys come back in order", "browser.eval", R"({"script":"o"})",
       {Json(R"({"ok":true,"v":{"b":1,"a":{"d":2,"c":3}}})")}, {"eval:" + js::wrap_expr("o")},
       R"({"value":{"a":{"c":3,"d":2},"b":1}})"},
      {"eval falls back to statements", "browser.eval", R"({"script":"var a=2; a*3"})",
       {Json(nullptr), value_of("6")},
       {"eval:" + js::wrap_expr(statements), "eval:" + js::wrap_statements(statements)}, R"({"value":6})"},
      {"an empty answer also means it did not compile", "browser.eval", R"({"script":"x;"})",
       {Json(""), value_of("null")}, {"eval:" + js::wrap_expr("x;"), "eval:" + js::wrap_statements("x;")},
       R"({"value":null})"},
      {"a thrown error is not run again", "browser.eval", R"j({"script":"f()"})j", {page_threw("x")},
       {"eval:" + js::wrap_expr("f()")}, "internal: page: x"},
      {"the value that cannot be sent", "browser.eval", R"({"script":"o"})",
       {page_threw("result cannot be serialized")}, {"eval:" + js::wrap_expr("o")},
       "internal: page: result cannot be serialized"},
      {"statements that do not compile either", "browser.eval", R"({"script":"}{"})", {Json(nullptr), Json(nullptr)},
       {"eval:" + js::wrap_expr("}{"), "eval:" + js::wrap_statements("}{")},
       "internal: the script did not run (syntax error?)"},
      {"a host error ends eval at once", "browser.eval", R"({"script":"1"})",
       {host_error(RpcErrorCode::Internal, "the tarn app did not answer")}, {"eval:" + js::wrap_expr("1")},
       "internal: the tarn app did not answer"},
      {"a host error on the second try", "browser.eval", R"({"script":"1;"})",
       {Json(nullptr), host_error(RpcErrorCode::Internal, "the tarn app went away")},
       {"eval:" + js::wrap_expr("1;"), "eval:" + js::wrap_statements("1;")}, "internal: the tarn app went away"},
      {"eval needs a script", "browser.eval", R"({"script":1})", {}, {}, "invalid_params: missing `script`"},
      {"snapshot", "browser.snapshot", "{}",
       {value_of(R"({"text":"- button \"Go\" [ref=e1]\n","refs":[{"ref":"e1","role":"button","name":"Go","tag":"button"}]})")},
       {evaluates(js::snapshot_expr(false))},
       R"({"refs":[{"name":"Go","ref":"e1","role":"button","tag":"button"}],"text":"- button \"Go\" [ref=e1]\n"})"},
      {"interactive snapshot", "browser.snapshot", R"({"interactive":true})", {value_of("{}")},
       {evaluates(js::snapshot_expr(true))}, R"({"refs":[],"text":""})"},
      {"interactive only when true", "browser.snapshot", R"({"interactive":"yes"})",
       {value_of(R"({"text":5,"refs":"x"})")}, {evaluates(js::snapshot_expr(false))}, R"({"refs":"x","text":""})"},
      {"console", "browser.console", "{}", {value_of(R"([{"type":"log","text":"hi"}])")},
       {evaluates(js::log_expr("console", false))}, R"({"entries":[{"text":"hi","type":"log"}]})"},
      {"errors, cleared", "browser.errors", R"({"clear":true})", {value_of("[]")},
       {evaluates(js::log_expr("errors", true))}, R"({"entries":[]})"},
      {"screenshot as base64", "browser.screenshot", "{}", {Json::parse(R"({"png_base64":"iVBORw=="})")},
       {"screenshot"}, R"({"png_base64":"iVBORw=="})"},
      {"an empty screenshot is still one", "browser.screenshot", "{}", {Json::parse(R"({"png_base64":""})")},
       {"screenshot"}, R"({"png_base64":""})"},
      {"screenshot without data", "browser.screenshot", "{}", {Json::parse(R"({"png":"x"})")}, {"screenshot"},
       "internal: screenshot returned no data"},
      {"screenshot with data that is not base64", "browser.screenshot", R"({"path":"/nonexistent/x.png"})",
       {Json::parse(R"({"png_base64":"iVB"})")}, {"screenshot"},
       "internal: bad screenshot: invalid length 3: not a multiple of 4"},
  });
}

// `decode` turns a step's answer into the script's value or an error. The answer must be a string
// holding JSON: the same `{ok, v}` given as a ready object is refused, as are null, 5 and the
// empty string.
TEST(Decode, ReadsWrappedAnswers) {
  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), "internal: the script did not run (syntax error?)"},
      {Json(""), "internal: the script did not run (syntax error?)"},
      {Json(5), "internal: the script did not run (syntax error?)"},
      {Json::parse(R"({"ok":true,"v":1})"), "internal: the script did not run (syntax error?)"},
      {Json(R"({"ok":true,"v":[1,"a"]})"), R"([1,"a"])"},
      {Json(R"({"ok":true})"), "null"},
      {Json(R"("{\"ok\":true,\"v\":1}")"), "1"},  // encoded once more by the host
      {Json(R"({"ok":false,"e":"x"})"), "internal: page: x"},
      {Json(R"({"ok":false})"), "internal: page: script error"},
      {Json(R"({"ok":false,"e":null})"), "internal: page: script error"},
      {Json(R"({"ok":"true","v":1})"), "internal: page: script error"},
      {Json(R"({"ok":1,"v":1})"), "internal: page: script error"},
      {Json("[1]"), "internal: page: script error"},
      {Json(R"({"ok":true,"v":"a\ud800b\udfffc\ud83d\ude00"})"), "\"a\uFFFDb\uFFFDc\U0001F600\""},
      {Json(R"({"ok":false,"e":"\udc00"})"), "internal: page: \uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(outcome(decode(in)), want) << in.dump();
  // Checked apart from the table because the text after the prefix carries the detail of the parse
  // failure; pinning its exact wording would tie the test to the parser.
  auto bad = decode(Json("{oops"));
  // ASSERT rather than EXPECT, since reading `error()` of a result that holds a value is undefined
  // behaviour.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, RpcErrorCode::Internal);
  EXPECT_TRUE(bad.error().message.starts_with("bad result: ")) << bad.error().message;
  // The outer text is valid and yields the string `{oops`, so the failure comes from the second
  // parse. It has to surface as the same kind of error as a failure in the first.
  auto bad_inner = decode(Json(R"("{oops")"));
  ASSERT_FALSE(bad_inner);
  EXPECT_TRUE(bad_inner.error().message.starts_with("bad result: ")) << bad_inner.error().message;
}

// The `eval` function is a single step followed by `decode`. It has no second try as statements,
// unlike the `browser.eval` method.
TEST(Eval, OneStepThenDecode) {
  Runtime rt(2);
  // Both calls share this host, so the first takes the value and the second the error. The order
  // is certain because each `block_on` finishes before the next call starts.
  FakeSteps host({value_of(R"({"a":1})"), host_error(RpcErrorCode::NotFound, "gone")});
  EXPECT_EQ(outcome(rt.block_on(eval(host, "surface:1", "x"))), R"({"a":1})");
  EXPECT_EQ(outcome(rt.block_on(eval(host, "surface:1", "y"))), "not_found: gone");
  // Exactly two steps for two calls: the host error on `y` is returned as it came, with its own
  // code, and does not lead to another step.
  EXPECT_EQ(host.ops(), (std::vector<std::string>{evaluates("x"), evaluates("y")}));
}

TEST(Params, ReqPstrAndFound) {
  // One key for each kind of value that matters to the readers: a string, an empty string, a
  // number and null.
  const Json p = Json::parse(R"({"s":"v","e":"","n":1,"z":null})");
  EXPECT_EQ(req(p, "s"), "v");
  // An empty string counts as present. Typing empty text depends on this, and an empty key in
  // `browser.press` is therefore refused as an unknown key, not as a missing one.
  EXPECT_EQ(req(p, "e"), "");
  // A value of the wrong type, a null and an absent key all give the same "missing" error, so a
  // caller that sends `"url":5` is told that `url` is missing.
  for (const char* key : {"n", "z", "absent"})
    EXPECT_EQ(req(p, key).error(), (RpcError{RpcErrorCode::InvalidParams, std::string("missing `") + key + "`"}));
  EXPECT_EQ(pstr(p, "s"), "v");
  EXPECT_EQ(pstr(p, "n"), std::nullopt);
  // An array that contains "s" has no key "s". The lookup must give nothing rather than throw,
  // because params may arrive as something other than an object.
  EXPECT_EQ(pstr(Json::array({"s"}), "s"), std::nullopt);
  EXPECT_TRUE(found(Json::parse(R"({"found":true})"), "#a"));
  // `found` accepts just the JSON boolean true under that key. The number 1, an object without the
  // key, and answers that are no object at all are treated as an element that is not there.
  for (const char* v : {R"({"found":false})", R"({"found":1})", "{}", "true", "null"})
    EXPECT_EQ(found(Json::parse(v), "#a").error(), not_found("no element for `#a`")) << v;
  EXPECT_EQ(error(RpcErrorCode::Unsupported, "m"), (RpcError{RpcErrorCode::Unsupported, "m"}));
}

// The part after the last plus is the key, and the parts before it are modifiers. Modifier and key
// names match in any case, but a key that is not a known name keeps its spelling, so `A` stays `A`
// and does not set shift.
TEST(ParseKey, ModifiersAndNames) {
  // The flags after the key are ctrl, alt, shift and meta, in that order. `OPTION+cmd+Return`
  // gives Enter with alt and meta, and `Meta`, `SUPER` and `command` all set the same flag.
  // Leading parts that are no modifier are dropped: `a+b` is just `b`. In `shift+shift` the first
  // sets the flag and the last is the key. `+` and `ctrl+` leave an empty key, and parsing does
  // not fail on it; `browser.press` is what turns `ctrl+` into an "unknown key" error.
  const std::pair<std::string_view, KeyChord> cases[] = {
      {"Ctrl+Shift+Tab", {"Tab", true, false, true, false}},
      {"A", {"A", false, false, false, false}},
      {"a+b", {"b", false, false, false, false}},
      {"", {"", false, false, false, false}},
      {"+", {"", false, false, false, false}},
      {"ctrl+", {"", true, false, false, false}},
      {"OPTION+cmd+Return", {"Enter", false, true, false, true}},
      {"Control+Alt+Meta+SUPER+command+DEL", {"Delete", true, true, false, true}},
      {"space", {" ", false, false, false, false}},
      {"Space+x", {"x", false, false, false, false}},
      {"Esc", {"Escape", false, false, false, false}},
      {"escape", {"Escape", false, false, false, false}},
      {"up", {"ArrowUp", false, false, false, false}},
      {"ArrowDown", {"ArrowDown", false, false, false, false}},
      {"LEFT", {"ArrowLeft", false, false, false, false}},
      {"arrowright", {"ArrowRight", false, false, false, false}},
      {"enter", {"Enter", false, false, false, false}},
      {"TAB", {"Tab", false, false, false, false}},
      {"backspace", {"Backspace", false, false, false, false}},
      {"delete", {"Delete", false, false, false, false}},
      {"Home", {"Home", false, false, false, false}},
      {"end", {"End", false, false, false, false}},
      {"PageUp", {"PageUp", false, false, false, false}},
      {"pagedown", {"PageDown", false, false, false, false}},
      {"F5", {"F5", false, false, false, false}},
      {"\u00c9", {"\u00c9", false, false, false, false}},  // case kept, non-ASCII untouched
      {"shift+shift", {"shift", false, false, true, false}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_key(in), want) << in;
}

}  // namespace
