// The page scripts built from arguments. Multi-line scripts are arrow
// functions called at once, kept readable here; the short ones are a single
// line. Placeholders are filled in one pass (fill.hpp).

#include "browser_js/fill.hpp"
#include "tarn_proto/browser_js.hpp"

namespace tarn_proto::browser_js {

using detail::fill;

namespace {

std::string_view boolean(bool b) { return b ? "true" : "false"; }

// The selector's literal, or null.
std::string optional_literal(std::optional<std::string_view> s) { return s ? json_string(*s) : "null"; }

}  // namespace

// The expression is evaluated in an arrow function at the top of the script,
// which has no names of its own (not even `arguments`), so it sees the
// page's globals (a page variable called r included) and nothing of the
// wrapper. Every later step that could throw on a hostile value (reading the
// error's message, String of an object without a prototype, stringifying a
// cycle) is guarded: a script that compiles always answers with JSON text,
// so the caller never mistakes a failure for a syntax error and runs the
// user's code a second time.
std::string wrap_expr(std::string_view expression) {
  static constexpr std::string_view kScript =
      "(function(r){"
      "if(!r.ok)r={ok:false,e:(function(){try{return String(r.x&&r.x.message||r.x);}catch(_){}})()};"
      "try{return JSON.stringify(r,function(k,x){return x===undefined?null:x;});}catch(_){}"
      "try{return JSON.stringify({ok:true,v:String(r.v)});}catch(_){}"
      "return '{\"ok\":false,\"e\":\"result cannot be serialized\"}';"
      "})((()=>{try{return {ok:true,v:(__EXPR__\n)};}catch(e){return {ok:false,x:e};}})())";
  return fill(kScript, {{"__EXPR__", expression}});
}

std::string wrap_statements(std::string_view source) {
  return wrap_expr("(0,eval)(" + json_string(source) + ")");
}

namespace {

// The page's evaluator: a function expression that, called, defines the
// global named __NAME__ (when it can) and gives it. Everything it uses it
// takes when it is called, which the engine does before any script of the
// page's runs in every document: what a page replaces later (Object.keys, eval,
// Promise.prototype.then, RegExp, TextEncoder) changes nothing here, and
// the global cannot be replaced either (fixed, not configurable). Its name
// is the page's own, one no other page can know: a page reaches a window it
// opens before the engine does, and could otherwise put a function of its
// own there under the name every page's evaluator has.
//
// The evaluator(kind, payload, max): kind 0, payload is a function that
// computes the value; kind 1, payload is a caller's source, run as an
// expression when it compiles as one (the Function constructor compiles
// without running), else as global code through an indirect eval, whose
// value is that of its last statement. A native promise (told by the brand check of
// Promise.prototype.then, not by a tag) is awaited. The value is then read
// once into a copy made only of plain data, measured as DevTools will write
// it, and the copy is what DevTools sends: a getter read twice, or a page
// hook, cannot make the text larger than the measure. The answer is an
// object without a prototype (so no "then" of the page's is ever asked
// for): {v: copy}, {over: bytes, cut: true when counting stopped early},
// {deep: true} past 1000 levels, or {} for undefined, NaN, the infinities,
// -0 and BigInts, which DevTools sends as no value.
//
// DevTools writes a text's code units as one byte each, but '"' and '\\'
// and \b \f \n \r \t as two, every other control character and every unit
// past U+007F as six (\u00e9). Indexing a primitive text and comparing
// one-unit texts reach nothing of the page's.
//
// An evaluation given a mark says, through the engine's binding named
// __TELL__ (taken from the page's global before any script of the page's
// runs, so no page calls it or sees it), "+mark" as it starts running and
// again as it goes on after a promise, "~mark" as it leaves the page to
// wait on one, and "-mark" as it has its value: the page's silence while
// it runs is this work's, not a script of the page's, and an evaluation
// that outlasts its bound can say whether it waited on a promise. A number
// turned into text this way reaches nothing of the page's.
constexpr std::string_view kEvaluator = R"JS((() => {
  const G = globalThis;
  let tell = null;
  try {
    if (typeof G.__TELL__ === 'function') tell = G.__TELL__;
    delete G.__TELL__;
  } catch (_) {}
  const say = (mark, text) => {
    if (tell === null || !(mark > 0)) return;
    try { Reflect.apply(tell, undefined, [text + mark]); } catch (_) {}
  };
  const keys = Object.keys, defineProperty = Object.defineProperty, getPrototypeOf = Object.getPrototypeOf;
  const typedLength = Object.getOwnPropertyDescriptor(getPrototypeOf(Uint8Array.prototype), 'length').get;
  const apply = Reflect.apply, isArray = Array.isArray, isView = ArrayBuffer.isView;
  const P = Promise, then = Promise.prototype.then, promiseProto = Promise.prototype;
  const globalEval = G.eval, F = Function;
  const describeOwn = Object.getOwnPropertyDescriptor;
  const symbolText = Symbol.prototype.toString;
  const stackGet = describeOwn(new Error(), 'stack').get;
  const field = (value) => ({ __proto__: null, value, writable: true, enumerable: true, configurable: true });
  const measure = (value, max) => {
    const over = {}, deep = {};
    let n = 0;
    const text = (s) => {
      const length = s.length;
      if (length > max) { n += length + 2; throw over; }
      let b = length + 2;
      for (let i = 0; i < length; i++) {
        const c = s[i];
        if (c < ' ' || c > '\x7f') b += c === '\n' || c === '\t' || c === '\r' || c === '\b' || c === '\f' ? 1 : 5;
        else if (c === '"' || c === '\\') b += 1;
      }
      n += b;
    };
    const copy = (x, depth) => {
      switch (typeof x) {
        case 'string': text(x); return x;
        case 'number': n += x !== x || x === Infinity || x === -Infinity ? 4 : ('' + x).length; return x;
        case 'boolean': n += x ? 4 : 5; return x;
        case 'undefined': n += 4; return x;
        case 'bigint': case 'symbol': return x;
      }
      if (x === null) { n += 4; return x; }
      if (depth > 1000) throw deep;
      if (n > max) throw over;
      if (isArray(x)) {
        let length = x.length;
        length = length > 0 ? length - length % 1 : 0;
        n += length > 0 ? length + 1 : 2;
        const out = [];
        for (let i = 0; i < length; i++) {
          if (n > max) throw over;
          defineProperty(out, i, field(copy(x[i], depth + 1)));
        }
        return out;
      }
      if (isView(x)) {
        let length = 0;
        try { length = apply(typedLength, x, []); } catch (_) {}
        if (n + 6 * length > max) { n += 6 * length; throw over; }
      }
      const names = keys(x);
      const out = { __proto__: null };
      n += 2;
      let first = true;
      for (let i = 0; i < names.length; i++) {
        const k = names[i];
        const v = x[k];
        if (v === undefined) continue;
        if (n > max) throw over;
        n += first ? 1 : 2;
        first = false;
        text(k);
        out[k] = copy(v, depth + 1);
      }
      return out;
    };
    try {
      const v = copy(value, 0);
      return n > max ? { __proto__: null, over: n, cut: false } : { __proto__: null, v };
    } catch (e) {
      if (e === over) return { __proto__: null, over: n, cut: true };
      if (e === deep) return { __proto__: null, deep: true };
      throw e;
    }
  };
  const finish = (v, max) =>
    v === undefined || typeof v === 'bigint' ||
        (typeof v === 'number' && (v !== v || v === Infinity || v === -Infinity || (v === 0 && 1 / v < 0)))
      ? { __proto__: null } : measure(v, max);
  // What the code throws goes to DevTools as a text of ours, which the
  // page cannot make larger afterwards (a thrown object's preview, names
  // and class name would be written as they are): the thrown text; a
  // symbol's, number's or the like's own; an error's stack, else its name
  // and message, as the engine's own data (never a getter of the page's).
  // One past the bound says how long it was instead.
  const thrownText = 65536;
  const dataText = (e, name) => {
    for (let o = e, depth = 0; o !== null && depth < 100; o = getPrototypeOf(o), depth++) {
      const d = describeOwn(o, name);
      if (d === undefined) continue;
      const v = name === 'stack' && d.get === stackGet ? apply(stackGet, e, []) : d.value;
      return typeof v === 'string' ? v : null;
    }
    return null;
  };
  const describe = (e) => {
    switch (typeof e) {
      case 'string': return e;
      case 'symbol': return apply(symbolText, e, []);
      case 'bigint': return '' + e + 'n';
      case 'object': case 'function': if (e !== null) break;
      default: return '' + e;
    }
    const stack = dataText(e, 'stack');
    if (stack !== null) return stack;
    const message = dataText(e, 'message'), name = dataText(e, 'name');
    if (message !== null) return name !== null ? name + ': ' + message : message;
    return 'the script threw an object without a message';
  };
  const bounded = (e) => {
    let text;
    try {
      text = describe(e);
    } catch (_) {
      return 'the script threw a value that cannot be read';
    }
    return text.length > thrownText ? 'the script threw ' + text.length + ' characters, too many to send' : text;
  };
  const promiseLike = (x) => {
    for (let i = 0; i < 100 && x !== null; i++) {
      x = getPrototypeOf(x);
      if (x === promiseProto) return true;
    }
    return false;
  };
  // The mark of the work running now, for calls that hand the page's main
  // thread to the page's own code meanwhile.
  let current = 0;
  const steps = (kind, payload, max, mark) => {
    say(mark, '+');
    let v;
    try {
      if (kind === 1) {
        let f = null;
        try { f = new F('return (\n' + payload + '\n)'); } catch (_) {}
        v = f === null ? globalEval(payload) : f();
      } else {
        v = payload();
      }
    } catch (e) {
      throw bounded(e);
    }
    if (v !== null && (typeof v === 'object' || typeof v === 'function')) {
      let ok = null, bad = null;
      const out = new P((a, b) => { ok = a; bad = b; });
      let awaited = false;
      try {
        apply(then, v, [(x) => {
                          say(mark, '+');
                          const outer = current;
                          current = mark;
                          try { ok(finish(x, max)); } catch (e) { bad(bounded(e)); } finally {
                            current = outer;
                            say(mark, '-');
                          }
                        },
                        (e) => { bad(bounded(e)); }]);
        awaited = true;
      } catch (e) {
        // Not a promise, unless the page broke its own promise's lookup
        // of its constructor: that fails as DevTools' own wait would.
        if (promiseLike(v)) throw bounded(e);
      }
      if (awaited) {
        // DevTools' wait on it asks for no constructor of the page's.
        defineProperty(out, 'constructor', field(undefined));
        say(mark, '~');
        return out;
      }
    }
    try {
      return finish(v, max);
    } catch (e) {
      throw bounded(e);
    }
  };
  // Once the work has its value, what runs until DevTools sends it (the
  // page's microtasks, its observers of what the work changed) is not it.
  const run = (kind, payload, max, mark) => {
    const outer = current;
    current = mark > 0 ? mark : 0;
    let waits = false;
    try {
      const r = steps(kind, payload, max, mark);
      waits = r !== null && typeof r === 'object' && getPrototypeOf(r) === promiseProto;
      return r;
    } finally {
      current = outer;
      if (!waits) say(mark, '-');
    }
  };
__OWN__
  try {
    defineProperty(G, '__NAME__', { __proto__: null, value: run, writable: false, enumerable: false, configurable: false });
  } catch (_) {}
  return run;
}))JS";

