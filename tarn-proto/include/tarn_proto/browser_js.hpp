#pragma once
// The page scripts every browser host runs, built in one place so that the
// hosts behave alike. Each builder is a plain function from its arguments to
// script text: it never fails and never touches a page. The text is one
// expression whose value is the answer; running it and reading the value
// back is the caller's work.
//
// Arguments enter a script only through json_string (text) and number
// (coordinates and amounts), so no argument can change what a script does.
// The one exception is the expression of wrap_expr, which is script text by
// design.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_proto::browser_js {

// ---------------------------------------------------------------- values

// The text as a JSON string literal, which is also a valid script string
// literal: '"' and '\\' escaped, control characters as \b \t \n \f \r or
// \u00xx, everything else (U+007F and non-ASCII included) unchanged. Bytes
// that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

// A number for a script: the shortest decimal that reads back as the same
// double, never in exponent form (1e21 is a 1 and 21 zeros); NaN and the
// infinities become 0.
std::string number(double v);

// The selector for a target: an element reference ("e" and at least one
// ASCII digit) becomes [data-tarn-ref="eN"]; any other text is already a
// selector and comes back unchanged.
std::string target_selector(std::string_view target);

// Whether a target names an element reference ("e" and at least one ASCII
// digit) rather than a selector.
bool is_reference(std::string_view target);

// Whether a color field can hold the text as one color, whatever page it is
// in: #rgb or #rrggbb (with an alpha only when opaque), a CSS color name, or
// a color function (rgb, hsl, hwb, lab, lch, oklab, oklch, color) of plain
// numbers, opaque. Never transparent, currentcolor, a system color, a
// CSS-wide keyword, var(), light-dark() or anything else that a page's
// context decides. ASCII case and surrounding blanks do not count; whether
// the numbers make a color is the page's CSS to say.
bool field_colour(std::string_view text);

// Whether the page can read the selector at all: true or false.
std::string selector_check_expr(std::string_view selector);

// ---------------------------------------------------------------- evaluation

// Runs the expression and gives JSON text: {"ok":true,"v":value} (undefined
// written as null) or {"ok":false,"e":message}. A value JSON cannot hold
// (a cycle, a BigInt) is sent as its String form; one that has no String
// form either gives {"ok":false,"e":"result cannot be serialized"}. Whatever
// the expression does, a script that compiles answers with JSON text. The
// expression ends on a line of its own, so a trailing // comment cannot hide
// the rest of the script.
std::string wrap_expr(std::string_view expression);

// As wrap_expr, for statements: they run as global code through an indirect
// eval, and the value is the completion value of the last one.
std::string wrap_statements(std::string_view source);

// ---- Evaluations whose value DevTools sends back by value (returnByValue,
// awaitPromise), bounded in size
//
// Every page has an evaluator of its own, put in place by
// evaluator_script before any script of the page's runs. It runs the
// code and, once a promise the code gives has settled, reads the value
// once into a copy of plain data (objects by their own enumerable keys,
// arrays whole, a value met twice copied twice) and measures the JSON
// DevTools will write for that copy, which is what is sent. Nothing the
// page replaces reaches it, so the page cannot change the measure or the
// value: the script's value is {v: the copy} when it is at most
// `max_bytes`, else {over: the bytes counted, cut: whether counting
// stopped once past the bound (the count is then a lower bound)};
// {deep: true} for a value nested deeper than 1000 levels (a cycle); {}
// for undefined, NaN, the infinities, -0 and BigInts (DevTools sends no
// value for them). What the code throws, and a value DevTools cannot send
// (a symbol, a BigInt inside the value), fail as they would unwrapped; what
// it throws is thrown as its text (an error's stack, else its name and
// message), or, past 64 Ki characters, as a short text saying how long it
// was.

// Which evaluator a script calls: the page's own, when it has one (the
// script's value is null when it has none), or one the script brings
// along (a few KiB of text), for a page made before it could have one.
enum class Evaluator { page, brought };

// The global an evaluator is kept in. A page that knows another's can put
// a function of its own there first in a window it opens, so an engine
// names each page's with a name that page alone has (an identifier); this
// one is for callers with a page of their own making.
inline constexpr std::string_view kEvaluatorName = "__tarnEval";

// The script that puts the evaluator in place in a page, as the global
// `name`; run before the page's own scripts in every document, and once in
// the document there.
std::string evaluator_script(std::string_view name = kEvaluatorName);

// ---- tarn's own work in a page
//
// An evaluation takes the page's main thread as a script of the page's
// does: a large page's outline, or a read of a large value, holds it for
// seconds on a busy machine. An engine that can tell the two apart gives
// every document of a page a binding named tell_binding(the evaluator's
// name) (Runtime.addBinding), which the evaluator takes away from the
// page's global before any script of the page's runs, and gives each
// evaluation a mark (a number above 0, below 2^53): the evaluator then
// calls the binding with "+mark" as the evaluation starts running and as it
// goes on once a promise it waited on settled, with "~mark" as it leaves
// the page to wait on one, and with "-mark" as it has its value. Without
// the binding, or without a mark, it says nothing. A page can call its
// evaluator (a global of its world) with a mark of its own choosing: an
// engine draws its marks where no page can guess them.
std::string tell_binding(std::string_view evaluator_name);

