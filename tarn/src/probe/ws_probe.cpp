/*
 * Connects to a daemon over WebSocket as a client, follows one terminal surface and prints what
 * arrives. ws_probe_to runs the probe coroutine on an io_context of its own; the coroutine
 * connects, sends Hello and then Subscribe, and hands the socket to Probe. Probe::run reads until
 * the deadline, a read error or a term_exited message, passing text messages to on_text and binary
 * ones to on_binary. The first snapshot makes on_text type an echo of the marker and send the
 * resizes, and on_binary then reports output frames that contain the marker.
 */
#include "tarn/probe/ws_probe.hpp"

#include "tarn_core/async/runtime.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tarn_proto/frame.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/messages.hpp"
#include "tarn_proto/printed.hpp"
#include "tarn_proto/rpc.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tarn_proto::Error;
using tarn_proto::Result;
using tarn_proto::fail;
using tarn_proto::json::quote_debug;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<beast::tcp_stream>;

namespace {

constexpr std::string_view kMarker = "WS_PROBE_MARKER";
// Counted in characters, not bytes, so a preview never ends in the middle of a UTF-8 sequence.
constexpr std::size_t kPreviewChars = 200;
// Connecting and the handshake get a limit of their own, so a port that
// accepts and never answers cannot hold the probe forever.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// Far enough to mean "no limit", near enough that now() + it cannot overflow.
constexpr auto kLongestPhase = std::chrono::hours(24 * 365 * 100);

using tarn_core::async::as_tuple;

// Host and port of "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> split_addr(std::string_view addr) {
  std::string_view host, port;
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find(']');
    // For "[::1]:80" the bracket closes at 4, the host is "::1" and the port starts at 6. With
    // nothing after the bracket, substr starts at the end of the text and gives an empty view, so
    // the comparison fails without throwing.
    if (close == std::string_view::npos || addr.substr(close + 1, 1) != ":")
      return fail("invalid address " + std::string(addr));
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed "::1:80" still splits into "::1" and
    // "80".
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid address " + std::string(addr) + ": no port");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return fail("invalid address " + std::string(addr));
  return std::pair{std::string(host), std::string(port)};
}

// Where "host:port" points: an IP address, or "localhost" for the loopback
// addresses. Nothing else is looked up: the daemon listens on an IP address
// and takes connections from its own host only, and the executable is
// linked statically, where the system's name lookup cannot be used safely.
Result<std::vector<asio::ip::tcp::endpoint>> endpoints_of(const std::string& host, const std::string& port_text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars into 16 bits refuses a sign and anything above 65535; comparing the end pointer
  // also refuses trailing text, as in "80x".
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return fail("invalid port " + port_text);
  boost::system::error_code aec;
  const auto address = asio::ip::make_address(host, aec);
  if (!aec) return std::vector{asio::ip::tcp::endpoint(address, port)};
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Both loopback addresses are given, IPv4 first, and connect tries them in that order until one
  // accepts.
  if (lower == "localhost")
    return std::vector{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                       asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port)};
  return fail("not an IP address: " + host + " (host names other than localhost are not looked up)");
}

asio::awaitable<Result<void>> connect(Socket& ws, const std::string& addr) {
  auto hp = split_addr(addr);
  if (!hp) co_return fail(std::move(hp.error()));
  auto endpoints = endpoints_of(hp->first, hp->second);
  if (!endpoints) co_return fail(std::move(endpoints.error()));
  auto& tcp = beast::get_lowest_layer(ws);
  // Set once for both steps: the TCP connect and the handshake share these 30 seconds. The limit
  // is lifted at the end, or it would cut off later reads and writes.
  tcp.expires_after(kConnectLimit);
  if (auto [ec, ep] = co_await tcp.async_connect(*endpoints, as_tuple); ec) co_return fail(ec.message());
  // The default handshake: Host and the WebSocket headers, no Origin, which
  // a client outside any browser has no business claiming.
  if (auto [ec] = co_await ws.async_handshake(addr, "/", as_tuple); ec) co_return fail(ec.message());
  tcp.expires_never();
  co_return Result<void>{};
}

// Callers pass a named message: g++ 12 mishandles the destruction of
// temporaries inside a co_await expression.
asio::awaitable<Result<void>> send_msg(Socket& ws, const tarn_proto::ClientMsg& msg) {
  // A local of the coroutine, because the buffer passed to async_write only points at the text,
  // which must live until the write completes.
  const std::string text = tarn_proto::to_json(msg);
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(text), as_tuple); ec) co_return fail(ec.message());
  co_return Result<void>{};
}

