#pragma once
// Reading a whole file in tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarn_test {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tarn_test
