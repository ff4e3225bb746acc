// The "browser.*" methods over page steps: one sorted table of methods, each
// a short sequence of steps whose values become the result.

#include "tarn_core/app_browser/methods.hpp"

#include "tarn_core/browser/address.hpp"
#include "tarn_core/browser/page_methods.hpp"
#include "tarn_core/browser/screenshot.hpp"
#include "tarn_core/browser/wait.hpp"
#include "tarn_core/rpc/method_table.hpp"
#include "tarn_proto/browser_js.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tarn_core::app_browser {

namespace js = tarn_proto::browser_js;
using tarn_proto::AppBrowserOp;
namespace op = tarn_proto::app_op;

namespace {

using browser::Answer;
using browser::failure;
using browser::member;

// A member of a page value, null when the value has none.
Json member_or_null(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? *v : Json(nullptr);
}

Json object() { return Json::object(); }

// Page text as JSON; broken text (lone surrogates) reads as U+FFFD.
std::expected<Json, RpcError> parse_page(const std::string& text) {
  auto v = tarn_proto::json::parse_value(js::well_formed_json(text));
  if (!v) return failure(error(RpcErrorCode::Internal, "bad result: " + v.error().full()));
  return std::move(*v);
}

// The surface's page as the shared methods see it: each evaluation one
// "eval" step.
class StepPage final : public browser::ScriptPage {
 public:
  // Keeps references to both arguments, so the host and the surface string must outlive the page
  // and every evaluation it has running.
  StepPage(Steps& host, const std::string& surface) : host_(host), surface_(surface) {}
  async::Task<Answer> evaluate(std::string expression) override {
    co_return co_await eval(host_, surface_, std::move(expression));
  }

