// A daemon's log that holds a sanitizer's report fails the test that ran it,
// whatever else the test looked at: the report is told by its own shape, not
// by words a page or a terminal could print.

#include "tarn_test/processes.hpp"

#include <gtest/gtest.h>

#include <string_view>

TEST(SanitizerReport, IsToldByItsShapeInADaemonsOutput) {
  struct Case {
    std::string_view output;
    bool report;
  };
  const Case cases[] = {
      {"", false},
      {"2026-12-15 info zezov ready\n", false},
      {"src/daemon/run.cpp:235:9: runtime error: signed integer overflow\n", true},
      {"info started\n/x/y.hpp:12:3: runtime error: load of misaligned address\n", true},
      {"==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n", true},
      {"==4242==ERROR: LeakSanitizer: detected memory leaks\n", true},
      // What a page's console or a terminal's title may say.
      {"warning page console: runtime error: x is undefined\n", false},
      {"info title=\"12:30: runtime error: retry\"\n", false},
      {"\n12:30: runtime error: retry\n", false},
      {"a:12: runtime error: x\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarn_test::holds_sanitizer_report(c.output), c.report) << c.output;
}
