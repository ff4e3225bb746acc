// The helper protocol's texts: the commands the daemon writes and the
// replies and events it reads back.

#include "tarn_core/text/base64.hpp"
#include "tarn_core/webkit/backend.hpp"
#include "tarn_proto/browser_js.hpp"
#include "tarn_proto/codec.hpp"
#include "tarn_proto/json.hpp"

#include <cmath>

namespace tarn_core::webkit {

namespace be = tarn_proto::browser_event;

// No line feed is added here; the writer task puts one after each command as it fills its batch.
std::string command_line(const Json& command) { return tarn_proto::json::to_text(command); }

// `on_ready` queues this ahead of the create commands it replays to a new helper.
Json init_command() {
  return Json{{"cmd", "init"}, {"scripts", Json::array({std::string(tarn_proto::browser_js::page_log_script())})}};
}

// On a replay, `url` is the last address a "meta" event recorded for the surface, or the one it
// was opened with if none did.
Json create_command(const std::string& surface, const std::string& url) {
  return Json{{"cmd", "create"}, {"surface", surface}, {"url", url}};
}

Json close_command(const std::string& surface) { return Json{{"cmd", "close"}, {"surface", surface}}; }

Json screencast_command(const std::string& surface, const Screencast& cast) {
  // JSON has no form for infinity or NaN, so such a scale goes out as null.
  const double scale = cast.scale;
  return Json{{"cmd", "screencast"},
              {"surface", surface},
              {"width", cast.width},
              {"height", cast.height},
              {"scale", std::isfinite(scale) ? Json(scale) : Json(nullptr)}};
}

// Goes out through `WebKitBackend::call`, which adds the "id" that its reply is matched by.
Json step_command(const std::string& surface, const tarn_proto::AppBrowserOp& op) {
  return Json{{"cmd", "step"}, {"surface", surface}, {"op", tarn_proto::to_value(op)}};
}

// Goes out through `send` without an "id", as acks do, so nobody waits for an answer.
Json input_command(const std::string& surface, const tarn_proto::BrowserInputEvent& event) {
  return Json{{"cmd", "input"}, {"surface", surface}, {"event", tarn_proto::to_value(event)}};
}

Json ack_command(const std::string& surface, std::uint32_t seq) {
  return Json{{"cmd", "ack"}, {"surface", surface}, {"seq", seq}};
}

std::optional<Json> parse_line(std::string_view line) {
  // The scanner refuses text that is not UTF-8 and nesting past its limit,
  // so no line can make the reader throw or recurse without bound.
  auto v = tarn_proto::json::parse_value(line);
  // The supervisor logs such a line and reads on.
  if (!v) return std::nullopt;
  return std::move(*v);
}

namespace {

// Points into `obj`, so it is valid while the message lives. `handle_message` has made sure that
// the message is an object before any lookup.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing or non-string member reads as empty; without the type check `get_ref` would throw. The
// view shares the message's lifetime.
std::string_view text_view(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

std::string text_of(const Json& obj, const char* key) { return std::string(text_view(obj, key)); }

// Anything but a JSON true counts as false, including 1 and "true".
bool bool_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Unsigned integers only; a negative, fractional or other value counts as 0.
std::uint64_t unsigned_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// Updates the daemon's records before the event goes to subscribers. It takes the state lock
// itself, so it has to be called with the lock free.
std::optional<tarn_proto::BrowserEvent> event_of(Shared& shared, const Json& message) {
  const std::string name = text_of(message, "event");
  if (name == "meta") {
    be::PageMeta meta{text_of(message, "surface"), text_of(message, "url"),        text_of(message, "title"),
                      bool_of(message, "loading"), bool_of(message, "can_go_back"), bool_of(message, "can_go_forward")};
    if (!meta.url.empty()) {
      auto state = shared.state.lock();
      // Updates an existing record but does not create one, so a late "meta" for a closed surface
      // does not bring it back at the next replay.
      if (auto it = state->surfaces.find(meta.surface); it != state->surfaces.end()) it->second = meta.url;
    }
    return meta;
  }
  if (name == "closed") {
    be::PageClosed closed{text_of(message, "surface")};
    // A page the helper closed is gone for the daemon too: a restarted
    // helper must not be handed it again.
    auto state = shared.state.lock();
    state->surfaces.erase(closed.surface);
    state->screencasts.erase(closed.surface);
    return closed;
  }
  if (name == "frame") {
    // Images are the bulk of what the helper writes: decoded straight from
    // the parsed text, and copied only for the second subscriber on.
    auto data = text::base64::decode(text_view(message, "jpeg"));
    // A frame whose image does not decode is dropped whole, and subscribers hear nothing of it.
    if (!data) return std::nullopt;
    return be::ScreencastFrame{text_of(message, "surface"), std::move(*data),
                               static_cast<std::uint32_t>(unsigned_of(message, "seq")),
                               static_cast<std::uint16_t>(unsigned_of(message, "width")),
                               static_cast<std::uint16_t>(unsigned_of(message, "height"))};
  }
  // Unknown names end here, as does a "ready" repeated by a helper that has already reported it.
  return std::nullopt;
}

}  // namespace

void handle_message(Shared& shared, const Json& message) {
  if (!message.is_object()) return;
  // An unsigned "id" marks a reply; any other object is tried as an event.
  if (const Json* id = member(message, "id"); id && id->is_number_unsigned()) {
    std::optional<async::OneshotSender<Reply>> slot;
    {
      auto state = shared.state.lock();
      if (auto it = state->pending.find(id->get<std::uint64_t>()); it != state->pending.end()) {
        // Taken out under the lock, so that of the reply, the caller's timeout and the helper's
        // exit, whichever removes the entry first settles the call.
        slot.emplace(std::move(it->second));
        state->pending.erase(it);
      }
    }
    // No entry is left when the call has timed out, so a late reply is dropped.
    if (!slot) return;
    const Json* error = member(message, "error");
    if (error && error->is_string()) {
      slot->send(std::unexpected(error->get<std::string>()));
    } else {
      // Without an error text the call succeeded; a reply of just {"id": 7} answers call 7 with
      // null.
      const Json* value = member(message, "value");
      slot->send(value ? *value : Json(nullptr));
    }
    return;
  }
  auto event = event_of(shared, message);
  if (!event) return;
  auto state = shared.state.lock();
  auto& subs = state->subscribers;
  // Drops subscribers whose channel no longer takes events, closing the gaps in place. With three
  // of which the second is gone, the third moves to slot 1, `kept` ends at 2 and the tail from
  // slot 2 is erased.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    // Moving empties the event, so that waits for the last turn of the loop.
    const bool last = i + 1 == subs.size();
    if (subs[i].try_send(last ? std::move(*event) : *event)) {
      // The check avoids moving a sender onto itself while no gap has opened yet.
      if (kept != i) subs[kept] = std::move(subs[i]);
      ++kept;
    }
  }
  subs.erase(subs.begin() + static_cast<long>(kept), subs.end());
}

}  // namespace tarn_core::webkit
