// The supervised control-mode client: one tmux -C attach child at a time,
// a reader that writes queued command lines and matches reply blocks to
// them in order, and a supervisor that restarts the child with a back-off.

#include "tarn_core/process/process.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_core/tmux/control.hpp"
#include "tarn_proto/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

namespace tarn_core::tmux {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarn_proto::Error;
using tarn_proto::fail;
using tarn_proto::Result;

using Replies = std::vector<Result<std::string>>;
using ReplySender = async::OneshotSender<Replies>;
using StartSender = async::OneshotSender<Result<void>>;

void Shared::install(std::optional<async::Sender<TmuxCmd>> sender) {
  bool present = sender.has_value();
  if (present) clients_ready.fetch_add(1, std::memory_order_acq_rel);
  // set drops the old sender after the lock, before readiness changes.
  queue.set(std::move(sender));
  ready.send(present);
}

void Shared::stop() {
  stopping.send(true);
  // Wakes the commands waiting for a client: they look again and fail.
  ready.send(queue.get().has_value());
}

namespace {

// Completes once supervision is stopped.
async::Task<void> until_stopped(std::shared_ptr<Shared> shared) {
  auto seen = shared->stopping.subscribe();
  // Named: g++ 12 miscompiles a co_await inside a loop condition.
  bool open = true;
  while (open && !seen.get()) open = co_await seen.changed();
  if (!open) co_await async::sleep(std::chrono::hours(24 * 365));
}

// What tmux's parser makes of a line, as far as the count of commands in it
// goes.
struct Scan {
  bool separator = false;  // a ";" that ends a command: outside quotes, not escaped
  bool open = false;       // ends inside quotes or right after a backslash
  bool comment = false;    // a word outside quotes begins with "#": tmux skips the rest
  bool brace = false;      // "{" or "}" outside quotes: a command list of its own
};

Scan scan_line(std::string_view line) {
  Scan out;
  char quote = 0;
  bool word_start = true;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool was_start = std::exchange(word_start, false);
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      if (++i == line.size()) out.open = true;  // the next byte is literal, inside double quotes and outside
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      out.separator = true;
    } else if (c == '{' || c == '}') {
      out.brace = true;
    } else if (c == ' ' || c == '\t') {
      word_start = true;
    } else if (c == '#' && was_start) {
      out.comment = true;
    }
  }
  if (quote) out.open = true;
  return out;
}

// Lines that tmux answers with no reply block (and an empty line, which
// detaches the client) would shift every later reply onto the wrong caller;
// so would a list of commands, which tmux answers with one block per command
// it runs and stops early on the first failure.
std::optional<std::string> refuse_line(std::string_view line) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return "tmux command line holds a line break or NUL";
  auto t = tarn_proto::utf8::trim(line);
  if (t.empty()) return "empty tmux command line";
  if (t.front() == '#') return "tmux command line is a comment";
  if (scan_line(t).separator) return "tmux command line holds more than one command";
  return std::nullopt;
}

// A command of a sequence is joined to the next by " ; ": one that ran on
// into the next (an open quote, a trailing backslash, a comment, a brace)
// would make fewer commands than the replies waited for.
std::optional<std::string> refuse_in_sequence(std::string_view command) {
  if (auto why = refuse_line(command)) return why;
  const Scan sc = scan_line(command);
  if (sc.open || sc.comment || sc.brace)
    return "tmux command does not end where it seems to: " + text::debug_quote(command);
  const auto t = tarn_proto::utf8::trim(command);
  if (t.front() < 'a' || t.front() > 'z') return "tmux command does not begin with its name: " + text::debug_quote(command);
  return std::nullopt;
}

// State of one client run. The reader and writer coroutines run on one
// strand, so none of this needs a lock.
struct Run {
  std::shared_ptr<process::Child> child;
  async::Receiver<TmuxCmd> commands;
  async::Sender<TmuxEvent> events;
  std::optional<StartSender> started;
  // A line written and not yet answered in full: the blocks tmux still owes
  // for it and the replies so far.
  struct Waiting {
    ReplySender slot;
    std::size_t left;
    Replies got;
    void finish(Result<std::string> last) {
      got.push_back(std::move(last));
      slot.send(std::move(got));
    }
  };
  std::deque<Waiting> pending;  // oldest first
  ControlParser parser;
  // The blocks that answer the command line the client was started with:
  // the driver guard, when there is one, and the attach.
  std::size_t start_blocks = 1;

  void signal_started(Result<void> r) {
    if (started) {
      started->send(std::move(r));
      started.reset();
    }
  }