 private:
  Steps& host_;
  const std::string& surface_;
};

// What one call works on. The member order matters: page is built from host and surface, so it
// comes after them. It refers to this object's own surface string, so a copied or moved Request
// would have a page still tied to the old one.
struct Request {
  Steps& host;
  std::string surface;
  Json params;
  StepPage page{host, surface};
};

using Handler = async::Task<Answer> (*)(Request&);

// ---- Steps

async::Task<Answer> step(Request& r, AppBrowserOp o) { co_return co_await r.host.step(r.surface, std::move(o)); }

// Goes through eval, so the value comes back already decoded. The step helper above returns the
// host's raw value instead, which suits steps that are not scripts.
async::Task<Answer> page(Request& r, std::string expression) { co_return co_await r.page.evaluate(std::move(expression)); }

// A step whose value means nothing: {} once it is done.
async::Task<Answer> bare(Request& r, AppBrowserOp o) {
  // An error is passed on as it is; only a successful value is replaced by the empty object.
  auto v = co_await step(r, std::move(o));
  if (!v) co_return v;
  co_return object();
}

// ---- Methods, in table order

async::Task<Answer> back(Request& r) {
  AppBrowserOp o = op::Back{};
  co_return co_await bare(r, std::move(o));
}

// Shared by hover, click and dblclick, which differ only in the count they pass: 0, 1 and 2. The
// script gets the selector made from the target, while on_element is also given the target as the
// caller wrote it.
async::Task<Answer> pointer(Request& r, std::uint32_t count) {
  auto target = req(r.params, "target");
  if (!target) co_return failure(std::move(target.error()));
  const std::string sel = js::target_selector(*target);
  auto v = co_await browser::on_element(r.page, js::pointer_expr(sel, count), *target);
  if (!v) co_return v;
  co_return object();
}

async::Task<Answer> click(Request& r) { co_return co_await pointer(r, 1); }

// The name picks the log, "console" or "errors". The clear flag travels inside the same script as
// the read, so no second step is needed to empty the log.
async::Task<Answer> read_log(Request& r, std::string_view name) {
  const bool clear = browser::flag(r.params, "clear");
  auto v = co_await page(r, js::log_expr(name, clear));
  if (!v) co_return v;
  co_return Json::object({{"entries", std::move(*v)}});
}

async::Task<Answer> console(Request& r) { co_return co_await read_log(r, "console"); }

async::Task<Answer> dblclick(Request& r) { co_return co_await pointer(r, 2); }

async::Task<Answer> errors(Request& r) { co_return co_await read_log(r, "errors"); }

// The expression first; when it does not compile (the host answers with no
// text), the same source as statements. A script that compiled and failed
// is not run again.
async::Task<Answer> evaluate(Request& r) {
  // Uses raw steps instead of the page helper, because decode would turn a missing text into an
  // error and hide the case that calls for the second attempt.
  auto script = req(r.params, "script");
  if (!script) co_return failure(std::move(script.error()));
  AppBrowserOp as_expression = op::Eval{js::wrap_expr(*script)};
  auto v = co_await step(r, std::move(as_expression));
  if (!v) co_return v;
  // A failed step has already returned, so only a missing or empty text gets here. A script that
  // threw does give text, and decode below turns that into the error.
  if (!v->is_string() || v->get_ref<const std::string&>().empty()) {
    AppBrowserOp as_statements = op::Eval{js::wrap_statements(*script)};
    v = co_await step(r, std::move(as_statements));
    if (!v) co_return v;
  }
  // Decodes whichever attempt came last. If the statements did not compile either, the text is
  // still empty and decode reports that the script did not run.
  auto value = decode(*v);
  if (!value) co_return failure(std::move(value.error()));
  co_return Json::object({{"value", std::move(*value)}});
}

async::Task<Answer> fill(Request& r) {
  auto target = req(r.params, "target");
  if (!target) co_return failure(std::move(target.error()));
  // Unlike in type, the text may be left out; the element is then filled with the empty string.
  std::string text = pstr(r.params, "text").value_or("");
  const std::string sel = js::target_selector(*target);
  // The first script focuses the element and reports back. Its answer steers the rest: whether to
  // refuse, whether the text is already set, and what settle_fill has to finish.
  auto ready = co_await browser::focus_for_input(r.page, js::fill_expr(sel, text), *target, browser::Takes::text);
  if (!ready) co_return ready;
  // Checked before the typing step, so a refused fill sends no further script to the page.
  if (auto refused = browser::fill_refusal(*ready, *target, text)) co_return failure(std::move(*refused));
  // Typed into what holds the focus, where its whole text is selected:
  // focusing it again would lose that selection.
  if (!browser::flag(*ready, "set") && !text.empty()) {
    auto typed = co_await page(r, js::type_expr(std::nullopt, text));
    if (!typed) co_return typed;
  }
  // Target and text are moved only here, since the steps above still read them.
  co_return co_await browser::settle_fill(r.page, std::move(*ready), std::move(*target), std::move(text));
}

async::Task<Answer> forward(Request& r) {
  AppBrowserOp o = op::Forward{};
  co_return co_await bare(r, std::move(o));
}

async::Task<Answer> get(Request& r) { co_return co_await browser::get_value(r.page, r.params, browser::Missing::brief); }

async::Task<Answer> go_to(Request& r) {
  auto url = req(r.params, "url");
  if (!url) co_return failure(std::move(url.error()));
  // A refused address ends the call before any navigate step reaches the host.
  if (auto refused = browser::address_refusal(*url)) co_return failure(std::move(*refused));
  AppBrowserOp navigate = op::Navigate{*url};
  auto v = co_await step(r, std::move(navigate));
  if (!v) co_return v;
  // This is the address that was asked for, not read back from the page. After a redirect,
  // browser.url can give a different one.
  co_return Json::object({{"url", *url}});
}

async::Task<Answer> hover(Request& r) { co_return co_await pointer(r, 0); }

async::Task<Answer> link_at(Request& r) { co_return co_await browser::link_at(r.page, r.params, 1.0); }

async::Task<Answer> press(Request& r) {
  auto key = req(r.params, "key");
  if (!key) co_return failure(std::move(key.error()));
  // Without a target there is no focus step, and the key press is sent straight away.
  if (const auto target = pstr(r.params, "target")) {
    const std::string sel = js::target_selector(*target);
    auto focused = co_await browser::focus_for_input(r.page, js::focus_expr(sel), *target, browser::Takes::keys);
    if (!focused) co_return focused;
  }
  const KeyChord chord = parse_key(*key);
  // The key is empty only when nothing follows the last '+'. A word missing from the key table is
  // not refused here; it goes to the page as typed.
  if (chord.key.empty()) co_return failure(error(RpcErrorCode::InvalidParams, "unknown key `" + *key + "`"));
  auto v = co_await page(r, js::press_expr(chord.key, chord.ctrl, chord.alt, chord.shift, chord.meta));
  if (!v) co_return v;
  co_return object();
}

async::Task<Answer> reload(Request& r) {
  AppBrowserOp o = op::Reload{};
  co_return co_await bare(r, std::move(o));
}

async::Task<Answer> screenshot(Request& r) {
  AppBrowserOp shot = op::Screenshot{};
  auto v = co_await step(r, std::move(shot));
  if (!v) co_return v;
  // The step's value is not a script result, so it skips decode and the image is taken from its
  // "png_base64" member.
  auto data = browser::screenshot_data(*v, "png_base64");
  if (!data) co_return failure(std::move(data.error()));
  co_return co_await browser::screenshot_result(std::move(*data), pstr(r.params, "path"));
}

async::Task<Answer> scroll(Request& r) { co_return co_await browser::scroll_page(r.page, r.params); }

async::Task<Answer> select(Request& r) {
  co_return co_await browser::select_option(r.page, r.params, browser::Missing::brief);
}

async::Task<Answer> snapshot(Request& r) {
  const bool interactive = browser::flag(r.params, "interactive");
  auto v = co_await page(r, js::snapshot_expr(interactive));
  if (!v) co_return v;
  co_return browser::outline_answer(*v, browser::refs_wanted(r.params));
}

async::Task<Answer> stop(Request& r) {
  AppBrowserOp o = op::Stop{};
  co_return co_await bare(r, std::move(o));
}

async::Task<Answer> tabs(Request& r) {
  auto action = req(r.params, "action");
  if (!action) co_return failure(std::move(action.error()));
  // Checked before the page is asked for anything, so an unsupported action costs no step.
  if (*action != "list")
    co_return failure(error(RpcErrorCode::Unsupported,
                            "this browser has one page; open another with `tarn new-surface --type browser`"));
  auto v = co_await page(r, std::string(browser::kUrlAndTitle));
  if (!v) co_return v;
  // A surface has a single page, so the list has one entry, at index 0 and always active. A title
  // or url the page did not give appears as null.
  Json tab = Json::object({{"active", true},
                           {"index", 0},
                           {"title", member_or_null(*v, "title")},
                           {"url", member_or_null(*v, "url")}});
  Json list = Json::array({std::move(tab)});
  co_return Json::object({{"active", 0}, {"tabs", std::move(list)}});
}

async::Task<Answer> type(Request& r) {
  auto target = req(r.params, "target");
  if (!target) co_return failure(std::move(target.error()));
  auto text = req(r.params, "text");
  if (!text) co_return failure(std::move(text.error()));
  const std::string sel = js::target_selector(*target);
  // One script both focuses and types, as it is given the selector. In fill the typing script gets
  // none, because focus was settled by an earlier step.
  auto v = co_await browser::focus_for_input(r.page, js::type_expr(sel, *text), *target, browser::Takes::text);
  if (!v) co_return v;
  // Counts code points, not bytes: "h€" is four bytes in UTF-8 but gives 2.
  co_return Json::object({{"typed", tarn_proto::utf8::count_code_points(*text)}});
}

async::Task<Answer> url(Request& r) {
  auto v = co_await page(r, std::string(browser::kUrlAndTitle));
  if (!v) co_return v;
  co_return Json::object({{"title", member_or_null(*v, "title")}, {"url", member_or_null(*v, "url")}});
}

// Polls until no condition is unmet or the time is up. The load state is checked once before the
// loop, so a bad one fails at once instead of running into the time limit.
async::Task<Answer> wait(Request& r) {
  const std::uint64_t limit = browser::wait_limit(r.params);
  if (auto known = browser::check_load_state(r.params); !known) co_return failure(std::move(known.error()));
  const browser::WaitDeadline deadline(limit);
  for (;;) {
    // Three outcomes: an error ends the wait, an empty optional means all is met, and a value
    // names what is still missing, for use in the timeout message.
    auto unmet = co_await browser::unmet_wait_condition(r.page, r.params);
    if (!unmet) co_return failure(std::move(unmet.error()));
    if (!*unmet) co_return Json::object({{"waited_ms", deadline.elapsed_ms()}});
    // Tested after the conditions, so even a limit of 0 gets one look, and a condition met on the
    // last look counts as success although the time has run out.
    if (deadline.passed()) co_return failure(browser::wait_timed_out(limit, **unmet));
    co_await async::sleep(browser::kWaitPoll);
  }
}

struct Method {
  std::string_view name;
  Handler run;
};

// One line per method, in name order.
constexpr auto kMethods = std::to_array<Method>({
    {"browser.back", back},
    {"browser.click", click},
    {"browser.console", console},
    {"browser.dblclick", dblclick},
    {"browser.errors", errors},
    {"browser.eval", evaluate},
    {"browser.fill", fill},
    {"browser.forward", forward},
    {"browser.get", get},
    {"browser.goto", go_to},
    {"browser.hover", hover},
    {"browser.link_at", link_at},
    {"browser.press", press},
    {"browser.reload", reload},
    {"browser.screenshot", screenshot},
    {"browser.scroll", scroll},
    {"browser.select", select},
    {"browser.snapshot", snapshot},
    {"browser.stop", stop},
    {"browser.tabs", tabs},
    {"browser.type", type},
    {"browser.url", url},
    {"browser.wait", wait},
});

static_assert(rpc::in_name_order(kMethods), "keep the method table in name order");

const Method* find_method(std::string_view name) { return rpc::find_by_name(kMethods, name); }

}  // namespace