// In the engine's own world the page's code runs only when tarn's work
// hands it the main thread: a call that writes to the page's document can
// run the page's code before it returns (an event it dispatches; a click,
// focus or blur it gives; an edit command; a form sent; what a custom
// element does as tarn changes its attributes or its children, or as tarn
// copies it; a field's or a selection's change that moves the focus). That
// time is the page's: a script of the page's that does not yield there is
// the page's to answer for, not tarn's work. So each such call says "-mark"
// before and "+mark" after, whatever the element is: nothing the page
// controls (an element's name, its `is`, which a page may leave out or take
// away) decides it.
//
// tarnPageTime(f) runs f as one stretch of the page's time, the calls in it
// saying nothing more: a script that writes to many elements (an outline
// tags thousands) writes them all in one stretch rather than telling the
// engine twice for each.
constexpr std::string_view kOwnWorldCalls = R"JS(
  const pageTime = (f, that, args) => {
    const m = current;
    if (!(m > 0)) return apply(f, that, args);
    say(m, '-');
    current = 0;
    try { return apply(f, that, args); } finally {
      current = m;
      say(m, '+');
    }
  };
  const lower = (holder, name) => {
    const d = holder ? describeOwn(holder, name) : undefined;
    if (d === undefined) return;
    const lowered = (f) => function (...args) { return pageTime(f, this, args); };
    if (typeof d.value === 'function') d.value = lowered(d.value);
    else if (typeof d.set === 'function') d.set = lowered(d.set);
    else return;
    try { defineProperty(holder, name, d); } catch (_) {}
  };
  const focusing = ['focus', 'blur'];
  const scrolling = ['scroll', 'scrollTo', 'scrollBy'];
  const selecting = ['select', 'setSelectionRange', 'setRangeText', 'value'];
  const writes = [
    [G.EventTarget, ['dispatchEvent']],
    [G.Node, ['appendChild', 'insertBefore', 'removeChild', 'replaceChild', 'cloneNode', 'normalize', 'textContent',
              'nodeValue']],
    [G.Element, ['setAttribute', 'setAttributeNS', 'removeAttribute', 'removeAttributeNS', 'toggleAttribute',
                 'setAttributeNode', 'setAttributeNodeNS', 'removeAttributeNode', 'innerHTML', 'outerHTML',
                 'setHTMLUnsafe', 'insertAdjacentElement', 'insertAdjacentHTML', 'insertAdjacentText', 'append',
                 'prepend', 'before', 'after', 'replaceWith', 'replaceChildren', 'remove', 'scrollIntoView',
                 'scrollIntoViewIfNeeded', 'scrollTop', 'scrollLeft', ...scrolling]],
    [G.CharacterData, ['data', 'appendData', 'insertData', 'deleteData', 'replaceData', 'before', 'after',
                       'replaceWith', 'remove']],
    [G.ShadowRoot, ['innerHTML', 'setHTMLUnsafe']],
    [G.Document, ['execCommand', 'importNode', 'adoptNode', 'append', 'prepend', 'replaceChildren']],
    [G.DocumentFragment, ['append', 'prepend', 'replaceChildren']],
    [G.HTMLElement, ['click', 'innerText', 'outerText', ...focusing]],
    [G.SVGElement, focusing],
    [G.MathMLElement, focusing],
    [G.HTMLFormElement, ['requestSubmit', 'reset', 'submit']],
    [G.HTMLInputElement, ['checked', ...selecting]],
    [G.HTMLTextAreaElement, selecting],
    [G.HTMLSelectElement, ['value', 'selectedIndex']],
    [G.HTMLOptionElement, ['selected']],
    [G.Selection, ['addRange', 'removeRange', 'removeAllRanges', 'empty', 'collapse', 'setPosition',
                   'collapseToStart', 'collapseToEnd', 'extend', 'setBaseAndExtent', 'selectAllChildren',
                   'deleteFromDocument', 'modify']],
    [G.Range, ['insertNode', 'deleteContents', 'extractContents', 'cloneContents', 'surroundContents']],
  ];
  for (const [type, names] of writes)
    if (typeof type === 'function') for (const name of names) lower(type.prototype, name);
  for (const name of [...scrolling, ...focusing]) lower(G, name);
  try {
    defineProperty(G, 'tarnPageTime', { __proto__: null, value: (f) => pageTime(f, undefined, []), writable: false,
                                        enumerable: false, configurable: false });
  } catch (_) {}
)JS";

