/*
 * Declares the JSON text messages of the WebSocket protocol as plain records, one struct per
 * message, grouped by sender. Each record carries its wire tag and a table tying JSON keys to
 * members; the codec reads and writes from these tables, so no message has parsing code of its
 * own. ClientMsg and ServerMsg are the variants that gather the records, and the "type" key
 * selects the alternative. A request and its answer are separate records paired by what they
 * carry, such as the id shared by AppBrowserCall and AppBrowserResult. For sending one message to
 * many clients, SharedServerMsg keeps the message together with its finished text.
 */
#pragma once
// WebSocket text messages: ClientMsg from clients, ServerMsg from the daemon,
// one JSON object per message, told apart by "type". Terminal output and
// screen images travel beside them as binary frames (frame.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "tarn_proto/browser.hpp"
#include "tarn_proto/codec.hpp"
#include "tarn_proto/notify.hpp"
#include "tarn_proto/rpc.hpp"
#include "tarn_proto/tree.hpp"

namespace tarn_proto {

// Stated by both ends, by the client in Hello and by the daemon in Welcome. The records only carry
// the number; comparing it is up to whoever receives the message.
inline constexpr std::uint32_t kProtocolVersion = 1;

// A client whose hello gives a name beginning "tarn-app" (byte for byte) is
// the desktop app, the target of in-app browser calls.
constexpr bool is_app_client(std::string_view client_name) { return client_name.starts_with("tarn-app"); }

// ---------------------------------------------------------------- from clients

namespace client_msg {

struct Hello {
  // The initialiser serves code that builds a Hello. The field has no or_default, so text without
  // this key fails to read instead of being taken as the current version.
  std::uint32_t protocol_version = kProtocolVersion;
  std::string client_name;  // beginning "tarn-app": the desktop app

  // kTag is the text found under "type", and the strings in kFields are the JSON keys. Both are
  // protocol: changing one breaks peers built with the old text, while the C++ member names can
  // change freely.
  static constexpr std::string_view kTag = "hello", kName = "Hello";
  static constexpr auto kFields = std::tuple{
      field("protocol_version", &Hello::protocol_version),
      field("client_name", &Hello::client_name),
  };
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Rpc {
  // Nested under its own key, so the request's members cannot collide with the message's "type".
  RpcRequest request;

  static constexpr std::string_view kTag = "rpc", kName = "Rpc";
  static constexpr auto kFields = std::tuple{field("request", &Rpc::request)};
  friend bool operator==(const Rpc&, const Rpc&) = default;
};

struct Subscribe {
  std::string surface;
  // Absent and 0 mean the same to the daemon. This is the one field here marked omit_absent, so an
  // absent value leaves the key out, where the other optionals are written as null.
  std::optional<std::uint32_t> history;  // scrollback lines above the screen; absent means 0

