#pragma once
// The printed form: one line by which a value shows itself in diagnostics,
// e.g. TermExited { surface: "surface:3" }. Records print as
// `Name { key: value, ... }`, absent values as None, present ones as
// Some(..), texts quoted with escapes, lists in brackets, enumerations by
// their printed names, JSON values as Null / Bool(..) / Number(..) /
// String(..) / Array [..] / Object {..}.
//
// print(v) from codec.hpp prints any record; the overloads here are compiled
// once in the library.

#include <string>

#include "tarn_proto/messages.hpp"

namespace tarn_proto {

std::string print(const ServerMsg& msg);
std::string print(const RpcResponse& response);

}  // namespace tarn_proto