// The evaluator's text, named `name`; for the engine's own world, with
// kOwnWorldCalls.
std::string evaluator_text(std::string_view name, bool own_world = false) {
  const std::string binding = tell_binding(name);
  return fill(kEvaluator,
              {{"__NAME__", name}, {"__TELL__", binding}, {"__OWN__", own_world ? kOwnWorldCalls : std::string_view()}});
}

// A call of the evaluator: the page's own (nothing but null where the page
// has none), or one brought along in the script; the mark (a number, or
// the name that holds it) only when given.
std::string evaluator_call(std::string_view kind, std::string_view payload, std::uint64_t max_bytes,
                           Evaluator evaluator, std::string_view name, std::string_view mark) {
  std::string args = std::string(kind) + ", " + std::string(payload) + ", " + std::to_string(max_bytes);
  if (!mark.empty()) args += ", " + std::string(mark);
  if (evaluator == Evaluator::page)
    return fill("typeof __NAME__ === 'function' ? __NAME__(__ARGS__) : null", {{"__NAME__", name}, {"__ARGS__", args}});
  // One brought to the engine's own world writes to the page's document as
  // the one put in place there does.
  return fill("__EVALUATOR__()(__ARGS__)",
              {{"__EVALUATOR__", evaluator_text(name, name == kOwnEvaluatorName)}, {"__ARGS__", args}});
}

}  // namespace

