/*
 * Runs the executable and checks the exact text printed for `--version`.
 */
#include <gtest/gtest.h>

#include "exe_runner.hpp"

namespace {

TEST(Executable, PrintsVersion) {
  EXPECT_EQ(tarn::exe_testing::run({"--version"}, {.env = tarn::exe_testing::current_env()}).out, "tarn 0.1.0\n");
}

}  // namespace