// The text without its trailing Unicode white space.
std::string_view trim_end(std::string_view text) {
  const std::string_view kept = tarn_proto::utf8::trim(text);
  if (kept.empty()) return {};
  // trim cuts both ends, so the end of its view is measured from the start of the text, which
  // keeps the leading space. For "  ab " the kept part starts at 2 and is 2 long, giving the first
  // 4 bytes, "  ab".
  return text.substr(0, static_cast<std::size_t>(kept.data() + kept.size() - text.data()));
}

// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  // Each step moves by the byte length of one character: two characters of "éa" end at byte 3.
  // Text shorter than n is returned whole.
  for (std::size_t i = 0; i < n && at < text.size(); ++i) at += tarn_proto::utf8::decode(text, at).length;
  return text.substr(0, at);
}

// The reading half of the probe, with the counters its summary prints. It borrows the socket and
// the output file, so both must outlive run.
class Probe {
 public:
  Probe(Socket& ws, std::string surface, std::uint64_t resizes, std::FILE* out)
      : ws_(ws), surface_(std::move(surface)), resizes_(resizes), out_(out) {}

  // Flushed line by line, so a reader on a pipe sees each event as it happens.
  void line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

  // Reaching the deadline, a failed read and the surface's exit all end in the summary and a
  // successful result. Only a failed send returns an error, and then no summary is printed.
  asio::awaitable<Result<void>> run(Clock::time_point deadline) {
    beast::flat_buffer buf;
    auto& tcp = beast::get_lowest_layer(ws_);
    while (Clock::now() < deadline) {
      // An absolute time, so all reads share one deadline however many messages come. It is lifted
      // after the read, which leaves the sends made from on_text without a limit.
      tcp.expires_at(deadline);
      auto [ec, n] = co_await ws_.async_read(buf, as_tuple);
      tcp.expires_never();
      if (ec) {
        // The expected ways for a read to end: the deadline, a close by the peer or the end of the
        // stream. Other errors are printed, but they too only end the loop.
        const bool quiet = ec == beast::error::timeout || ec == websocket::error::closed || ec == asio::error::eof;
        if (!quiet) line("ws error: " + ec.message());
        break;
      }
      // A view into buf, valid until the consume below; the handlers must be done with it by then.
      const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      bool leave = false;
      if (ws_.got_text()) {
        auto r = co_await on_text(data, leave);
        if (!r) co_return r;
      } else {
        on_binary(data);
      }
      // async_read appends to the buffer, so without this the next message would be read with this
      // one in front of it.
      buf.consume(buf.size());
      if (leave) break;
    }
    line("probe summary: snapshot=" + std::string(snapshot_ ? "true" : "false") +
         " input_sent=" + (input_sent_ ? "true" : "false") + " output_bytes=" + std::to_string(output_bytes_) +
         " tree_msgs=" + std::to_string(tree_msgs_));
    co_return Result<void>{};
  }

 private:
  asio::awaitable<Result<void>> on_text(std::string_view text, bool& leave) {
    namespace sm = tarn_proto::server_msg;
    auto parsed = tarn_proto::read_server_msg(text);
    // A message that does not parse is skipped, and the probe goes on reading.
    if (!parsed) co_return Result<void>{};
    const tarn_proto::ServerMsg& msg = *parsed;
    if (const auto* m = std::get_if<sm::Welcome>(&msg)) {
      line("welcome host=" + m->host);
    } else if (const auto* m = std::get_if<sm::Tree>(&msg)) {
      // Counts every tree message, including those in which the surface is not found.
      ++tree_msgs_;
      if (const auto* t = find_terminal(m->tree))
        line("tree: " + surface_ + " is " + std::to_string(t->cols) + "x" + std::to_string(t->rows));
    } else if (const auto* m = std::get_if<sm::TermSnapshot>(&msg)) {
      snapshot_ = true;
      line("term_snapshot " + m->surface + " " + std::to_string(m->cols) + "x" + std::to_string(m->rows) + " (" +
           std::to_string(m->data.size()) + " bytes) preview=" + quote_debug(first_chars(m->data, kPreviewChars)));
      // Only the first snapshot triggers the input; later ones are just printed.
      if (!input_sent_) co_return co_await send_input(m->surface);
    } else if (const auto* m = std::get_if<sm::TermExited>(&msg)) {
      line("term_exited " + m->surface);
      leave = true;
    } else {
      line("server: " + tarn_proto::print(msg));
    }
    co_return Result<void>{};
  }

