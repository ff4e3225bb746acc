// The methods over page scripts that every engine shares.

#include "tarn_core/browser/page_methods.hpp"

#include "tarn_core/browser/wait.hpp"
#include "tarn_proto/browser_js.hpp"

namespace tarn_core::browser {

namespace js = tarn_proto::browser_js;
using Json = nlohmann::json;
using tarn_proto::RpcError;

namespace {

// A member of a page value, null when the value has none.
Json member_or_null(const Json& object, std::string_view key) {
  // Returns a copy, and a missing member looks the same as one that is JSON null.
  const Json* v = member(object, key);
  return v ? *v : Json(nullptr);
}

std::string text_or_empty(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// Whether one boolean page expression reads JSON true.
async::Task<std::expected<bool, RpcError>> holds(ScriptPage& page, std::string expression) {
  auto v = co_await page.evaluate(std::move(expression));
  if (!v) co_return failure(std::move(v.error()));
  // Compared with JSON true, not tested for truthiness: an expression that gives 1 or a non-empty
  // string reads as false.
  co_return *v == true;
}

}  // namespace

async::Task<RpcError> selector_failure(ScriptPage& page, const std::string& target, RpcError failed) {
  // Asked only once something failed: a page that reads the selector, or
  // cannot be asked, keeps the failure it gave.
  auto readable = co_await page.evaluate(js::selector_check_expr(js::target_selector(target)));
  // Only a clear false from the check blames the selector. If the check itself fails, the first
  // error is the one reported.
  if (readable && *readable == false) co_return bad_selector(target);
  co_return failed;
}

namespace {

// An evaluation of a script that looks `target` up.
async::Task<Answer> evaluate_on(ScriptPage& page, std::string script, const std::string& target) {
  // The page is asked about the selector only after a failure, so a script that works costs a
  // single evaluation.
  auto v = co_await page.evaluate(std::move(script));
  if (v) co_return v;
  RpcError e = co_await selector_failure(page, target, std::move(v.error()));
  co_return failure(std::move(e));
}

}  // namespace

// Three failures stay apart here: a selector the page cannot read, any other evaluation error, and
// a script that ran but found no element. A value returned from here has `found` set to true.
async::Task<Answer> on_element(ScriptPage& page, std::string script, std::string target) {
  auto v = co_await evaluate_on(page, std::move(script), target);
  if (!v) co_return v;
  if (auto f = element_found(*v, target); !f) co_return failure(std::move(f.error()));
  co_return v;
}

// Like on_element, but takes_input does the checking, so a value returned from here also means
// that the element has the focus and, for Takes::text, is editable.
async::Task<Answer> focus_for_input(ScriptPage& page, std::string script, std::string target, Takes takes) {
  auto v = co_await evaluate_on(page, std::move(script), target);
  if (!v) co_return v;
  if (auto t = takes_input(*v, target, takes); !t) co_return failure(std::move(t.error()));
  co_return v;
}

// Ends a fill that an earlier script began; `readied` is that script's answer. With `set` true the
// script put the text in itself and `holds` is the result. Otherwise the text was typed, so the
// field is read now, which means that the typing must be over before this is called.
async::Task<Answer> settle_fill(ScriptPage& page, Json readied, std::string target, std::string text) {
  const std::string sel = js::target_selector(target);
  const bool set = flag(readied, "set");
  Json held = member_or_null(readied, "holds");
  if (!set) {
    auto read = co_await page.evaluate(js::field_text_expr(sel));
    if (!read) co_return read;
    held = std::move(*read);
  }
  // The text given to the field can differ from the one asked for, and fill_outcome must judge by
  // the former. Without a `gave` string the two are taken as the same.
  const Json* gave = set ? member(readied, "gave") : nullptr;
  const std::string given = gave && gave->is_string() ? gave->get<std::string>() : text;
  auto outcome = fill_outcome(member_or_null(readied, "before"), given, held, text, target,
                              set ? Given::set : Given::typed);
  // The error stays in `outcome` while the restore runs, so a failing restore cannot replace it.
  if (outcome) co_return std::move(*outcome);
  // Whether or not it could be put back, the fill failed as said.
  (void)co_await page.evaluate(js::fill_restore_expr(sel));
  co_return failure(std::move(outcome.error()));
}

async::Task<Answer> get_value(ScriptPage& page, const Json& params, Missing words) {
  auto what = req(params, "what", words);
  if (!what) co_return failure(std::move(what.error()));
  const auto target = pstr(params, "target");
  const auto name = pstr(params, "name");
  std::optional<std::string> sel;
  if (target) sel = js::target_selector(*target);
  // Done before the page is asked anything, so an unknown word fails without an evaluation. The
  // word "url" passes through here too, though its answer comes from page.address().
  auto expression = js::get_expr(*what, sel, name);
  if (!expression) co_return failure(err_invalid("unknown what `" + *what + "`"));
  // Apart, not in one conditional: g++ 12 mishandles a co_await in either arm.
  Answer v;
  // Only a call with a target goes through evaluate_on, as there is no selector to blame in the
  // others.
  if (*what == "url")
    v = co_await page.address();
  else if (target)
    v = co_await evaluate_on(page, std::move(*expression), *target);
  else
    v = co_await page.evaluate(std::move(*expression));
  if (!v) co_return v;
  co_return Json::object({{"value", std::move(*v)}});
}

async::Task<Answer> select_option(ScriptPage& page, const Json& params, Missing words) {
  auto target = req(params, "target", words);
  if (!target) co_return failure(std::move(target.error()));
  auto value = req(params, "value", words);
  if (!value) co_return failure(std::move(value.error()));
  // Built first, because on_element is handed the target by move in the next statement.
  std::string script = js::select_expr(js::target_selector(*target), *value);
  auto v = co_await on_element(page, std::move(script), std::move(*target));
  if (!v) co_return v;
  // The element was found by now; `ok` tells whether one of its options matched, so the message
  // names the value and not the target.
  if (!flag(*v, "ok")) co_return failure(err_not_found("no option matching `" + *value + "`"));
  co_return Json::object({{"value", member_or_null(*v, "value")}});
}

// A missing or non-numeric distance counts as 0, so a call may give only one axis. Without a
// target the script gets an empty selector option.
async::Task<Answer> scroll_page(ScriptPage& page, const Json& params) {
  const double dx = number(params, "dx").value_or(0);
  const double dy = number(params, "dy").value_or(0);
  const auto target = pstr(params, "target");
  std::optional<std::string> sel;
  if (target) sel = js::target_selector(*target);
  Answer v;
  if (target)
    v = co_await evaluate_on(page, js::scroll_expr(sel, dx, dy), *target);
  else
    v = co_await page.evaluate(js::scroll_expr(sel, dx, dy));
  if (!v) co_return v;
  // Only an explicit false is a failure, unlike in element_found: an answer without `found`
  // passes.
  if (const Json* f = member(*v, "found"); f && *f == false)
    co_return failure(err_not_found(missing_element("scroll target not found", target.value_or(""))));
  co_return v;
}

async::Task<Answer> link_at(ScriptPage& page, const Json& params, double zoom) {
  // Written as a negation so that NaN falls back to 1 as well as zero and negative values; the
  // divisions below need a positive zoom.
  if (!(zoom > 0)) zoom = 1;
  auto x = number(params, "x");
  if (!x) co_return failure(err_invalid(missing_text(Missing::brief, "x")));
  auto y = number(params, "y");
  if (!y) co_return failure(err_invalid(missing_text(Missing::brief, "y")));
  // The point is scaled down by the zoom: at zoom 2, an x of 300 asks the page about 150.
  auto v = co_await page.evaluate(js::link_at_expr(*x / zoom, *y / zoom));
  if (!v) co_return v;
  co_return Json::object({{"href", std::move(*v)}});
}

// References are on unless `refs` is JSON false; a missing member, null or 0 keeps them.
bool refs_wanted(const Json& params) {
  const Json* wanted = member(params, "refs");
  return !(wanted != nullptr && *wanted == false);
}

// With references wanted, `refs` is present in the answer even when the page gave none, as an
// empty array. Without them the member is left out.
Json outline_answer(const Json& value, bool with_refs) {
  std::string text = text_or_empty(member(value, "text"));
  if (!with_refs) return Json::object({{"text", std::move(text)}});
  const Json* refs = member(value, "refs");
  return Json::object({{"refs", refs ? *refs : Json::array()}, {"text", std::move(text)}});
}

// Conditions are joined by "and" and tested in a fixed order; the first that does not hold is
// returned in words, and the later ones are not asked. An empty optional means that nothing is
// unmet, which is also the answer when params name no condition. An error means that the page
// could not be asked, not that a condition failed. Each test is its own call, so the page can
// change between two of them.
async::Task<std::expected<std::optional<std::string>, RpcError>> unmet_wait_condition(ScriptPage& page,
                                                                                      const Json& params) {
  using Unmet = std::optional<std::string>;
  if (const auto selector = pstr(params, "selector")) {
    const std::string sel = js::target_selector(*selector);
    // json_string turns the selector into a quoted literal, so quotes inside it, as in
    // a[href="x"], do not end the script's string.
    auto v = co_await evaluate_on(page, "!!document.querySelector(" + js::json_string(sel) + ")", *selector);
    if (!v) co_return failure(std::move(v.error()));
    if (*v != true) co_return Unmet("selector `" + *selector + "`");
  }
  if (const auto text = pstr(params, "text")) {
    auto h = co_await holds(page, "!!document.body && document.body.innerText.includes(" + js::json_string(*text) + ")");
    if (!h) co_return failure(std::move(h.error()));
    if (!*h) co_return Unmet("text `" + *text + "`");
  }
  if (const auto part = pstr(params, "url_contains")) {
    auto v = co_await page.address();
    if (!v) co_return failure(std::move(v.error()));
    // An address that is no string reads as empty, so any non-empty part stays unmet; an empty
    // part is found in every address.
    if (text_or_empty(&*v).find(*part) == std::string::npos) co_return Unmet("an address containing `" + *part + "`");
  }
  if (const auto word = pstr(params, "load_state")) {
    if (const auto state = load_state_named(*word)) {
      auto v = co_await page.evaluate("document.readyState");
      if (!v) co_return failure(std::move(v.error()));
      if (!ready_state_holds(*state, text_or_empty(&*v))) co_return Unmet("load state `" + *word + "`");
    }
  }
  co_return Unmet();
}

// Drops the wording and keeps the yes or no; an error from the page is passed on, not turned into
// false.
async::Task<std::expected<bool, RpcError>> wait_conditions_hold(ScriptPage& page, const Json& params) {
  auto unmet = co_await unmet_wait_condition(page, params);
  if (!unmet) co_return failure(std::move(unmet.error()));
  co_return !unmet->has_value();
}

}  // namespace tarn_core::browser
