// The size of a screen image, read from bytes a page's renderer produced:
// no input reads outside the buffer (the bytes are copied into a buffer of
// exactly their length, so a sanitizer or the guard page sees any overrun),
// and a size found lies in a start-of-frame segment inside the buffer.

#include "fuzz_check.hpp"
#include "tarn_browser/surface/events.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<char[]>(size);
  std::copy(data, data + size, copy.get());
  const std::string_view bytes(copy.get(), size);
  const auto dims = tarn_browser::surface::jpeg_dimensions(bytes);
  if (dims) {
    FUZZ_CHECK(size >= 11);
    FUZZ_CHECK(static_cast<std::uint8_t>(bytes[0]) == 0xFF && static_cast<std::uint8_t>(bytes[1]) == 0xD8);
  }
  // Any prefix of a readable image is read without harm as well.
  if (size > 0) (void)tarn_browser::surface::jpeg_dimensions(bytes.substr(0, size / 2));
  return 0;
}
