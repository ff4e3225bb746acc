// The strict base64 decoder: what it refuses and where it says the fault
// is, and every length and byte value through a round trip.

#include "tarn_core/text/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tarn_core::text::base64 {
namespace {

// A separate encoder to check the decoder against. Three bytes form a 24-bit number that is read
// as four 6-bit indexes: "foo" is 0x666f6f, giving 25, 38, 61, 47, or "Zm9v".
std::string encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts, bytes from 0x80 up would be negative where char is signed and would spoil
    // the higher bits.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[v >> s & 63];
  }
  if (in.size() - i == 1) {
    // One byte left: its 8 bits fill two characters, the second with four zero bits at its end.
    // "f" gives 25 and 32, or "Zg==".
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    for (int s : {18, 12, 6}) out += kAlphabet[v >> s & 63];
    out += '=';
  }
  return out;
}

TEST(TextBase64, ErrorsNameTheFaultAndItsOffset) {
  // Length is judged before characters, and offsets count bytes. In "Zh==" the h is 33, whose low
  // four bits are not zero, so it is refused where "Zg==" would pass.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "invalid length 2: not a multiple of 4"},
      {"Zm9vY", "invalid length 5: not a multiple of 4"},
      {"!m9v", "invalid character at offset 0"},
      {"Zm9v Zm9", "invalid character at offset 4"},
      {"Zm9vZm9\n", "invalid character at offset 7"},
      {"Zg==Zg==", "invalid character at offset 2"},  // padding inside
      {"Zm9vZ===", "invalid character at offset 5"},
      {"====", "invalid character at offset 0"},
      {"Zm9vZ\xc3\xa9=", "invalid character at offset 5"},
      {"Zh==", "invalid last character at offset 1"},  // bits past the data
      {"Zm9=", "invalid last character at offset 2"},
      {"Zm9vZm9=", "invalid last character at offset 6"},
  };
  for (const auto& [in, error] : cases) {
    auto r = decode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().full(), error) << in;
  }
}

TEST(TextBase64, EveryLengthAndByteComesBack) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (std::size_t n = 0; n < 400; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
    auto r = decode(encode(bytes));
    ASSERT_TRUE(r) << n << ": " << r.error().full();
    EXPECT_EQ(*r, bytes) << n;
  }
  // 3 MiB divides evenly by three, so this long input encodes to 4 MiB without padding.
  std::string big(3 << 20, '\0');
  for (auto& b : big) b = static_cast<char>(gen() & 0xff);
  EXPECT_EQ(decode(encode(big)).value(), big);
}

}  // namespace
}  // namespace tarn_core::text::base64
