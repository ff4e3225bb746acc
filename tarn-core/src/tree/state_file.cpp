#include "tarn_core/tree/state_file.hpp"

#include "tarn_proto/codec.hpp"

namespace tarn_core::tree {

std::string write_state_file(const SessionState& state) { return tarn_proto::to_json(state); }

tarn_proto::Result<SessionState> read_state_file(std::string_view text) {
  return tarn_proto::from_json<SessionState>(text);
}

}  // namespace tarn_core::tree
