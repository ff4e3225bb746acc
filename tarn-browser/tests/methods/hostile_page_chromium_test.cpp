// Pages that replace what a script would use, call tarn's evaluator
// themselves or start a script that never ends: tarn's reads and actions
// see what the page shows, and a page's own endless script is the page's,
// named as such within its own bound, wherever it starts.

#include "engine/inner.hpp"
#include "live_engine.hpp"
#include "tarn_browser/engine.hpp"


#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hostile_page {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_proto::RpcErrorCode;
using Engine = tarn_browser::testing::LiveEngine;

std::string shown(const Engine::Answer& a) { return a ? a->dump() : "error: " + a.error().message; }

// A heading, a button whose press the page writes down, and a field; then
// the page's own script, run once the elements are there. A case that
// starts with "<" is markup for the page's head instead.
std::string page_with(const std::string& script) {
  const bool head = script.starts_with("<");
  return "<!doctype html>" + (head ? script : std::string()) +
         "<title>hostile</title><h1>Heading</h1>"
         "<button id=b>Press</button> <input id=f aria-label=Field> <p id=out>waiting</p>"
         "<script>{ const out = document.getElementById('out');"
         " document.getElementById('b').addEventListener('click', () => { out.textContent = 'pressed'; }); }"
         "</script><script>" +
         (head ? std::string() : script) + "</script>";
}

// Whatever a page replaces of what a script reads the document with, an
// outline, a read, a click and a text answer what the page shows; also
// where the replacement never returns.
TEST(HostilePage, ReadsAndActionsSeeWhatThePageShowsWhateverItReplaced) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  const std::string kEndless = "function () { for (;;) {} }";
  const std::string replaced[] = {
      "document.querySelector = () => null;",
      "Document.prototype.querySelector = () => null;",
      "Document.prototype.querySelectorAll = () => [];",
      "Element.prototype.querySelector = () => null;",
      "window.getComputedStyle = () => ({display: 'none', visibility: 'hidden', opacity: '0'});",
      "Element.prototype.getBoundingClientRect = () => ({x: 0, y: 0, width: 0, height: 0, top: 0, left: 0, "
      "right: 0, bottom: 0});",
      "Object.defineProperty(Element.prototype, 'children', {get() { return []; }});",
      "Element.prototype.getAttribute = () => null;",
      "Element.prototype.setAttribute = () => {}; Element.prototype.removeAttribute = () => {};",
      "Object.defineProperty(HTMLElement.prototype, 'innerText', {get() { return ''; }});",
      "Object.defineProperty(Node.prototype, 'textContent', {get() { return ''; }});",
      "Array.prototype.push = function () { return 0; }; Array.prototype.map = function () { return []; };",
      "Array.from = () => [];",
      "JSON.stringify = () => '{}';",
      "Object.keys = () => []; Object.entries = () => [];",
      "String.prototype.trim = () => ''; String.prototype.replace = () => '';",
      "HTMLElement.prototype.focus = () => {};",
      "Object.defineProperty(Document.prototype, 'activeElement', {get() { return null; }});",
      "Element.prototype.matches = () => false; Element.prototype.closest = () => null;",
      "Reflect.apply = () => null; Function.prototype.call = function () { return null; };",
      // No script of its own may be made from text.
      "<meta http-equiv=Content-Security-Policy content=\"script-src 'unsafe-inline'\">",
      // Never returning: a read that called them would hold the page.
      "window.getComputedStyle = " + kEndless + ";",
      "Element.prototype.getBoundingClientRect = " + kEndless + ";",
      "document.querySelector = " + kEndless + ";",
  };
  int n = 0;
  for (const std::string& r : replaced) {
    SCOPED_TRACE(r);
    const std::string id = "surface:" + std::to_string(++n);
    const std::string path = "/replaced" + std::to_string(n);
    e.http.page(path, page_with(r));
    e.open(id, e.http.url(path));
    e.loaded(id, e.http.url(path));

    const auto outline = e.call(id, "browser.snapshot");
    ASSERT_TRUE(outline) << shown(outline);
    const std::string text = (*outline).value("text", "");
    EXPECT_NE(text.find("heading \"Heading\""), std::string::npos) << text;
    EXPECT_NE(text.find("button \"Press\""), std::string::npos) << text;
    EXPECT_NE(text.find("textbox \"Field\""), std::string::npos) << text;

    EXPECT_EQ(e.call(id, "browser.get", {{"what", "text"}, {"target", "h1"}}), json({{"value", "Heading"}}));
    const auto clicked = e.call(id, "browser.click", {{"target", "#b"}});
    EXPECT_TRUE(clicked) << shown(clicked);
    EXPECT_EQ(e.call(id, "browser.get", {{"what", "text"}, {"target", "#out"}}), json({{"value", "pressed"}}));
    const auto typed = e.call(id, "browser.type", {{"target", "#f"}, {"text", "abc"}});
    EXPECT_TRUE(typed) << shown(typed);
    EXPECT_EQ(e.call(id, "browser.get", {{"what", "value"}, {"target", "#f"}}), json({{"value", "abc"}}));
    const auto waited = e.call(id, "browser.wait", {{"selector", "#out"}, {"timeout_ms", 5000}});
    EXPECT_TRUE(waited) << shown(waited);
    e.rt.block_on(e.m->close_surface(id));
  }
}

