#pragma once
// The DevTools protocol's messages as the connection writes and reads them:
// the framing of the pipe, the command text, the reading of one message
// from Chromium (a reply, an event, or nothing), the error of a call and its
// request-error form. Everything here is pure.

#include "tarn_proto/rpc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarn_browser::cdp {

// A message may be this long: well above a full-page screenshot.
inline constexpr std::size_t kMaxMessage = 256u * 1024 * 1024;

// Cuts the byte stream of a DevTools pipe into messages, each ended by a
// NUL byte (JSON text never holds one: it would be escaped).
//
//   MessageSplitter split;
//   split.feed(bytes, [](std::string_view message) { ... },
//              [](std::string_view head) { ... });   // a message past the limit
//
// A message that runs past the limit is not kept: `dropped` gets its first
// bytes (kHeadKept of them, enough to find a reply's id) as soon as the
// limit is passed, and the rest of it is skipped up to its NUL. The
// messages after it pass as usual.
//
// A message may have a lower limit of its own (a reply whose caller bounded
// it): once it has grown past kAsked bytes, `limit_of` is asked once with
// its first bytes.
class MessageSplitter {
 public:
  static constexpr std::size_t kHeadKept = 64;
  // No message is asked its own limit before it is this long, so a limit of
  // a message's own is at least this.
  static constexpr std::size_t kAsked = 1024 * 1024;

  explicit MessageSplitter(std::size_t limit = kMaxMessage) : limit_(limit) {}

  // Calls `take` with every message the bytes complete, in order, and
  // `dropped` once for each message past the limit. A message that arrives
  // whole within one call is handed over without a copy.
  template <class F, class D>
  void feed(std::string_view bytes, F&& take, D&& dropped) {
    feed(bytes, take, dropped, [this](std::string_view) { return limit_; });
  }

  // As above; `limit_of(head)` gives a message's own limit (the lower of it
  // and the splitter's counts).
  template <class F, class D, class L>
  void feed(std::string_view bytes, F&& take, D&& dropped, L&& limit_of) {
    while (!bytes.empty()) {
      const auto end = bytes.find('\0');
      const std::string_view part = bytes.substr(0, end);
      const std::size_t size = partial_.size() + part.size();
      if (!skipping_ && size > kAsked && !own_limit_) own_limit_ = std::min(limit_, limit_of(head(part)));
      if (skipping_) {
        if (end == std::string_view::npos) return;
        skipping_ = false;
      } else if (size > own_limit_.value_or(limit_)) {
        std::string first = head(part);
        release();
        dropped(std::string_view(first));
        if (end == std::string_view::npos) {
          skipping_ = true;
          return;
        }
      } else if (end == std::string_view::npos) {
        partial_.append(part);
        return;
      } else if (partial_.empty()) {
        take(part);
      } else {
        partial_.append(part);
        take(std::string_view(partial_));
        release();
      }
      own_limit_.reset();
      bytes.remove_prefix(end + 1);
    }
  }

  // Bytes of a message begun but not ended yet (none while one past the
  // limit is being skipped).
  std::size_t pending() const { return partial_.size(); }

 private:
  void release() {
    partial_.clear();
    // One screenshot must not pin its size in memory for good.
    if (partial_.capacity() > kKeep) partial_.shrink_to_fit();
  }

  // The first bytes of the message begun, `part` following what is kept.
  std::string head(std::string_view part) const {
    std::string first = partial_.substr(0, kHeadKept);
    first.append(part.substr(0, kHeadKept - first.size()));
    return first;
  }

  static constexpr std::size_t kKeep = 1024 * 1024;
  std::size_t limit_;
  std::string partial_;
  bool skipping_ = false;
  std::optional<std::size_t> own_limit_;  // of the message begun, once asked
};

// One DevTools event: of a page session, or browser-level without one.
struct CdpEvent {
  std::optional<std::string> session_id;
  std::string method;
  nlohmann::json params;  // null when the message has none
  friend bool operator==(const CdpEvent&, const CdpEvent&) = default;
};

// The failure of one DevTools call.
struct CdpError {
  enum class Kind { transport, closed, protocol };
  Kind kind = Kind::closed;
  std::int64_t code = 0;  // protocol: Chromium's error code, -1 when it gave none usable
  std::string message;    // protocol: Chromium's message; transport: the pipe's error text

  static CdpError transport(std::string text) { return {Kind::transport, 0, std::move(text)}; }
  static CdpError closed() { return {Kind::closed, 0, {}}; }
  static CdpError protocol(std::int64_t code, std::string message) { return {Kind::protocol, code, std::move(message)}; }

  // "CDP transport error: {}", "CDP connection closed", "CDP error {}: {}".
  std::string display() const;
  friend bool operator==(const CdpError&, const CdpError&) = default;
};

using CdpAnswer = std::expected<nlohmann::json, CdpError>;

// The request error a failed call gives a "browser.*" request: -32602 is
// invalid_params and -32601 unsupported, each with Chromium's message;
// other protocol errors, transport failures and the closed connection are
// internal ("CDP error {}: {}", the transport text alone, "CDP connection
// closed").
tarn_proto::RpcError rpc_from_cdp(CdpError error);

// The command as one compact JSON text, keys in byte order: "id",
// "method", "params" (as given, null included) and, with a session,
// "sessionId".
std::string command_text(std::uint64_t id, std::string_view method, const nlohmann::json& params,
                         const std::optional<std::string>& session);

// A reply to the call with this id.
struct Reply {
  std::uint64_t id = 0;
  CdpAnswer answer;
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};
using Incoming = std::variant<Ignored, Reply, CdpEvent>;

// Reads one text message from Chromium.
// - A member "id" that is a non-negative integer makes it a reply: with a
//   member "error" (any value) the call fails with a protocol error (code
//   as a signed 64-bit integer, else -1; message when a string, else "cdp
//   error"); otherwise it succeeds with "result", null when absent.
// - Else a string "method" makes it an event; "params" (null when absent)
//   and a string "sessionId" are taken along.
// - Anything else is ignored.
// A lone UTF-16 surrogate escape reads as U+FFFD. A text that still does not
// parse but whose top-level "id" can be found fails that call with a
// transport error ("unreadable reply"), so no caller waits for a reply
// that will never be read; other unreadable text is ignored.
Incoming read_message(std::string_view text);

// The text with each "\uXXXX" escape of a lone surrogate replaced by
// "\uFFFD"; nullopt when there is none.
std::optional<std::string> replace_lone_surrogates(std::string_view text);

// The top-level "id" of a JSON object text that may be broken elsewhere.
std::optional<std::uint64_t> find_reply_id(std::string_view text);
// The top-level "method" of such a text, when it is a string without
// escapes that ends within the text.
std::optional<std::string_view> find_method(std::string_view text);

// What an event may take: screen images (Page.screencastFrame) as much as
// any message; any other (a console message, an exception and the like,
// whose texts a page writes and the engine keeps at most 64 KiB of) this
// much. A longer one is skipped unread.
inline constexpr std::size_t kMaxEvent = 8u * 1024 * 1024;
std::size_t event_limit(std::string_view head);

}  // namespace tarn_browser::cdp
