#pragma once
// Elements named for typing, filling and key presses, the same for every
// browser method family: a text box holds the focus, the other elements
// each cannot take text in their own way, or take it in a way of their own.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarn_browser::testing {

inline constexpr const char* kTargetsPage = R"(<!doctype html><title>targets</title>
<h1 id="head">Trip</h1>
<input id="box" value="ship it">
<input id="ro" readonly value="fixed">
<input id="check" type="checkbox">
<input id="gone" style="display:none">
<input id="off" disabled>
<div id="notes" contenteditable="true"><p id="para">first</p></div>
<my-field id="custom"></my-field>
<button id="btn" onclick="window.clicked = (window.clicked || 0) + 1">Go</button>
<script>
  customElements.define('my-field', class extends HTMLElement {
    constructor() {
      super();
      this.attachShadow({ mode: 'open', delegatesFocus: true }).innerHTML = '<input id="inner">';
    }
  });
  window.keys = 0;
  window.addEventListener('keydown', () => keys++, true);
</script>)";

// Puts the text box back and gives it the focus; its page value is "box".
inline constexpr const char* kFocusTheBox = "box.value = 'ship it', box.focus(), keys = 0, document.activeElement.id";

struct InputCase {
  std::string method;
  nlohmann::json params;
  std::string answer;       // the result, or the error as "code: message"
  std::string check, seen;  // a page value afterwards
};

inline std::vector<InputCase> input_cases() {
  using nlohmann::json;
  const auto refused = [](std::string sel, std::string why, std::string what = "text") {
    return "invalid_params: `" + sel + "` cannot take " + what + ": " + why;
  };
  const std::string unfocused = "it did not take the focus (hidden, disabled or inert?)";
  return {
      {"browser.type", {{"target", "#head"}, {"text", "into heading"}},
       refused("#head", "<h1> is not a text field or editable content"), "box.value + keys", "ship it0"},
      {"browser.fill", {{"target", "h1"}, {"text", "xyz"}}, refused("h1", "<h1> is not a text field or editable content"),
       "box.value + head.textContent + keys", "ship itTrip0"},
      {"browser.type", {{"target", "#ro"}, {"text", "x"}}, refused("#ro", "it is read-only"), "box.value + ro.value",
       "ship itfixed"},
      {"browser.fill", {{"target", "#check"}, {"text", "x"}},
       refused("#check", "<input type=checkbox> is not a text field or editable content"), "box.value + keys",
       "ship it0"},
      {"browser.fill", {{"target", "#gone"}, {"text", "x"}}, refused("#gone", unfocused), "box.value + gone.value",
       "ship it"},
      {"browser.type", {{"target", "#off"}, {"text", "x"}}, refused("#off", unfocused), "box.value + keys", "ship it0"},
      {"browser.press", {{"key", "a"}, {"target", "#head"}}, refused("#head", unfocused, "keys"), "box.value + keys",
       "ship it0"},
      {"browser.type", {{"target", "#nothing"}, {"text", "x"}}, "not_found: no element for `#nothing`",
       "box.value + keys", "ship it0"},
      {"browser.press", {{"key", "a"}, {"target", "#nothing"}}, "not_found: no element for `#nothing`",
       "box.value + keys", "ship it0"},
      // What can take them does.
      {"browser.press", {{"key", "Enter"}, {"target", "#btn"}}, "{}", "box.value + clicked", "ship it1"},
      {"browser.type", {{"target", "#para"}, {"text", "!"}}, R"({"typed":1})", "box.value + notes.textContent",
       "ship itfirst!"},
      {"browser.type", {{"target", "#custom"}, {"text", "in"}}, R"({"typed":2})",
       "box.value + custom.shadowRoot.querySelector('input').value", "ship itin"},
      {"browser.fill", {{"target", "#box"}, {"text", "new"}}, R"({"filled":3})", "box.value", "new"},
  };
}

}  // namespace tarn_browser::testing
