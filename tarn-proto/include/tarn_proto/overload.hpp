#pragma once
// One visitor out of several lambdas, for std::visit over the variants of
// records, messages and commands.

namespace tarn_proto {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace tarn_proto
