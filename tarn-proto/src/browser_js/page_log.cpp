// The page-log script: keeps a page's console messages and uncaught errors
// in the page, where log_expr reads them.

#include "tarn_proto/browser_js.hpp"

namespace tarn_proto::browser_js {

namespace {

// The hooks run inside the page's own calls (console.log, error events), so
// nothing of ours may throw there: every piece of bookkeeping is guarded,
// and a value that has neither a JSON nor a String form (an object without
// a prototype) is written in its plainest form, "[object Object]". The
// replaced console method is always called, with the page's own arguments
// and result, whatever the bookkeeping did. The hooks write to the lists
// made here, not to whatever window.__tarnLog holds later.
constexpr std::string_view kPageLogScript = R"JS(
(() => {
  if (window.__tarnLog) return;
  const log = { console: [], errors: [] };
  window.__tarnLog = log;
  const keep = (list, entry) => {
    list.push(entry);
    if (list.length > 500) list.shift();
  };
  const plain = (v) => {
    try {
      return String(v);
    } catch (e) {
      return Object.prototype.toString.call(v);
    }
  };
  const text = (args) => {
    const parts = [];
    for (const a of args) {
      if (typeof a === 'string') {
        parts.push(a);
        continue;
      }
      let s;
      try {
        s = JSON.stringify(a);
      } catch (e) {
        s = plain(a);
      }
      parts.push(s);
    }
    return parts.join(' ');
  };
  for (const method of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[method];
    if (typeof original !== 'function') continue;
    const type = method === 'warn' ? 'warning' : method;
    const level = method === 'error' ? 'error' : method === 'warn' ? 'warning' : 'info';
    console[method] = function () {
      try {
        keep(log.console, { type, level, text: text(arguments), timestamp: Date.now() });
      } catch (e) {}
      return original.apply(this, arguments);
    };
  }
  window.addEventListener('error', (e) => {
    try {
      let message;
      try {
        message = e.message || e;
      } catch (x) {
        message = e;
      }
      keep(log.errors, { type: 'exception', level: 'error', text: plain(message), url: e.filename || null,
                         line: e.lineno || null, column: e.colno || null });
    } catch (x) {}
  });
  window.addEventListener('unhandledrejection', (e) => {
    try {
      let reason;
      try {
        reason = e.reason && e.reason.message || e.reason;
      } catch (x) {
        reason = e.reason;
      }
      keep(log.errors, { type: 'exception', level: 'error', text: 'Unhandled rejection: ' + plain(reason),
                         url: null, line: null, column: null });
    } catch (x) {}
  });
})()
)JS";

}  // namespace

std::string_view page_log_script() { return kPageLogScript; }

}  // namespace tarn_proto::browser_js
