/*
 * Packs terminal output and browser frames into bytes and reads them back. A message is a kind
 * byte, a one-byte name length, the name, then for browser frames an eight-byte big-endian header,
 * then data. The data has no length field, so it runs to the end of the message and the caller
 * must pass in exactly one message.
 */
#include "tarn_proto/frame.hpp"

#include "tarn_proto/utf8.hpp"

namespace tarn_proto::frame {
namespace {

void put_be(std::string& out, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_be(std::string_view in, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  // The unsigned cast stops bytes from 0x80 up being sign-extended over the higher bits. Bytes 01
  // 2C give 1 * 256 + 44 = 300.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

}  // namespace

std::string FrameError::message() const {
  switch (kind) {
    case Kind::Truncated: return "frame truncated";
    case Kind::UnknownKind: return "unknown frame kind " + std::to_string(kind_byte);
    case Kind::NameTooLong: return "surface id longer than 255 bytes";
    case Kind::BadName: return "surface id is not valid UTF-8";
  }
  return "bad frame";
}

std::expected<std::string, FrameError> encode(const Frame& frame) {
  const bool browser = std::holds_alternative<BrowserFrame>(frame);
  const std::string_view surface =
      browser ? std::get<BrowserFrame>(frame).surface : std::get<TermOutput>(frame).surface;
  const std::string_view data = browser ? std::get<BrowserFrame>(frame).data : std::get<TermOutput>(frame).data;
  // The length has to fit the single byte written below.
  if (surface.size() > 255) return std::unexpected(FrameError{FrameError::Kind::NameTooLong});
  std::string out;
  out.reserve(2 + surface.size() + (browser ? 8 : 0) + data.size());
  out.push_back(static_cast<char>(browser ? kBrowserFrame : kTermOutput));
  out.push_back(static_cast<char>(surface.size()));
  out.append(surface);
  if (browser) {
    const auto& b = std::get<BrowserFrame>(frame);
    put_be(out, b.seq, 4);
    put_be(out, b.width, 2);
    put_be(out, b.height, 2);
  }
  out.append(data);
  return out;
}

std::expected<Frame, FrameError> decode(std::string_view m) {
  if (m.size() < 2) return std::unexpected(FrameError{FrameError::Kind::Truncated});
  const auto kind = static_cast<std::uint8_t>(m[0]);
  const std::size_t n = static_cast<unsigned char>(m[1]);
  // The size is at least 2 here, so the subtraction cannot wrap.
  if (m.size() - 2 < n) return std::unexpected(FrameError{FrameError::Kind::Truncated});
  const std::string_view surface = m.substr(2, n);
  if (!utf8::is_valid(surface)) return std::unexpected(FrameError{FrameError::Kind::BadName});
  const std::size_t body = 2 + n;
  if (kind == kTermOutput) return TermOutput{surface, m.substr(body)};
  if (kind == kBrowserFrame) {
    if (m.size() - body < 8) return std::unexpected(FrameError{FrameError::Kind::Truncated});
    return BrowserFrame{surface, get_be(m, body, 4), static_cast<std::uint16_t>(get_be(m, body + 4, 2)),
                        static_cast<std::uint16_t>(get_be(m, body + 6, 2)), m.substr(body + 8)};
  }
  // Reached only after the name has passed its checks, so a short or badly named message reports
  // that first, whatever its kind.
  return std::unexpected(FrameError{FrameError::Kind::UnknownKind, kind});
}

}  // namespace tarn_proto::frame
