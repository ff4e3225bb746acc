#pragma once
// Small blocking I/O on descriptors the daemon owns (files it writes for a
// request), with errors worded as the system words them.

#include <string>
#include <string_view>

namespace tarn_core::process {

// The system's text for an errno value: "No such file or directory".
std::string errno_text(int e);

// Writes all of `data`, resuming after signals and short writes. False with
// errno set when the descriptor takes no more (a write of nothing counts as
// EIO, so a full device cannot loop for ever).
bool write_all(int fd, std::string_view data);

}  // namespace tarn_core::process
