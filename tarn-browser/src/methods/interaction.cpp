// Acting on one element the way a user would: pointer clicks and hovers at
// its centre, typing key by key, filling, key combinations, choosing an
// option and scrolling.

#include "methods/internal.hpp"

#include "tarn_browser/surface/navigation.hpp"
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

// How often an action looks for its element again, in the document then
// shown, when the page went on to another document before anything of the
// action reached the one it found it in.
constexpr int kLooks = 3;
// How long the page may take to say what it got.
constexpr std::chrono::milliseconds kGotLimit{2000};

// How an action's element is looked up: found (on_element), or given the
// focus to take text or keys (focus_for_input).
enum class Lookup { element, text, keys };

// The lookup's answer, and the document it was asked in. `moved`: the page
// went on to another document, or set off to one, by the time it answered
// (`was` before, `in` after), so it may have answered from either.
struct Looked {
  Answer value;
  Document was;
  Document in;
  bool moved = false;
};

// The lookup of look number `look`: from the second on, in the document
// the page went on to, once it has come as a read waits for it.
Task<Looked> look_up(Request& r, std::string script, const std::string& target, Lookup how, int look) {
  if (look > 1) (void)co_await r.surface.until_landed(surface::kLandingLimit);
  Looked l;
  l.was = co_await r.surface.document();
  if (how == Lookup::element) {
    l.value = co_await cb::on_element(r.scripts, std::move(script), target);
  } else {
    const cb::Takes takes = how == Lookup::text ? cb::Takes::text : cb::Takes::keys;
    l.value = co_await cb::focus_for_input(r.scripts, std::move(script), target, takes);
  }
  l.in = co_await r.surface.document();
  l.moved = !l.in.same_as(l.was);
  co_return l;
}

// Looks the element up, from look number `look` on (advanced past the
// looks made), until a look answers from one document: its answer and that
// document. When the page went on under every look, the answer is the
// failure the action `name` gives for it.
Task<Looked> look_still(Request& r, std::string script, const std::string& target, Lookup how, std::string name,
                        int& look) {
  for (;; ++look) {
    Looked l = co_await look_up(r, script, target, how, look);
    if (l.moved && look < kLooks) continue;
    if (l.value && l.moved) l.value = failure(went_on(KeptOff{"", name}, l.was, l.in));
    co_return l;
  }
}

// What an action sends that a document counts: key presses, or presses and
// releases of the pointer.
enum class Sends { keys, pointer };

std::string named(const Document& d) { return d.address.empty() ? std::string("the new page") : d.address; }

// What the document `now`, which the page went on to from `aim`, says it got
// of the action's input, as went_on adds it: nothing when it got none, or
// when it is in another tab (input goes to its own tab only). `any` tells
// whether it got some.
Task<std::string> got_by(Request& r, const Document& aim, const Document& now, Sends sends, bool* any = nullptr) {
  if (any != nullptr) *any = false;
  // Only a document that came in its place can have got any of it.
  if (!now.replaced(aim)) co_return std::string();
  const std::optional<InputSeen> seen = co_await r.surface.input_seen(kGotLimit);
  if (!seen) co_return fmt::format("{} cannot say whether any of it reached it", named(now));
  const std::uint64_t n = sends == Sends::keys ? seen->keydown
                                               : seen->mousedown + seen->mouseup + seen->pointerdown +
                                                     seen->pointerup + seen->pointercancel;
  if (n == 0) co_return std::string();
  if (any != nullptr) *any = true;
  co_return fmt::format("{} got {} of its {}", named(now), n,
                        sends == Sends::keys ? "keys" : "button presses and releases");
}

