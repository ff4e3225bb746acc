#pragma once
// A viewer of browser surfaces, as the desktop app is one: a WebSocket
// client of the daemon that subscribes to surfaces, reports a viewport
// (browser_resize), acknowledges each screen image after a set delay or
// never, and records the header of every image and every browser_meta.
// Runs on a thread of its own.
//
//   tarn_test::Viewer v(server.ws_addr(), tarn_test::Viewer::Ack::after(0ms));
//   v.subscribe("surface:3");
//   v.resize("surface:3", 800, 600);
//   v.wait_frames("surface:3", 5);
//   for (auto& f : v.frames()) ...   // seq, width, height, bytes, when
//
// The `tarn-test-viewer` program prints the same as lines (see its source).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn_test {

class Viewer {
 public:
  struct Ack {
    std::optional<std::chrono::milliseconds> delay;  // none: never acknowledge
    static Ack never() { return Ack{}; }
    static Ack after(std::chrono::milliseconds d) { return Ack{d}; }
  };

  struct Frame {
    std::string surface;
    std::uint32_t seq = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point at;
  };

  // Connects to "host:port" (the daemon's WebSocket address) and waits for
  // the welcome; `connected()` tells whether that worked.
  Viewer(std::string ws_addr, Ack ack);
  ~Viewer();  // closes the connection and joins the thread
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  bool connected() const;
  void subscribe(const std::string& surface);
  void unsubscribe(const std::string& surface);
  void resize(const std::string& surface, std::uint32_t width, std::uint32_t height, float scale = 1.0f);
  // Any client message, as JSON.
  void send(const nlohmann::json& msg);

  std::vector<Frame> frames() const;
  std::vector<Frame> frames(const std::string& surface) const;
  // The browser_meta messages received, in order.
  std::vector<nlohmann::json> metas() const;
  // Every text message received, in order.
  std::vector<nlohmann::json> messages() const;
  // Waits until `n` frames of the surface have arrived; false after the limit.
  bool wait_frames(const std::string& surface, std::size_t n,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits for a text message for which pred holds.
  bool wait_message(const std::function<bool(const nlohmann::json&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tarn_test
