#pragma once
// The "browser.*" methods, and the parts of methods, that need nothing of a
// page but the evaluation of a page script, written once for every engine:
// the Chromium methods and the methods over page steps hand in their page as
// a ScriptPage and get the same reading of params, the same scripts and the
// same answers.
//
//   struct Page final : browser::ScriptPage {
//     Task<Answer> evaluate(std::string expression) override { ... }
//   } page;
//   auto answer = co_await browser::get_value(page, params);
//
// Params are read before anything is evaluated, so a bad param changes
// nothing; an evaluation error ends the method unchanged.

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/browser/method_params.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::browser {

// A page that evaluates expressions of tarn_proto::browser_js and gives
// their values, already decoded from the engine's own form.
class ScriptPage {
 public:
  virtual ~ScriptPage() = default;
  virtual async::Task<Answer> evaluate(std::string expression) = 0;
  // The page's address as a caller is told it ("browser.get" url, "browser.wait"
  // url_contains): location.href, unless the engine knows better.
  virtual async::Task<Answer> address() { co_return co_await evaluate("location.href"); }
};

// The page's address and title as {url, title}.
inline constexpr std::string_view kUrlAndTitle = "({url: location.href, title: document.title})";

// The evaluation of an element script that looks up the element the caller
// named `target` (its selector made by target_selector), whose value must
// say "found": true (else not_found "no element for `{target}`"); the value
// when it does. A selector the page cannot read fails as bad_selector.
async::Task<Answer> on_element(ScriptPage& page, std::string script, std::string target);

// The evaluation of a focusing script (focus_expr, fill_expr, type_expr
// with a selector) for `target`, whose value must pass takes_input; the
// value when it does. The element is then the one that holds the focus.
async::Task<Answer> focus_for_input(ScriptPage& page, std::string script, std::string target, Takes takes);

// The end of "browser.fill" once the text was given to the field that
// fill_expr readied (`readied`: that script's value): judges what the
// field holds (its "holds" when it was set in its own form, else
// field_text_expr) with fill_outcome and, when it took none of the text,
// puts it back as it was (fill_restore_expr) and fails.
async::Task<Answer> settle_fill(ScriptPage& page, nlohmann::json readied, std::string target, std::string text);

// "browser.get": "what" (required, worded as `words` says) before the
// optional "target" and "name"; a what word the page scripts do not know
// (or one that needs a target and has none) is invalid_params "unknown
// what `{what}`". Answers {"value"}.
async::Task<Answer> get_value(ScriptPage& page, const nlohmann::json& params, Missing words);

// "browser.select": "target" then "value" (both required); the element must
// be found and an option must match ("no option matching `{value}`",
// not_found). Answers {"value": the option chosen, null when missing}.
async::Task<Answer> select_option(ScriptPage& page, const nlohmann::json& params, Missing words);

// "browser.scroll": "dx" and "dy" (numbers, 0 otherwise) and an optional
// "target" ("scroll target not found", not_found). Answers the page's
// value as it came back: {found, x, y}.
async::Task<Answer> scroll_page(ScriptPage& page, const nlohmann::json& params);

// "browser.link_at": "x" then "y", numbers in the surface's pixels (absent
// or not a number: invalid_params "missing `{key}`"), divided by the zoom
// the page is shown at (1 when not a positive number). Answers {"href"}.
async::Task<Answer> link_at(ScriptPage& page, const nlohmann::json& params, double zoom);

// "browser.snapshot" asks for the table of references unless "refs" is
// JSON false.
bool refs_wanted(const nlohmann::json& params);
// The snapshot answer from the outline script's value: {"text", "refs"}
// ("" and [] when missing), or {"text"} alone without references.
nlohmann::json outline_answer(const nlohmann::json& value, bool with_refs);

// One pass over the "browser.wait" conditions present in params, in the
// order selector, text, url_contains, load_state, stopping at the first that
// does not hold: nothing when all hold (also when none is given), else that
// condition in words, such as "selector `#done`". A condition whose param
// is not a string, or a load state not known, is left out. An evaluation
// error ends the pass with that error (a selector the page cannot read as
// bad_selector).
async::Task<std::expected<std::optional<std::string>, tarn_proto::RpcError>> unmet_wait_condition(
    ScriptPage& page, const nlohmann::json& params);
// The same pass: true when all hold.
async::Task<std::expected<bool, tarn_proto::RpcError>> wait_conditions_hold(ScriptPage& page,
                                                                             const nlohmann::json& params);

// The error of a failed evaluation of a script that looked `target` up,
// as the caller is told: when the page cannot read its selector at all,
// bad_selector; any other failure as it was.
async::Task<tarn_proto::RpcError> selector_failure(ScriptPage& page, const std::string& target,
                                                   tarn_proto::RpcError failed);

}  // namespace tarn_core::browser