std::string tell_binding(std::string_view evaluator_name) { return std::string(evaluator_name) + "_tell"; }

std::string evaluator_script(std::string_view name) { return evaluator_text(name) + "();"; }

namespace {
std::string mark_text(std::uint64_t mark) { return mark > 0 ? std::to_string(mark) : std::string(); }

// The expression as the body of an arrow function, in parentheses of its
// own (a comma in it is its operator), ending on a line of its own.
std::string expression_payload(std::string_view expression) {
  return "() => (\n" + std::string(expression) + "\n)";
}
}  // namespace

std::string bounded_expr(std::string_view expression, std::uint64_t max_bytes, Evaluator evaluator,
                         std::string_view name, std::uint64_t mark) {
  return evaluator_call("0", expression_payload(expression), max_bytes, evaluator, name, mark_text(mark));
}

std::string bounded_function(std::string_view expression, std::uint64_t max_bytes, Evaluator evaluator,
                             std::string_view name) {
  return "(tarnMark) => " + evaluator_call("0", expression_payload(expression), max_bytes, evaluator, name, "tarnMark");
}

std::string bounded_script(std::string_view source, std::uint64_t max_bytes, Evaluator evaluator,
                           std::string_view name, std::uint64_t mark) {
  return evaluator_call("1", json_string(source), max_bytes, evaluator, name, mark_text(mark));
}

namespace {

// What the engine's own world keeps of the input a document gets, before
// its evaluator takes the binding off the world's global (it uses it too).
//
// The count: a document this script comes to after its own scripts ran
// (it is put in place in the document there now too) may have a listener
// of the page's ahead of these, which could stop the events before they
// come here: it answers nothing. document.open() takes every listener off
// the window, these too: a probe of a name the page cannot know, which
// only these listeners hear, tells whether they are still there. A
// pointer's press and release count as pointer events too: a page that
// cancels a pointerdown gets neither mousedown nor mouseup for it.
//
// The guard of typed text: while a text is typed (tarnTyping.begin, until
// tarnTyping.end), each key is for the element that held the focus as it
// began. A key that finds the focus elsewhere (the page blurred the field,
// put a copy in its place, rewrote the document around it) and every key
// after it is stopped here, before any listener of the page's and before it
// types anything, and the engine is told at once ("focus") so it sends no
// more. A key counts as gone to the element once its keydown went there; a
// page's keydown listener may still move the focus before the character is
// put in, and a key whose character is then stopped here went nowhere. A
// guard whose typing was never ended (its engine went) stands down once no
// key came for 30 s.
//
// A key pressed on an element (tarnTyping.begin(true)) is guarded for the
// text it would put in alone: a key may move the focus by design (Tab does,
// as may an arrow in a group, a Backspace that goes back to the box before,
// or a key the page handles by showing what takes the focus), and the page
// may direct the work of Enter or Space elsewhere (focus its form's button
// for Enter to send the form from, go on to the next field, show a view of
// its own), so what its keydown did where the focus went stands, as does
// the work of the key there, and its keyup. Only a key that finds the focus
// gone before its keydown, or whose text would go to another element than
// the one pressed on, is stopped: a printable character's keypress, wherever
// it goes, for it is text; Space's only into what takes text, and Enter's
// only into a text area or an editable region, where it breaks the line;
// and the text any beforeinput would put in. That guard stands down with the
// key's keyup.
constexpr std::string_view kInputKept = R"JS((() => {
  const G = globalThis;
  const tell = typeof G.__TELL__ === 'function' ? G.__TELL__ : null;
  const late = document.documentElement !== null;
  const seen = { mousedown: 0, mouseup: 0, keydown: 0, keyup: 0, pointerdown: 0, pointerup: 0, pointercancel: 0 };
  if (!late)
    for (const type of Object.keys(seen))
      addEventListener(type, (e) => { if (e.isTrusted) seen[type]++; }, true);
  const probe = 'tarn-probe-' + Math.random().toString(36).slice(2) + Math.random().toString(36).slice(2);
  let heard = false;
  addEventListener(probe, () => { heard = true; }, true);
  const listening = () => {
    heard = false;
    dispatchEvent(new Event(probe));
    return heard;
  };
  G.tarnInputSeen = () => {
    if (late || !listening() || window.length > 0) return null;
    return { ...seen };
  };
  // `on`: begun and not ended; `key`: one key pressed, not a text;
  // `pressed`: a key's keydown went to the element, its keyup has not come;
  // `released`: the pressed key's keyup came; `down`: the key stopped had
  // its keydown go to the element, its character alone was stopped.
  let aim = null, on = false, key = false, lost = false, went = 0, last = 0, pressed = false, released = false,
      down = false;
  const deepActive = () => {
    let a = document.activeElement;
    while (a !== null && a.shadowRoot && a.shadowRoot.activeElement) a = a.shadowRoot.activeElement;
    return a;
  };
  const holds = () => aim !== null && aim.isConnected && deepActive() === aim;
  // Whether what holds the focus takes the text of a key: a line break
  // (`line`) only a text area or an editable region does.
  const takesText = (el, line) => {
    if (el === null) return false;
    if (el.isContentEditable) return true;
    const name = String(el.localName || '');
    if (name === 'textarea') return !el.readOnly;
    return !line && name === 'input' && !el.readOnly &&
        !/^(button|checkbox|color|file|hidden|image|radio|range|reset|submit)$/.test(String(el.type));
  };
  // Whether the event carries the key, or its text, to where the focus is
  // now.
  const carries = (e) => {
    const type = e.type;
    if (!key || type === 'keydown') return true;
    if (type === 'beforeinput') {
      const input = String(e.inputType);
      // A field of one line takes no line break: Enter there sends its form.
      if (input === 'insertLineBreak' || input === 'insertParagraph') return takesText(deepActive(), true);
      return input.startsWith('insert');
    }
    if (type !== 'keypress') return false;
    if (e.charCode === 13) return takesText(deepActive(), true);
    if (e.charCode === 32) return takesText(deepActive(), false);
    return true;
  };
  const guard = (e) => {
    if (aim === null || !e.isTrusted) return;
    if (performance.now() - last > 30000) {
      aim = null;
      return;
    }
    const type = e.type;
    if (!lost && (holds() || !carries(e))) {
      last = performance.now();
      if (type === 'keydown') {
        went++;
        pressed = true;
      } else if (type === 'keyup') {
        pressed = false;
        released = true;
        if (key) aim = null;
      }
      return;
    }
    if (!lost) {
      lost = true;
      if (pressed && (type === 'keypress' || type === 'beforeinput')) {
        went--;
        down = true;
      }
      if (tell !== null) try { tell('focus'); } catch (_) {}
    }
    pressed = false;
    if (key && type === 'keyup') aim = null;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  // document.open() takes every listener off the window, the guard's with
  // them, and a text may still be under way: its next keys would go
  // unstopped to whatever the new document focuses. It empties the document
  // too, which an observer (no listener, so it stays) sees before the next
  // key comes, and puts the guard back.
  const keep = () => {
    for (const type of ['keydown', 'keypress', 'keyup', 'beforeinput']) addEventListener(type, guard, true);
  };
  keep();
  new MutationObserver(keep).observe(document, { childList: true });
  G.tarnTyping = {
    begin(one) {
      aim = deepActive();
      on = true;
      key = one === true;
      lost = false;
      went = 0;
      pressed = false;
      released = false;
      down = false;
      last = performance.now();
      return aim !== null;
    },
    // Null where no guard was begun: in a document that came after the one
    // it was begun in.
    end() {
      if (!on) return null;
      // A key whose keyup came here was watched all through; one that did
      // not, or a text, may have gone on unwatched.
      const unwatched = key ? !released && !listening() : !holds() || !listening();
      const r = { went, lost: lost || unwatched, stopped: lost, down: lost && down };
      aim = null;
      on = false;
      lost = false;
      went = 0;
      pressed = false;
      down = false;
      return r;
    },
  };
})();
)JS";

}  // namespace

