// Addresses as they are typed: what is refused before anything is made.

#include "tarn_core/browser/address.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Address, TextThatCannotBeAnAddressIsRefused) {
  struct Case {
    std::string typed;
    bool refused;
  };
  const Case cases[] = {
      // Not addresses: blanks and control characters, no scheme to be had.
      {"my notes", true},
      {"http://example.test/a b", true},
      {" https://example.test/", true},
      {"https://example.test/\n", true},
      {std::string("https://example.test/\x7f"), true},
      {"", true},
      {"notes", true},
      {"/tmp/page.html", true},
      {"user@example.test", true},
      {".test", true},
      // Addresses, whether or not they load: schemes of any kind, and host
      // names an address bar would complete.
      {"https://example.test/", false},
      {"about:blank", false},
      {"data:text/html,<p>hi", false},
      {"javascript:1", false},
      {"custom+scheme://x", false},
      {"myhost:3000", false},
      {"example.test", false},
      {"localhost:8080", false},
      {"127.0.0.1:8767/x", false},
      {"[::1]:8080/a", false},
      {"https://\xE4\xBE\x8B\xE3\x81\x88.test/", false},
  };
  for (const auto& c : cases) {
    auto refusal = tarn_core::browser::address_refusal(c.typed);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.typed;
    if (refusal) {
      EXPECT_EQ(refusal->code, tarn_proto::RpcErrorCode::InvalidParams) << c.typed;
      EXPECT_TRUE(refusal->message.starts_with("invalid URL `" + c.typed + "`: ")) << refusal->message;
    }
  }
}

}  // namespace