  void on_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    LineOutcome out = handle_line(parser, line);
    if (auto* ev = std::get_if<TmuxEvent>(&out)) {
      events.try_send(std::move(*ev));
    } else if (auto* reply = std::get_if<BlockReply>(&out)) {
      auto error = [&] {
        const auto said = tarn_proto::utf8::trim(reply->text);
        return fail("tmux: " + (said.empty() ? std::string("failed without a message") : std::string(said)));
      };
      if (started && pending.empty()) {
        // The first blocks answer the client's own command line, the last
        // of them the attach itself. A failed one (a server that is
        // shutting down has no session left, or records another daemon)
        // ends the client: it is not ready, and a command written to it
        // now would be lost with it.
        if (!reply->ok)
          signal_started(error());
        else if (--start_blocks == 0)
          signal_started(Result<void>());
      } else if (!pending.empty()) {
        // tmux runs no command of a line after one that failed. A caller
        // that stopped waiting has dropped its receiver; the late reply is
        // dropped with no harm.
        Waiting& w = pending.front();
        if (!reply->ok) {
          w.finish(error());
        } else if (--w.left == 0) {
          w.finish(std::move(reply->text));
        } else {
          w.got.push_back(std::move(reply->text));
          return;
        }
        pending.pop_front();
      }
    }
  }
};

async::Task<void> read_loop(Run& run, asio::readable_pipe& out) {
  std::string partial;
  partial.reserve(4096);
  std::string buf(8192, '\0');
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n == 0 || ec) {
      if (!partial.empty()) run.on_line(partial);
      co_return;
    }
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) {
        partial.append(p, end);
        break;
      }
      if (partial.empty()) {
        run.on_line(std::string_view(p, nl));
      } else {
        partial.append(p, nl);
        run.on_line(partial);
        partial.clear();
      }
      p = nl + 1;
    }
  }
}

async::Task<void> write_loop(Run& run, asio::writable_pipe& in) {
  std::string batch;
  for (;;) {
    auto cmd = co_await run.commands.recv();
    if (!cmd) co_return;  // every sender is gone
    // Commands already queued go out in the same write. Each reply slot
    // enters `pending` before its line is written, so a fast reply always
    // finds it.
    batch.clear();
    std::size_t count = 0;
    for (;;) {
      batch += cmd->line;
      batch += '\n';
      run.pending.push_back({std::move(cmd->reply), std::max<std::size_t>(cmd->commands, 1), {}});
      ++count;
      if (batch.size() >= 64 * 1024) break;
      cmd = run.commands.try_recv();
      if (!cmd) break;
    }
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) {
      // The lines of this batch may not have reached tmux: their callers
      // are told so, and the run ends.
      std::deque<Run::Waiting> failed;
      for (; count > 0 && !run.pending.empty(); --count) {
        failed.push_front(std::move(run.pending.back()));
        run.pending.pop_back();
      }
      for (auto& w : failed) w.finish(fail("writing to tmux failed"));
      co_return;
    }
  }
}

async::Task<void> reader_task(std::shared_ptr<Shared> shared, std::shared_ptr<process::Child> child,
                              async::Receiver<TmuxCmd> commands, StartSender started,
                              async::OneshotSender<bool> done) {
  Run run{std::move(child), std::move(commands), shared->events, std::move(started), {}, {}};
  if (!driver_guard(shared->config, false).empty()) run.start_blocks = 2;
  if (!run.child->in()) {
    run.signal_started(fail("tmux control client has no stdin"));
  } else if (!run.child->out()) {
    run.signal_started(fail("tmux control client has no stdout"));
  } else {
    try {
      co_await async::first_of(read_loop(run, *run.child->out()), write_loop(run, *run.child->in()));
    } catch (const std::exception&) {
      // Cancellation ends the run like the end of input does.
    }
  }
  // No client is there for anyone from here on, before the callers of the
  // lines it did not answer hear so: what they look at next is that.
  shared->install(std::nullopt);
  while (!run.pending.empty()) {
    run.pending.front().finish(fail("tmux control client exited"));
    run.pending.pop_front();
  }
  run.signal_started(fail("tmux control client exited during startup"));
  // Commands still queued are dropped with the queue; their callers send
  // them again to the next client.
  run.commands.close();
  run.child.reset();  // kills the client if it still runs, and reaps it
  done.send(true);
}

// Why a control client did not start: its driver guard stopped the attach.
constexpr std::string_view kAttachRefused = "the tmux server records another tarn server as its driver";

