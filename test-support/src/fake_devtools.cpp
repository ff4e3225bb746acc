/*
 * Plays the far end of a command channel: NUL-terminated JSON commands arrive on one descriptor,
 * and scripted answers and events leave on another. One background thread runs the io_context and
 * owns the connections. There session() cuts the input into commands, command() records each and
 * picks an action, respond() queues the messages, and write_all() sends them. Callers' threads
 * either post work to that thread or share the script, the received commands and the counters
 * under one mutex.
 */
#include "tarn_test/fake_devtools.hpp"

#include "tarn_core/async/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace tarn_test {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
using tarn_core::async::as_tuple;

// An entry of a connection's outgoing queue. A close travels in the queue like a message, so
// whatever was queued before it is written first.
struct Out {
  enum class Kind { message, close } kind;
  std::string data;
};

// One session; touched only on the peer's thread.
struct Conn {
  // The two stream descriptors take ownership of the fds and close them, in end() or at the latest
  // when the Conn is destroyed.
  Conn(asio::io_context& ioc, int in_fd, int out_fd) : in(ioc, in_fd), out(ioc, out_fd) {}
  asio::posix::stream_descriptor in;   // commands arrive here
  asio::posix::stream_descriptor out;  // answers and events go here
  std::deque<Out> queue;
  // True while a write_all() coroutine runs. It keeps the connection to one writer, so that two
  // messages can't mix their bytes after a partial write.
  bool writing = false;
  bool closed = false;
};

// Replaces each "{id}" with the number: for id 7, {"id":{id}} becomes {"id":7}. The search resumes
// where the digits were put, and since digits can't form the mark again, the loop ends.
std::string with_id(std::string text, std::uint64_t id) {
  const std::string mark = "{id}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
    text.replace(at, mark.size(), std::to_string(id));
  return text;
}

// A socket write that cannot raise SIGPIPE; a plain write for anything
// else (the stand-in's descriptors may be pipes, and it ignores SIGPIPE).
ssize_t write_some(int fd, const char* data, std::size_t size) {
  ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
  return n;
}
}  // namespace

struct FakeDevTools::State {
  asio::io_context ioc{1};
  // Keeps ioc.run() from returning while there is nothing to do, such as before the first
  // connection.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::thread thread;
  // Weak, because the running coroutines own the connections; an expired entry stays here and
  // to_all() steps over it.
  std::vector<std::weak_ptr<Conn>> conns;  // the peer's thread only

  mutable std::mutex mutex;
  // Notified when received or finished grows. A growing started needs no notice, as it can't make
  // a waiter's condition true.
  mutable std::condition_variable changed;
  std::vector<std::string> received;     // guarded by mutex
  std::map<std::string, Action> script;  // guarded by mutex
  // One-shot actions per method, used up in order before script is consulted.
  std::map<std::string, std::deque<Action>> next;  // guarded by mutex
  std::size_t started = 0;               // guarded by mutex
  std::size_t finished = 0;              // guarded by mutex

  // Takes the oldest one-shot action if there is one, otherwise a copy of the standing action. An
  // emptied queue stays in the map, hence the check for empty(). With nullopt, command() falls
  // back to an empty result.
  std::optional<Action> action_for(const std::string& method) {
    std::lock_guard lock(mutex);
    if (auto once = next.find(method); once != next.end() && !once->second.empty()) {
      Action a = std::move(once->second.front());
      once->second.pop_front();
      return a;
    }
    auto it = script.find(method);
    if (it == script.end()) return std::nullopt;
    return it->second;
  }

  // The peer's thread only, as everything below.
  void end(const std::shared_ptr<Conn>& c) {
    // The reader, the writer and a queued close can all get here for the same connection. Only the
    // first may count, or finished would overtake started and wait_all_ended() would miss its
    // equality.
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ec;
    // Closing cancels a pending read or wait, which wakes the other coroutine with an error so
    // that it can finish. It comes before the count, so whoever sees the new count finds the
    // descriptors already closed.
    c->in.close(ec);
    c->out.close(ec);
    c->queue.clear();
    {
      std::lock_guard lock(mutex);
      ++finished;
    }
    changed.notify_all();
  }

  void enqueue(const std::shared_ptr<Conn>& c, Out out) {
    if (c->closed) return;
    c->queue.push_back(std::move(out));
    // The running writer looks at the queue again after each message and will find this one.
    if (c->writing) return;
    c->writing = true;
    asio::co_spawn(ioc, write_all(c), asio::detached);
  }

