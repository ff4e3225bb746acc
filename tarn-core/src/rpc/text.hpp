#pragma once
// Text helpers of the request methods.

#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::rpc::detail {

// The pieces of a text between runs of Unicode white space.
std::vector<std::string> split_words(std::string_view t);

}  // namespace tarn_core::rpc::detail
