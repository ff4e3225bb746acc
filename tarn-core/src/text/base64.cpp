#include "tarn_core/text/base64.hpp"

#include <array>
#include <cstdint>

namespace tarn_core::text::base64 {

namespace {

constexpr std::uint8_t kBad = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kBad);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

tarn_proto::Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return tarn_proto::fail("invalid length " + std::to_string(text.size()) + ": not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Padding only at the very end: "xx==" carries one byte, "xxx=" two.
    std::size_t pad = 0;
    if (last && text[at + 3] == '=') pad = text[at + 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4 - pad; ++i) {
      std::uint8_t v = kTable[static_cast<unsigned char>(text[at + i])];
      if (v == kBad) return tarn_proto::fail("invalid character at offset " + std::to_string(at + i));
      bits = bits << 6 | v;
    }
    if (pad == 0) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8 & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
    } else if (pad == 1) {  // 18 bits: two bytes and two bits that must be zero
      if (bits & 0x3) return tarn_proto::fail("invalid last character at offset " + std::to_string(at + 2));
      out.push_back(static_cast<char>(bits >> 10));
      out.push_back(static_cast<char>(bits >> 2 & 0xff));
    } else {  // 12 bits: one byte and four bits that must be zero
      if (bits & 0xf) return tarn_proto::fail("invalid last character at offset " + std::to_string(at + 1));
      out.push_back(static_cast<char>(bits >> 4));
    }
  }
  return out;
}

}  // namespace tarn_core::text::base64
