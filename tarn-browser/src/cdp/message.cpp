/*
 * Writes commands as JSON text and sorts received text into replies, events or nothing.
 * read_message tries a full parse first, repairs lone surrogates only when that parse fails, and
 * at last looks for an id in the raw text so that the waiting call can still be failed. The raw
 * scanners built on find_top_value never parse a whole message, so they also work on the bare head
 * of an oversized one. Nothing here keeps state between calls.
 */
#include "tarn_browser/cdp/message.hpp"

#include "tarn_proto/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace tarn_browser::cdp {

using nlohmann::json;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;

namespace {

// JSON-RPC 2.0 codes. rpc_from_cdp gives these two a meaning of their own; other protocol errors
// become Internal.
constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kMethodNotFound = -32601;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
long escape_at(std::string_view text, std::size_t at) {
  // The length test comes first, so `at` may lie past the end: replace_lone_surrogates relies on
  // that when it looks for a second half after the last escape.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int h = hex_value(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The -1 of escape_at lies outside both ranges, so its result can be tested without a check of its
// own.
bool is_high(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Past the closing quote of the string whose opening quote is at `i`,
// whatever its escapes hold; npos when it does not end.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Past the value starting at `i`; npos when it does not end.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Both bracket kinds share one count and are not matched against each other: {"a":[1]} goes 1,
    // 2, 1, 0. Strings are skipped whole, so brackets inside them do not count.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  // A number or literal has no closing mark, so one cut off by the end of the text gives t.size(),
  // not npos.
  return i;
}

std::int64_t error_code(const json& error) {
  if (!error.is_object()) return -1;
  auto it = error.find("code");
  if (it == error.end()) return -1;
  // nlohmann's is_number_integer is also true for unsigned values; those go to the branch below,
  // where one above the int64 maximum gives -1 instead of wrapping.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                       : -1;
  }
  return -1;
}

std::string error_message(const json& error) {
  if (error.is_object())
    if (auto it = error.find("message"); it != error.end() && it->is_string()) return it->get<std::string>();
  return "cdp error";
}

std::optional<std::uint64_t> reply_id(const json& v) {
  auto it = v.find("id");
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// An id decides first: a message with a usable one is a reply even if it also names a method. An
// "error" key wins over "result", whatever its value, and a reply with neither carries null. Parts
// of `v` are moved out, so it is spent afterwards.
Incoming classify(json& v) {
  if (!v.is_object()) return Ignored{};
  if (auto id = reply_id(v)) {
    if (auto err = v.find("error"); err != v.end())
      return Reply{*id, std::unexpected(CdpError::protocol(error_code(*err), error_message(*err)))};
    auto res = v.find("result");
    return Reply{*id, res == v.end() ? json() : std::move(*res)};
  }
  auto method = v.find("method");
  if (method == v.end() || !method->is_string()) return Ignored{};
  CdpEvent ev;
  ev.method = method->get<std::string>();
  if (auto p = v.find("params"); p != v.end()) ev.params = std::move(*p);
  // Without a string sessionId the event stays browser-level, which sends it to target_event and
  // the browser sink.
  if (auto s = v.find("sessionId"); s != v.end() && s->is_string()) ev.session_id = s->get<std::string>();
  return ev;
}

}  // namespace

std::string CdpError::display() const {
  switch (kind) {
    case Kind::transport: return "CDP transport error: " + message;
    case Kind::closed: return "CDP connection closed";
    case Kind::protocol: return fmt::format("CDP error {}: {}", code, message);
  }
  return {};
}

RpcError rpc_from_cdp(CdpError error) {
  switch (error.kind) {
    case CdpError::Kind::protocol:
      if (error.code == kInvalidParams) return {RpcErrorCode::InvalidParams, std::move(error.message)};
      if (error.code == kMethodNotFound) return {RpcErrorCode::Unsupported, std::move(error.message)};
      // Codes without a mapping stay readable in the text, because display() includes the number.
      return {RpcErrorCode::Internal, error.display()};
    case CdpError::Kind::transport: return {RpcErrorCode::Internal, std::move(error.message)};
    case CdpError::Kind::closed: return {RpcErrorCode::Internal, error.display()};
  }
  return {RpcErrorCode::Internal, error.display()};
}

// The text carries no terminator; call() and post() append the NUL that ends a message on the
// pipe.
std::string command_text(std::uint64_t id, std::string_view method, const json& params,
                         const std::optional<std::string>& session) {
  namespace tj = tarn_proto::json;
  std::string out;
  out.reserve(64 + method.size());
  out += "{\"id\":";
  tj::write_u64(out, id);
  out += ",\"method\":";
  tj::write_string(out, method);
  out += ",\"params\":";
  tj::write_value(out, params);
  if (session) {
    out += ",\"sessionId\":";
    tj::write_string(out, *session);
  }
  out += '}';
  return out;
}

// Returns nothing when there was nothing to replace, which spares read_message a second parse of
// the same text.
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const long unit = escape_at(text, i);
    if (unit < 0) {
      ++i;  // some other escape: its second character is not a backslash of its own
      continue;
    }
    if (is_high(unit) && is_low(escape_at(text, i + 6))) {
      i += 11;
      continue;
    }
    if (is_high(unit) || is_low(unit)) {
      if (!out) out.emplace(text);
      // The replacement is six characters like the escape it covers, so positions in `text` remain
      // valid in `out`.
      out->replace(i, 6, "\\uFFFD");
    }
    i += 5;
  }
  return out;
}

