/*
 * Turns Chromium's devtools events into surface state, log entries and broadcasts. handle_event
 * picks a branch by method name: console, exception and log events are built into bounded JSON
 * entries and pushed to the surface's logs, navigation and loading events update the tabs and the
 * shown address, and screencast frames go to their own coroutine, which acknowledges them and
 * passes them through pacing. Members of an event are read through lookups that yield null for
 * what is absent, so a malformed event degrades to defaults instead of throwing. Tabs are matched
 * by the event's session, and the surface's own address follows the active one.
 */
#include "tarn_browser/surface/events.hpp"

#include "tarn_browser/surface/navigation.hpp"
#include "tarn_browser/surface/pacing.hpp"
#include "tarn_core/text/base64.hpp"

#include <algorithm>
#include <limits>

namespace tarn_browser::surface {

namespace async = tarn_core::async;
namespace be = tarn_proto::browser_event;
using nlohmann::json;

namespace {

// Returns a reference into obj, or to one shared null, so obj must outlive the result. A
// non-object also gives null, which lets lookups be chained without checking every level; a
// missing key and an explicit null look the same.
const json& member(const json& obj, const char* key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

json copy_or_null(const json& obj, const char* key) { return member(obj, key); }

std::optional<std::string> string_member(const json& obj, const char* key) {
  const json& v = member(obj, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Chromium's ack token: a signed 64-bit integer; anything else is 0.
std::int64_t ack_token(const json& params) {
  const json& v = member(params, "sessionId");
  // is_number_integer is true for unsigned values too, and the parser stores non-negative numbers
  // as unsigned, so those are left to the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // A value above the signed maximum would turn negative in the cast; it becomes 0, which the
    // caller does not acknowledge.
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

// Keeps the low 16 bits, so 1280 stays 1280 and 65537 becomes 1. Negative numbers, floating-point
// numbers and other types give nullopt.
std::optional<std::uint16_t> non_negative_low16(const json& v) {
  if (v.is_number_unsigned()) return static_cast<std::uint16_t>(v.get<std::uint64_t>() & 0xFFFF);
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint16_t>(v.get<std::int64_t>() & 0xFFFF);
  return std::nullopt;
}

}  // namespace

// The result can exceed kMaxEntryText by the length of the marker. If a three-byte character
// starts one byte before the limit, the byte at the limit is a continuation byte, so the cut steps
// back one and drops the character whole.
std::string bounded_text(std::string text) {
  if (text.size() <= kMaxEntryText) return text;
  std::size_t cut = kMaxEntryText;
  // Back to the first byte of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // A new string: one cut in place would keep the whole text's buffer, and
  // a kept entry would hold megabytes to show 64 KiB.
  std::string kept;
  kept.reserve(cut + kCutMarker.size());
  kept.append(text, 0, cut).append(kCutMarker);
  return kept;
}

json bounded_value(json v) {
  if (v.is_string() && v.get_ref<const std::string&>().size() > kMaxEntryText)
    return bounded_text(std::move(v.get_ref<std::string&>()));
  return v;
}

// Tries the value itself, then the description, then the unserializable form. A string comes back
// without quotes and other values as compact JSON; invalid UTF-8 is replaced, since dump would
// otherwise throw.
std::string arg_text(const json& arg) {
  const json& value = member(arg, "value");
  if (value.is_string()) return value.get<std::string>();
  if (arg.is_object() && arg.contains("value") && !value.is_null())
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto d = string_member(arg, "description")) return *d;
  if (auto u = string_member(arg, "unserializableValue")) return *u;
  return {};
}

json console_entry(const json& params) {
  const std::string type = string_member(params, "type").value_or("log");
  std::string text;
  if (const json& args = member(params, "args"); args.is_array()) {
    bool first = true;
    for (const json& a : args) {
      // What lies past the bound is cut anyway; it need not be built. One
      // byte past it is enough for the cut to see where it falls.
      if (text.size() > kMaxEntryText) break;
      if (!first) text += ' ';
      first = false;
      // The separator may already have brought text to one past the limit; room is then 0. The min
      // keeps this unsigned subtraction from wrapping.
      const std::size_t room = kMaxEntryText + 1 - std::min(text.size(), kMaxEntryText + 1);
      if (const json& value = member(a, "value"); value.is_string())
        text.append(value.get_ref<const std::string&>(), 0, room);
      else
        text += arg_text(a);
    }
  }
  // Types other than error and warning fold into info here, while the entry's type field keeps the
  // original word.
  const char* level = type == "error" ? "error" : type == "warning" ? "warning" : "info";
  json e = json::object();
  e["type"] = type;
  e["level"] = level;
  e["text"] = bounded_text(std::move(text));
  e["timestamp"] = copy_or_null(params, "timestamp");
  return e;
}

json exception_entry(const json& params) {
  const json& details = member(params, "exceptionDetails");
  std::string text = "uncaught exception";
  // The thrown object's description is preferred, as for an Error it carries the message and
  // stack; the general text serves when there is none.
  if (auto d = string_member(member(details, "exception"), "description"))
    text = *d;
  else if (auto t = string_member(details, "text"))
    text = *t;
  json e = json::object();
  e["type"] = "exception";
  e["level"] = "error";
  e["text"] = bounded_text(std::move(text));
  // An address can be as long as a data: URL holds, so it gets the same bound as the text.
  e["url"] = bounded_value(copy_or_null(details, "url"));
  e["line"] = copy_or_null(details, "lineNumber");
  e["column"] = copy_or_null(details, "columnNumber");
  return e;
}

json log_entry(const json& entry) {
  json e = json::object();
  e["type"] = "log";
  e["level"] = string_member(entry, "level").value_or("info");
  e["text"] = bounded_text(string_member(entry, "text").value_or(""));
  e["url"] = bounded_value(copy_or_null(entry, "url"));
  e["line"] = copy_or_null(entry, "lineNumber");
  return e;
}

// Walks the marker segments up to the first frame header and returns width, then height, though
// the stream stores height first. Bytes 02 D0 05 00 there give height 2*256+208 = 720 and width
// 5*256+0 = 1280.
std::optional<std::pair<std::uint16_t, std::uint16_t>> jpeg_dimensions(std::string_view bytes) {
  const std::size_t n = bytes.size();
  auto d = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  if (n < 4 || d(0) != 0xFF) return std::nullopt;
  if (n < 11 || d(1) != 0xD8) return std::nullopt;
  // Every read below is at most i + 8, and i + 9 <= n holds on entry to each
  // round: it holds for i = 2 since n >= 11, and is tested after every move.
  std::size_t i = 2;
  for (;;) {
    if (d(i) != 0xFF) {
      i += 1;
    } else {
      const std::uint8_t m = d(i + 1);
      // These markers stand alone with no length field, so reading one would take unrelated bytes
      // for a size.
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {
        i += 2;
      } else {
        // The length is big-endian and counts its own two bytes, so less than 2 is malformed. For
        // 00 10 it is 16, and the next marker lies 18 bytes on.
        const std::size_t len = static_cast<std::size_t>(d(i + 2)) * 256 + d(i + 3);
        if (len < 2) return std::nullopt;
        // C0 to CF are frame headers except C4, C8 and CC, which are Huffman tables, a reserved
        // marker and arithmetic-coding conditioning.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
          const auto h = static_cast<std::uint16_t>(d(i + 5) * 256 + d(i + 6));
          const auto w = static_cast<std::uint16_t>(d(i + 7) * 256 + d(i + 8));
          return std::pair{w, h};
        }
        i += 2 + len;
      }
    }
    // i > n is tested first because n - i is unsigned and would wrap when a segment claims to run
    // past the end.
    if (i > n || n - i < 9) return std::nullopt;
  }
}

// The size comes from the JPEG itself, else from the metadata when both of its numbers are usable,
// else from the running screencast or the surface. The parameters are taken by value because the
// references into params must survive the suspension at the acknowledgement.
async::Task<void> handle_screencast_frame(std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn,
                                          Broadcast events, std::string session, json params) {
  const json& data = member(params, "data");
  if (!data.is_string()) co_return;
  const std::int64_t ack = ack_token(params);
  const json& metadata = member(params, "metadata");
  const auto fallback = state->screencast.with([&](const std::optional<Screencast>& sc) {
    return sc ? std::pair{sc->width, sc->height} : std::pair{state->width, state->height};
  });
  auto bytes = tarn_core::text::base64::decode(data.get_ref<const std::string&>());
  if (!bytes) co_return;
  std::uint16_t width = static_cast<std::uint16_t>(fallback.first & 0xFFFF);
  std::uint16_t height = static_cast<std::uint16_t>(fallback.second & 0xFFFF);
  if (auto size = jpeg_dimensions(*bytes)) {
    std::tie(width, height) = *size;
  } else if (metadata.is_object()) {
    auto w = non_negative_low16(member(metadata, "deviceWidth"));
    auto h = non_negative_low16(member(metadata, "deviceHeight"));
    if (w && h) width = *w, height = *h;
  }
  // Acknowledged before pacing decides, so a frame that pacing does not let through is still
  // acknowledged. A failed call does not stop the frame from going on.
  if (ack > 0) {
    json ack_params = {{"sessionId", ack}};
    (void)co_await conn.call("Page.screencastFrameAck", std::move(ack_params), session);
  }
  // Numbered before pacing, so a frame that is not sent still uses up a number.
  const std::uint32_t seq = state->frame_seq.fetch_add(1) + 1;
  auto send = state->pacing.with([&](Pacing& p) {
    return admit_frame(p, PendingFrame{std::move(*bytes), seq, width, height}, Clock::now());
  });
  if (send)
    events.send(tarn_proto::BrowserEvent{be::ScreencastFrame{state->id, std::move(send->data), send->seq,
                                                             send->width, send->height}});
}

async::Task<void> handle_event(std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn, Broadcast events,
                               cdp::CdpEvent event) {
  if (!event.session_id) co_return;
  const std::string session = *event.session_id;
  // Read once, before any suspension, so a branch acts on one answer throughout even if the active
  // tab changes meanwhile.
  const bool active = state->is_active_session(session);
  const std::string& method = event.method;
  const json& params = event.params;

  if (method == "Page.screencastFrame") {
    co_await handle_screencast_frame(state, conn, events, session, std::move(event.params));
  } else if (method == "Runtime.consoleAPICalled") {
    state->push_console(console_entry(params));
  } else if (method == "Runtime.exceptionThrown") {
    json e = exception_entry(params);
    state->push_console(e);
    // Exceptions go to both logs; the console push above takes a copy so that the entry can be
    // moved here.
    state->push_error(std::move(e));
  } else if (method == "Log.entryAdded") {
    json e = log_entry(member(params, "entry"));
    const bool error = e["level"] == "error";
    if (error) state->push_error(e);
    state->push_console(std::move(e));
  } else if (method == "Page.frameNavigated") {
    const json& frame = member(params, "frame");
    // A frame with a parent is a subframe, whose navigation must not replace the tab's address.
    if (const json& parent = member(frame, "parentId"); !parent.is_null()) co_return;
    // A load that failed shows Chromium's error page; the surface keeps the
    // address it tried, which a reload or a restart tries again.
    std::string url = committed_url(frame);
    std::optional<std::string> frame_id = string_member(frame, "id");
    // The tab and the surface's address change inside one with call, so they are updated together.
    state->shown.with([&](Shown& v) {
      for (Tab& t : v.tabs)
        if (t.session_id == session) {
          t.main_frame_id = frame_id;
          t.url = url;
          break;
        }
      if (active) v.url = url;
    });
    state->emit_meta_active(events, session, active);
  } else if (method == "Page.navigatedWithinDocument") {
    auto url = string_member(params, "url");
    if (!url) co_return;
    state->shown.with([&](Shown& v) {
      for (Tab& t : v.tabs)
        if (t.session_id == session) {
          t.url = *url;
          break;
        }
      if (active) v.url = *url;
    });
    state->emit_meta_active(events, session, active);
  } else if (method == "Page.loadEventFired") {
    if (!active) co_return;
    state->set_loading(false);
    co_await refresh_state(state, conn, events, session);
  } else if (method == "Page.frameStartedLoading") {
    if (!has_main_frame(*state, session, params)) co_return;
    state->shown.with([&](Shown& v) {
      for (Tab& t : v.tabs)
        if (t.session_id == session) {
          t.url = v.url;
          break;
        }
      if (active) v.loading = true;
    });
    if (active) state->emit_meta(events);
  } else if (method == "Page.frameStoppedLoading") {
    // A subframe that stops loading leaves the loading flag alone, yet the active tab's state is
    // refreshed for it as well.
    const bool main = has_main_frame(*state, session, params);
    if (main && active) state->set_loading(false);
    if (active) co_await refresh_state(state, conn, events, session);
  }
}

}  // namespace tarn_browser::surface
