/*
 * Turns errno values into text and writes whole buffers to a descriptor, carrying on after short
 * writes and interrupts.
 */
#include "tarn_core/process/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarn_core::process {

std::string errno_text(int e) { return std::generic_category().message(e); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets no errno, so give the caller one.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tarn_core::process
