#pragma once
// Binary WebSocket messages: terminal output (kind 1) and browser screen
// images (kind 2). Layout: kind byte, surface-id length byte, surface id;
// kind 2 adds seq (u32), width and height (u16), big-endian; then the payload
// up to the end of the message.
//
// A decoded Frame borrows the message's bytes (no copy, no allocation) and is
// valid only while that buffer lives.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tarn_proto::frame {

struct TermOutput {
  std::string_view surface;  // "surface:{}"
  std::string_view data;     // terminal output as the terminal produced it
  friend bool operator==(const TermOutput&, const TermOutput&) = default;
};

struct BrowserFrame {
  std::string_view surface;
  std::uint32_t seq = 0;  // returned by the client in browser_frame_ack
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::string_view data;  // one JPEG image
  friend bool operator==(const BrowserFrame&, const BrowserFrame&) = default;
};

using Frame = std::variant<TermOutput, BrowserFrame>;

struct FrameError {
  enum class Kind : std::uint8_t {
    Truncated,    // shorter than its own header
    UnknownKind,  // kind byte neither 1 nor 2 (in `kind_byte`)
    NameTooLong,  // surface id over 255 bytes
    BadName,      // surface id not valid UTF-8
  };
  Kind kind = Kind::Truncated;
  std::uint8_t kind_byte = 0;

  std::string message() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

inline constexpr std::uint8_t kTermOutput = 1;
inline constexpr std::uint8_t kBrowserFrame = 2;

// The whole message in one buffer sized for header and payload.
std::expected<std::string, FrameError> encode(const Frame& frame);
std::expected<Frame, FrameError> decode(std::string_view message);
// A frame decoded from a temporary would dangle at once.
std::expected<Frame, FrameError> decode(std::string&& message) = delete;

}  // namespace tarn_proto::frame