// tarn's reads run in its own world, and its evaluator there says while
// they run, so a long one is never taken for a script of the page's: an
// outline of a page of many elements is known as tarn's work as it runs.
TEST(HostilePage, TarnsWorkInItsOwnWorldIsKnownAsTarns) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  std::string big = "<!doctype html><title>big</title>";
  for (int i = 0; i < 10000; ++i) big += "<p><a href='#" + std::to_string(i) + "'>item</a></p>";
  e.http.page("/big", big);
  e.open("surface:1", e.http.url("/big"));
  e.loaded("surface:1", e.http.url("/big"));
  auto s = e.rt.block_on(tarn_browser::surface::find_surface(*e.m->inner(), "surface:1"));
  ASSERT_TRUE(s);
  const auto session = (*s)->current_session();
  ASSERT_TRUE(session);
  std::atomic<bool> answered{false};
  std::thread outline([&] {
    const auto got = e.call("surface:1", "browser.snapshot", {{"interactive", true}});
    EXPECT_TRUE(got) << shown(got);
    answered = true;
  });
  bool seen = false;
  while (!answered && !seen) {
    seen = (*s)->own_work.with([&](tarn_browser::surface::OwnWork& w) {
      const auto running = w.running(*session);
      return running && running->what == "tarn's snapshot of the page";
    });
    std::this_thread::sleep_for(2ms);
  }
  outline.join();
  EXPECT_TRUE(seen);
}

// A script of the page's own that never ends is the page's, named as such
// within its bound (not as tarn's work, given 120 s), also when it starts
// inside what tarn does: a listener of the focus a text gives its field.
TEST(HostilePage, AnEndlessScriptStartedByTarnsOwnWorkIsThePages) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  e.http.page("/spin", "<!doctype html><title>spin</title>"
                       "<input id=f onfocus='for (;;) {}'>");
  e.open("surface:1", e.http.url("/spin"));
  e.loaded("surface:1", e.http.url("/spin"));
  const auto typed = e.call("surface:1", "browser.type", {{"target", "#f"}, {"text", "abc"}});
  ASSERT_FALSE(typed) << shown(typed);
  EXPECT_EQ(typed.error().code, RpcErrorCode::Busy);
  EXPECT_NE(typed.error().message.find("is running a script that does not yield"), std::string::npos)
      << typed.error().message;
}