  static constexpr std::string_view kTag = "subscribe", kName = "Subscribe";
  static constexpr auto kFields = std::tuple{
      field("surface", &Subscribe::surface),
      field("history", &Subscribe::history).or_default().omit_absent(),
  };
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct Unsubscribe {
  std::string surface;

  static constexpr std::string_view kTag = "unsubscribe", kName = "Unsubscribe";
  static constexpr auto kFields = std::tuple{field("surface", &Unsubscribe::surface)};
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

struct TermInput {
  std::string surface;
  // Sent as a JSON string, so control characters are escaped and bytes that are not valid UTF-8
  // are replaced by U+FFFD when written. Only valid UTF-8 arrives unchanged.
  std::string data;  // typed bytes, control characters included

  static constexpr std::string_view kTag = "term_input", kName = "TermInput";
  static constexpr auto kFields = std::tuple{
      field("surface", &TermInput::surface),
      field("data", &TermInput::data),
  };
  friend bool operator==(const TermInput&, const TermInput&) = default;
};

struct TermResize {
  std::string surface;
  // Sixteen bits, as in TermSnapshot; a number above 65535 fails the read rather than wrapping
  // around.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  static constexpr std::string_view kTag = "term_resize", kName = "TermResize";
  static constexpr auto kFields = std::tuple{
      field("surface", &TermResize::surface),
      field("cols", &TermResize::cols),
      field("rows", &TermResize::rows),
  };
  friend bool operator==(const TermResize&, const TermResize&) = default;
};

struct BrowserResize {
  std::string surface;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Must be finite, since the JSON writer has no number for infinity or NaN and writes null. A
  // value that comes from a double elsewhere should pass through json::narrow_f32 first.
  float device_scale_factor = 1;

  static constexpr std::string_view kTag = "browser_resize", kName = "BrowserResize";
  static constexpr auto kFields = std::tuple{
      field("surface", &BrowserResize::surface),
      field("width", &BrowserResize::width),
      field("height", &BrowserResize::height),
      field("device_scale_factor", &BrowserResize::device_scale_factor),
  };
  friend bool operator==(const BrowserResize&, const BrowserResize&) = default;
};

struct BrowserInput {
  std::string surface;
  BrowserInputEvent event;

  static constexpr std::string_view kTag = "browser_input", kName = "BrowserInput";
  static constexpr auto kFields = std::tuple{
      field("surface", &BrowserInput::surface),
      field("event", &BrowserInput::event),
  };
  friend bool operator==(const BrowserInput&, const BrowserInput&) = default;
};

struct BrowserFrameAck {
  std::string surface;
  // The seq of the binary frame::BrowserFrame being acknowledged, returned unchanged; both are 32
  // bits wide.
  std::uint32_t seq = 0;

  static constexpr std::string_view kTag = "browser_frame_ack", kName = "BrowserFrameAck";
  static constexpr auto kFields = std::tuple{
      field("surface", &BrowserFrameAck::surface),
      field("seq", &BrowserFrameAck::seq),
  };
  friend bool operator==(const BrowserFrameAck&, const BrowserFrameAck&) = default;
};

struct AppBrowserResult {
  std::uint64_t id = 0;  // of the app_browser_call answered
  // May be left out, which gives a JSON null, so a failed call can be answered with just id and
  // error.
  nlohmann::json value;
  std::optional<std::string> error;  // when present the call failed and value is ignored

  static constexpr std::string_view kTag = "app_browser_result", kName = "AppBrowserResult";
  static constexpr auto kFields = std::tuple{
      field("id", &AppBrowserResult::id),
      field("value", &AppBrowserResult::value).or_default(),
      field("error", &AppBrowserResult::error).or_default(),
  };
  friend bool operator==(const AppBrowserResult&, const AppBrowserResult&) = default;
};

}  // namespace client_msg

// The reader picks the alternative whose kTag equals the "type" text:
// {"type":"subscribe","surface":"surface:3"} becomes a Subscribe with history absent. A new
// message needs its own distinct kTag and a place in this list, and no record may use "type" as a
// key of its own. A default-constructed ClientMsg is a Hello, the first alternative.
struct ClientMsg
    : std::variant<client_msg::Hello, client_msg::Rpc, client_msg::Subscribe, client_msg::Unsubscribe,
                   client_msg::TermInput, client_msg::TermResize, client_msg::BrowserResize,
                   client_msg::BrowserInput, client_msg::BrowserFrameAck, client_msg::AppBrowserResult> {
  using variant::variant;
  static constexpr std::string_view kName = "ClientMsg";
  static constexpr std::string_view kTagKey = "type";
};

// ---------------------------------------------------------------- from the daemon

namespace server_msg {

struct Welcome {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string server_version;  // "0.1.0"
  std::string host;

  static constexpr std::string_view kTag = "welcome", kName = "Welcome";
  static constexpr auto kFields = std::tuple{
      field("protocol_version", &Welcome::protocol_version),
      field("server_version", &Welcome::server_version),
      field("host", &Welcome::host),
  };
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct RpcResult {
  RpcResponse response;

  static constexpr std::string_view kTag = "rpc_result", kName = "RpcResult";
  static constexpr auto kFields = std::tuple{field("response", &RpcResult::response)};
  friend bool operator==(const RpcResult&, const RpcResult&) = default;
};

struct Tree {
  // The qualification is required: inside this struct, plain Tree names the message itself, not
  // the tree it carries.
  tarn_proto::Tree tree;

  static constexpr std::string_view kTag = "tree", kName = "Tree";
  static constexpr auto kFields = std::tuple{field("tree", &Tree::tree)};
  friend bool operator==(const Tree&, const Tree&) = default;
};

struct TermSnapshot {
  std::string surface;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // Text that went through the JSON writer, unlike the raw bytes of frame::TermOutput, which carry
  // terminal output in binary messages.
  std::string data;  // repaints the whole screen when fed to a terminal

  static constexpr std::string_view kTag = "term_snapshot", kName = "TermSnapshot";
  static constexpr auto kFields = std::tuple{
      field("surface", &TermSnapshot::surface),
      field("cols", &TermSnapshot::cols),
      field("rows", &TermSnapshot::rows),
      field("data", &TermSnapshot::data),
  };
  friend bool operator==(const TermSnapshot&, const TermSnapshot&) = default;
};

struct TermExited {
  std::string surface;

  static constexpr std::string_view kTag = "term_exited", kName = "TermExited";
  static constexpr auto kFields = std::tuple{field("surface", &TermExited::surface)};
  friend bool operator==(const TermExited&, const TermExited&) = default;
};

struct BrowserMeta {
  std::string surface;
  std::string url;
  std::string title;
  bool loading = false;
  bool can_go_back = false;
  bool can_go_forward = false;

