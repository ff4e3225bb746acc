#include "tarn_core/tree/state_file.hpp"

#include "tarn_proto/codec.hpp"

#include <atomic>

namespace tarn_core::tree {

std::string write_state_file(const SessionState& state) {
  // The previous file's length, plus room to grow: a string left to double
  // its way up copies itself a dozen times, and past a few hundred KiB each
  // copy lands on fresh pages from the kernel, which cost more than the
  // writing itself. Shared by every daemon of the process; it is only a hint.
  static std::atomic<std::size_t> last_size{0};
  std::string out;
  const std::size_t hint = last_size.load(std::memory_order_relaxed);
  out.reserve(hint + hint / 8 + 256);
  tarn_proto::write_json(out, state);
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

tarn_proto::Result<SessionState> read_state_file(std::string_view text) {
  return tarn_proto::from_json<SessionState>(text);
}

}  // namespace tarn_core::tree
