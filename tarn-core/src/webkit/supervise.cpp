// The helper process: started, read line by line, fed by its writer task,
// and started again after it ends, with the open pages and running
// screencasts handed to each new process once it says "ready".

#include "tarn_core/process/process.hpp"
#include "tarn_core/webkit/backend.hpp"
#include "tarn_proto/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <signal.h>

namespace tarn_core::webkit {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The longest helper line read; screen images are far below it.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;
// Lines queued meanwhile go out in one write, up to about this much.
constexpr std::size_t kWriteBatch = 1 << 20;

// Text lines from a pipe, without their "\n" (and a "\r" just before it).
// A line longer than `max_line` is dropped as it arrives, so a helper that
// never ends its line cannot grow the daemon without bound; the caller
// learns of each dropped line once, as a Line with `too_long` set.
class LineReader {
 public:
  // `text` points into the reader's buffer, valid until the next `next`:
  // screen images are most of what a helper writes, and are not copied
  // on their way to the parser.
  struct Line {
    std::string_view text;
    bool too_long = false;
  };

  LineReader(asio::readable_pipe pipe, std::size_t max_line) : pipe_(std::move(pipe)), max_line_(max_line) {}

  // The next line; nothing once the stream has ended or failed. A last
  // line without its line feed still counts.
  async::Task<std::optional<Line>> next() {
    for (;;) {
      const auto nl = buf_.find('\n', start_ + scanned_);
      if (nl != std::string::npos) {
        if (skipping_) {
          // The rest of a dropped line: already reported.
          skipping_ = false;
          start_ = nl + 1;
          scanned_ = 0;
          continue;
        }
        std::size_t end = nl;
        if (end > start_ && buf_[end - 1] == '\r') --end;
        Line line{std::string_view(buf_).substr(start_, end - start_)};
        start_ = nl + 1;
        scanned_ = 0;
        co_return line;
      }
      scanned_ = buf_.size() - start_;
      if (!skipping_ && scanned_ > max_line_) {
        // Its beginning is all that would be kept of it anyway: the bytes
        // read so far are let go (with the memory they held) and the rest
        // of the line is skipped as it comes.
        skipping_ = true;
        buf_ = std::string();
        start_ = scanned_ = 0;
        co_return Line{std::string_view(), true};
      }
      if (skipping_) {
        buf_.clear();
        start_ = scanned_ = 0;
      }
      if (ended_) {
        if (scanned_ == 0 || skipping_) co_return std::nullopt;
        Line line{std::string_view(buf_).substr(start_)};
        start_ = buf_.size();
        scanned_ = 0;
        co_return line;
      }
      buf_.erase(0, start_);
      start_ = 0;
      const std::size_t have = buf_.size();
      buf_.resize(have + kReadChunk);
      auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buf_.data() + have, kReadChunk),
                                                    asio::as_tuple(asio::use_awaitable));
      buf_.resize(have + n);
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) ended_ = true;
    }
  }

 private:
  asio::readable_pipe pipe_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;    // where the unread text begins
  std::size_t scanned_ = 0;  // unread bytes known to hold no line feed
  bool skipping_ = false;    // inside a line that was too long
  bool ended_ = false;
};

// What of a helper line goes into a warning: enough to recognise it, but a
// helper writing long garbage cannot fill the log with it.
std::string quoted(std::string_view line) {
  constexpr std::size_t kShown = 256;
  std::string shown = tarn_proto::utf8::repair(line.substr(0, kShown));
  if (line.size() > kShown) shown += "... (" + std::to_string(line.size()) + " bytes)";
  return shown;
}

// One per helper process. It alone writes to the helper's standard input,
// so a helper that reads slowly never holds up anyone who queues a command.
async::Task<void> write_lines(asio::writable_pipe pipe, async::Receiver<std::string> lines) {
  std::string batch;
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) co_return;
    batch = std::move(*line);
    batch += '\n';
    while (batch.size() < kWriteBatch) {
      auto more = lines.try_recv();
      if (!more) break;
      batch += *more;
      batch += '\n';
    }
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

bool stopping(Shared& shared) { return shared.state.lock()->stopping; }

// A pause that `stop` cuts short.
async::Task<void> pause(Shared& shared, std::chrono::milliseconds d) {
  co_await async::first_of(async::sleep(d), shared.wake.wait());
}

bool is_ready_event(const Json& message) {
  if (!message.is_object()) return false;
  auto it = message.find("event");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == "ready";
}