// After an action's last event went to `aim` (`reached` says what went):
// when the page went on to another document meanwhile, and that document
// got any of it, the action fails saying so. One that cannot say is taken
// not to have: each event went while `aim` was shown.
Task<std::optional<RpcError>> went_on_after(Request& r, const Document& aim, std::string reached, Sends sends) {
  const Document now = co_await r.surface.document();
  if (!now.replaced(aim)) co_return std::nullopt;
  bool any = false;
  std::string got = co_await got_by(r, aim, now, sends, &any);
  if (!any) co_return std::nullopt;
  co_return went_on(KeptOff{std::move(reached), ""}, aim, now, got);
}

// What a pointer action answers once the page went on under it (`u`): the
// call's failure; before anything counted went (`pressed` false), none, so
// that the element is looked up again when `again` allows; else a failure
// saying what went where.
Task<std::optional<Answer>> pointer_stopped(Request& r, const Document& aim, const Unsent& u, const KeptOff& said,
                                            bool pressed, bool again) {
  if (u.error) co_return failure(*u.error);
  if (!pressed && again) co_return std::nullopt;
  std::string got;
  if (pressed) got = co_await got_by(r, aim, u.now, Sends::pointer);
  co_return failure(went_on(said, aim, u.now, got));
}

// A pointer action as its answers name it.
std::string pointer_action(std::uint32_t clicks) {
  return clicks == 1 ? "the click" : clicks == 2 ? "the double click" : "the hover";
}

// The pointer's events for an element at x, y of the document `aim`. None
// when the page went on to another document before anything but the
// pointer's move went and `again` allows a new look for the element.
Task<std::optional<Answer>> point(Request& r, const Document& aim, double x, double y, std::uint32_t clicks,
                                  bool again) {
  const std::string name = pointer_action(clicks);
  const KeptOff moving{"", name};  // a move never goes again
  auto moved = co_await dispatch_mouse(r.surface, aim, "mouseMoved", x, y, "none", 0, 0, moving);
  if (!moved) co_return co_await pointer_stopped(r, aim, moved.error(), moving, false, again);
  // Should the page's dialogs keep a press or a release off, or the page go
  // on to another document, the answer says what of the click had reached
  // the page.
  for (std::uint32_t n = 1; n <= clicks; ++n) {
    const KeptOff press = n == 1 ? KeptOff{"", name} : KeptOff{name + "'s first click", "its second press"};
    auto pressed = co_await dispatch_mouse(r.surface, aim, "mousePressed", x, y, "left", n, 1, press);
    if (!pressed) co_return co_await pointer_stopped(r, aim, pressed.error(), press, n > 1, again);
    const KeptOff release{name + (n == 1 ? "'s press" : "'s second press"), "its release"};
    auto released = co_await dispatch_mouse(r.surface, aim, "mouseReleased", x, y, "left", n, 0, release);
    if (!released) co_return co_await pointer_stopped(r, aim, released.error(), release, true, again);
  }
  if (clicks > 0)
    if (auto after = co_await went_on_after(r, aim, name, Sends::pointer)) co_return failure(std::move(*after));
  co_return Json::object();
}

// The pointer's events go only to the document the element was found in;
// when that one is gone before the press, the element is looked up again in
// the one shown then.
Task<Answer> mouse_action(Request& r, std::uint32_t clicks) {
  auto target = req(r.params, "target");
  if (!target) co_return failure(target.error());
  const std::string sel = js::target_selector(*target);
  const std::string name = pointer_action(clicks);
  for (int look = 1;; ++look) {
    Looked found = co_await look_still(r, js::geometry_expr(sel), *target, Lookup::element, name, look);
    if (!found.value) co_return std::move(found.value);
    const Json& geometry = *found.value;
    if (geometry.value("visible", Json()) == true) {
      if (auto done = co_await point(r, found.in, coordinate(geometry, "x"), coordinate(geometry, "y"), clicks,
                                     look < kLooks))
        co_return std::move(*done);
      continue;
    }
    // Not drawn, so no pointer can reach it: the page's own click stands
    // in, finding the element where it runs.
    if (clicks > 0) (void)co_await eval(r.surface, js::js_click_expr(sel));
    co_return Json::object();
  }
}

