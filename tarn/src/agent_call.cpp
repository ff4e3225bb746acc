// SEAM: a minimal daemon round trip, replaced by the client's `tarn::call`
// when it is merged (see agent_call.hpp).

#include "agent_call.hpp"

#include <unistd.h>

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarn_proto/rpc.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn::agent {

namespace asio = boost::asio;
using tarn_proto::Result;
using tarn_proto::fail;
using nlohmann::json;

namespace {

// Adds who is calling to an object's params, replacing fields of the same name; params of another
// kind pass unchanged. A variable that is unset or not valid UTF-8 is left out, since the JSON
// library refuses to serialise invalid UTF-8.
void add_caller_fields(json& params) {
  if (!params.is_object()) return;
  if (const char* w = std::getenv("TARN_WORKSPACE_ID"); w && tarn_proto::utf8::is_valid(w))
    params["caller_workspace"] = w;
  if (const char* s = std::getenv("TARN_SURFACE_ID"); s && tarn_proto::utf8::is_valid(s))
    params["caller_surface"] = s;
  params["caller_pid"] = static_cast<std::int64_t>(::getpid());
}

}  // namespace

// Takes its arguments by value because the coroutine outlives the call expression that starts it.
// Every expected failure comes back as a Result; the socket closes when the frame is destroyed, so
// a connection serves one request.
asio::awaitable<Result<json>> call_async(std::string socket, std::string method, json params) {
  add_caller_fields(params);
  // Kept in the coroutine frame, so the buffer passed to the write stays valid while the write is
  // suspended.
  const std::string line =
      tarn_proto::rpc::request_line(tarn_proto::RpcRequest{1, std::move(method), std::move(params)});
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket sock(ex);
  const auto connect_failed = [&](const std::string& cause) {
    return fail(tarn_proto::Error(cause).context("connecting to daemon socket " + socket +
                                                 " (is `tarn server` running?)"));
  };
  asio::local::stream_protocol::endpoint ep;
  // The endpoint's constructor throws when the path is too long for a Unix socket address; that
  // becomes the same error as a failed connect.
  try {
    ep = asio::local::stream_protocol::endpoint(socket);
  } catch (const std::exception& e) {
    co_return connect_failed(e.what());
  }
  if (auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable)); ec)
    co_return connect_failed(ec.message());
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(line), asio::as_tuple(asio::use_awaitable)); ec)
    co_return fail(ec.message());
  std::string reply;
  auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(reply), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  // End of file is let through: a reply whose last line lacks its newline is still read, and an
  // empty one gets its own message below.
  if (ec && ec != asio::error::eof) co_return fail(ec.message());
  if (reply.empty()) co_return fail("daemon closed the connection without a reply");
  // `n` counts up to and including the newline, so bytes read beyond the first line are dropped.
  // At end of file there was no newline, and the whole text is kept.
  if (!ec) reply.resize(n);
  if (!tarn_proto::utf8::is_valid(reply)) co_return fail("stream did not contain valid UTF-8");
  auto response = tarn_proto::rpc::read_reply_line(std::string_view(reply));
  if (!response) co_return fail(std::move(response.error()));
  auto result = tarn_proto::rpc::take_result(std::move(*response));
  if (!result)
    co_return fail(result.error().message + " (" + std::string(tarn_proto::printed_name(result.error().code)) + ")");
  co_return std::move(*result);
}

asio::awaitable<std::optional<Result<json>>> call_quick_async(std::string socket, std::string method, json params) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  // The first to finish cancels the other. A failed call is a returned Result, not an exception,
  // so it also ends the race at index 0; index 1 means the 500 ms ran out.
  auto r = co_await (call_async(std::move(socket), std::move(method), std::move(params)) ||
                     timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Runs one coroutine on a private io_context in the calling thread. `run` returns once no work is
// left, so the future is ready by then, and `get` rethrows what the task threw.
template <class T>
T block_on(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return future.get();
}

Result<json> call(const std::string& socket, const std::string& method, json params) {
  return block_on(call_async(socket, method, std::move(params)));
}

std::optional<Result<json>> call_quick(const std::string& socket, const std::string& method, json params) {
  return block_on(call_quick_async(socket, method, std::move(params)));
}

}  // namespace tarn::agent