// The helper is up: commands may flow, and it is given back what the
// daemon holds open.
void on_ready(Shared& shared, async::Sender<std::string>& to_helper) {
  std::map<std::string, std::string> surfaces;
  std::map<std::string, Screencast> casts;
  {
    auto state = shared.state.lock();
    state->writer = to_helper;
    surfaces = state->surfaces;
    casts = state->screencasts;
  }
  to_helper.try_send(command_line(init_command()));
  for (const auto& [surface, url] : surfaces) to_helper.try_send(command_line(create_command(surface, url)));
  for (const auto& [surface, cast] : casts) to_helper.try_send(command_line(screencast_command(surface, cast)));
  spdlog::info("WebKit helper ready");
}

// The process is gone: nothing more reaches it, and nobody waits for it.
void on_exit(Shared& shared) {
  std::unordered_map<std::uint64_t, async::OneshotSender<Reply>> failed;
  {
    auto state = shared.state.lock();
    state->writer.reset();
    failed.swap(state->pending);
  }
  for (auto& [id, slot] : failed) slot.send(std::unexpected(std::string("the WebKit helper exited")));
}

void finish(Shared& shared) {
  {
    auto state = shared.state.lock();
    state->stopping = true;
    state->supervising = false;
  }
  shared.ended.notify();
}

}  // namespace

void stop(Shared& shared) {
  {
    auto state = shared.state.lock();
    state->stopping = true;
    // Until the supervisor has reaped it (and cleared the id under this
    // lock), the id still names our helper's group.
    if (state->child > 0) ::kill(-state->child, SIGKILL);
  }
  shared.wake.notify();
}

async::Task<void> supervise(std::filesystem::path program, std::shared_ptr<Shared> shared,
                            std::optional<async::OneshotSender<ReadyReport>> ready) {
  auto ex = co_await asio::this_coro::executor;
  const Limits limits = shared->limits;
  for (;;) {
    if (stopping(*shared)) break;
    process::Options opts;
    opts.in = process::Stdio::pipe;
    opts.out = process::Stdio::pipe;
    opts.err = process::Stdio::inherit;
    // A group of its own, so that stopping it also ends whatever it started.
    opts.own_group = true;
    auto child = process::Child::spawn(ex, {program.string()}, opts);
    if (!child) {
      if (ready) {
        ready->send(std::unexpected("start " + program.string() + ": " + child.error().message()));
        break;
      }
      spdlog::warn("WebKit helper: {}; retrying", child.error().message());
      co_await pause(*shared, limits.retry);
      continue;
    }
    {
      auto state = shared->state.lock();
      state->child = child->pid();
      if (state->stopping) child->kill(SIGKILL);
    }

    auto [to_helper, lines] = async::unbounded_channel<std::string>();
    async::spawn(ex, write_lines(std::move(*child->in()), std::move(lines)), "WebKit helper writer");
    child->in().reset();
    LineReader reader(std::move(*child->out()), kMaxLine);
    child->out().reset();

    bool is_ready = false;
    for (;;) {
      auto line = co_await reader.next();
      if (!line) break;
      if (line->too_long) {
        spdlog::warn("WebKit helper wrote a line longer than {} MiB; skipped", kMaxLine >> 20);
        continue;
      }
      // The parser refuses text that is not UTF-8, so a line is checked
      // for it a second time only to say why it was refused. Only this
      // line is lost; stopping here would leave a running helper unheard
      // and never restarted.
      auto message = parse_line(line->text);
      if (!message) {
        if (!tarn_proto::utf8::is_valid(line->text))
          spdlog::warn("WebKit helper wrote a line that is not UTF-8: {}", quoted(line->text));
        else
          spdlog::warn("WebKit helper said: {}", quoted(line->text));
        continue;
      }
      if (!is_ready && is_ready_event(*message)) {
        is_ready = true;
        on_ready(*shared, to_helper);
        if (ready) {
          ready->send(ReadyReport());
          ready.reset();
        }
        continue;
      }
      handle_message(*shared, *message);
    }

    // Without its output the helper can never be heard again, even if it
    // keeps running: it is ended so that a new one can take its place. Its
    // id is withdrawn from `stop` first, since it may be recycled once the
    // process is reaped.
    shared->state.lock()->child = -1;
    child->kill(SIGKILL);
    auto status = co_await child->wait();
    const std::string outcome = status ? status->describe() : status.error().message();
    on_exit(*shared);
    if (ready) {
      ready->send(std::unexpected("the WebKit helper exited at start (" + outcome + ")"));
      break;
    }
    if (stopping(*shared)) break;
    spdlog::warn("WebKit helper exited ({}); starting it again", outcome);
    co_await pause(*shared, limits.restart);
  }
  finish(*shared);
}

}  // namespace tarn_core::webkit