std::string own_world_script() {
  return fill(kInputKept, {{"__TELL__", tell_binding(kOwnEvaluatorName)}}) +
         evaluator_text(kOwnEvaluatorName, true) + "();";
}

std::string typing_begin_expr(std::string_view focus_expression, GuardFor guard) {
  const bool key = guard == GuardFor::key;
  return std::string("((r) => { if (r !== null && typeof r === 'object' && r.focused === true && ") +
         (key ? "" : "r.editable === true && ") + "typeof tarnTyping === 'object') tarnTyping.begin(" +
         (key ? "true" : "") + "); return r; })(\n" + std::string(focus_expression) + "\n)";
}

std::string typing_end_expr() { return "typeof tarnTyping === 'object' ? tarnTyping.end() : null"; }

std::string input_seen_expr() { return "typeof tarnInputSeen === 'function' ? tarnInputSeen() : null"; }

namespace {

// Gives the element the focus the way each kind takes it and reports where
// the focus went: the element itself (or, inside its shadow tree, what it
// hands the focus to), or for a part of an editable region, the region
// with the caret at the end of that part. Text goes only to a text field or
// an editable element that holds the focus; anything else would send the
// keys to whatever had the focus before.
constexpr std::string_view kFocusOn = R"JS(
  const focusOn = (el) => {
    if (el.isContentEditable) {
      let host = el;
      while (host.parentElement && host.parentElement.isContentEditable) host = host.parentElement;
      if (typeof host.focus === 'function') host.focus();
      if (host !== el) {
        const range = document.createRange();
        range.selectNodeContents(el);
        range.collapse(false);
        const s = window.getSelection();
        if (s) { s.removeAllRanges(); s.addRange(range); }
      }
    } else if (typeof el.focus === 'function') {
      el.focus();
    }
    let at = document.activeElement;
    const focused = !!at && (at === el || (el.isContentEditable && at.contains(el)));
    if (focused) while (at.shadowRoot && at.shadowRoot.activeElement) at = at.shadowRoot.activeElement;
    const t = focused ? at : el;
    const name = String(t.localName || '');
    const field = name === 'textarea' || (name === 'input' &&
        !/^(button|checkbox|color|file|hidden|image|radio|range|reset|submit)$/.test(String(t.type)));
    return { found: true, focused, editable: !!t.isContentEditable || (field && !t.readOnly),
             readonly: field && !!t.readOnly, tag: name === 'input' ? 'input type=' + t.type : name };
  };
)JS";

}  // namespace

std::string focus_expr(std::string_view selector) {
  static constexpr std::string_view kScript = R"JS(
(() => {
  const el = document.querySelector(__SEL__);
  if (!el) return { found: false };
__FOCUS_ON__
  return focusOn(el);
})()
)JS";
  return fill(kScript, {{"__SEL__", json_string(selector)}, {"__FOCUS_ON__", kFocusOn}});
}

