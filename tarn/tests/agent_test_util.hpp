#pragma once
// Shared pieces of the wait-for and hooks tests: scoped environment
// variables and the built executable run with given input.

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "exe_runner.hpp"
#include "fake_daemon.hpp"

namespace tarn::agent_testing {

using tarn::testing::TempDir;

// Sets an environment variable for one scope (nullptr unsets it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using exe_testing::Outcome;

// Runs the built executable with `args`, `input` on its standard input
// (nothing when absent), and the test's environment.
inline Outcome run_tarn(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  return exe_testing::run(std::move(args),
                          {.env = exe_testing::current_env(), .stdin_text = std::move(input).value_or("")});
}

}  // namespace tarn::agent_testing
