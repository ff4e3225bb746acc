#pragma once
// Scratch directories and whole-file reads in tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn_test {

// A fresh directory of its own under the temp directory (mode 0700, its
// canonical path), removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarn-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
  std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace tarn_test