  void on_binary(std::string_view bytes) {
    const auto frame = tarn_proto::frame::decode(bytes);
    if (!frame) return;
    const auto* out = std::get_if<tarn_proto::frame::TermOutput>(&*frame);
    if (!out) return;
    // Counts the raw bytes of every output frame, before the repair below can change their length
    // and whether or not the marker is there.
    output_bytes_ += out->data.size();
    const std::string text = tarn_proto::utf8::repair(out->data);
    if (text.find(kMarker) == std::string::npos) return;
    line("term_output[" + std::string(out->surface) + "] contains marker: " + quote_debug(trim_end(text)));
  }

  // The terminal surface named exactly SURFACE; a browser surface of the
  // same id is passed over.
  const tarn_proto::surface_kind::Terminal* find_terminal(const tarn_proto::Tree& tree) const {
    // The pointer returned leads into the tree passed in, so it must not be used after that
    // message is gone.
    for (const auto& ws : tree.workspaces)
      for (const auto& pane : ws.panes)
        for (const auto& s : pane.surfaces)
          if (s.id == surface_)
            if (const auto* t = std::get_if<tarn_proto::surface_kind::Terminal>(&s.kind)) return t;
    return nullptr;
  }

  // Types the marker command and sends the resize burst to the surface the
  // snapshot named. Nothing is read meanwhile.
  asio::awaitable<Result<void>> send_input(const std::string& s) {
    namespace cm = tarn_proto::client_msg;
    input_sent_ = true;
    const tarn_proto::ClientMsg input = cm::TermInput{s, "echo " + std::string(kMarker) + "\r"};
    // Each send is awaited before the next begins, as a WebSocket stream allows only one write at
    // a time.
    if (auto r = co_await send_msg(ws_, input); !r) co_return r;
    // Runs at least once, so a count of 0 sends one resize, as 1 does. A count of 3 sends widths
    // 100, 101 and 102, each at 30 rows, so neighbouring requests differ in size.
    for (std::uint64_t i = 0; i == 0 || i < resizes_; ++i) {
      const auto cols = static_cast<std::uint16_t>(100 + i);
      const tarn_proto::ClientMsg resize = cm::TermResize{s, cols, 30};
      if (auto r = co_await send_msg(ws_, resize); !r) co_return r;
    }
    line("sent term_input + " + std::to_string(resizes_) + " term_resize");
    co_return Result<void>{};
  }

  Socket& ws_;
  const std::string surface_;
  const std::uint64_t resizes_;
  std::FILE* const out_;
  bool snapshot_ = false;
  bool input_sent_ = false;
  std::uint64_t output_bytes_ = 0;
  std::uint64_t tree_msgs_ = 0;
};

}  // namespace

namespace {

// Takes its arguments by value: the coroutine's frame then owns them for as long as it is
// suspended.
asio::awaitable<Result<void>> probe(std::string surface, std::string addr, std::uint64_t timeout_seconds,
                                    std::uint64_t resizes, std::FILE* out) {
  const std::string url = "ws://" + addr;
  Socket ws(co_await asio::this_coro::executor);
  if (auto r = co_await connect(ws, addr); !r) co_return fail(std::move(r.error()).context("connecting to " + url));

  namespace cm = tarn_proto::client_msg;
  const tarn_proto::ClientMsg hello = cm::Hello{tarn_proto::kProtocolVersion, "tarn-ws-probe"};
  if (auto r = co_await send_msg(ws, hello); !r) co_return r;
  const tarn_proto::ClientMsg subscribe = cm::Subscribe{surface, std::nullopt};
  if (auto r = co_await send_msg(ws, subscribe); !r) co_return r;

  Probe probe(ws, surface, resizes, out);
  probe.line("subscribed to " + surface);
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(kLongestPhase);
  // Compared as unsigned seconds before any conversion, so a huge timeout can neither turn
  // negative nor overflow the clock's finer unit; from 3153600000 seconds up it becomes the
  // longest phase. A timeout of 0 puts the deadline at now, and run prints its summary without
  // reading.
  const auto phase = timeout_seconds >= static_cast<std::uint64_t>(longest.count())
                         ? Clock::duration(longest)
                         : Clock::duration(std::chrono::seconds(timeout_seconds));
  co_return co_await probe.run(Clock::now() + phase);
  // Leaving drops the connection without a close message.
}

}  // namespace

// Blocks the calling thread until the probe is over: run returns once the coroutine has no work
// left, so the future is ready by then. An exception that escaped the coroutine is rethrown by get
// and becomes an ordinary error here.
Result<void> ws_probe_to(const cli::cmd::WsProbe& cmd, std::FILE* out) {
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, probe(cmd.surface, cmd.addr, cmd.timeout, cmd.resizes, out), asio::use_future);
  ctx.run();
  try {
    return done.get();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<void> ws_probe(cli::cmd::WsProbe cmd) { return ws_probe_to(cmd, stdout); }

}  // namespace tarn
