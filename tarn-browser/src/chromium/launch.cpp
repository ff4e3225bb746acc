#include "tarn_browser/chromium/launch.hpp"

#include "tarn_browser/chromium/profile.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarn_browser::chromium {

namespace asio = boost::asio;
namespace async = tarn_core::async;
namespace process = tarn_core::process;
using tarn_proto::Error;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

// Between the profile and the window size.
constexpr std::array<std::string_view, 14> kFixedArgs = {
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-dev-shm-usage",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
    // RenderDocument would make a new frame host for every navigation, even
    // within a site; DevTools then answers for that frame before it commits,
    // so a dialog the page being left opens meanwhile cannot be answered and
    // holds the navigation up. On a page that opens dialogs without a pause,
    // each navigation asked for to free it was held up the same way in turn.
    "--disable-features=Translate,BackForwardCache,AcceptCHFrame,MediaRouter,OptimizationHints,"
    "CalculateNativeWinOcclusion,RenderDocument",
    "--mute-audio",
    "--password-store=basic",
    "--use-mock-keychain",
    "--hide-crash-restore-bubble",
    // A page that failed to load stays Chromium's error page until it is
    // asked to load again: a retry on a timer of Chromium's own would move
    // the page under a caller that just read it, and hold its reads back.
    "--disable-auto-reload",
};

constexpr std::size_t kReadChunk = 8 * 1024;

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

// The operating system's word on a program that would not start, with what
// it leaves out: execve calls a directory "Permission denied", and a script
// whose interpreter (or a program whose loader) is missing "No such file or
// directory", as if the file itself were.
std::string spawn_refusal(const std::filesystem::path& program, std::string os_text) {
  if (!program.has_parent_path()) return os_text;  // looked for in PATH
  std::error_code ec;
  const auto st = std::filesystem::status(program, ec);
  if (ec || !std::filesystem::exists(st)) return os_text;
  if (std::filesystem::is_directory(st)) return os_text + " (it is a directory)";
  if (!std::filesystem::is_regular_file(st)) return os_text;
  if (::access(program.c_str(), X_OK) != 0) return os_text + " (it is not executable)";
  if (os_text == std::strerror(ENOENT))
    return os_text + " (the file is there; the interpreter its first line names, or its loader, is not)";
  return os_text;
}

}  // namespace

std::vector<std::string> chromium_args(const BrowserConfig& config, bool as_root) {
  std::vector<std::string> args;
  args.reserve(kFixedArgs.size() + config.extra_args.size() + 6);
  // Commands on descriptor 3, answers on 4: a port would let every local
  // user drive the browser and read this user's files through it.
  args.emplace_back("--remote-debugging-pipe");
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

async::Task<Result<Launched>> launch(BrowserConfig config) {
  const auto ex = co_await asio::this_coro::executor;
  if (auto r = prepare_profile(config.user_data_dir); !r) co_return fail(std::move(r.error()));
  auto cleared = co_await clear_stale_lock(config.user_data_dir);
  if (!cleared) co_return fail(std::move(cleared.error()));

  auto pipe = cdp::make_devtools_pipe();
  if (!pipe) co_return fail(std::move(pipe.error()));
  const bool as_root = ::geteuid() == 0;
  std::vector<std::string> argv = chromium_args(config, as_root);
  argv.insert(argv.begin(), config.chromium_path.string());
  auto spawned = process::Child::spawn(ex, argv,
                                       {.in = process::Stdio::null,
                                        .out = process::Stdio::pipe,
                                        .err = process::Stdio::pipe,
                                        .own_group = true,
                                        .pass_fds = {pipe->browser.reads.get(), pipe->browser.writes.get()}});
  // Only Chromium may hold its ends: were one left open here, its exit would
  // never show as the end of the pipe.
  pipe->browser = {};
  if (!spawned)
    co_return fail(fmt::format("failed to spawn {}: {}", config.chromium_path.string(),
                               spawn_refusal(config.chromium_path, spawned.error().message())));
  process::Child child = std::move(*spawned);
  if (as_root)
    spdlog::warn("running as root: chromium is started with --no-sandbox, so its pages run without its sandbox");

  if (!child.err()) co_return fail("chromium stderr not captured");
  async::spawn(ex, drain(std::move(*child.err())), "chromium stderr drain");
  child.err().reset();
  if (child.out()) {
    async::spawn(ex, drain(std::move(*child.out())), "chromium stdout drain");
    child.out().reset();
  }
  co_return Launched{std::move(child), std::move(pipe->ours)};
}

}  // namespace tarn_browser::chromium
