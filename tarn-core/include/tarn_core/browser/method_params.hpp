#pragma once
// How every family of "browser.*" methods reads its params and words its
// failures: the Chromium methods and the methods over page steps (the WebKit
// helper, pages inside the desktop app) read a request the same way, so a
// param means one thing whichever engine shows the page.
//
//   auto url = browser::req(params, "url", browser::Missing::brief);
//   if (!url) co_return browser::failure(url.error());
//
// A param absent from the params, or params that are not an object, read as
// absent.

#include "tarn_proto/rpc.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::browser {

using Answer = std::expected<nlohmann::json, tarn_proto::RpcError>;

inline std::unexpected<tarn_proto::RpcError> failure(tarn_proto::RpcError e) { return std::unexpected(std::move(e)); }

// ---- Params

// The member, or null when absent.
const nlohmann::json* member(const nlohmann::json& params, std::string_view key);
// A JSON string, else absent.
std::optional<std::string> pstr(const nlohmann::json& params, std::string_view key);
// JSON true.
bool flag(const nlohmann::json& params, std::string_view key);
// Any JSON number as a double.
std::optional<double> number(const nlohmann::json& params, std::string_view key);
// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> integer(const nlohmann::json& params, std::string_view key);
// A JSON integer from 0 to 2^64 - 1.
std::optional<std::uint64_t> count(const nlohmann::json& params, std::string_view key);

// How a family words a required string that is absent or of another kind:
// "missing `{key}`" (brief) or "missing required param `{key}`" (named).
// Both are on the wire already, so each family keeps its own.
enum class Missing { brief, named };
std::string missing_text(Missing words, std::string_view key);

// A JSON string, else invalid_params worded as `words` says.
std::expected<std::string, tarn_proto::RpcError> req(const nlohmann::json& params, std::string_view key,
                                                     Missing words);

// ---- Errors

tarn_proto::RpcError error(tarn_proto::RpcErrorCode code, std::string message);
tarn_proto::RpcError err_invalid(std::string message);
tarn_proto::RpcError err_not_found(std::string message);
tarn_proto::RpcError err_unsupported(std::string message);
tarn_proto::RpcError err_internal(std::string message);

// Messages name an element as the caller did (`target`: an element
// reference such as e7, or a selector), never by the selector a reference
// is looked up with.

// Passes when an element script's value has "found": true; otherwise
// not_found "no element for `{target}`" (see missing_element).
std::expected<void, tarn_proto::RpcError> element_found(const nlohmann::json& value, std::string_view target);

// The text that says `what` found no element for `target`; for an element
// reference it adds that references last until the page changes.
std::string missing_element(std::string_view what, std::string_view target);

// invalid_params "not a valid CSS selector: `{target}`".
tarn_proto::RpcError bad_selector(std::string_view target);

// What an element named for input must take: keys (a key press) or text
// (typing and filling).
enum class Takes { keys, text };

// Passes when the value of a focusing script (tarn_proto::browser_js
// focus_expr, fill_expr, type_expr with a selector) shows the element
// found (else as element_found), taking text when `takes` is text, and
// holding the focus: otherwise input would go to whatever held the focus
// before. Refusals are invalid_params "`{target}` cannot take text: ..."
// (or "... cannot take keys: ..."), saying why.
std::expected<void, tarn_proto::RpcError> takes_input(const nlohmann::json& value, std::string_view target,
                                                      Takes takes);

// What the value of a fill script (tarn_proto::browser_js fill_expr) says
// the field refused, as the caller is told: invalid_params "`{target}`
// cannot take `{text}`: ..." with the form the field takes, or "`{target}`
// cannot take {n} characters: it holds at most {m}". Nothing when it
// refused nothing.
std::optional<tarn_proto::RpcError> fill_refusal(const nlohmann::json& value, std::string_view target,
                                                 std::string_view text);

// How a fill gave the field its text: typed, or set as its picker would
// (a field of a form of its own, whose page is then told as by typing).
enum class Given { typed, set };

// What a fill came to once its text was given. `before`: the field's text
// before the fill; `gave`: what it was given (the text, or for a field set
// in its own form the value the text made); `held`: its text afterwards
// (field_text_expr, or for a field set in its own form the fill script's
// "holds"), null when there is none to read. A field that was given text
// and holds none, or holds just what it held before, took none of it:
// invalid_params "`{target}` took none of the text: the page turned it
// away as it was typed" (or "... as it was set"; for the empty text,
// "`{target}` was not emptied: the page kept its text"), and the caller
// puts it back as it was. Otherwise {"filled": the characters the field
// holds} and, when that is not the text given, "value": what it holds (a
// page that cut or reworded the text, a color in the field's own form).
std::expected<nlohmann::json, tarn_proto::RpcError> fill_outcome(const nlohmann::json& before, std::string_view gave,
                                                                 const nlohmann::json& held, std::string_view text,
                                                                 std::string_view target, Given given);

// ---- Key chords

// A modifier word of a key text such as "Ctrl+Shift+Tab", any ASCII case:
// alt/option, ctrl/control, shift, meta/cmd/command/super; none for any
// other word.
enum class Modifier { none, alt, ctrl, shift, meta };
Modifier modifier_named(std::string_view word);

}  // namespace tarn_core::browser
