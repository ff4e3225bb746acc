// Acting on one element the way a user would: pointer clicks and hovers at
// its centre, typing key by key, filling, key combinations, choosing an
// option and scrolling.

#include "methods/internal.hpp"

#include "tarn_proto/browser_js.hpp"
#include "tarn_proto/utf8.hpp"

#include <fmt/format.h>

namespace tarn_browser::methods {

namespace js = tarn_proto::browser_js;
namespace cb = tarn_core::browser;  // what every engine shares

namespace {

double coordinate(const Json& v, std::string_view key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : 0.0;
}

Task<Answer> mouse_action(Request& r, std::uint32_t clicks) {
  auto target = req(r.params, "target");
  if (!target) co_return failure(target.error());
  const std::string sel = js::target_selector(*target);
  auto geometry = co_await cb::on_element(r.scripts, js::geometry_expr(sel), *target);
  if (!geometry) co_return geometry;
  if (geometry->value("visible", Json()) == true) {
    const double x = coordinate(*geometry, "x"), y = coordinate(*geometry, "y");
    const KeptOff moving{};  // a move never goes again
    auto moved = co_await dispatch_mouse(r.surface, "mouseMoved", x, y, "none", 0, 0, moving);
    if (!moved) co_return failure(moved.error());
    // Should the page's dialogs keep a press or a release off, the answer
    // says what of the click had reached the page.
    const std::string name = clicks == 1 ? "the click" : "the double click";
    for (std::uint32_t n = 1; n <= clicks; ++n) {
      const KeptOff press = n == 1 ? KeptOff{"", name} : KeptOff{name + "'s first click", "its second press"};
      auto pressed = co_await dispatch_mouse(r.surface, "mousePressed", x, y, "left", n, 1, press);
      if (!pressed) co_return failure(pressed.error());
      const KeptOff release{name + (n == 1 ? "'s press" : "'s second press"), "its release"};
      auto released = co_await dispatch_mouse(r.surface, "mouseReleased", x, y, "left", n, 0, release);
      if (!released) co_return failure(released.error());
    }
  } else if (clicks > 0) {
    // Not drawn, so no pointer can reach it: the page's own click stands in.
    (void)co_await eval(r.surface, js::js_click_expr(sel));
  }
  co_return Json::object();
}

}  // namespace

Task<Answer> click(Request& r) { co_return co_await mouse_action(r, 1); }
Task<Answer> dblclick(Request& r) { co_return co_await mouse_action(r, 2); }
Task<Answer> hover(Request& r) { co_return co_await mouse_action(r, 0); }

Task<Answer> type(Request& r) {
  auto target = req(r.params, "target");
  if (!target) co_return failure(target.error());
  auto text = req(r.params, "text");
  if (!text) co_return failure(text.error());
  const std::string sel = js::target_selector(*target);
  // Keys go to whatever holds the focus: to the element named, or nowhere.
  auto focused = co_await cb::focus_for_input(r.scripts, js::focus_expr(sel), *target, cb::Takes::text);
  if (!focused) co_return focused;
  const std::size_t characters = tarn_proto::utf8::count_code_points(*text);
  // What of the text had reached the page, should its dialogs keep a key off.
  const auto so_far = [&](std::size_t n) { return fmt::format("{} of {} characters", n, characters); };
  std::size_t typed = 0;
  for (std::size_t at = 0; at < text->size(); ++typed) {
    auto d = tarn_proto::utf8::decode(*text, at);
    at += d.length;
    // Request text has been read as JSON, so it is well-formed; a broken
    // byte would type as the replacement character.
    auto key = char_key(d.ok ? d.code_point : U'\uFFFD');
    // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
    const KeptOff down = typed == 0 ? KeptOff{"", "the text"} : KeptOff{so_far(typed), "the rest"};
    const KeptOff up{so_far(typed + 1), "the release of the last one's key"};
    auto sent = co_await dispatch_key(r.surface, std::move(key), 0, down, up);
    if (!sent) co_return failure(sent.error());
  }
  co_return Json{{"typed", typed}};
}

Task<Answer> fill(Request& r) {
  auto target = req(r.params, "target");
  if (!target) co_return failure(target.error());
  std::string text = pstr(r.params, "text").value_or("");
  const std::string sel = js::target_selector(*target);
  auto ready = co_await cb::focus_for_input(r.scripts, js::fill_expr(sel, text), *target, cb::Takes::text);
  if (!ready) co_return ready;
  if (auto refused = cb::fill_refusal(*ready, *target, text)) co_return failure(std::move(*refused));
  // A field of a form of its own was given its value by the script; any
  // other has its whole text selected, for the text to replace it as a
  // paste would (or was emptied, for the empty text).
  if (!flag(*ready, "set") && !text.empty()) {
    Json params{{"text", text}};
    auto inserted = co_await r.surface.page_call("Input.insertText", std::move(params));
    r.surface.input_sent();
    if (!inserted) co_return inserted;
  }
  co_return co_await cb::settle_fill(r.scripts, std::move(*ready), std::move(*target), std::move(text));
}

Task<Answer> press(Request& r) {
  auto key = req(r.params, "key");
  if (!key) co_return failure(key.error());
  auto target = pstr(r.params, "target");
  const Combo combo = parse_combo(*key);
  auto spec = key_spec(combo.name, combo.bits);
  if (!spec) co_return failure(err_invalid("unknown key `" + *key + "`"));
  if (target) {
    const std::string sel = js::target_selector(*target);
    auto focused = co_await cb::focus_for_input(r.scripts, js::focus_expr(sel), *target, cb::Takes::keys);
    if (!focused) co_return focused;
  }
  const KeptOff down{"", "the key " + *key};
  const KeptOff up{"the key " + *key, "its release"};
  auto sent = co_await dispatch_key(r.surface, std::move(*spec), combo.bits, down, up);
  if (!sent) co_return failure(sent.error());
  co_return Json::object();
}

Task<Answer> select(Request& r) { co_return co_await tarn_core::browser::select_option(r.scripts, r.params, kMissing); }

Task<Answer> scroll(Request& r) { co_return co_await tarn_core::browser::scroll_page(r.scripts, r.params); }

}  // namespace tarn_browser::methods
