/*
 * Keeps an error as its newest message plus a list of older causes, and renders them as one line
 * joined by ": ".
 */
#include "tarn_proto/error.hpp"

#include <cstring>

namespace tarn_proto {

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  Error wrapped(std::move(outer));
  wrapped.causes_.reserve(causes_.size() + 1);
  // The old message goes in ahead of its own causes, keeping the list ordered from newest to
  // oldest.
  wrapped.causes_.push_back(std::move(message_));
  for (auto& c : causes_) wrapped.causes_.push_back(std::move(c));
  return wrapped;
}

std::string Error::full() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace tarn_proto
