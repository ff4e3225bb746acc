#include "tarn_test/stand_in.hpp"

namespace tarn_test {

std::filesystem::path stand_in_chromium() { return std::filesystem::path(TARN_TEST_PROGRAMS) / "tarn-stand-in-chromium"; }

std::vector<std::string> stand_in_args(const std::string& mode, const std::filesystem::path& dir) {
  return {"--stand-in=" + mode, "--stand-in-dir=" + dir.string()};
}

}  // namespace tarn_test
