#pragma once
// Strict standard base64, for data that arrives from clients and pages
// (uploaded files, screenshots).

#include <string>
#include <string_view>

#include "tarn_proto/error.hpp"

namespace tarn_core::text::base64 {

// The standard alphabet ("+" and "/") with the padding it must have and
// nothing else (no white space), and zero bits in the last character's
// unused part. The error names what is wrong and where.
tarn_proto::Result<std::string> decode(std::string_view text);

}  // namespace tarn_core::text::base64