// What tarn writes to a page's document can run the page's code before the
// write returns: a custom element's reaction to its reference being set or
// taken away, or to its being copied or taken out as a text is filled in.
// A script of the page's that does not yield there is the page's, named as
// such within its bound, whatever the element says of itself (a customized
// built-in made by script has no `is` in the document; a page can take a
// parsed one's away), and the read and the click sent after it are answered
// so at once.
TEST(HostilePage, AnEndlessScriptThatTarnsWritesSetOffIsThePagesWhateverTheElementSays) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  // A button that never returns from its reaction to its reference when
  // `spins` holds of the reference's new value v.
  const auto reacting = [](const std::string& spins) {
    return "static observedAttributes = ['data-tarn-ref'];"
           " attributeChangedCallback(name, old, v) { if (" + spins + ") for (;;) {} }";
  };
  const auto built_in = [&](const std::string& spins) {
    return "<script>customElements.define('x-b', class extends HTMLButtonElement {" + reacting(spins) +
           "}, {extends: 'button'});</script>";
  };
  const std::string by_script =
      "<script>const b = document.createElement('button', {is: 'x-b'}); b.textContent = 'Spin';"
      " document.body.append(b);</script>";
  const std::string is_taken_away =
      "<button is=x-b>Spin</button><script>document.querySelector('[is]').removeAttribute('is');</script>";
  const std::string set = "v !== null", taken = "v === null";
  struct Call {
    std::string method;
    json params;
  };
  const Call outline{"browser.snapshot", json::object()};
  const Call fill{"browser.fill", {{"target", "#ed"}, {"text", "new"}}};
  const Call clear{"browser.fill", {{"target", "#ed"}, {"text", ""}}};
  struct Case {
    std::string name;
    std::string body;
    std::vector<Call> calls;  // the last one sets the script off
  };
  const Case cases[] = {
      {"a customized built-in made by script, as its reference is set", built_in(set) + by_script, {outline}},
      {"a parsed customized built-in whose `is` was taken away, as its reference is set",
       built_in(set) + is_taken_away, {outline}},
      {"a customized built-in made by script, as its reference is taken away", built_in(taken) + by_script,
       {outline, outline}},
      {"a parsed customized built-in whose `is` was taken away, as its reference is taken away",
       built_in(taken) + is_taken_away, {outline, outline}},
      {"an autonomous custom element, as its reference is set",
       "<x-a role=button>Spin</x-a><script>customElements.define('x-a', class extends HTMLElement {" +
           reacting(set) + "});</script>",
       {outline}},
      {"a custom element in an editable region, as a fill copies it",
       "<div id=ed contenteditable><x-c>in</x-c> text</div><script>customElements.define('x-c', class extends "
       "HTMLElement { constructor() { super(); if (window.armed) for (;;) {} } }); window.armed = true;</script>",
       {fill}},
      {"a custom element in an editable region, as a fill takes it out",
       "<div id=ed contenteditable><x-c>in</x-c> text</div><script>customElements.define('x-c', class extends "
       "HTMLElement { disconnectedCallback() { for (;;) {} } });</script>",
       {clear}},
  };
  const auto the_pages = [](const Engine::Answer& a) {
    return !a && a.error().code == RpcErrorCode::Busy &&
           a.error().message.find("is running a script that does not yield") != std::string::npos;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "surface:" + std::to_string(++n);
    const std::string path = "/reacts" + std::to_string(n);
    e.http.page(path, "<!doctype html><title>reacts</title><h1>Heading</h1>" + c.body);
    e.open(id, e.http.url(path));
    e.loaded(id, e.http.url(path));
    for (std::size_t i = 0; i + 1 < c.calls.size(); ++i) {
      const auto before = e.call(id, c.calls[i].method, c.calls[i].params);
      ASSERT_TRUE(before) << shown(before);
    }
    const auto set_off = e.call(id, c.calls.back().method, c.calls.back().params);
    EXPECT_TRUE(the_pages(set_off)) << shown(set_off);
    const auto title = e.call(id, "browser.get", {{"what", "title"}});
    EXPECT_TRUE(the_pages(title)) << shown(title);
    const auto clicked = e.call(id, "browser.click", {{"target", "h1"}});
    EXPECT_TRUE(the_pages(clicked)) << shown(clicked);
    e.rt.block_on(e.m->close_surface(id));
  }
}

