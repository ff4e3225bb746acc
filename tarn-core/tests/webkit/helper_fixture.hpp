#pragma once
// The WebKit backend in this process with the stand-in helper
// (test-support), its log captured, and every helper process it started
// checked to be gone at the end.

#include "file_util.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/webkit/backend.hpp"
#include "tarn_test/log_capture.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/stand_in.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tarn_test {

using namespace std::chrono_literals;

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a helper that just died must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    log_ = std::make_unique<LogCapture>();
  }

  void TearDown() override {
    if (backend) rt.block_on(backend->shutdown());
    backend.reset();
    for (pid_t pid : stand_in_pids(dir.path))
      EXPECT_TRUE(eventually([&] { return !group_running(pid); }, 5s)) << "helper " << pid << " outlived its backend";
  }

  // Short pauses between helper processes keep the tests quick; the
  // waits themselves are the product's.
  static tarn_core::webkit::Limits quick() {
    tarn_core::webkit::Limits l;
    l.restart = 300ms;
    l.retry = 300ms;
    return l;
  }

  tarn_proto::Result<std::shared_ptr<tarn_core::webkit::WebKitBackend>> launch(
      const std::string& mode, const std::vector<std::string>& flags = {},
      tarn_core::webkit::Limits limits = quick()) {
    auto r = rt.block_on(tarn_core::webkit::WebKitBackend::launch(stand_in_webkit(dir.path, mode, flags), limits));
    if (r) backend = *r;
    return r;
  }

  std::vector<std::string> received() const { return stand_in_received(dir.path); }

  // Waits until the helper has received a line equal to `line` for the n-th time.
  bool wait_received(const std::string& line, std::size_t n = 1) {
    return eventually([&] { return count_of(received(), line) >= n; }, 10s);
  }

  static std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // The first log line containing `text`, waiting up to ten seconds.
  std::optional<std::string> wait_log(const std::string& text) { return log_->wait_for(text); }
  std::size_t log_count(const std::string& text) { return log_->count(text); }

  template <class T>
  T run(tarn_core::async::Task<T> task) {
    return rt.block_on(std::move(task));
  }

  TempDir dir;
  tarn_core::async::Runtime rt{2};
  std::shared_ptr<tarn_core::webkit::WebKitBackend> backend;

 private:
  std::unique_ptr<LogCapture> log_;
};

}  // namespace tarn_test