// The strings and params are taken by value because a coroutine may outlive its caller's
// arguments. An unknown method is answered before any step is made.
async::Task<std::expected<Json, RpcError>> handle_rpc(Steps& host, std::string surface, std::string method,
                                                      Json params) {
  const Method* m = find_method(method);
  if (!m) co_return failure(error(RpcErrorCode::Unsupported, method + " is not available for browsers in the tarn app"));
  // Lives in this coroutine's frame until the handler is done, which the handler relies on: it
  // holds only a reference.
  Request r{host, std::move(surface), std::move(params)};
  co_return co_await m->run(r);
}

async::Task<std::expected<Json, RpcError>> eval(Steps& host, std::string surface, std::string expression) {
  AppBrowserOp o = op::Eval{js::wrap_expr(expression)};
  auto v = co_await host.step(std::move(surface), std::move(o));
  if (!v) co_return v;
  co_return decode(*v);
}

// Turns the text from a wrapped script into its value or an error. The text holds an object: "ok"
// true with the value in "v", otherwise a message in "e". So {"ok":true,"v":2} gives 2, a missing
// "v" gives null, and an "e" that is not a string reads as "script error".
std::expected<Json, RpcError> decode(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    return failure(error(RpcErrorCode::Internal, "the script did not run (syntax error?)"));
  auto result = parse_page(value.get_ref<const std::string&>());
  if (!result) return result;
  // A string here is the object encoded once more, so it is parsed a second time. It cannot be the
  // script's own string result, which would sit inside "v".
  if (result->is_string()) {
    result = parse_page(result->get_ref<const std::string&>());
    if (!result) return result;
  }
  if (browser::flag(*result, "ok")) return member_or_null(*result, "v");
  const Json* e = member(*result, "e");
  return failure(error(RpcErrorCode::Internal, "page: " + (e && e->is_string() ? e->get<std::string>() : "script error")));
}

std::expected<std::string, RpcError> req(const Json& params, std::string_view key) {
  return browser::req(params, key, browser::Missing::brief);
}

RpcError not_found(std::string message) { return browser::err_not_found(std::move(message)); }

std::expected<void, RpcError> found(const Json& value, std::string_view target) {
  return browser::element_found(value, target);
}

async::Task<std::expected<bool, RpcError>> wait_condition(Steps& host, std::string surface, Json params) {
  // The page refers to the surface parameter, which stays alive in this coroutine's frame until
  // the check is done.
  StepPage page(host, surface);
  co_return co_await browser::wait_conditions_hold(page, params);
}

}  // namespace tarn_core::app_browser