// The evaluator of a caller's scripts is a global of the page's: the page
// can call it, with marks of its own guessing, while a caller's promise
// waits; then start an endless script. That script is the page's, and a
// read after it is answered so within its bound.
TEST(HostilePage, APageCannotSpeakForTarnsWork) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  e.http.page("/speak", "<!doctype html><title>speak</title><script>"
                        "window.speak = () => {"
                        "  const name = Object.getOwnPropertyNames(window).find((k) => k.startsWith('__tarnEval'));"
                        "  for (let mark = 1; mark < 20000; mark++) try { window[name](0, () => 0, 10, mark); } catch (_) {}"
                        "  for (;;) {}"
                        "};</script>");
  e.open("surface:1", e.http.url("/speak"));
  e.loaded("surface:1", e.http.url("/speak"));
  // The caller's promise waits 3 s; half a second in, the page speaks.
  std::promise<Engine::Answer> evaluated;
  auto waited = evaluated.get_future();
  std::thread caller([&] {
    evaluated.set_value(e.eval("surface:1", "setTimeout(speak, 500); new Promise((r) => setTimeout(r, 3000))"));
  });
  std::this_thread::sleep_for(1500ms);
  const auto title = e.call("surface:1", "browser.get", {{"what", "title"}});
  caller.join();
  ASSERT_FALSE(title) << shown(title);
  EXPECT_EQ(title.error().code, RpcErrorCode::Busy);
  EXPECT_NE(title.error().message.find("is running a script that does not yield"), std::string::npos)
      << title.error().message;
  const auto evaluation = waited.get();
  EXPECT_FALSE(evaluation) << shown(evaluation);
}

// A text whose field loses the focus on the way, in the same document,
// stops there: nothing more reaches the page, and the text fails saying
// how much went to the field. What keeps the focus where it was (a new
// address within the document, a title, a frame of its own going on) keeps
// the text whole.
TEST(HostilePage, TextWhoseFieldLosesTheFocusStopsAndSaysHowMuchWent) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  struct Case {
    std::string name;
    std::string at_60;  // run by the page as its field holds 60 characters
    bool keeps_focus;
  };
  const Case cases[] = {
      {"blurred", "f.blur();", false},
      {"a copy in its place", "f.replaceWith(f.cloneNode());", false},
      {"a copy in its place, given the focus", "const c = f.cloneNode(); c.id = 'copy'; f.replaceWith(c); c.focus();",
       false},
      {"the body rewritten", "document.body.innerHTML = '<input id=copy>'; document.getElementById('copy').focus();",
       false},
      {"the document rewritten", "document.open(); document.write('<input id=copy autofocus>'); document.close();",
       false},
      {"the document rewritten, its script focusing the copy",
       "document.open(); document.write('<input id=copy><scr' + 'ipt>document.getElementById(\"copy\").focus();"
       "</scr' + 'ipt>'); document.close();",
       false},
      {"another field given the focus", "document.getElementById('other').focus();", false},
      {"a new hash", "location.hash = 'h';", true},
      {"pushState", "history.pushState({}, '', '?pushed');", true},
      {"replaceState", "history.replaceState({}, '', '?replaced');", true},
      {"a frame of its own goes on", "document.getElementById('frame').src = 'about:blank#on';", true},
      {"a new title", "document.title = 'sixty';", true},
  };
  const std::string text(120, 'k');
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "surface:" + std::to_string(++n);
    const std::string path = "/field" + std::to_string(n);
    e.http.page(path, "<!doctype html><title>field</title><input id=f> <input id=other>"
                      "<iframe id=frame src='about:blank'></iframe><script>"
                      "window.after = 0; let done = false; const f = document.getElementById('f');"
                      "f.addEventListener('input', () => {"
                      "  if (done || f.value.length !== 60) return;"
                      "  done = true;"
                      "  addEventListener('keydown', () => { window.after++; });" +
                          c.at_60 + "});</script>");
    e.open(id, e.http.url(path));
    e.loaded(id, e.http.url(path));
    const auto typed = e.call(id, "browser.type", {{"target", "#f"}, {"text", text}});
    if (c.keeps_focus) {
      EXPECT_EQ(typed, json({{"typed", 120}}));
      EXPECT_EQ(e.call(id, "browser.get", {{"what", "value"}, {"target", "#f"}}), json({{"value", text}}));
    } else {
      ASSERT_FALSE(typed);
      EXPECT_EQ(typed.error().code, RpcErrorCode::Busy);
      EXPECT_EQ(typed.error().message,
                "60 of 120 characters went to `#f`; it lost the focus before the rest, which was not sent");
      // Nothing more reached the page: no key its listeners heard, no text
      // in a field that took the focus.
      EXPECT_EQ(e.eval(id, "window.after"), json({{"value", 0}}));
      // A copy of the field holds what the field held (its value is
      // copied with it); a field written anew holds nothing.
      const json copy = c.at_60.find("id = 'copy'") != std::string::npos ? json(std::string(60, 'k'))
                        : c.at_60.find("copy") != std::string::npos     ? json("")
                                                                        : json(nullptr);
      const auto held = e.call(id, "browser.get", {{"what", "value"}, {"target", "#copy"}});
      EXPECT_EQ(held, json({{"value", copy}})) << shown(held);
    }
    // The guard is down: a text after it goes whole where it is sent.
    const auto again = e.call(id, "browser.type", {{"target", "#other"}, {"text", "next"}});
    if (c.at_60.find("body") == std::string::npos && c.at_60.find("document.open") == std::string::npos) {
      EXPECT_EQ(again, json({{"typed", 4}})) << shown(again);
      EXPECT_EQ(e.call(id, "browser.get", {{"what", "value"}, {"target", "#other"}}), json({{"value", "next"}}));
    }
    e.rt.block_on(e.m->close_surface(id));
  }
}

