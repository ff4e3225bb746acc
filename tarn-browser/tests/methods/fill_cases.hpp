#pragma once
// Fields whose page has a say in what a fill leaves in them, the same for
// every browser method family: a fill answers what the field holds, or fails
// and leaves it as it was, value and selection.

#include <string>
#include <vector>

namespace tarn_browser::testing {

// Each field starts from what reset() gives it; state(id) is what it holds:
// the value and selection of a text field ("keep|1-3"), the markup of
// editable content, the value of any other field.
inline constexpr const char* kFillPage = R"(<!doctype html><title>fill</title>
<input id="paint" type="color"><input id="guarded"><div id="rich" contenteditable="true"></div>
<input id="cut"><input id="wiped"><input id="wipedate" type="date"><textarea id="area"></textarea>
<div id="note" contenteditable="true"></div><input id="mail" type="email"><my-field id="shadowed"></my-field>
<script>
  customElements.define('my-field', class extends HTMLElement {
    constructor() {
      super();
      this.attachShadow({ mode: 'open', delegatesFocus: true }).innerHTML = '<input>';
    }
  });
  const inner = shadowed.shadowRoot.querySelector('input');
  const start = { paint: '#123456', guarded: 'keep', cut: '', wiped: 'keep', wipedate: '2020-05-06', area: 'keep',
                  mail: 'old@x.example' };
  window.reset = () => {
    for (const [id, v] of Object.entries(start)) document.getElementById(id).value = v;
    inner.value = 'old';
    rich.innerHTML = '<b>keep</b> this';
    note.innerHTML = '<i>old</i> text';
    guarded.setSelectionRange(1, 3);
    area.setSelectionRange(0, 2);
    document.activeElement.blur();
    return 'reset';
  };
  window.state = (id) => {
    let el = document.getElementById(id);
    if (el.shadowRoot) el = el.shadowRoot.querySelector('input');
    if (el.isContentEditable) return el.innerHTML;
    if (typeof el.selectionStart === 'number') return el.value + '|' + el.selectionStart + '-' + el.selectionEnd;
    return el.value;
  };
  // Paste-blocking fields: every edit is turned away before it lands.
  for (const el of [guarded, rich]) el.addEventListener('beforeinput', (e) => e.preventDefault());
  cut.addEventListener('input', () => { cut.value = cut.value.slice(0, 2); });
  wiped.addEventListener('input', () => { wiped.value = ''; });
  wipedate.addEventListener('change', () => { wipedate.value = ''; });
</script>)";

struct FillCase {
  std::string target;
  std::string text;
  std::string answer;  // the answer, or the error as "code: message"
  std::string held;    // state(target) afterwards
  // The page turns the edit away before it lands (beforeinput): only
  // input that Chromium sends can be turned away so, not the editing
  // commands that text typed by a page script goes through.
  bool before_input = false;
};

inline std::vector<FillCase> fill_cases() {
  const std::string colour =
      "a color field takes one opaque color, as #rrggbb, a color name or a color function, such as #ff8800, red or "
      "rgb(255 136 0)";
  const auto refused = [&](const std::string& text) {
    return "invalid_params: `#paint` cannot take `" + text + "`: " + colour;
  };
  const auto none = [](const std::string& target, const char* as) {
    return "invalid_params: `" + target + "` took none of the text: the page turned it away as it was " + as;
  };
  return {
      // A color the page's context would decide, or one with transparency,
      // is no value of a color field.
      {"#paint", "transparent", refused("transparent"), "#123456"},
      {"#paint", "currentcolor", refused("currentcolor"), "#123456"},
      {"#paint", "inherit", refused("inherit"), "#123456"},
      {"#paint", "var(--x)", refused("var(--x)"), "#123456"},
      {"#paint", "light-dark(red, blue)", refused("light-dark(red, blue)"), "#123456"},
      {"#paint", "#ff880080", refused("#ff880080"), "#123456"},
      {"#paint", "rgb(from red r g b)", refused("rgb(from red r g b)"), "#123456"},
      // One that is a color anywhere is held in the field's own form.
      {"#paint", "red", R"({"filled":7,"value":"#ff0000"})", "#ff0000"},
      {"#paint", "#00FF00", R"({"filled":7,"value":"#00ff00"})", "#00ff00"},
      {"#paint", "rgb(0 0 255)", R"({"filled":7,"value":"#0000ff"})", "#0000ff"},
      {"#paint", "#abcdef", R"({"filled":7})", "#abcdef"},
      // A page that turns the edit away keeps what the field held.
      {"#guarded", "abc", none("#guarded", "typed"), "keep|1-3", true},
      {"#rich", "new", none("#rich", "typed"), "<b>keep</b> this", true},
      // A page that empties the field took none of it; it is put back.
      {"#wiped", "abc", none("#wiped", "typed"), "keep|4-4"},
      {"#wipedate", "2024-01-02", none("#wipedate", "set"), "2020-05-06"},
      // A page that cuts the text: the answer says what the field holds.
      {"#cut", "abcdef", R"({"filled":2,"value":"ab"})", "ab|2-2"},
      // The text replaces all there was.
      {"#area", "new text", R"({"filled":8})", "new text|8-8"},
      {"#area", "", R"({"filled":0})", "|0-0"},
      {"#mail", "a@b.example", R"({"filled":11})", "a@b.example"},
      {"#shadowed", "in", R"({"filled":2})", "in|2-2"},
      // Editable content keeps the style its text began with, as typing
      // over all of it would.
      {"#note", "fresh", R"({"filled":5})", "<i>fresh</i>"},
  };
}

}  // namespace tarn_browser::testing