namespace {

// Where a fill keeps what it must put back should the field take none of
// its text: a WeakMap from the element named to {field, and the field's
// value and selection, or for editable content its markup, a copy of its
// nodes and the document's selection}, under a symbol of the page's global object. Kept
// until that fill is judged, or the next fill of the element.
constexpr std::string_view kFillKept = R"JS(
  const keep = (field, state) => {
    const key = Symbol.for('tarn.fill');
    let kept = window[key];
    if (!(kept instanceof WeakMap)) {
      kept = new WeakMap();
      Object.defineProperty(window, key, { value: kept, configurable: true, writable: true });
    }
    kept.set(el, Object.assign({ field }, state));
  };
)JS";

}  // namespace

std::string fill_expr(std::string_view selector, std::string_view text) {
  // A field that holds a value of its own form (a date, a number, a color)
  // takes no typed text at all, so it is given the value as its picker
  // would give it (through the prototype's value setter: frameworks that
  // track the value through their own setter would miss the change), and
  // it tells whether it took it: one it cannot hold it makes empty (a
  // date, a number), black (a color) or some number in its range (a
  // range). A color is first asked of CSS, and only one that no page's
  // context decides is given. It then holds what it held before.
  //
  // Any other field keeps its text until the new text lands: the text
  // replaces the whole of it as a paste over all of it would, so a page
  // that turns the edit away leaves it as it was.
  static constexpr std::string_view kScript = R"JS(
(() => {
  const el = document.querySelector(__SEL__);
  if (!el) return { found: false };
__FOCUS_ON__
__KEEP__
  const s = window.getSelection();
  const ranges = s ? Array.from({ length: s.rangeCount }, (_, i) => s.getRangeAt(i).cloneRange()) : [];
  const at = focusOn(el);
  const text = __TEXT__;
  const kind = el.localName === 'input' ? String(el.type) : '';
  if (at.focused && !at.readonly && /^(color|date|datetime-local|month|number|range|time|week)$/.test(kind)) {
    at.editable = true;
    const set = Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, 'value').set;
    const before = el.value;
    set.call(el, text);
    const held = el.value;
    const took = kind === 'range' ? text.trim() !== '' && Number(held) === Number(text)
               : kind === 'color' ? __COLOR__ && CSS.supports('color', text)
               : text === '' || held !== '';
    if (!took) {
      set.call(el, before);
      return Object.assign(at, { refused: kind, held, min: el.min, max: el.max, step: el.step });
    }
    keep(el, { value: before });
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
    // What it holds once its page was told: a page may turn it away.
    return Object.assign(at, { set: true, before, gave: held, holds: el.value });
  }
  if (!at.focused || !at.editable) return at;
  // Typing stops at the field's own bound: the rest would not land.
  if (typeof el.maxLength === 'number' && el.maxLength >= 0 && text.length > el.maxLength)
    return Object.assign(at, { longest: el.maxLength });
  // The field: the element, or what its shadow tree handed the focus to.
  let field = el;
  if (!el.isContentEditable) {
    field = document.activeElement;
    while (field && field.shadowRoot && field.shadowRoot.activeElement) field = field.shadowRoot.activeElement;
  }
  const rich = !!field.isContentEditable;
  const before = rich ? field.textContent : typeof field.value === 'string' ? field.value : null;
  // A copy is made by the page's code where it holds custom elements: one
  // stretch of the page's time for them all.
  const pageTime = typeof tarnPageTime === 'function' ? tarnPageTime : (f) => f();
  const copies = () => Array.from(field.childNodes, (n) => n.cloneNode(true));
  keep(field, rich ? { html: field.innerHTML, nodes: pageTime(copies), ranges }
                   : { value: before, start: field.selectionStart, end: field.selectionEnd,
                       direction: field.selectionDirection });
  if (text === '') {
    try {
      if (rich) {
        field.textContent = '';
      } else if (field.localName === 'textarea') {
        Object.getOwnPropertyDescriptor(window.HTMLTextAreaElement.prototype, 'value').set.call(field, '');
      } else if (field.localName === 'input') {
        Object.getOwnPropertyDescriptor(window.HTMLInputElement.prototype, 'value').set.call(field, '');
      }
    } catch (e) {
      field.value = '';
    }
    field.dispatchEvent(new Event('input', { bubbles: true }));
  } else if (rich) {
    const range = document.createRange();
    range.selectNodeContents(field);
    if (s) { s.removeAllRanges(); s.addRange(range); }
  } else if (typeof field.select === 'function') {
    field.select();
  }
  return Object.assign(at, { before });
})()
)JS";
  const std::string sel = json_string(selector);
  const std::string txt = json_string(text);
  return fill(kScript, {{"__SEL__", sel},
                        {"__TEXT__", txt},
                        {"__FOCUS_ON__", kFocusOn},
                        {"__KEEP__", kFillKept},
                        {"__COLOR__", field_colour(text) ? "true" : "false"}});
}

std::string field_text_expr(std::string_view selector) {
  static constexpr std::string_view kScript = R"JS(
(() => {
  const el = document.querySelector(__SEL__);
  if (!el) return null;
  if (el.isContentEditable) return el.textContent;
  if (typeof el.value === 'string') return el.value;
  // A field inside the element's shadow tree, when it holds the focus.
  let field = document.activeElement;
  if (field !== el) return null;
  while (field && field.shadowRoot && field.shadowRoot.activeElement) field = field.shadowRoot.activeElement;
  return field && typeof field.value === 'string' ? field.value : null;
})()
)JS";
  return fill(kScript, {{"__SEL__", json_string(selector)}});
}