// One control client, from its start to its end: true when it became ready
// (the start report, when still pending, is then given), else why not.
async::Task<Result<void>> run_control_client(std::shared_ptr<Shared> shared, std::optional<StartSender>& report) {
  auto take_report = [&](Result<void> r) {
    if (report) {
      report->send(std::move(r));
      report.reset();
    }
  };
  auto ex = co_await asio::this_coro::executor;
  const auto& cfg = shared->config;
  // The client dies with the daemon. In control mode the tmux server itself
  // writes to the client's output, and keeps a client that was told to go
  // until what it had queued for it is written: with the daemon gone nobody
  // reads it, so while output was queued (terminals being made) the client
  // would stay attached for good, and a server told to exit would wait for
  // it for good. A client that is killed is dropped at once. Its mark says
  // which daemon it is of, so that a daemon starting later ends it should
  // it outlive this one, and no client of anyone else.
  //
  // A daemon's client attaches only to a server that records it as its
  // driver, checked in the same command line as the attach: the server
  // made for it may have died since, and another daemon made one there.
  // It starts no server (-N): one it started would hold no session, and
  // record no daemon.
  std::vector<std::string> argv{"tmux", "-L", cfg.socket, "-C", "-N"};
  const auto guard = driver_guard(cfg, false);
  if (!guard.empty()) {
    argv.insert(argv.end(), guard.begin(), guard.end());
    argv.emplace_back(";");
  }
  argv.insert(argv.end(), {"attach", "-t", cfg.session});
  auto spawned = process::Child::spawn(ex, argv,
                                       {.in = process::Stdio::pipe,
                                        .out = process::Stdio::pipe,
                                        .err = process::Stdio::null,
                                        .die_with_parent = true,
                                        .env = {control_client_mark()}});
  if (!spawned) co_return fail("spawning tmux control client: " + spawned.error().full());
  auto child = std::make_shared<process::Child>(std::move(*spawned));
  auto [queue_tx, queue_rx] = async::channel<TmuxCmd>(256);
  auto [start_tx, start_rx] = async::oneshot<Result<void>>();
  auto [done_tx, done_rx] = async::oneshot<bool>();
  async::spawn(asio::make_strand(ex),
               reader_task(shared, child, std::move(queue_rx), std::move(start_tx), std::move(done_tx)),
               "tmux reader");

  auto abort_reader = [&]() -> async::Task<void> {
    child->kill(SIGKILL);
    child.reset();
    co_await done_rx.recv();
  };

  // A stop while the client starts gives it up: it is not needed any more.
  std::optional<std::optional<Result<void>>> signal;
  auto wait_start = [&]() -> async::Task<void> {
    auto got = co_await async::timeout(8s, start_rx.recv());
    if (got) signal = std::move(*got);
  };
  co_await async::first_of(wait_start(), until_stopped(shared));
  if (!signal) {
    co_await abort_reader();
    co_return fail(shared->stopped() ? "tmux supervision stopped" : "timed out waiting for tmux control client");
  }
  if (!*signal) co_return fail("tmux reader dropped during startup");
  if (!**signal) {
    co_await abort_reader();
    if (!guard.empty() && (**signal).error().message() == "tmux: " + std::string(kNotMeantRefusal))
      co_return fail(std::string(kAttachRefused));
    co_return fail(std::move(**signal).error());
  }
  child.reset();
  shared->install(std::move(queue_tx));
  take_report({});
  co_await done_rx.recv();
  co_return Result<void>();
}

// Records why no client may run now (nothing: it may again), and says so
// once for each change.
void set_refused(Shared& shared, std::optional<std::string> why) {
  if (shared.refused.get() == why) return;
  if (why)
    spdlog::error("{}", *why);
  else
    spdlog::info("tmux server \"{}\" is this tarn server's again", shared.config.socket);
  shared.refused.set(std::move(why));
  // Wakes the commands and the daemon waiting for a client: they look again.
  shared.ready.send(shared.queue.get().has_value());
}

// Before a new client: the daemon's claim on the server taken again, when
// it keeps one. An error: the server is not this daemon's to drive.
async::Task<Result<void>> claim_again(const Shared& shared) {
  if (!shared.claim) co_return Result<void>();
  auto held = shared.claim->lock();
  if (!held) co_return fail("the tarn server has let go of tmux server \"" + shared.config.socket + "\"");
  co_return co_await reclaim_server(shared.config, *held);
}

// A daemon refused its server holds no claim on it (ServerClaim::let_go).
void let_go_of_claim(const Shared& shared) {
  if (!shared.claim) return;
  if (auto held = shared.claim->lock()) held->let_go();
}

