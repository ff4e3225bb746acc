#pragma once
// A scripted DevTools peer for tests: a WebSocket server on 127.0.0.1:0 that
// answers each command by a script kept per method, on a thread of its own.
//
//   tarn_test::FakeDevTools peer;
//   peer.on("Runtime.evaluate", FakeDevTools::Action::reply({{"result", {{"value", 1}}}}));
//   peer.on("Page.navigate", FakeDevTools::Action::error(-32602, "bad url").after(50ms));
//   peer.on("Target.createTarget", FakeDevTools::Action::reply({}).with_events({event1, event2}));
//   auto conn = co_await CdpConnection::connect(peer.endpoint());
//   ...
//   peer.commands();        // every command text received, in order
//   peer.send_text("...");  // anything, at any time, to every connection
//   peer.close_all();       // a Close frame to every connection
//
// A method without a script is answered with an empty result ({}), so the
// target discovery of an engine start passes. Replies go out in the order
// their delays end; messages to one connection never interleave.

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
      raw,     // this text as it is, "{id}" replaced by the command's id
      close,   // a Close frame instead of an answer
      silent,  // no answer at all
    };
    Kind kind = Kind::reply;
    nlohmann::json result = nlohmann::json::object();
    std::int64_t code = 0;
    std::string message;
    std::string text;
    bool binary = false;                     // raw: sent as a binary message
    std::chrono::milliseconds delay{0};      // before anything is sent
    std::vector<nlohmann::json> events;      // sent first, each as one message

    static Action reply(nlohmann::json result);
    static Action error(std::int64_t code, std::string message);
    static Action raw(std::string text, bool binary = false);
    static Action close();
    static Action silent();
    Action after(std::chrono::milliseconds d) &&;
    Action with_events(std::vector<nlohmann::json> evs) &&;
  };

  FakeDevTools();
  ~FakeDevTools();  // closes every connection and joins the thread
  FakeDevTools(const FakeDevTools&) = delete;
  FakeDevTools& operator=(const FakeDevTools&) = delete;

  // "ws://127.0.0.1:{port}/devtools/browser/fake"
  std::string endpoint() const;
  std::uint16_t port() const;

  void on(std::string method, Action action);

  // Texts of the commands received so far, in order of arrival.
  std::vector<std::string> commands() const;
  // Waits until at least n commands have arrived; false after the limit.
  bool wait_commands(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The Origin headers of the handshakes so far (a browser's would carry one).
  std::vector<std::string> origin_headers() const;
  // Connections accepted so far, and Pong frames received.
  std::size_t connections() const;
  std::size_t pongs() const;

  // To every open connection.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_ping(std::string payload);
  void close_all();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tarn_test
