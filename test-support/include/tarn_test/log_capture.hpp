#pragma once
// The log of the code under test, kept for one test.
//
// spdlog's free functions (spdlog::info, …) read the default logger through a
// raw pointer without a lock, so replacing the default logger while a daemon
// thread logs frees the logger under that thread. A test process therefore
// installs one default logger, once, that fans out to a locked list of sinks;
// a capture only adds its sink to that list and takes it off again.

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_test {

class LogCapture {
 public:
  // Keeps each record at `level` or above as one line formatted by `pattern`
  // (spdlog's pattern flags; the logger is named "tarn").
  explicit LogCapture(std::string pattern = "%l %v", spdlog::level::level_enum level = spdlog::level::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Every line, each ended by a line feed.
  std::string text() const;
  std::size_t count(std::string_view needle) const;
  // The first line containing `needle`, waiting up to the limit.
  std::optional<std::string> wait_for(std::string_view needle,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace tarn_test
