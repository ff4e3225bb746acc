/*
 * Pins the binary layout of terminal and browser frames and the order in which decoding rejects
 * bad input. Encoding is compared with literal bytes, then decoding is checked by round trip, by
 * failure and by pointer identity.
 */
#include "tarn_proto/frame.hpp"

#include <gtest/gtest.h>

namespace tarn_proto::frame {
namespace {

using namespace std::string_literals;
using K = FrameError::Kind;

TEST(Frame, EncodesBrowserFrameByteForByte) {
  auto m = encode(BrowserFrame{"surface:3", 258, 640, 480, "\x01\x02\x03"});
  ASSERT_TRUE(m);
  // Kind 2, name length 9, the name, then big-endian sequence and sizes: 258 is 00 00 01 02 and
  // 640 is 02 80. That makes 1+1+9+4+2+2+3 = 22 bytes.
  EXPECT_EQ(*m, "\x02\x09surface:3\x00\x00\x01\x02\x02\x80\x01\xE0\x01\x02\x03"s);
  EXPECT_EQ(m->size(), 22u);
  EXPECT_EQ(*encode(TermOutput{"s", "hi"}), "\x01\x01shi"s);
}

TEST(Frame, RoundTrips) {
  for (const Frame& f : {Frame(TermOutput{"surface:12", "\x1b[0m\xff"}), Frame(TermOutput{"", ""}),
                         Frame(BrowserFrame{"surface:1", 0xFFFFFFFF, 0xFFFF, 1, "jpeg"})}) {
    auto m = encode(f);
    ASSERT_TRUE(m);
    auto back = decode(*m);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
  }
}

// The length travels in one byte, so 255 is the longest name that fits.
TEST(Frame, NameLengthLimit) {
  EXPECT_TRUE(encode(TermOutput{std::string(255, 'a'), "x"}));
  auto bad = encode(TermOutput{std::string(256, 'a'), "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, K::NameTooLong);
}

TEST(Frame, DecodeChecksInOrder) {
  struct Case {
    std::string bytes;
    K kind;
    std::uint8_t kind_byte;
  };
  // A bad name is reported before an unknown kind, and the last case is one byte short of the
  // eight fixed bytes after the name.
  const Case cases[] = {
      {""s, K::Truncated, 0},
      {"\x01"s, K::Truncated, 0},
      {"\x01\x05" "abc"s, K::Truncated, 0},
      {"\x03\x01\xff"s, K::BadName, 0},
      {"\x03\x00"s, K::UnknownKind, 3},
      {"\x02\x01s\x00\x00\x00\x00\x00\x00\x00"s, K::Truncated, 0},
  };
  for (const auto& c : cases) {
    auto r = decode(std::string_view(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (FrameError{c.kind, c.kind_byte}));
  }
  const std::string exact = "\x02\x01s\x00\x00\x00\x07\x00\x01\x00\x02"s;
  auto empty = decode(exact);
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<BrowserFrame>(*empty), (BrowserFrame{"s", 7, 1, 2, ""}));
  const std::string bare = "\x01\x01s"s;
  auto term = decode(bare);
  ASSERT_TRUE(term);
  EXPECT_EQ(std::get<TermOutput>(*term).data, "");
  EXPECT_EQ((FrameError{K::UnknownKind, 3}.message()), "unknown frame kind 3");
}

TEST(Frame, DecodedFrameBorrowsTheMessage) {
  std::string m = "\x01\x01sdata"s;
  auto f = decode(m);
  ASSERT_TRUE(f);
  // The payload starts after kind, length and one name byte, so the message must outlive the
  // frame.
  EXPECT_EQ(std::get<TermOutput>(*f).data.data(), m.data() + 3);
}

}  // namespace
}  // namespace tarn_proto::frame