  // Drains the queue, one message at a time. The shared_ptr taken by value keeps the connection
  // alive while the coroutine is suspended.
  asio::awaitable<void> write_all(std::shared_ptr<Conn> c) {
    while (!c->queue.empty() && !c->closed) {
      Out out = std::move(c->queue.front());
      c->queue.pop_front();
      if (out.kind == Out::Kind::close) {
        end(c);
        break;
      }
      out.data.push_back('\0');
      std::size_t done = 0;
      // A write may take only part of the message, so done marks where to go on. A full buffer
      // suspends this coroutine until there is room, an interrupted call is simply repeated, and
      // other errors end the connection.
      while (done < out.data.size() && !c->closed) {
        const ssize_t n = write_some(c->out.native_handle(), out.data.data() + done, out.data.size() - done);
        if (n >= 0) {
          done += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          auto [ec] = co_await c->out.async_wait(asio::posix::descriptor_base::wait_write, as_tuple);
          if (ec) end(c);
        } else if (errno != EINTR) {
          end(c);
        }
      }
    }
    // Nothing suspends between the loop's last look at the queue and this line, so no message can
    // slip in and be left without a writer.
    c->writing = false;
  }

  // A string "{param:KEY}" anywhere in an event becomes the command's
  // params[KEY].
  static json fill_params(json v, const json& params) {
    // Only a string that is the placeholder as a whole is replaced, by a value of whatever JSON
    // type the parameter has. "{param:url}" has 11 characters, so substr(7, 3) yields the key
    // "url". An unknown key leaves the string as it is.
    if (v.is_string()) {
      const auto& t = v.get_ref<const std::string&>();
      if (t.starts_with("{param:") && t.ends_with("}") && params.is_object()) {
        const std::string key = t.substr(7, t.size() - 8);
        if (auto it = params.find(key); it != params.end()) return *it;
      }
      return v;
    }
    if (v.is_object() || v.is_array())
      for (auto& item : v) item = fill_params(std::move(item), params);
    return v;
  }

  // Runs as a coroutine of its own for each command, so a delayed answer doesn't hold up later
  // commands and may leave after theirs. Events are queued ahead of the answer, and they go out
  // even when the action is silent or a close.
  asio::awaitable<void> respond(std::shared_ptr<Conn> c, std::uint64_t id, Action a, json params) {
    if (a.delay.count() > 0) {
      asio::steady_timer timer(ioc, a.delay);
      co_await timer.async_wait(as_tuple);
    }
    for (const json& ev : a.events) enqueue(c, {Out::Kind::message, fill_params(ev, params).dump()});
    switch (a.kind) {
      case Action::Kind::reply:
        enqueue(c, {Out::Kind::message, json{{"id", id}, {"result", a.result}}.dump()});
        break;
      case Action::Kind::error:
        enqueue(c, {Out::Kind::message, json{{"id", id}, {"error", {{"code", a.code}, {"message", a.message}}}}.dump()});
        break;
      case Action::Kind::raw:
        enqueue(c, {Out::Kind::message, with_id(a.text, id)});
        break;
      case Action::Kind::close:
        enqueue(c, {Out::Kind::close, {}});
        break;
      case Action::Kind::silent:
        break;
    }
  }

  // Records the text before judging it, so commands() also shows malformed input. Parsing without
  // exceptions gives a discarded value, which is not an object and gets no answer, like a command
  // without an unsigned id.
  void command(const std::shared_ptr<Conn>& c, std::string text) {
    json cmd = json::parse(text, nullptr, false);
    {
      std::lock_guard lock(mutex);
      received.push_back(std::move(text));
    }
    changed.notify_all();
    if (!cmd.is_object() || !cmd.contains("id") || !cmd["id"].is_number_unsigned()) return;
    const auto id = cmd["id"].get<std::uint64_t>();
    const std::string method = cmd.value("method", std::string());
    auto action = action_for(method).value_or(Action::reply(json::object()));
    json params = cmd.value("params", json());
    asio::co_spawn(ioc, respond(c, id, std::move(action), std::move(params)), asio::detached);
  }

  asio::awaitable<void> session(std::shared_ptr<Conn> c) {
    std::array<char, 64 * 1024> buf;
    std::string pending;
    std::size_t scanned = 0;  // no NUL in pending before this
    while (!c->closed) {
      auto [ec, n] = co_await c->in.async_read_some(asio::buffer(buf), as_tuple);
      if (ec) break;
      pending.append(buf.data(), n);
      std::size_t start = 0;
      // With "ab" pending and "c\0d\0e" read, the search starts at 2 and finds the NUL at 3,
      // giving "abc"; the next one at 5 gives "d". "e" stays for the next read, with scanned at 1.
      for (auto nul = pending.find('\0', scanned); nul != std::string::npos; nul = pending.find('\0', start)) {
        command(c, pending.substr(start, nul - start));
        start = nul + 1;
      }
      pending.erase(0, start);
      scanned = pending.size();
    }
    end(c);
  }