// What the guard of the text typed into an element (see
// tarn_proto::browser_js::typing_begin_expr) said when asked: the keys
// that reached the element, whether it lost the focus, whether the guard
// stopped a key for that (else it could not watch), and whether that
// key's keydown had run on the element. Nothing where the page has no
// guard.
struct Guarded {
  std::uint64_t went = 0;
  bool lost = false;
  bool stopped = false;
  bool down = false;
};
Task<std::optional<Guarded>> guard_said(Request& r) {
  auto said = co_await eval(r.surface, js::typing_end_expr());
  if (!said || !said->is_object()) co_return std::nullopt;
  const Json went = said->value("went", Json());
  co_return Guarded{went.is_number_unsigned() ? went.get<std::uint64_t>() : 0, said->value("lost", false) == true,
                    said->value("stopped", false) == true, said->value("down", false) == true};
}

// What the guard kept of a key pressed on an element that lost the focus.
enum class Kept {
  key,        // all of it: the focus was gone before its keydown
  character,  // its character: its keydown ran on the element first
  rest,       // what had not gone to the element, whichever that was: the guard told of it and cannot be asked
  unwatched,  // nothing: the page took the guard's watch away, rewriting its document
};

// A key pressed on `target` (`name`, "the key x") whose element lost the
// focus before the key's text went there: Busy, with what of the key the
// guard stopped; or, where the page took the guard's watch away, that it
// may have gone to what took the focus.
RpcError key_kept(const std::string& target, const std::string& name, Kept kept) {
  const std::string t = surface::bounded_text(target);
  switch (kept) {
    case Kept::key:
      return {RpcErrorCode::Busy, fmt::format("`{}` lost the focus before {} went to it; the key was stopped, and "
                                              "nothing of it went elsewhere",
                                              t, name)};
    case Kept::character:
      return {RpcErrorCode::Busy, fmt::format("`{}` lost the focus as {} went to it: its keydown ran there, and its "
                                              "character was stopped before it went elsewhere",
                                              t, name)};
    case Kept::rest:
      return {RpcErrorCode::Busy, fmt::format("`{}` lost the focus as {} went to it; what of the key had not gone "
                                              "there was stopped, and nothing of it went elsewhere",
                                              t, name)};
    case Kept::unwatched:
      break;
  }
  return {RpcErrorCode::Busy, fmt::format("`{}` lost the focus as {} went to it: the page rewrote its document, "
                                          "and the key may have gone to what took the focus",
                                          t, name)};
}

// The text stopped short because the element typed into lost the focus:
// Busy, with what went there.
RpcError focus_went(const std::string& target, std::uint64_t went, std::size_t characters) {
  if (went == 0)
    return {RpcErrorCode::Busy, fmt::format("`{}` lost the focus before the text was sent; nothing of it was sent",
                                            surface::bounded_text(target))};
  return {RpcErrorCode::Busy, fmt::format("{} of {} characters went to `{}`; it lost the focus before the rest, "
                                          "which was not sent",
                                          went, characters, surface::bounded_text(target))};
}

