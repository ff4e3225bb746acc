// The binary frame decoder: any bytes decode or fail with a reason, and a
// decoded frame encodes back to exactly the bytes it came from.

#include "fuzz_check.hpp"
#include "tarn_proto/frame.hpp"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto frame = tarn_proto::frame::decode(bytes);
  if (!frame) {
    FUZZ_CHECK(!frame.error().message().empty());
    return 0;
  }
  auto again = tarn_proto::frame::encode(*frame);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == bytes);
  return 0;
}