async::Task<void> supervisor(std::shared_ptr<Shared> shared, std::optional<StartSender> report) {
  auto backoff = std::chrono::milliseconds(200);
  // The first client runs on the server Tmux::spawn has made; every later
  // one on a server made again, by this daemon only.
  bool remake = false;
  while (!shared->stopped()) {
    if (remake) {
      bool allowed = false;
      // Refused the server, a start fails saying so; a running daemon says
      // so, and looks again after the next pause.
      auto refuse = [&](std::string running, std::string starting) {
        if (report) {
          report->send(fail(std::move(starting)));
          report.reset();
        } else {
          set_refused(*shared, std::move(running));
        }
      };
      // A stop cuts the pause and the session's re-creation short, ending
      // the tmux commands it runs: a daemon that stops starts no tmux server.
      auto pause = [&]() -> async::Task<void> {
        co_await async::sleep(backoff);
        auto claimed = co_await claim_again(*shared);
        if (!claimed) {
          const std::string why = claimed.error().full();
          co_return refuse(why, why);
        }
        auto r = co_await ensure_session(shared->config);
        if (r && r->refused) {
          let_go_of_claim(*shared);
          co_return refuse(driven_by_another(shared->config, *r->refused),
                           start_refusal(shared->config, *r->refused));
        }
        set_refused(*shared, std::nullopt);
        allowed = true;
        if (!r) spdlog::warn("tmux: recreating session failed: {}", r.error().message());
      };
      shared->recreating.send(true);
      co_await async::first_of(pause(), until_stopped(shared));
      shared->recreating.send(false);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2s);
      // Neither joined nor touched: a server that is not this daemon's.
      if (!allowed) continue;
    }
    remake = true;
    const bool starting = report.has_value();
    auto ran = co_await run_control_client(shared, report);
    shared->install(std::nullopt);
    if (!ran && ran.error().message() == kAttachRefused) {
      // The server was made again by another daemon since this one made
      // it: nothing was done there.
      const ServerFound found = co_await look_at_server(shared->config);
      if (report) {
        report->send(fail(start_refusal(shared->config, found)));
        report.reset();
      } else {
        let_go_of_claim(*shared);
        set_refused(*shared, driven_by_another(shared->config, found));
      }
      continue;
    }
    if (ran) backoff = 200ms;
    // While the start waits for its first client, one that failed to start
    // (the server died under it) is started again as a running daemon's
    // is; the start gives up at its limit, saying why the last one failed.
    // Until the start is over nothing reads the events, and its own
    // reconciliation follows.
    if (starting && !ran) {
      shared->start_failure.set(std::move(ran).error());
      continue;
    }
    shared->events.try_send(TmuxEvent{TmuxEvent::ClientExited{}});
  }
  if (report) report->send(fail("tmux supervision stopped"));
}

}  // namespace

async::Task<bool> Tmux::until_ready(std::function<void(const std::string&)> refused) const {
  auto seen = shared_->ready.subscribe();
  std::optional<std::string> told;
  // Named: g++ 12 miscompiles a co_await inside a loop condition.
  bool open = true;
  while (open) {
    if (shared_->queue.get()) co_return true;
    if (shared_->stopped()) co_return false;
    auto why = shared_->refused.get();
    if (why && why != told && refused) refused(*why);
    told = std::move(why);
    open = co_await seen.changed();
  }
  co_return false;
}

async::Task<void> Tmux::until_not_recreating() const {
  auto seen = shared_->recreating.subscribe();
  // Named: g++ 12 miscompiles a co_await inside a loop condition.
  bool open = true;
  while (open && seen.get()) open = co_await seen.changed();
}

async::Task<Replies> Tmux::send_line(std::string line, std::size_t commands) const {
  // Subscribe first, so a client installed between the look at the queue
  // and the wait still wakes this call.
  auto ready = shared_->ready.subscribe();
  for (;;) {
    auto queue = shared_->queue.get();
    if (queue) {
      auto [reply_tx, reply_rx] = async::oneshot<Replies>();
      // Built as a named value: gcc 12 mishandles aggregate temporaries
      // inside a co_await expression.
      TmuxCmd cmd{line, std::move(reply_tx), commands};
      bool queued = co_await queue->send(std::move(cmd));
      queue.reset();
      if (queued) {
        auto reply = co_await reply_rx.recv();
        if (reply) co_return std::move(*reply);
        // The run ended with the line still queued: tmux never saw it (a
        // written line is answered "tmux control client exited"), so it
        // goes to the next client, like a call made while none ran.
      }
    }
    if (shared_->stopped()) co_return Replies{fail("tmux supervision stopped")};
    // Not waited out: no client runs until the server is this daemon's again.
    if (auto why = shared_->refused.get()) co_return Replies{fail(std::move(*why))};
    auto changed = co_await async::timeout(30s, ready.changed());
    if (!changed) co_return Replies{fail("timed out waiting for tmux control client")};
    if (!*changed) co_return Replies{fail("tmux supervisor stopped")};
  }
}