// Where the value of `wanted`, a key of the object `t` opens with, starts:
// keys before it are stepped over whole, so a key inside a value is never
// taken for it. Nothing for a text that is no object up to there.
static std::optional<std::size_t> find_top_value(std::string_view t, std::string_view wanted) {
  std::size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skip_ws(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t key_end = skip_string(t, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    // In {"id":7} the quote is at 1 and key_end is 5, so this takes two characters from 2. Keys
    // are compared as written, with escapes left undecoded.
    const std::string_view key = t.substr(i + 1, key_end - i - 2);
    i = skip_ws(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skip_ws(t, i + 1);
    // May equal t.size() when the text stops after the colon, so callers must check before reading
    // there.
    if (key == wanted) return i;
    i = skip_value(t, i);
    if (i == std::string_view::npos) return std::nullopt;
    i = skip_ws(t, i);
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = skip_ws(t, i + 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> find_reply_id(std::string_view t) {
  const auto i = find_top_value(t, "id");
  if (!i) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(t.data() + *i, t.data() + t.size(), id);
  if (ec != std::errc()) return std::nullopt;
  const std::size_t after = skip_ws(t, static_cast<std::size_t>(end - t.data()));
  // The number must be seen to end: a head cut after 12 of 123 would otherwise answer call 12.
  // This also refuses 7.5.
  if (after < t.size() && (t[after] == ',' || t[after] == '}')) return id;
  return std::nullopt;
}

std::optional<std::string_view> find_method(std::string_view t) {
  const auto i = find_top_value(t, "method");
  if (!i || *i >= t.size() || t[*i] != '"') return std::nullopt;
  // The result is a view into `t`, which cannot hold a decoded name, so a method containing an
  // escape gives nothing.
  const std::size_t end = t.find_first_of("\\\"", *i + 1);
  if (end == std::string_view::npos || t[end] != '"') return std::nullopt;
  return t.substr(*i + 1, end - *i - 1);
}

std::size_t event_limit(std::string_view head) {
  // A head whose method cannot be found compares unequal and gets kMaxEvent.
  return find_method(head) == "Page.screencastFrame" ? kMaxMessage : kMaxEvent;
}

Incoming read_message(std::string_view text) {
  // tarn's own reader: it takes long strings (screenshots) in runs, several
  // times faster than nlohmann's, and it refuses lone surrogates too.
  auto v = tarn_proto::json::parse_value(text);
  if (v) return classify(*v);
  if (auto repaired = replace_lone_surrogates(text)) {
    v = tarn_proto::json::parse_value(*repaired);
    if (v) return classify(*v);
  }
  // Without this, a call made with no time limit would wait on the unreadable reply until its
  // session or the connection ended.
  if (auto id = find_reply_id(text)) return Reply{*id, std::unexpected(CdpError::transport("unreadable reply"))};
  return Ignored{};
}

}  // namespace tarn_browser::cdp
