#pragma once
// A scripted DevTools peer for tests: it speaks Chromium's DevTools pipe
// (one JSON text per message, each ended by a NUL byte) and answers each
// command by a script kept per method, on a thread of its own.
//
//   tarn_test::FakeDevTools peer;
//   peer.on("Runtime.evaluate", FakeDevTools::Action::reply({{"result", {{"value", 1}}}}));
//   peer.on("Page.navigate", FakeDevTools::Action::error(-32602, "bad url").after(50ms));
//   peer.on("Target.createTarget", FakeDevTools::Action::reply({}).with_events({event1, event2}));
//   peer.on_next("Input.dispatchMouseEvent", ...);  // the next such command only
//   auto ends = peer.connect();   // a new session; the caller owns both descriptors
//   auto conn = co_await CdpConnection::connect(cdp::DevToolsPipe{OwnedFd(ends.to_peer), OwnedFd(ends.from_peer)});
//   ...
//   peer.commands();        // every command text received, in order
//   peer.send_text("...");  // any bytes, as one message, at any time, to every session
//   peer.close_all();       // closes every session's descriptors
//
// A method without a script is answered with an empty result ({}), so the
// target discovery of an engine start passes. Replies go out in the order
// their delays end; messages to one session never interleave. Writes never
// raise SIGPIPE in the process: a session whose reader has gone just ends.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn_test {

class FakeDevTools {
 public:
  // What the peer does with a command of one method.
  struct Action {
    enum class Kind {
      reply,   // {"id", "result"}
      error,   // {"id", "error": {"code", "message"}}
      raw,     // these bytes as they are, "{id}" replaced by the command's id
      close,   // closes the session instead of answering
      silent,  // no answer at all
    };
    Kind kind = Kind::reply;
    nlohmann::json result = nlohmann::json::object();
    std::int64_t code = 0;
    std::string message;
    std::string text;
    std::chrono::milliseconds delay{0};      // before anything is sent
    // Sent first, each as one message; a string "{param:KEY}" in one is
    // replaced by the command's params[KEY].
    std::vector<nlohmann::json> events;

    static Action reply(nlohmann::json result);
    static Action error(std::int64_t code, std::string message);
    static Action raw(std::string text);
    static Action close();
    static Action silent();
    Action after(std::chrono::milliseconds d) &&;
    Action with_events(std::vector<nlohmann::json> evs) &&;
  };

  FakeDevTools();
  ~FakeDevTools();  // closes every session and joins the thread
  FakeDevTools(const FakeDevTools&) = delete;
  FakeDevTools& operator=(const FakeDevTools&) = delete;

  // The client's side of a new session: commands are written to `to_peer`,
  // answers and events are read from `from_peer`. The caller owns both.
  struct ClientEnds {
    int to_peer = -1;
    int from_peer = -1;
  };
  ClientEnds connect();

  // Serves a session on descriptors someone else made, as a program started
  // with --remote-debugging-pipe does on 3 and 4: commands are read from
  // `in`, answers written to `out`. The peer owns both from now on.
  void serve(int in, int out);

  void on(std::string method, Action action);
  // For the next command of the method only, ahead of its script: each
  // call queues one more, taken in the order given.
  void on_next(std::string method, Action action);

  // Texts of the commands received so far, in order of arrival.
  std::vector<std::string> commands() const;
  // Waits until at least n commands have arrived; false after the limit.
  bool wait_commands(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Sessions started so far, and those of them that have ended.
  std::size_t connections() const;
  std::size_t ended() const;
  // Waits until every session started so far has ended (the other side
  // closed, or the peer closed it).
  void wait_all_ended() const;

  // To every open session.
  void send_text(std::string text);
  void close_all();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tarn_test