async::Task<Result<std::string>> Tmux::command(std::string line) const {
  if (auto why = refuse_line(line)) co_return fail(*why);
  auto replies = co_await send_line(std::move(line), 1);
  if (replies.empty()) co_return fail("tmux command reply dropped");
  co_return std::move(replies.front());
}

async::Task<Replies> Tmux::sequence(std::vector<std::string> commands) const {
  if (commands.empty()) co_return Replies{fail("empty tmux command sequence")};
  std::string line;
  for (const auto& c : commands) {
    if (auto why = refuse_in_sequence(c)) co_return Replies{fail(*why)};
    if (!line.empty()) line += " ; ";
    line += c;
  }
  co_return co_await send_line(std::move(line), commands.size());
}

async::Task<Result<bool>> Tmux::if_meant(Meant meant, std::string command) const {
  if (!valid_window_id(meant.target) && !valid_pane_id(meant.target))
    co_return fail("invalid tmux target: " + text::debug_quote(meant.target));
  if (auto why = refuse_in_sequence(command)) co_return fail(*why);
  if (meant.surface.empty()) co_return false;
  // A missing target is no error to the guard; its format then reads no
  // such id, and it stops the line.
  std::vector<std::string> line{meant_guard(meant), std::move(command)};
  auto replies = co_await sequence(std::move(line));
  if (replies.size() == 1 && !replies[0] && replies[0].error().message() == "tmux: " + std::string(kNotMeantRefusal))
    co_return false;
  for (auto& r : replies)
    if (!r) co_return fail(std::move(r).error());
  if (replies.size() < 2) co_return fail("tmux command reply dropped");
  co_return true;
}

async::Task<Result<std::optional<std::string>>> Tmux::read_if_meant(Meant meant, std::string command) const {
  if (!valid_window_id(meant.target) && !valid_pane_id(meant.target))
    co_return fail("invalid tmux target: " + text::debug_quote(meant.target));
  if (meant.surface.empty()) co_return std::nullopt;
  // One line: what the check saw is where the command ran. The check is a
  // pane list, not display-message, which passes its format through
  // strftime; a line per pane of the window, "1" for the pane meant.
  std::vector<std::string> commands{"list-panes -t " + meant.target + " -F " + shell_quote(meant_format(meant)),
                                    std::move(command)};
  auto replies = co_await sequence(std::move(commands));
  for (auto& r : replies)
    if (!r) co_return fail(std::move(r).error());
  if (replies.size() < 2) co_return fail("tmux command reply dropped");
  const auto seen = split_lines(*replies[0]);
  if (std::find(seen.begin(), seen.end(), "1") == seen.end()) co_return std::nullopt;
  co_return std::move(*replies[1]);
}

async::Task<Result<Tmux>> Tmux::spawn(TmuxConfig config, async::Sender<TmuxEvent> events,
                                      std::optional<std::weak_ptr<ServerClaim>> claim) {
  auto ensured = co_await ensure_session(config);
  if (!ensured) co_return fail(std::move(ensured).error());
  if (ensured->refused) co_return fail(start_refusal(config, *ensured->refused));
  auto shared = std::make_shared<Shared>(config, std::move(events), std::move(claim));
  auto [report_tx, report_rx] = async::oneshot<Result<void>>();
  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, supervisor(shared, std::optional<StartSender>(std::move(report_tx))), "tmux supervisor");
  auto report = co_await async::timeout(10s, report_rx.recv());
  std::optional<tarn_proto::Error> failed;
  if (!report) {
    failed = tarn_proto::Error("timed out waiting for tmux control client");
    if (auto last = shared->start_failure.get()) failed = std::move(*last).context(failed->message());
  } else if (!*report) {
    failed = tarn_proto::Error("tmux supervisor dropped before becoming ready");
  } else if (!**report) {
    failed = std::move(**report).error();
  }
  if (failed) {
    // A start that failed leaves nothing behind that makes tmux servers.
    shared->stop();
    co_return fail(std::move(*failed));
  }
  co_return Tmux(std::move(shared), config.session);
}

}  // namespace tarn_core::tmux
