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
  // Padding only at the very end: "xx==" carries one byte, "xxx=" two.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t full = text.size() / 4 - (pad ? 1 : 0);  // groups of four characters, three bytes each
  // Screen images arrive this way many times a second: the bytes are
  // written into place, not appended one at a time.
  std::string out(full * 3 + (pad ? 3 - pad : 0), '\0');
  char* to = out.data();
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t g = 0; g < full; ++g, from += 4, to += 3) {
    const std::uint32_t a = kTable[from[0]], b = kTable[from[1]], c = kTable[from[2]], d = kTable[from[3]];
    if ((a | b | c | d) & 0xc0) {  // kBad has the high bits set, no valid value has
      const std::size_t at = g * 4 + (a == kBad ? 0 : b == kBad ? 1 : c == kBad ? 2 : 3);
      return tarn_proto::fail("invalid character at offset " + std::to_string(at));
    }
    const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    to[0] = static_cast<char>(bits >> 16);
    to[1] = static_cast<char>(bits >> 8 & 0xff);
    to[2] = static_cast<char>(bits & 0xff);
  }
  if (!pad) return out;
  const std::size_t at = full * 4;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4 - pad; ++i) {
    const std::uint8_t v = kTable[static_cast<unsigned char>(text[at + i])];
    if (v == kBad) return tarn_proto::fail("invalid character at offset " + std::to_string(at + i));
    bits = bits << 6 | v;
  }
  if (pad == 1) {  // 18 bits: two bytes and two bits that must be zero
    if (bits & 0x3) return tarn_proto::fail("invalid last character at offset " + std::to_string(at + 2));
    to[0] = static_cast<char>(bits >> 10);
    to[1] = static_cast<char>(bits >> 2 & 0xff);
  } else {  // 12 bits: one byte and four bits that must be zero
    if (bits & 0xf) return tarn_proto::fail("invalid last character at offset " + std::to_string(at + 1));
    to[0] = static_cast<char>(bits >> 4);
  }
  return out;
}

}  // namespace tarn_core::text::base64