std::string fill_restore_expr(std::string_view selector) {
  static constexpr std::string_view kScript = R"JS(
(() => {
  const el = document.querySelector(__SEL__);
  const kept = window[Symbol.for('tarn.fill')];
  const k = el && kept instanceof WeakMap ? kept.get(el) : undefined;
  if (!k) return false;
  kept.delete(el);
  const field = k.field;
  if (Object.hasOwn(k, 'html')) {
    // Nodes, not markup: a page that allows no markup from script text
    // (Trusted Types) still gets its content back.
    if (field.innerHTML !== k.html) field.replaceChildren(...k.nodes);
    const s = window.getSelection();
    if (s) {
      s.removeAllRanges();
      for (const r of k.ranges) s.addRange(r);
    }
    return true;
  }
  if (field.value !== k.value) {
    const proto = field.localName === 'textarea' ? window.HTMLTextAreaElement.prototype
                                                 : window.HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, k.value);
  }
  if (typeof k.start === 'number' && typeof k.end === 'number') {
    try { field.setSelectionRange(k.start, k.end, k.direction || 'none'); } catch (e) {}
  }
  return true;
})()
)JS";
  return fill(kScript, {{"__SEL__", json_string(selector)}});
}

std::string type_expr(std::optional<std::string_view> selector, std::string_view text) {
  static constexpr std::string_view kScript = R"JS(
(() => {
  const sel = __SEL__;
  const el = sel ? document.querySelector(sel) : (document.activeElement || document.body);
  if (!el) return { found: false };
__FOCUS_ON__
  const at = sel ? focusOn(el) : { found: true };
  if (sel && (!at.focused || !at.editable)) return Object.assign(at, { typed: 0 });
  let typed = 0;
  for (const ch of __TEXT__) {
    const k = { key: ch, bubbles: true, cancelable: true, composed: true };
    const go = el.dispatchEvent(new KeyboardEvent('keydown', k));
    el.dispatchEvent(new KeyboardEvent('keypress', k));
    if (go && !document.execCommand('insertText', false, ch) &&
        'value' in el && typeof el.setRangeText === 'function') {
      const s = el.selectionStart ?? el.value.length;
      const e = el.selectionEnd ?? s;
      el.setRangeText(ch, s, e, 'end');
      el.dispatchEvent(new InputEvent('input', { bubbles: true, data: ch, inputType: 'insertText' }));
    }
    el.dispatchEvent(new KeyboardEvent('keyup', k));
    typed += 1;
  }
  return Object.assign(at, { typed });
})()
)JS";
  const std::string sel = optional_literal(selector);
  const std::string txt = json_string(text);
  return fill(kScript, {{"__SEL__", sel}, {"__TEXT__", txt}, {"__FOCUS_ON__", kFocusOn}});
}

std::string press_expr(std::string_view key, bool ctrl, bool alt, bool shift, bool meta) {
  // Tab from an element outside the focus list goes to the first entry, and
  // Shift+Tab to the last but one: (-1 + length - 1) % length.
  static constexpr std::string_view kScript = R"JS(
(() => {
  const el = document.activeElement || document.body;
  const key = __KEY__;
  const ctrl = __CTRL__, alt = __ALT__, shift = __SHIFT__, meta = __META__;
  const k = { key, bubbles: true, cancelable: true, composed: true,
              ctrlKey: ctrl, altKey: alt, shiftKey: shift, metaKey: meta };
  const go = el.dispatchEvent(new KeyboardEvent('keydown', k));
  if (key.length === 1) el.dispatchEvent(new KeyboardEvent('keypress', k));
  if (go) {
    const tag = el.tagName ? el.tagName.toLowerCase() : '';
    if (key === 'Enter') {
      if (tag === 'input' && el.form) {
        if (el.form.requestSubmit) el.form.requestSubmit(); else el.form.submit();
      } else if (tag === 'textarea' || el.isContentEditable) {
        document.execCommand('insertLineBreak');
      } else if (tag === 'a' || tag === 'button' || el.getAttribute('role') === 'button') {
        el.click();
      }
    } else if (key === ' ') {
      if (tag === 'button' || (tag === 'input' && /^(checkbox|radio|submit|button)$/i.test(el.type))) el.click();
    } else if (key === 'Backspace') {
      document.execCommand('delete');
    } else if (key === 'Delete') {
      document.execCommand('forwardDelete');
    } else if (key === 'Tab') {
      const f = Array.from(document.querySelectorAll('a[href],button,input,select,textarea,[tabindex]'))
        .filter((x) => x.tabIndex >= 0 && !x.disabled && x.offsetParent);
      const i = f.indexOf(el);
      const next = f[(i + (shift ? f.length - 1 : 1)) % f.length];
      if (next) next.focus();
    } else if (key.length === 1 && !ctrl && !meta) {
      document.execCommand('insertText', false, key);
    }
  }
  el.dispatchEvent(new KeyboardEvent('keyup', k));
  return { found: true };
})()
)JS";
  const std::string k = json_string(key);
  return fill(kScript, {{"__KEY__", k},
                        {"__CTRL__", boolean(ctrl)},
                        {"__ALT__", boolean(alt)},
                        {"__SHIFT__", boolean(shift)},
                        {"__META__", boolean(meta)}});
}

std::string select_expr(std::string_view selector, std::string_view value) {
  static constexpr std::string_view kScript = R"JS(
(() => {
  const el = document.querySelector(__SEL__);
  if (!el) return { found: false };
  const wanted = __VALUE__;
  let ok = false;
  if (el.tagName === 'SELECT') {
    for (const o of el.options) {
      if (o.value === wanted || o.textContent.trim() === wanted) {
        el.value = o.value;
        ok = true;
        break;
      }
    }
  } else {
    el.value = wanted;
    ok = true;
  }
  if (ok) {
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }
  return { found: true, ok, value: el.value };
})()
)JS";
  const std::string sel = json_string(selector);
  const std::string val = json_string(value);
  return fill(kScript, {{"__SEL__", sel}, {"__VALUE__", val}});
}

