#pragma once
// Small helpers of the engine's tests: the pids of a stand-in and a capture
// of the engine's standard-error diagnostics, beside the shared ones.

#include "tarn_test/processes.hpp"
#include "tarn_test/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tarn_browser::testing {

using tarn_test::eventually;
using tarn_test::read_file;
using tarn_test::running;
using tarn_test::TempDir;

// The pids a stand-in wrote into its directory, oldest first.
inline std::vector<pid_t> stand_in_pids(const std::filesystem::path& dir) {
  std::vector<pid_t> pids;
  std::ifstream in(dir / "pids");
  for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

// Points this process's standard error at a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const {
    std::fflush(stderr);
    return read_file(file_);
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace tarn_browser::testing