// Keys for the text, one character after another, to the document `aim`
// whose element holds the focus (`target` names it). None when the page
// went on to another document before the first key went and `again`
// allows a new look. Should the element lose the focus on the way (the
// page blurred it, put a copy in its place, rewrote the document around
// it), the page's guard stops the key that finds it so and every one
// after, and says so; no more is sent, and the text fails saying how much
// went there.
Task<std::optional<Answer>> type_into(Request& r, const Document& aim, const std::string& target,
                                      const std::string& text, bool again) {
  const std::size_t characters = tarn_proto::utf8::count_code_points(text);
  // What of the text had reached the page, should its dialogs keep a key
  // off or the page go on to another document.
  const auto so_far = [&](std::size_t n) { return fmt::format("{} of {} characters", n, characters); };
  // Keys that went before the guard was last asked (which starts it anew).
  std::uint64_t went_before = 0;
  std::uint64_t lost_seen = r.surface.focus_lost();
  std::size_t typed = 0;
  for (std::size_t at = 0; at < text.size(); ++typed) {
    if (const std::uint64_t lost = r.surface.focus_lost(); lost != lost_seen) {
      // Told by a guard of this surface's pages: this one's, or another's.
      lost_seen = lost;
      const auto said = co_await guard_said(r);
      if (said && said->lost) co_return failure(focus_went(target, went_before + said->went, characters));
      if (said) {
        went_before += said->went;
        (void)co_await eval(r.surface, js::typing_begin_expr("({ focused: true, editable: true })"));
      }
    }
    auto d = tarn_proto::utf8::decode(text, at);
    at += d.length;
    // Request text has been read as JSON, so it is well-formed; a broken
    // byte would type as the replacement character.
    auto key = char_key(d.ok ? d.code_point : U'\uFFFD');
    // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
    const KeptOff down = typed == 0 ? KeptOff{"", "the text"} : KeptOff{so_far(typed), "the rest"};
    const KeptOff up{so_far(typed + 1), "the release of the last one's key"};
    auto sent = co_await dispatch_key(r.surface, aim, std::move(key), 0, down, up);
    if (sent) continue;
    const Unsent& u = sent.error();
    if (u.error) co_return failure(*u.error);
    const std::size_t went = typed + u.went;
    if (went == 0 && again) co_return std::nullopt;
    std::string got;
    if (went > 0) got = co_await got_by(r, aim, u.now, Sends::keys);
    const KeptOff said = went == 0 ? KeptOff{"", "the text"} : KeptOff{so_far(went), "the rest"};
    co_return failure(went_on(said, aim, u.now, got));
  }
  if (typed > 0)
    if (auto after = co_await went_on_after(r, aim, so_far(typed), Sends::keys)) co_return failure(std::move(*after));
  // The guard ends with the text; one that stopped a key says how far it got.
  if (const auto said = co_await guard_said(r); said && said->lost && went_before + said->went < characters)
    co_return failure(focus_went(target, went_before + said->went, characters));
  co_return Json{{"typed", typed}};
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
  for (int look = 1;; ++look) {
    // Keys go to whatever holds the focus: to the element named, or nowhere.
    Looked focused =
        co_await look_still(r, js::typing_begin_expr(js::focus_expr(sel)), *target, Lookup::text, "the text", look);
    std::optional<Answer> done;
    if (focused.value) done = co_await type_into(r, focused.in, *target, *text, look < kLooks);
    if (done && *done) co_return std::move(*done);
    if (done || !focused.value) {
      // A guard started for the text and not ended by it stands down now:
      // the keys that come next (a viewer's, the next text's) are no
      // business of this one.
      (void)co_await guard_said(r);
      co_return done ? std::move(*done) : std::move(focused.value);
    }
  }
}

Task<Answer> fill(Request& r) {
  auto target = req(r.params, "target");
  if (!target) co_return failure(target.error());
  std::string text = pstr(r.params, "text").value_or("");
  const std::string sel = js::target_selector(*target);
  for (int look = 1;; ++look) {
    Looked ready = co_await look_still(r, js::fill_expr(sel, text), *target, Lookup::text, "the text", look);
    if (!ready.value) co_return std::move(ready.value);
    if (auto refused = cb::fill_refusal(*ready.value, *target, text)) co_return failure(std::move(*refused));
    const Document& aim = ready.in;
    // A field of a form of its own was given its value by the script; any
    // other has its whole text selected, for the text to replace it as a
    // paste would (or was emptied, for the empty text).
    if (!flag(*ready.value, "set") && !text.empty()) {
      if (Document now = co_await r.surface.document(); !now.still(aim)) {
        if (look < kLooks) continue;
        co_return failure(went_on(KeptOff{"", "the text"}, aim, now));
      }
      Json params{{"text", text}};
      auto inserted = co_await r.surface.input_call(aim, "Input.insertText", std::move(params));
      r.surface.input_sent();
      if (!inserted) co_return inserted;
    }
    // What the field holds is read where the text went, or not at all.
    if (Document now = co_await r.surface.document(); !now.still(aim))
      co_return failure(went_on(KeptOff{"the text", ""}, aim, now));
    co_return co_await cb::settle_fill(r.scripts, std::move(*ready.value), std::move(*target), std::move(text));
  }
}