std::string scroll_expr(std::optional<std::string_view> selector, double dx, double dy) {
  static constexpr std::string_view kScript = R"JS(
(() => {
  const sel = __SEL__;
  if (sel !== null) {
    const el = document.querySelector(sel);
    if (!el) return { found: false };
    el.scrollIntoView({ block: 'center', inline: 'center' });
  }
  window.scrollBy(__DX__, __DY__);
  return { found: true, x: window.scrollX, y: window.scrollY };
})()
)JS";
  const std::string sel = optional_literal(selector);
  const std::string x = number(dx), y = number(dy);
  return fill(kScript, {{"__SEL__", sel}, {"__DX__", x}, {"__DY__", y}});
}

std::string pointer_expr(std::string_view selector, std::uint32_t count) {
  // Some pages lack PointerEvent, or refuse to build one; such events go out
  // as MouseEvents. detail stays 1 on every event, as the count is carried
  // by the number of presses.
  static constexpr std::string_view kScript = R"JS(
(() => {
  const el = document.querySelector(__SEL__);
  if (!el) return { found: false };
  try {
    el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  } catch (e) {
    el.scrollIntoView();
  }
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const options = (n) => ({ bubbles: true, cancelable: true, composed: true, view: window,
                            clientX: x, clientY: y, button: 0, buttons: n, detail: 1 });
  const fire = (C, type, n) => {
    try {
      el.dispatchEvent(new C(type, options(n)));
    } catch (e) {
      el.dispatchEvent(new MouseEvent(type, options(n)));
    }
  };
  const P = window.PointerEvent || MouseEvent;
  fire(P, 'pointerover', 0);
  fire(MouseEvent, 'mouseover', 0);
  fire(P, 'pointerenter', 0);
  fire(MouseEvent, 'mouseenter', 0);
  fire(P, 'pointermove', 0);
  fire(MouseEvent, 'mousemove', 0);
  for (let i = 1; i <= __COUNT__; i++) {
    fire(P, 'pointerdown', 1);
    fire(MouseEvent, 'mousedown', 1);
    if (typeof el.focus === 'function') el.focus();
    fire(P, 'pointerup', 0);
    fire(MouseEvent, 'mouseup', 0);
    el.click();
  }
  if (__COUNT__ === 2) fire(MouseEvent, 'dblclick', 0);
  return { found: true };
})()
)JS";
  const std::string sel = json_string(selector);
  const std::string n = std::to_string(count);
  return fill(kScript, {{"__SEL__", sel}, {"__COUNT__", n}});
}

std::string geometry_expr(std::string_view selector) {
  static constexpr std::string_view kScript = R"JS(
(() => {
  const el = document.querySelector(__SEL__);
  if (!el) return { found: false };
  try {
    el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  } catch (e) {
    el.scrollIntoView();
  }
  const r = el.getBoundingClientRect();
  const s = getComputedStyle(el);
  const visible = r.width > 0 && r.height > 0 && s.display !== 'none' && s.visibility !== 'hidden';
  return { found: true, x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height,
           visible, tag: el.tagName.toLowerCase() };
})()
)JS";
  return fill(kScript, {{"__SEL__", json_string(selector)}});
}

std::string js_click_expr(std::string_view selector) {
  static constexpr std::string_view kScript = R"JS(
(() => {
  const el = document.querySelector(__SEL__);
  if (!el) return { found: false };
  el.click();
  return { found: true };
})()
)JS";
  return fill(kScript, {{"__SEL__", json_string(selector)}});
}

// An SVG link's href is an animated value, not a string: its base value is
// resolved against the document. A script-scheme address is no place to go.
std::string link_at_expr(double x, double y) {
  static constexpr std::string_view kScript =
      "(function(){var el=document.elementFromPoint(__X__,__Y__);"
      "var a=el&&el.closest?el.closest('a[href],area[href]'):null;if(!a)return null;"
      "var h=a.href;if(h&&typeof h!=='string')h=h.baseVal?new URL(h.baseVal,document.baseURI).href:null;"
      "if(!h||/^javascript:/i.test(h))return null;return h;})()";
  const std::string px = number(x), py = number(y);
  return fill(kScript, {{"__X__", px}, {"__Y__", py}});
}

std::optional<std::string> get_expr(std::string_view what, std::optional<std::string_view> selector,
                                    std::optional<std::string_view> name) {
  // The element forms share one shape; only the read differs.
  auto element = [&](std::string_view read) -> std::optional<std::string> {
    if (!selector) return std::nullopt;
    const std::string sel = json_string(*selector);
    return fill("(function(){var el=document.querySelector(__SEL__);return el?el.__READ__:null;})()",
                {{"__SEL__", sel}, {"__READ__", read}});
  };
  if (what == "url") return "location.href";
  if (what == "title") return "document.title";
  if (what == "html") {
    if (!selector) return "document.documentElement.outerHTML";
    return element("outerHTML");
  }
  if (what == "text") return element("innerText");
  if (what == "value") return element("value");
  if (what == "attr") {
    const std::string read = "getAttribute(" + json_string(name.value_or("")) + ")";
    return element(read);
  }
  if (what == "count") {
    if (!selector) return std::nullopt;
    return "document.querySelectorAll(" + json_string(*selector) + ").length";
  }
  return std::nullopt;
}

std::string log_expr(std::string_view name, bool clear) {
  static constexpr std::string_view kScript =
      "(function(){var l=window.__tarnLog;if(!l)return [];"
      "var r=l[__NAME__].slice();if(__CLEAR__)l[__NAME__].length=0;return r;})()";
  const std::string n = json_string(name);
  return fill(kScript, {{"__NAME__", n}, {"__CLEAR__", boolean(clear)}});
}

}  // namespace tarn_proto::browser_js
