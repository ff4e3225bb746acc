#include "tarn_browser/chromium/launch.hpp"

#include "tarn_browser/chromium/profile.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <array>

namespace tarn_browser::chromium {

namespace asio = boost::asio;
namespace async = tarn_core::async;
namespace process = tarn_core::process;
using tarn_proto::Error;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

// Between the profile and the window size.
constexpr std::array<std::string_view, 13> kFixedArgs = {
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-dev-shm-usage",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
    "--disable-features=Translate,BackForwardCache,AcceptCHFrame,MediaRouter,OptimizationHints,"
    "CalculateNativeWinOcclusion",
    "--mute-audio",
    "--password-store=basic",
    "--use-mock-keychain",
    "--hide-crash-restore-bubble",
};

constexpr std::size_t kReadChunk = 8 * 1024;
// A longer line cannot be the endpoint line; it is skipped, not buffered.
constexpr std::size_t kMaxLine = 64 * 1024;

// Chromium's standard error, line by line, through one 8 KiB read buffer.
class LineReader {
 public:
  explicit LineReader(asio::readable_pipe pipe) : pipe_(std::move(pipe)) {}

  enum class Got { line, end, error };

  // The next line without its "\n" and a "\r" before it. At the end of the
  // stream a last unterminated line still counts.
  async::Task<Got> next(std::string& line, std::string& error) {
    for (;;) {
      const auto nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        const bool skipped = std::exchange(overlong_, false);
        line.assign(skipped ? std::string_view() : std::string_view(pending_).substr(0, nl));
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return Got::line;
      }
      if (pending_.size() > kMaxLine) {
        overlong_ = true;
        pending_.clear();
      }
      scanned_ = pending_.size();
      auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(chunk_), asio::as_tuple(asio::use_awaitable));
      pending_.append(chunk_.data(), n);
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec == asio::error::eof || (!ec && n == 0)) {
        if (pending_.empty() || std::exchange(overlong_, false)) co_return Got::end;
        line = std::exchange(pending_, {});
        scanned_ = 0;
        co_return Got::line;
      }
      if (ec) {
        error = ec.message();
        co_return Got::error;
      }
    }
  }

  asio::readable_pipe take_pipe() { return std::move(pipe_); }

 private:
  asio::readable_pipe pipe_;
  std::array<char, kReadChunk> chunk_{};
  std::string pending_;
  std::size_t scanned_ = 0;   // pending_ holds no "\n" before this
  bool overlong_ = false;     // the current line is being skipped
};

async::Task<Result<std::string>> read_endpoint(LineReader& reader) {
  std::string line, error;
  for (;;) {
    switch (co_await reader.next(line, error)) {
      case LineReader::Got::end:
        co_return fail("chromium exited before printing a DevTools endpoint");
      case LineReader::Got::error:
        co_return fail(error);
      case LineReader::Got::line:
        if (!tarn_proto::utf8::is_valid(line)) co_return fail("stream did not contain valid UTF-8");
        if (auto url = endpoint_in_line(line)) co_return std::move(*url);
        break;
    }
  }
}

// Reads and discards until the process closes the stream. A drain that
// stopped early would leave Chromium blocked on a full pipe, or killed by
// SIGPIPE once the pipe is closed.
async::Task<void> drain(asio::readable_pipe pipe) {
  std::array<char, kReadChunk> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;
  }
}

}  // namespace

std::vector<std::string> chromium_args(const BrowserConfig& config, bool as_root) {
  std::vector<std::string> args;
  args.reserve(kFixedArgs.size() + config.extra_args.size() + 6);
  args.emplace_back("--remote-debugging-port=0");
  // The path's own bytes: Chromium must use the very directory that was
  // checked and cleared.
  args.push_back("--user-data-dir=" + config.user_data_dir.string());
  args.insert(args.end(), kFixedArgs.begin(), kFixedArgs.end());
  args.push_back(fmt::format("--window-size={},{}", config.window_width, config.window_height));
  if (as_root) args.emplace_back("--no-sandbox");
  if (config.headless) args.emplace_back("--headless=new");
  args.insert(args.end(), config.extra_args.begin(), config.extra_args.end());
  args.emplace_back("about:blank");
  return args;
}

std::optional<std::string> endpoint_in_line(std::string_view line) {
  const auto at = line.find("ws://");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(tarn_core::text::trim(line.substr(at)));
}

async::Task<Result<Launched>> launch(BrowserConfig config, std::chrono::milliseconds endpoint_limit) {
  const auto ex = co_await asio::this_coro::executor;
  if (auto r = prepare_profile(config.user_data_dir); !r) co_return fail(std::move(r.error()));
  auto cleared = co_await clear_stale_lock(config.user_data_dir);
  if (!cleared) co_return fail(std::move(cleared.error()));

  const bool as_root = ::geteuid() == 0;
  std::vector<std::string> argv = chromium_args(config, as_root);
  argv.insert(argv.begin(), config.chromium_path.string());
  auto spawned = process::Child::spawn(
      ex, argv,
      {.in = process::Stdio::null, .out = process::Stdio::pipe, .err = process::Stdio::pipe, .own_group = true});
  if (!spawned)
    co_return fail(fmt::format("failed to spawn {}: {}", config.chromium_path.string(), spawned.error().message()));
  process::Child child = std::move(*spawned);
  if (as_root)
    spdlog::warn("running as root: chromium is started with --no-sandbox, so its pages run without its sandbox");

  if (!child.err()) co_return fail("chromium stderr not captured");
  LineReader reader(std::move(*child.err()));
  child.err().reset();
  auto endpoint = co_await async::timeout(endpoint_limit, read_endpoint(reader));
  if (!endpoint) co_return fail("timed out waiting for the DevTools endpoint");
  if (!*endpoint) co_return fail(std::move(endpoint->error()));

  // What the reader buffered after the endpoint line is Chromium's chatter too.
  async::spawn(ex, drain(reader.take_pipe()), "chromium stderr drain");
  if (child.out()) {
    async::spawn(ex, drain(std::move(*child.out())), "chromium stdout drain");
    child.out().reset();
  }
  co_return Launched{std::move(child), std::move(**endpoint)};
}

}  // namespace tarn_browser::chromium