// A text whose field loses the focus in a listener of one of its own keys
// says how many characters the field got: a key whose keydown (or
// keypress) moved the focus had its character kept out of the field, one
// whose input or keyup did had it put in. A text whose last character
// sends the page on went whole.
TEST(HostilePage, TextWhoseKeyMovesTheFocusCountsWhatTheFieldGot) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  e.http.page("/next", "<!doctype html><title>next</title><input id=g autofocus>");
  struct Case {
    std::string listener;  // of the field's, acting at its `at`th call
    std::string act;
    int at;
    int got;  // characters in the field
  };
  const Case cases[] = {
      {"keydown", "o.focus();", 5, 4}, {"keydown", "f.blur();", 5, 4}, {"keypress", "o.focus();", 5, 4},
      {"keydown", "b.focus();", 5, 4}, {"input", "o.focus();", 5, 5},  {"keyup", "o.focus();", 5, 5},
      {"keyup", "f.blur();", 5, 5},    {"input", "location.href = '/next';", 40, 40},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listener + ": " + c.act);
    const std::string id = "surface:" + std::to_string(++n);
    const std::string path = "/key" + std::to_string(n);
    e.http.page(path, "<!doctype html><title>key</title><input id=f><input id=o><button id=b>b</button>"
                      "<script>let n = 0;"
                      "f.addEventListener('" + c.listener + "', () => { if (++n === " + std::to_string(c.at) +
                      ") { " + c.act + " } });</script>");
    e.open(id, e.http.url(path));
    e.loaded(id, e.http.url(path));
    const auto typed = e.call(id, "browser.type", {{"target", "#f"}, {"text", std::string(40, 'k')}});
    if (c.got == 40) {
      EXPECT_EQ(typed, json({{"typed", 40}})) << shown(typed);
    } else {
      EXPECT_FALSE(typed) << shown(typed);
      if (!typed) {
        EXPECT_EQ(typed.error().code, RpcErrorCode::Busy);
        EXPECT_EQ(typed.error().message, std::to_string(c.got) +
                                             " of 40 characters went to `#f`; it lost the focus before the rest, "
                                             "which was not sent");
      }
      EXPECT_EQ(e.eval(id, "[f.value.length, o.value]"), json({{"value", {c.got, ""}}}));
    }
    e.rt.block_on(e.m->close_surface(id));
  }
}