// One key to the document `aim`, to what holds the focus there. None when
// the page went on to another document before the key went and `again`
// allows a new look.
Task<std::optional<Answer>> press_key(Request& r, const Document& aim, const KeySpec& spec, std::uint32_t bits,
                                      const std::string& name, bool again) {
  const KeptOff down{"", name};
  const KeptOff up{name, "its release"};
  auto sent = co_await dispatch_key(r.surface, aim, spec, bits, down, up);
  if (!sent) {
    const Unsent& u = sent.error();
    if (u.error) co_return failure(*u.error);
    if (u.went == 0 && again) co_return std::nullopt;
    std::string got;
    if (u.went > 0) got = co_await got_by(r, aim, u.now, Sends::keys);
    co_return failure(went_on(u.went > 0 ? up : down, aim, u.now, got));
  }
  if (auto after = co_await went_on_after(r, aim, name, Sends::keys)) co_return failure(std::move(*after));
  co_return Json::object();
}

Task<Answer> press(Request& r) {
  auto key = req(r.params, "key");
  if (!key) co_return failure(key.error());
  auto target = pstr(r.params, "target");
  const Combo combo = parse_combo(*key);
  auto spec = key_spec(combo.name, combo.bits);
  if (!spec) co_return failure(err_invalid("unknown key `" + *key + "`"));
  const std::string name = "the key " + *key;
  for (int look = 1;; ++look) {
    if (!target) {
      // To what holds the focus in the document shown as it is asked.
      const Document aim = co_await r.surface.document();
      auto done = co_await press_key(r, aim, *spec, combo.bits, name, false);
      co_return std::move(*done);
    }
    // The key is for the element named: the guard of typed text stops it
    // should its text be bound elsewhere (a keydown listener of the page's
    // moved the focus to another field first). Its work the page directs
    // elsewhere (Enter on the button the page focused) is done there.
    const std::string sel = js::target_selector(*target);
    Looked focused = co_await look_still(r, js::typing_begin_expr(js::focus_expr(sel), js::GuardFor::key), *target,
                                         Lookup::keys, name, look);
    // A guard begins only on an element that took the focus: none to end.
    if (!focused.value) co_return std::move(focused.value);
    const Document& aim = focused.in;
    const std::uint64_t lost_before = r.surface.focus_lost();
    auto done = co_await press_key(r, aim, *spec, combo.bits, name, look < kLooks);
    if (!done) continue;
    // The guard is asked where it was begun, while that document stays: one
    // on its way out may hold the question until the next one comes, where
    // no guard was begun. Where it cannot answer, what its guard told as it
    // stopped the key stands.
    const auto told = [&] { return r.surface.focus_lost() != lost_before; };
    const Document now = co_await r.surface.document();
    if (!now.still(aim)) {
      if (*done && told()) co_return failure(key_kept(*target, name, Kept::rest));
      co_return std::move(*done);
    }
    const auto said = co_await guard_said(r);
    if (!*done || !(said ? said->lost : told())) co_return std::move(*done);
    Kept kept = Kept::rest;
    if (said) kept = !said->stopped ? Kept::unwatched : said->down ? Kept::character : Kept::key;
    co_return failure(key_kept(*target, name, kept));
  }
}

Task<Answer> select(Request& r) { co_return co_await tarn_core::browser::select_option(r.scripts, r.params, kMissing); }

Task<Answer> scroll(Request& r) { co_return co_await tarn_core::browser::scroll_page(r.scripts, r.params); }

}  // namespace tarn_browser::methods
