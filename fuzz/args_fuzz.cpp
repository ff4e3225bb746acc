// The argument parser, given the input split at NUL bytes as argument words:
// it never crashes, says why it stops, and gives the same answer twice.

#include "fuzz_check.hpp"
#include "tarn/cli/cli.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"tarn"};
  while (!rest.empty() && args.size() < 64) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  auto first = tarn::cli::parse_args(std::span<const std::string>(args));
  auto second = tarn::cli::parse_args(std::span<const std::string>(args));
  FUZZ_CHECK(first.has_value() == second.has_value());
  if (first) {
    FUZZ_CHECK(*first == *second);
  } else {
    FUZZ_CHECK(!first.error().text.empty());
    FUZZ_CHECK(first.error().status == second.error().status && first.error().text == second.error().text);
  }
  return 0;
}
