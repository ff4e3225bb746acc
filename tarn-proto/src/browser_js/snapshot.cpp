// The snapshot script: the page as an outline of roles and names, each
// listed element tagged with a reference that later scripts resolve.

#include "browser_js/fill.hpp"
#include "tarn_proto/browser_js.hpp"

namespace tarn_proto::browser_js {

namespace {

// Notes on the choices below:
// - The walk keeps its own stack: a page nested thousands of elements deep
//   must not exhaust the script engine's call stack.
// - A name is cut at 137 UTF-16 units, one fewer when the cut would split a
//   surrogate pair, so the text sent back is never broken.
// - Names, values and placeholders are escaped, line feeds and carriage
//   returns included: an aria-label or a text area holding
//   "\n- button [ref=e1]" must not add a line or a reference of its own.
// - innerText leaves out hidden text; textContent stands in only where
//   innerText does not exist (SVG).
// - A heading level is read only from H1 to H6; a heading role on another
//   two-letter tag (TR, LI) has no level.
// - The references are written once the outline is read, all in one
//   stretch of the page's time (tarnPageTime, where the engine's world has
//   it): what the page's code does as its elements' attributes change is
//   the page's, and cannot change an outline already read.
constexpr std::string_view kSnapshotScript = R"JS(
(() => {
  const INTERACTIVE = __INTERACTIVE__;
  const out = { text: '', refs: [] };
  const lines = [];
  const tagged = [];
  let n = 0;

  const SKIPPED = new Set(['script', 'style', 'noscript', 'template', 'head', 'meta', 'link']);
  const INTERACTIVE_ROLES = new Set(['link', 'button', 'checkbox', 'radio', 'textbox', 'searchbox', 'combobox',
    'slider', 'spinbutton', 'option', 'menuitem', 'menuitemcheckbox', 'tab', 'switch']);
  const STRUCTURAL_ROLES = new Set(['heading', 'img', 'form', 'navigation', 'main', 'banner', 'contentinfo',
    'dialog', 'iframe']);
  const TAG_ROLES = new Map([['button', 'button'], ['textarea', 'textbox'], ['select', 'combobox'],
    ['option', 'option'], ['img', 'img'], ['form', 'form'], ['nav', 'navigation'], ['main', 'main'],
    ['header', 'banner'], ['footer', 'contentinfo'], ['label', 'label'], ['dialog', 'dialog'],
    ['iframe', 'iframe'], ['table', 'table'], ['li', 'listitem']]);
  const INPUT_ROLES = new Map([['checkbox', 'checkbox'], ['radio', 'radio'], ['submit', 'button'],
    ['button', 'button'], ['reset', 'button'], ['image', 'button'], ['search', 'searchbox'],
    ['range', 'slider'], ['number', 'spinbutton'], ['hidden', 'hidden']]);

  const visible = (el) => {
    const s = getComputedStyle(el);
    if (s.display === 'none' || s.visibility === 'hidden') return false;
    if ((s.opacity === '' ? 1 : parseFloat(s.opacity)) === 0) return false;
    if (el.getAttribute('aria-hidden') === 'true') return false;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0 && !(el.tagName === 'INPUT' && el.type === 'hidden')) return false;
    return true;
  };

  const roleOf = (el, tag) => {
    const role = el.getAttribute('role');
    if (role && role !== 'presentation' && role !== 'none') return role;
    if (tag === 'a') return el.hasAttribute('href') ? 'link' : 'generic';
    if (tag === 'input') {
      const type = (el.getAttribute('type') || 'text').toLowerCase();
      return INPUT_ROLES.get(type) || 'textbox';
    }
    if (/^h[1-6]$/.test(tag)) return 'heading';
    return TAG_ROLES.get(tag) || 'generic';
  };

  const collapse = (s) => s.trim().replace(/\s+/g, ' ');

  const nameOf = (el) => {
    const label = el.getAttribute('aria-label');
    if (label) return label.trim();
    const by = el.getAttribute('aria-labelledby');
    if (by) {
      const target = document.getElementById(by);
      if (target && target.innerText) return collapse(target.innerText);
    }
    if (el.tagName === 'INPUT' || el.tagName === 'SELECT' || el.tagName === 'TEXTAREA') {
      const first = el.labels && el.labels[0];
      const text = first ? collapse(first.innerText || '') : '';
      if (text) return text;
      const placeholder = el.getAttribute('placeholder');
      if (placeholder) return placeholder;
      if (el.tagName === 'SELECT') {
        const option = el.options[el.selectedIndex];
        return option ? option.textContent.trim() : '';
      }
      return '';
    }
    if (el.tagName === 'IMG') return (el.getAttribute('alt') || '').trim();
    let text = collapse((typeof el.innerText === 'string' ? el.innerText : el.textContent) || '');
    if (text.length > 140) {
      let cut = 137;
      const unit = text.charCodeAt(cut - 1);
      if (unit >= 0xd800 && unit <= 0xdbff) cut -= 1;
      text = text.slice(0, cut) + '...';
    }
    if (!text) text = (el.getAttribute('title') || '').trim();
    return text;
  };

  const ownText = (el) => {
    for (const c of el.childNodes) if (c.nodeType === 3 && c.textContent.trim() !== '') return true;
    return false;
  };

  const stack = document.body ? [[document.body, 0]] : [];
  while (stack.length) {
    const [el, depth] = stack.pop();
    if (el.nodeType !== 1) continue;
    const tag = el.tagName.toLowerCase();
    if (SKIPPED.has(tag) || !visible(el)) continue;
    const role = roleOf(el, tag);
    const interactive = INTERACTIVE_ROLES.has(role) || el.hasAttribute('onclick') ||
      el.hasAttribute('onmousedown') || (el.hasAttribute('tabindex') && el.getAttribute('tabindex') !== '-1');
    const structural = STRUCTURAL_ROLES.has(role);
    let include = interactive || structural;
    if (!INTERACTIVE && !include) include = ownText(el) || el.hasAttribute('aria-label');
    let inner = depth;
    if (include) {
      const name = nameOf(el);
      if (name || interactive || structural) {
        n += 1;
        const ref = 'e' + n;
        tagged.push(el);
        out.refs.push({ ref, role, name, tag });
        lines.push({ depth, ref, role, name, el });
        inner = depth + 1;
      }
    }
    for (let i = el.children.length - 1; i >= 0; i--) stack.push([el.children[i], inner]);
  }

  const esc = (s) => String(s).replace(/[\\"\n\r]/g,
    (c) => (c === '\n' ? '\\n' : c === '\r' ? '\\r' : '\\' + c));
  for (const { depth, ref, role, name, el } of lines) {
    let line = '  '.repeat(depth) + '- ' + role;
    if (name) line += ' "' + esc(name) + '"';
    if (role === 'heading' && /^H[1-6]$/.test(el.tagName)) line += ' [level=' + el.tagName[1] + ']';
    if ((el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && el.type !== 'password') {
      const value = el.value;
      if (value !== undefined && value !== null && value !== '') line += ' [value="' + esc(value) + '"]';
      const placeholder = el.getAttribute('placeholder');
      if (placeholder) line += ' [placeholder="' + esc(placeholder) + '"]';
    }
    if (el.type === 'checkbox' || el.type === 'radio') line += el.checked ? ' [checked]' : ' [unchecked]';
    if (el.disabled === true) line += ' [disabled]';
    if (el.required === true) line += ' [required]';
    out.text += line + ' [ref=' + ref + ']\n';
  }
  const old = document.querySelectorAll('[data-tarn-ref]');
  const pageTime = typeof tarnPageTime === 'function' ? tarnPageTime : (f) => f();
  pageTime(() => {
    for (const el of old) el.removeAttribute('data-tarn-ref');
    for (let i = 0; i < tagged.length; i++) tagged[i].setAttribute('data-tarn-ref', 'e' + (i + 1));
  });
  return out;
})()
)JS";

}  // namespace

std::string snapshot_expr(bool interactive) {
  return detail::fill(kSnapshotScript, {{"__INTERACTIVE__", interactive ? "true" : "false"}});
}

}  // namespace tarn_proto::browser_js