  // Counts the connection on the caller's thread, before the post, so that a wait_all_ended()
  // right after connect() already waits for it.
  void start(int in, int out) {
    {
      std::lock_guard lock(mutex);
      ++started;
    }
    // The writes wait for room themselves; the reads are Asio's.
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    asio::post(ioc, [this, in, out] {
      auto c = std::make_shared<Conn>(ioc, in, out);
      conns.push_back(c);
      asio::co_spawn(ioc, session(c), asio::detached);
    });
  }

  // Goes through the same queue of handlers as start(), so a connection made earlier by the same
  // caller is already in conns.
  void to_all(Out out) {
    asio::post(ioc, [this, out = std::move(out)] {
      for (auto& w : conns)
        if (auto c = w.lock()) enqueue(c, out);
    });
  }
};

// Unlike the other factories it sets no kind, so it depends on the default kind of Action.
FakeDevTools::Action FakeDevTools::Action::reply(json result) {
  Action a;
  a.result = std::move(result);
  return a;
}
FakeDevTools::Action FakeDevTools::Action::error(std::int64_t code, std::string message) {
  Action a;
  a.kind = Kind::error;
  a.code = code;
  a.message = std::move(message);
  return a;
}
FakeDevTools::Action FakeDevTools::Action::raw(std::string text) {
  Action a;
  a.kind = Kind::raw;
  a.text = std::move(text);
  return a;
}
FakeDevTools::Action FakeDevTools::Action::close() {
  Action a;
  a.kind = Kind::close;
  return a;
}
FakeDevTools::Action FakeDevTools::Action::silent() {
  Action a;
  a.kind = Kind::silent;
  return a;
}
// Callable on a temporary, to be chained behind a factory, as in Action::silent().after(d).
FakeDevTools::Action FakeDevTools::Action::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}
FakeDevTools::Action FakeDevTools::Action::with_events(std::vector<json> evs) && {
  events = std::move(evs);
  return std::move(*this);
}

FakeDevTools::FakeDevTools() : s_(std::make_shared<State>()) {
  s_->thread = std::thread([s = s_.get()] { s->ioc.run(); });
}

// The join must come before s_ is released, as the thread uses the state through a raw pointer.
// Sessions still open are not counted as finished.
FakeDevTools::~FakeDevTools() {
  s_->ioc.stop();
  if (s_->thread.joinable()) s_->thread.join();
}

// Uses one socket pair per direction. The peer keeps commands[1] and answers[0]; the caller gets
// the opposite ends, which the peer doesn't close. Close-on-exec keeps them out of programs
// started later, where a copy would hide the end of file.
FakeDevTools::ClientEnds FakeDevTools::connect() {
  int commands[2], answers[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) std::abort();
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answers) != 0) std::abort();
  s_->start(commands[1], answers[0]);
  return ClientEnds{commands[0], answers[1]};
}

void FakeDevTools::serve(int in, int out) { s_->start(in, out); }

void FakeDevTools::on(std::string method, Action action) {
  std::lock_guard lock(s_->mutex);
  s_->script.insert_or_assign(std::move(method), std::move(action));
}

// Calls add up: two actions queued for a method answer its next two commands, then the one set by
// on() applies again.
void FakeDevTools::on_next(std::string method, Action action) {
  std::lock_guard lock(s_->mutex);
  s_->next[std::move(method)].push_back(std::move(action));
}

std::vector<std::string> FakeDevTools::commands() const {
  std::lock_guard lock(s_->mutex);
  return s_->received;
}

// Here n is the total over all connections since construction, not a number of further commands.
// False means the limit passed first.
bool FakeDevTools::wait_commands(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(s_->mutex);
  return s_->changed.wait_for(lock, limit, [&] { return s_->received.size() >= n; });
}

std::size_t FakeDevTools::connections() const {
  std::lock_guard lock(s_->mutex);
  return s_->started;
}

std::size_t FakeDevTools::ended() const {
  std::lock_guard lock(s_->mutex);
  return s_->finished;
}

// Has no time limit, and returns at once when no connection was ever started.
void FakeDevTools::wait_all_ended() const {
  std::unique_lock lock(s_->mutex);
  s_->changed.wait(lock, [&] { return s_->finished == s_->started; });
}

void FakeDevTools::send_text(std::string text) { s_->to_all({Out::Kind::message, std::move(text)}); }
void FakeDevTools::close_all() { s_->to_all({Out::Kind::close, {}}); }

}  // namespace tarn_test