// A key pressed on an element is that element's: when the page moves the
// focus before the key's text goes there (a character, or Enter into a
// text area or editable region), the text is stopped and the press fails
// saying so. What a key does where the page directs it stands: Tab, an
// arrow, Enter or Space on what the page focused or showed, Enter sending a
// form from the button its keydown focused or showing an app's new view;
// and so does a press without a target, which goes wherever the focus is.
TEST(HostilePage, AKeyWhoseCharacterThePageSendsElsewhereIsStopped) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  struct Case {
    std::string name;
    std::string script;  // with the fields #f (in a form of its own) and #o, the button #b, the text area #t and
                         // the editable region #d in place
    std::string target;  // none when empty
    std::string key;
    std::string fails;  // Busy with this message; OK when empty
    json values;        // [f.value (null once gone), o.value, t.value, d's text, the id of what holds the focus]
    std::string title = "press";  // what the page's own work on the key wrote there
  };
  // The key's keydown ran on the field, whose page then moved the focus.
  const auto kept = [](const std::string& key) {
    return "`#f` lost the focus as the key " + key +
           " went to it: its keydown ran there, and its character was stopped before it went elsewhere";
  };
  // The page rewrote its document, whose own script then hid the rest of
  // the key from the guard.
  const std::string kRewrote =
      "`#f` lost the focus as the key x went to it: the page rewrote its document, and the key may have gone to "
      "what took the focus";
  // The form's own button, which Enter on the field's keydown focuses.
  const std::string kSubmit =
      "const s = document.createElement('button'); s.id = 's'; f.form.append(s);"
      "f.form.onsubmit = (e) => { e.preventDefault(); document.title = 'sent by ' + e.submitter.id; };"
      "f.onkeydown = (e) => { if (e.key === 'Enter') s.focus(); };";
  const Case cases[] = {
      {"keydown focuses another field", "f.onkeydown = () => o.focus();", "#f", "x", kept("x"),
       {"", "", "", "", "o"}},
      {"keydown blurs the field", "f.onkeydown = () => f.blur();", "#f", "x", kept("x"), {"", "", "", "", ""}},
      {"keypress focuses another field", "f.onkeypress = () => o.focus();", "#f", "x", kept("x"),
       {"", "", "", "", "o"}},
      {"keydown focuses another field, Space", "f.onkeydown = () => o.focus();", "#f", "Space", kept("Space"),
       {"", "", "", "", "o"}},
      {"keydown focuses a text area, Enter", "f.onkeydown = () => t.focus();", "#f", "Enter", kept("Enter"),
       {"", "", "", "", "t"}},
      {"keydown focuses an editable region, Enter", "f.onkeydown = () => d.focus();", "#f", "Enter",
       kept("Enter"), {"", "", "", "", "d"}},
      {"keydown rewrites the document",
       "f.onkeydown = () => { document.open(); document.write('<title>press</title><input id=f><input id=o><input id=g>"
       "<textarea id=t></textarea><div id=d></div>'); document.close(); };",
       "#f", "x", kept("x"), {"", "", "", "", ""}},
      {"keydown rewrites the document, whose script hides the key's rest",
       "f.onkeydown = () => { document.open(); document.write('<title>press</title><input id=f><input id=o><input id=g>"
       "<textarea id=t></textarea><div id=d></div><scr' + 'ipt>for (const t of [\"keypress\", \"keyup\", \"beforeinput\"])"
       " addEventListener(t, (e) => e.stopImmediatePropagation(), true);</scr' + 'ipt>'); document.close(); };",
       "#f", "x", kRewrote, {"", "", "", "", ""}},
      {"a key the field keeps", "", "#f", "x", "", {"x", "", "", "", "f"}},
      {"keyup focuses another field", "f.onkeyup = () => o.focus();", "#f", "x", "", {"x", "", "", "", "o"}},
      {"Tab", "", "#f", "Tab", "", {"", "", "", "", "o"}},
      {"Shift+Tab", "", "#o", "Shift+Tab", "", {"", "", "", "", "f"}},
      {"Tab the page moves itself", "f.onkeydown = (e) => { e.preventDefault(); b.focus(); };", "#f", "Tab", "",
       {"", "", "", "", "b"}},
      {"an arrow to the next item", "f.onkeydown = () => o.focus();", "#f", "ArrowDown", "",
       {"", "", "", "", "o"}},
      {"Backspace back to the box before", "f.value = '12'; o.onkeydown = () => f.focus();", "#o", "Backspace",
       "", {"1", "", "", "", "f"}},
      {"Enter on a button that opens what takes the focus", "b.onclick = () => o.focus();", "#b", "Enter", "",
       {"", "", "", "", "o"}},
      {"Enter in a field that sends its form", "f.form.onsubmit = (e) => { e.preventDefault(); o.focus(); };",
       "#f", "Enter", "", {"", "", "", "", "o"}},
      {"Enter whose keydown focuses the form's button, which sends it", kSubmit, "#f", "Enter", "",
       {"", "", "", "", "s"}, "sent by s"},
      {"Enter whose keydown moves to the next field", "f.onkeydown = (e) => { if (e.key === 'Enter') o.focus(); };",
       "#f", "Enter", "", {"", "", "", "", "o"}},
      {"Enter in an app's search field that shows a new view",
       "f.onkeydown = (e) => { if (e.key !== 'Enter') return; history.pushState({}, '', '?q=1');"
       " document.title = 'results'; f.form.remove(); };",
       "#f", "Enter", "", {nullptr, "", "", "", ""}, "results"},
      {"Space whose keydown focuses a button", "f.onkeydown = (e) => { if (e.key === ' ') b.focus(); };", "#f",
       "Space", "", {"", "", "", "", "b"}},
      {"Space on a button whose keydown focuses another",
       "const c = document.createElement('button'); c.id = 'c'; c.onclick = () => { document.title = 'c'; };"
       " document.body.append(c); b.onkeydown = () => c.focus(); b.onclick = () => { document.title = 'b'; };",
       "#b", "Space", "", {"", "", "", "", "c"}},
      {"without a target", "f.onkeydown = () => o.focus(); f.focus();", "", "x", "", {"", "x", "", "", "o"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "surface:" + std::to_string(++n);
    const std::string path = "/press" + std::to_string(n);
    e.http.page(path, "<!doctype html><title>press</title><form><input id=f></form><input id=o>"
                      "<button id=b type=button>b</button><input id=g><textarea id=t></textarea>"
                      "<div id=d contenteditable></div><script>" +
                          c.script + "</script>");
    e.open(id, e.http.url(path));
    e.loaded(id, e.http.url(path));
    json params{{"key", c.key}};
    if (!c.target.empty()) params["target"] = c.target;
    const auto pressed = e.call(id, "browser.press", params);
    if (!c.fails.empty()) {
      EXPECT_FALSE(pressed) << shown(pressed);
      if (!pressed) {
        EXPECT_EQ(pressed.error().code, RpcErrorCode::Busy);
        EXPECT_EQ(pressed.error().message, c.fails);
      }
    } else {
      EXPECT_EQ(pressed, json::object()) << shown(pressed);
    }
    EXPECT_EQ(e.eval(id, "[document.getElementById('f')?.value ?? null, o.value, t.value, d.textContent,"
                         " document.activeElement.id]"),
              json({{"value", c.values}}));
    EXPECT_EQ(e.eval(id, "document.title"), json({{"value", c.title}}));
    // The guard is down: a key after it goes where the focus is.
    ASSERT_TRUE(e.eval(id, "g.focus()"));
    const auto next = e.call(id, "browser.press", {{"key", "y"}});
    EXPECT_EQ(next, json::object()) << shown(next);
    EXPECT_EQ(e.eval(id, "g.value"), json({{"value", "y"}}));
    e.rt.block_on(e.m->close_surface(id));
  }
}

}  // namespace
}  // namespace hostile_page
