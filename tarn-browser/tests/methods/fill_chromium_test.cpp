// Filling fields of every kind in a real Chromium, and the words of the
// refusals: a field holds what fill says it does, or fill fails saying why,
// naming the element as the caller did.

#include "methods/fill_cases.hpp"
#include "methods/real_page.hpp"

#include <gtest/gtest.h>

namespace fill_fields {
namespace {

using nlohmann::json;
using tarn_browser::testing::RealChromium;

constexpr const char* kFields = R"(<!doctype html><title>fields</title><h1>Fields</h1>
<input id="text"><input id="email" type="email"><textarea id="area"></textarea>
<input id="date" type="date"><input id="time" type="time"><input id="local" type="datetime-local">
<input id="month" type="month"><input id="week" type="week">
<input id="number" type="number"><input id="range" type="range" min="0" max="100" step="1">
<input id="color" type="color"><input id="short" maxlength="3">
<input id="frozen" type="date" value="2020-05-06" readonly><input id="box" type="checkbox">
<input id="refuses"><input id="digits"><input id="cleared" type="date"><input id="emptied" type="number">
<div id="edit" contenteditable="true"></div>
<script>
  window.seen = [];
  for (const el of document.querySelectorAll('input, textarea'))
    for (const type of ['input', 'change']) el.addEventListener(type, () => seen.push(el.id + ':' + type));
  document.getElementById('refuses').addEventListener('beforeinput', (e) => e.preventDefault());
  const digits = document.getElementById('digits');
  digits.addEventListener('input', () => { digits.value = digits.value.replace(/[^0-9]/g, ''); });
  const cleared = document.getElementById('cleared');
  cleared.addEventListener('change', () => { cleared.value = ''; });
  const emptied = document.getElementById('emptied');
  emptied.addEventListener('input', () => { emptied.value = ''; });
</script>)";

std::string outcome(const tarn_browser::methods::Answer& r) {
  return r ? r->dump() : std::string(tarn_proto::wire_name(r.error().code)) + ": " + r.error().message;
}

std::string page_value(RealChromium& c, tarn_browser::testing::CdpPage& page, const std::string& script) {
  auto v = c.call(page, "browser.eval", {{"script", script}});
  if (!v) return "error: " + v.error().message;
  return (*v)["value"].is_string() ? (*v)["value"].get<std::string>() : (*v)["value"].dump();
}

// Each field takes what a person could give it, in its own form, or the
// fill fails saying what the field takes and leaves it as it was.
TEST(RealChromiumFill, EveryKindOfFieldHoldsWhatFillSays) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  RealChromium c;
  c.http.page("/fields", kFields);
  auto page = c.open();
  c.load(*page, c.http.url("/fields"));
  struct Case {
    std::string target;
    std::string text;
    std::string answer;  // the answer, or the error as "code: message"
    std::string held;    // the field's value afterwards
  };
  const auto refused = [](const std::string& target, const std::string& text, const std::string& why) {
    return "invalid_params: `" + target + "` cannot take `" + text + "`: " + why;
  };
  const std::string date = "a date field takes a date as YYYY-MM-DD, such as 2024-01-02";
  const std::string number = "a number field takes a number, such as 42 or -1.5";
  const Case cases[] = {
      {"#text", "hello", R"({"filled":5})", "hello"},
      {"#email", "a@b.example", R"({"filled":11})", "a@b.example"},
      {"#area", "two\nlines", R"({"filled":9})", "two\nlines"},
      {"#date", "2024-01-02", R"({"filled":10})", "2024-01-02"},
      {"#date", "02/01/2024", refused("#date", "02/01/2024", date), "2024-01-02"},
      {"#date", "", R"({"filled":0})", ""},
      {"#time", "13:45", R"({"filled":5})", "13:45"},
      {"#time", "1pm", refused("#time", "1pm", "a time field takes a time as hh:mm or hh:mm:ss, such as 13:45"),
       "13:45"},
      {"#local", "2024-01-02T13:45", R"({"filled":16})", "2024-01-02T13:45"},
      {"#month", "2024-01", R"({"filled":7})", "2024-01"},
      {"#week", "2024-W01", R"({"filled":8})", "2024-W01"},
      {"#week", "2024-01", refused("#week", "2024-01", "a week field takes a week as YYYY-Www, such as 2024-W01"),
       "2024-W01"},
      {"#number", "42", R"({"filled":2})", "42"},
      {"#number", "-1.5", R"({"filled":4})", "-1.5"},
      {"#number", "QQ", refused("#number", "QQ", number), "-1.5"},
      {"#range", "30", R"({"filled":2})", "30"},
      {"#range", "150",
       refused("#range", "150", "a range field takes a number from 0 to 100 in steps of 1 (it would hold 100)"),
       "30"},
      {"#color", "#ff8800", R"({"filled":7})", "#ff8800"},
      // A color the page's CSS knows is held in the field's own form, and
      // the answer says so.
      {"#color", "red", R"({"filled":7,"value":"#ff0000"})", "#ff0000"},
      {"#color", "nonsense",
       refused("#color", "nonsense",
               "a color field takes one opaque color, as #rrggbb, a color name or a color function, such as "
               "#ff8800, red or rgb(255 136 0)"),
       "#ff0000"},
      {"#short", "abc", R"({"filled":3})", "abc"},
      {"#short", "abcdef", "invalid_params: `#short` cannot take 6 characters: it holds at most 3", "abc"},
      {"#frozen", "2024-01-02", "invalid_params: `#frozen` cannot take text: it is read-only", "2020-05-06"},
      // Typing the page turns away is not reported as filled; what a page
      // makes of the text is its own, and the answer says what it made.
      {"#refuses", "abc", "invalid_params: `#refuses` took none of the text: the page turned it away as it was typed",
       ""},
      {"#digits", "a1b2", R"({"filled":2,"value":"12"})", "12"},
      // So is a value set in the field's own form that the page empties.
      {"#cleared", "2024-01-02",
       "invalid_params: `#cleared` took none of the text: the page turned it away as it was set", ""},
      {"#emptied", "42", "invalid_params: `#emptied` took none of the text: the page turned it away as it was set", ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(outcome(c.call(*page, "browser.fill", {{"target", k.target}, {"text", k.text}})), k.answer)
        << k.target << " " << k.text;
    EXPECT_EQ(page_value(c, *page, "document.querySelector('" + k.target + "').value"), k.held)
        << k.target << " " << k.text;
  }
  // A field set in its own form tells its page as typing would; a refusal
  // tells nothing.
  EXPECT_EQ(page_value(c, *page, "seen.filter(s => s.startsWith('date:')).join(',')"),
            "date:input,date:change,date:input,date:change");
  EXPECT_EQ(outcome(c.call(*page, "browser.fill", {{"target", "#edit"}, {"text", "rich"}})), R"({"filled":4})");
  EXPECT_EQ(page_value(c, *page, "document.getElementById('edit').textContent"), "rich");
  EXPECT_EQ(outcome(c.call(*page, "browser.fill", {{"target", "#box"}, {"text", "x"}})),
            "invalid_params: `#box` cannot take text: <input type=checkbox> is not a text field or editable content");
}

// A fill answers what the field holds, or fails and leaves it as it was.
TEST(RealChromiumFill, AFieldHoldsWhatTheAnswerSaysOrWhatItHeld) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  RealChromium c;
  c.http.page("/fill", tarn_browser::testing::kFillPage);
  auto page = c.open();
  c.load(*page, c.http.url("/fill"));
  for (const auto& k : tarn_browser::testing::fill_cases()) {
    ASSERT_EQ(page_value(c, *page, "reset()"), "reset");
    EXPECT_EQ(outcome(c.call(*page, "browser.fill", {{"target", k.target}, {"text", k.text}})), k.answer)
        << k.target << " " << k.text;
    EXPECT_EQ(page_value(c, *page, "state('" + k.target.substr(1) + "')"), k.held) << k.target << " " << k.text;
  }
}

// Messages name an element as the caller named it: a reference stays a
// reference, never the selector it is looked up by.
TEST(RealChromiumFill, MessagesNameTheElementAsTyped) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  RealChromium c;
  c.http.page("/fields", kFields);
  c.http.page("/other", "<!doctype html><title>other</title><p>second page</p>");
  auto page = c.open();
  c.load(*page, c.http.url("/fields"));
  auto snap = c.call(*page, "browser.snapshot", {{"interactive", false}});
  ASSERT_TRUE(snap) << snap.error().message;
  std::string heading, number;
  for (const auto& r : (*snap)["refs"]) {
    if (r["role"] == "heading") heading = r["ref"];
    if (r["role"] == "spinbutton") number = r["ref"];
  }
  ASSERT_FALSE(heading.empty() || number.empty()) << (*snap)["text"];
  const std::string stale = ": element references last until the page changes, so take a new snapshot";
  struct Case {
    std::string method;
    json params;
    std::string answer;
  };
  const Case cases[] = {
      {"browser.type", {{"target", heading}, {"text", "hi"}},
       "invalid_params: `" + heading + "` cannot take text: <h1> is not a text field or editable content"},
      {"browser.fill", {{"target", heading}, {"text", "hi"}},
       "invalid_params: `" + heading + "` cannot take text: <h1> is not a text field or editable content"},
      {"browser.fill", {{"target", number}, {"text", "QQ"}},
       "invalid_params: `" + number + "` cannot take `QQ`: a number field takes a number, such as 42 or -1.5"},
      {"browser.click", {{"target", "e999"}}, "not_found: no element for `e999`" + stale},
      {"browser.select", {{"target", "e999"}, {"value", "x"}}, "not_found: no element for `e999`" + stale},
  };
  for (const auto& k : cases) EXPECT_EQ(outcome(c.call(*page, k.method, k.params)), k.answer) << k.params;
  c.load(*page, c.http.url("/other"));
  EXPECT_EQ(outcome(c.call(*page, "browser.press", {{"key", "a"}, {"target", heading}})),
            "not_found: no element for `" + heading + "`" + stale);
  EXPECT_EQ(outcome(c.call(*page, "browser.hover", {{"target", heading}})),
            "not_found: no element for `" + heading + "`" + stale);
}

}  // namespace
}  // namespace fill_fields