// The expression evaluated, then its value as above. The expression ends
// on a line of its own. `name` is the global the page's evaluator is in
// (the one a brought evaluator is put in); `mark`, when above 0, the
// evaluation's mark.
std::string bounded_expr(std::string_view expression, std::uint64_t max_bytes, Evaluator evaluator,
                         std::string_view name = kEvaluatorName, std::uint64_t mark = 0);

// As bounded_expr, as a function of one argument, the mark: the same text
// for every mark, which the page's engine compiles once (a function
// declaration for DevTools' Runtime.callFunctionOn).
std::string bounded_function(std::string_view expression, std::uint64_t max_bytes, Evaluator evaluator,
                             std::string_view name = kEvaluatorName);

// A caller's script: run as an expression when it compiles as one, else as
// global code through an indirect eval (both the page's own, as it was
// before any of its scripts ran), its value the completion value of its
// last statement; then its value as above.
std::string bounded_script(std::string_view source, std::uint64_t max_bytes, Evaluator evaluator,
                           std::string_view name = kEvaluatorName, std::uint64_t mark = 0);

// ---- The engine's own world
//
// An engine that can give a page a world of its own (an isolated world:
// the page's document, none of the page's scripts, globals or
// replacements) runs its own reads and actions there, so a page can
// neither slow them with what it replaced, nor break them, nor speak for
// them; only a caller's script runs among the page's own. What the world
// holds, put in place before the page's own scripts in every document:
//
// - an evaluator of its own, named kOwnEvaluatorName, which tells of its
//   work through the binding tell_binding(kOwnEvaluatorName) (given to
//   that world alone) and says "-mark" while a call of its work that writes
//   to the page's document may run the page's own code (an event it
//   dispatches, a focus it gives, an attribute or a child it changes, a
//   node it copies), whatever the element; tarnPageTime(f) there runs f as
//   one such stretch, so that a script writing to many elements tells it
//   once;
// - what the document counted of the input it got (input_seen_expr):
//   Chromium drops input unsaid while a page shows a JavaScript dialog, so
//   input to such a page is only sure to have arrived once the document
//   says it got it, where the page can neither fake it nor take it away;
// - the guard of a typed text (typing_begin_expr, typing_end_expr), which
//   tells the same binding "focus" as it stops the first key that finds the
//   focus gone from the element typed into.

inline constexpr std::string_view kOwnWorld = "tarn";
inline constexpr std::string_view kOwnEvaluatorName = "tarnEval";

// The script that puts all of it in place, run in kOwnWorld.
std::string own_world_script();

// Run in kOwnWorld: {mousedown, mouseup, keydown, keyup, pointerdown,
// pointerup, pointercancel} as counted so far, or null when the document
// cannot say what it got: the counter came to it after its scripts had run
// (a document there before the counter), the page took every listener off
// its window (document.open), the page has a frame of its own (input
// landing there is not the document's), or the document has no counter at
// all.
std::string input_seen_expr();

// What the guard of typed text watches: a text, every key of which goes to
// the element that held the focus as it began; or one key pressed on an
// element, whose text alone must go there (what else it does may move the
// focus by design, as Tab does, or do its work where the page directs it,
// as Enter on the button the page focused does).
enum class GuardFor { text, key };

// Run in kOwnWorld: the focus expression (focus_expr's), and when it put
// the focus on its element (for a text, one that takes text), the guard of
// typed text starts for what holds the focus now: until typing_end_expr, a
// key that finds the focus elsewhere (for one key, whose keydown does, or
// whose text would go elsewhere: a printable character, Space into what
// takes text, Enter into a text area or an editable region), and every one
// after it, is stopped before the page sees it or it types anything. Its
// value is the focus expression's.
std::string typing_begin_expr(std::string_view focus_expression, GuardFor guard = GuardFor::text);

// Run in kOwnWorld: ends the guard, {went: the keys that reached the
// element (a key whose character was stopped did not), lost: whether the
// element lost the focus (for one key, whether its text was stopped) or
// the guard could not watch it (gone from the document, its listeners
// taken off by document.open), stopped: whether the guard stopped a key,
// down: whether the key it stopped had its keydown run on the element and
// only its character stopped}; null where no guard was begun in the
// document shown.
std::string typing_end_expr();

// ---------------------------------------------------------------- elements
//
// Each finds its element with document.querySelector(selector) and answers
// {found: false} without acting when there is none.

// Focuses the element and tells where the focus went: {found, focused,
// editable, readonly, tag}. `focused`: the element holds the focus (for a
// part of an editable region, the region does, with the caret at the end
// of that part); `editable`: what holds it (else the element) takes text,
// as a text field that is not read-only or editable content; `tag`: its
// name ("input type=checkbox" for an input).
std::string focus_expr(std::string_view selector);

