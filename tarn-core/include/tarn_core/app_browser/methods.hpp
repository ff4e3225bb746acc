#pragma once
// The "browser.*" request methods for hosts that run single page steps: each
// method becomes a short sequence of steps, most of them evaluations of the
// page scripts of tarn_proto::browser_js, and the values that come back
// become a result object or a request error. Nothing is kept between
// requests; everything known of a page is read from the page.

#include "tarn_core/app_browser/steps.hpp"
#include "tarn_core/browser/method_params.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::app_browser {

using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;
using Json = nlohmann::json;

// One "browser.*" request on the surface (the full method name, such as
// "browser.click"). Params that are not an object count as an object with
// no keys. A required param that is missing fails before any step runs; a
// step's error ends the request unchanged; a method outside the table fails
// with `unsupported` "{method} is not available for browsers in the tarn app".
// Steps run one after another; dropping the task stops it between steps.
async::Task<std::expected<Json, RpcError>> handle_rpc(Steps& host, std::string surface, std::string method,
                                                      Json params);

// One "eval" step of wrap_expr(expression), read back with decode.
async::Task<std::expected<Json, RpcError>> eval(Steps& host, std::string surface, std::string expression);

// The value of a wrap_expr answer. Fails with `internal`: "the script did not
// run (syntax error?)" when the answer is not a non-empty string, "bad
// result: {}" when it is not JSON, "page: {}" with the page's message (else
// "script error") when the script threw. A host that hands the JSON text
// back once more encoded as a JSON string is read the same way. Broken
// page text (lone surrogates) reads as U+FFFD.
std::expected<Json, RpcError> decode(const Json& value);

// ---- Params and errors: the forms every browser method family shares
// (tarn_core/browser/method_params.hpp), worded as this family words them.

// The string param, or `invalid_params` "missing `{key}`".
std::expected<std::string, RpcError> req(const Json& params, std::string_view key);
// The string param, or nothing (absent and other kinds alike).
using browser::pstr;

using browser::error;
RpcError not_found(std::string message);
// Passes when the script's value has "found": true; otherwise `not_found`
// "no element for `{target}`", the element as the caller named it.
std::expected<void, RpcError> found(const Json& value, std::string_view target);

// ---- Keys

// A key text such as "Ctrl+Shift+Tab": the words before the last "+" are
// modifiers (alt/option, ctrl/control, shift, meta/cmd/command/super, any
// case; other words ignored), the last part the key, named as the page
// knows it ("enter" is "Enter", "space" is " ") or kept as written. An
// empty key name means the text names no key.
struct KeyChord {
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};
KeyChord parse_key(std::string_view text);

// ---- Waiting

// One pass over the "browser.wait" conditions present in params, in the
// order selector, text, url_contains, load_state, stopping at the first that
// does not hold: true when all hold (also when none is given). A condition
// whose param is not a string is left out. An evaluation error ends the pass
// with that error.
async::Task<std::expected<bool, RpcError>> wait_condition(Steps& host, std::string surface, Json params);

}  // namespace tarn_core::app_browser
