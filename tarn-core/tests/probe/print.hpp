#pragma once
// How the probes' records print in a failed expectation.

#include "tarn_core/probe/probe.hpp"

#include <ostream>

namespace tarn_proto {
inline void PrintTo(const PullRequest& pr, std::ostream* os) {
  *os << "{" << pr.number << ", " << pr.state << ", " << pr.url << "}";
}
}  // namespace tarn_proto