// Readies the element for `text` as fill gives it: focuses it as
// focus_expr does and, when it holds the focus,
// - a field whose value has a form of its own (date, datetime-local,
//   month, week, time, number, range, color) is set to the text through
//   the native value setter, with "input" and "change", as its picker
//   would: {set: true, before: its value before, gave: the value the text
//   made, holds: its value once its page was told}; or, when it cannot
//   hold the text, it is left as it was: {refused: its type, held: what it
//   would have held, min, max, step}. A color field is given only a text
//   that field_colour accepts and the page's CSS reads as a color;
// - a text field or editable content that takes text (or, inside the
//   element's shadow tree, the field that took the focus) has all of its
//   text selected, for the text to replace it as it is typed: {before: its
//   text}; the empty text empties it instead (through the native value
//   setter, so frameworks see the change) with "input"; unless the text is
//   longer than its maxlength, when it is left as it was: {longest: the
//   maxlength}.
// What the field held, and its selection, is kept in the page for
// fill_restore_expr. Answers focus_expr's object with those fields.
std::string fill_expr(std::string_view selector, std::string_view text);

// What the element holds as text: a text field's value, the text of
// editable content, or the value of the field inside its shadow tree that
// holds the focus; null for anything else.
std::string field_text_expr(std::string_view selector);

// Puts the field that fill_expr readied for the element back as it was:
// its value (silently, through the native value setter) and selection, or
// the markup and selection of editable content. true when there was
// something kept to put back.
std::string fill_restore_expr(std::string_view selector);

// Types the text character by character (code points) with key events and
// text insertion, into the selected element or, without a selector, into
// the focused one. With a selector the element is focused first, as
// focus_expr does, and nothing is typed unless it holds the focus and takes
// text. {found, typed} and, with a selector, focus_expr's fields.
std::string type_expr(std::optional<std::string_view> selector, std::string_view text);

// Presses one key (a key name such as "Enter", "Tab", "ArrowDown" or one
// character) on the focused element, with its default action: submit,
// line break, click, delete, focus move or text insertion. {found}
std::string press_expr(std::string_view key, bool ctrl, bool alt, bool shift, bool meta);

// Picks the first option whose value or trimmed text is `value` (any other
// element gets the value set), then fires "input" and "change".
// {found, ok, value}
std::string select_expr(std::string_view selector, std::string_view value);

// Scrolls the element (when given) into the middle of the view, then the
// window by dx, dy. {found, x, y}: the window's scroll position.
std::string scroll_expr(std::optional<std::string_view> selector, double dx, double dy);

// Pointer and mouse events at the element's centre: the hover sequence, then
// `count` presses with clicks (0 hover, 1 click, 2 double click). {found}
std::string pointer_expr(std::string_view selector, std::uint32_t count);

// The element scrolled into view and measured. {found, x, y, w, h, visible, tag}
std::string geometry_expr(std::string_view selector);

// el.click() and nothing else. {found}
std::string js_click_expr(std::string_view selector);

// ---------------------------------------------------------------- page values

// The address of the link under a point of the view, or null (also for a
// script-scheme link).
std::string link_at_expr(double x, double y);

// The expression for one `browser.get` word: "url", "title", "html"
// (selector optional), "text", "value", "attr", "count" (selector required).
// Nothing for any other word or a missing required selector. The caller runs
// it through wrap_expr.
std::optional<std::string> get_expr(std::string_view what, std::optional<std::string_view> selector,
                                    std::optional<std::string_view> name);

// A copy of the page's "console" or "errors" log, emptied after the read
// when `clear` is set; an empty array when the page-log script never ran.
std::string log_expr(std::string_view name, bool clear);

// ---------------------------------------------------------------- fixed scripts

// The page as an outline: {text, refs}. Lists the visible elements that are
// interactive or structural (and, unless `interactive`, those with their
// own text or an aria-label), one line each with its role, name, state and
// reference, and marks each listed element with data-tarn-ref="eN", from e1
// on every run, once the outline is read (in one tarnPageTime stretch where
// the engine's own world has it). Names and values are escaped ("\\", "\"",
// "\n", "\r"), so page text cannot forge a line or a reference.
std::string snapshot_expr(bool interactive);

// Keeps the page's console messages and uncaught errors in
// window.__tarnLog = {console: [...], errors: [...]} (500 each, oldest
// dropped). Runs once per page; a second run changes nothing. Its hooks
// never throw into the page.
std::string_view page_log_script();

// ---------------------------------------------------------------- reading back

// The JSON text of a page value with every escape of a lone surrogate
// (which JSON.stringify writes for broken page text, and which no UTF-8
// reader accepts) replaced by \ufffd. Paired surrogates and everything else
// stay as they are.
std::string well_formed_json(std::string_view text);

}  // namespace tarn_proto::browser_js