  static constexpr std::string_view kTag = "browser_meta", kName = "BrowserMeta";
  static constexpr auto kFields = std::tuple{
      field("surface", &BrowserMeta::surface),
      field("url", &BrowserMeta::url),
      field("title", &BrowserMeta::title),
      field("loading", &BrowserMeta::loading),
      field("can_go_back", &BrowserMeta::can_go_back),
      field("can_go_forward", &BrowserMeta::can_go_forward),
  };
  friend bool operator==(const BrowserMeta&, const BrowserMeta&) = default;
};

struct Notification {
  // Qualified for the same reason as in Tree: the message hides the record of the same name.
  tarn_proto::Notification notification;

  static constexpr std::string_view kTag = "notification", kName = "Notification";
  static constexpr auto kFields = std::tuple{field("notification", &Notification::notification)};
  friend bool operator==(const Notification&, const Notification&) = default;
};

struct Log {
  // Written as null when the entry belongs to no workspace.
  std::optional<std::string> workspace;
  LogEntry entry;

  static constexpr std::string_view kTag = "log", kName = "Log";
  static constexpr auto kFields = std::tuple{
      field("workspace", &Log::workspace),
      field("entry", &Log::entry),
  };
  friend bool operator==(const Log&, const Log&) = default;
};

// Meant for the desktop app, which is_app_client recognises by its hello. The app answers with an
// AppBrowserResult carrying the same id, the only link between the two, as the answer does not
// repeat the surface.
struct AppBrowserCall {
  std::uint64_t id = 0;  // one more than the previous call's
  std::string surface;
  AppBrowserOp op;

  static constexpr std::string_view kTag = "app_browser_call", kName = "AppBrowserCall";
  static constexpr auto kFields = std::tuple{
      field("id", &AppBrowserCall::id),
      field("surface", &AppBrowserCall::surface),
      field("op", &AppBrowserCall::op),
  };
  friend bool operator==(const AppBrowserCall&, const AppBrowserCall&) = default;
};

// Something a client asked for that the daemon did not do (a subscription
// refused), said to that client alone.
struct Error {
  std::optional<std::string> surface;  // the surface the refused message was about
  // Plain text for the client. Within server_msg the name Error means this record; the failure
  // type held by Result must be written tarn_proto::Error there.
  std::string message;

  static constexpr std::string_view kTag = "error", kName = "Error";
  static constexpr auto kFields = std::tuple{
      field("surface", &Error::surface),
      field("message", &Error::message),
  };
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace server_msg

// Works as ClientMsg does, with Welcome as the default alternative. A server_msg::TermExited for
// "surface:3" is written as an object with "type" set to "term_exited" and "surface" to
// "surface:3".
struct ServerMsg
    : std::variant<server_msg::Welcome, server_msg::RpcResult, server_msg::Tree, server_msg::TermSnapshot,
                   server_msg::TermExited, server_msg::BrowserMeta, server_msg::Notification, server_msg::Log,
                   server_msg::AppBrowserCall, server_msg::Error> {
  using variant::variant;
  static constexpr std::string_view kName = "ServerMsg";
  static constexpr std::string_view kTagKey = "type";
};

// One outgoing message fanned out to many clients: written once, and every
// copy shares the message and its text by reference count. Immutable, so any
// thread may hold and read it.
class SharedServerMsg {
 public:
  // Takes the message by value, so a caller done with it can move it in. The text is made from it
  // once, and since neither can change afterwards, they cannot drift apart.
  explicit SharedServerMsg(ServerMsg msg);

  // The reference stays valid while any copy of this object lives. Do not call this or text() on a
  // moved-from object, whose body_ is null.
  const ServerMsg& msg() const { return body_->msg; }
  // The compact JSON text, sent as one WebSocket text message.
  const std::string& text() const { return body_->text; }

 private:
  struct Body {
    ServerMsg msg;
    std::string text;
  };
  // Pointing to const is what makes sharing between threads work: the body is only read, and the
  // reference count is atomic. Each thread should hold its own copy, as assigning to one
  // SharedServerMsg while another thread reads that same object is still a data race.
  std::shared_ptr<const Body> body_;
};

// Whole WebSocket text messages, read directly (compiled once in the
// library; from_json<ClientMsg> is the same).
Result<ClientMsg> read_client_msg(std::string_view text);
// The strings in these messages are owned copies, so the result may outlive the text, unlike a
// Frame from frame::decode. Malformed text comes back as an Error value.
Result<ServerMsg> read_server_msg(std::string_view text);

}  // namespace tarn_proto
