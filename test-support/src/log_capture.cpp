/*
 * Collects what goes through spdlog's default logger so that tests can search it. One fan-out sink
 * serves the whole process, and each LogCapture hangs its own sink, with its own pattern and
 * level, on it for as long as it lives. Queries work on a copy of the lines, so logging goes on
 * meanwhile.
 */
#include "tarn_test/log_capture.hpp"

#include "tarn_test/processes.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace tarn_test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard g(mutex_);
    return lines_;
  }

 protected:
  // The base sink calls this with mutex_ already held; locking it here again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;  // guarded by the base sink's mutex_
};

namespace {

// Installed on first use and never replaced, so no thread can hold a logger
// that is freed under it; the fan-out sink locks its list of sinks.
spdlog::sinks::dist_sink_mt& fan_out() {
  static const auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("tarn", dist);
    // The logger lets everything through, so that each capture's level alone decides what it
    // keeps.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    return dist;
  }();
  return *sink;
}

}  // namespace

LogCapture::LogCapture(std::string pattern, spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
  sink_->set_pattern(pattern);
  sink_->set_level(level);
  // Added only after pattern and level are set, so no line is captured with the defaults.
  fan_out().add_sink(sink_);
}

LogCapture::~LogCapture() { fan_out().remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

std::string LogCapture::text() const {
  std::string all;
  for (const auto& l : sink_->lines()) {
    all += l;
    all += '\n';
  }
  return all;
}

// Counts matching lines, not matches: a line with the needle twice adds one.
std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& l : sink_->lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// Lines captured before the call count too, and the earliest match is returned.
std::optional<std::string> LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds limit) const {
  std::optional<std::string> found;
  eventually(
      [&] {
        for (const auto& l : sink_->lines())
          if (l.find(needle) != std::string::npos) {
            found = l;
            return true;
          }
        return false;
      },
      limit);
  return found;
}

}  // namespace tarn_test
