#pragma once
// Failures are values: a readable message plus the chain of causes that led
// to it, printed outermost first and joined by ": ".

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tarn_proto {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The outermost message, without causes.
  const std::string& message() const { return message_; }
  // Inner messages, outermost cause first.
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this error under a new outer message: "outer: message: causes...".
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The message and every cause joined by ": ".
  std::string full() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

// The error of a failed system call: "No such file or directory (os error 2)".
Error os_error(int err);

// Shorthand for returning a failure from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Adds an outer message to a failed result and passes a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace tarn_proto
