#pragma once
// Reading a text on either path and reporting "ok" or the error's full text,
// so cases can sit in tables.

#include <stdexcept>
#include <string>
#include <string_view>

#include "tarn_proto/codec.hpp"

namespace tarn_proto::testing {

template <class T>
std::string direct(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? "ok" : r.error().full();
}

template <class T>
std::string buffered(std::string_view text) {
  auto n = json::parse_node(text);
  if (!n) return "scan failed: " + n.error().full();
  auto r = from_node<T>(*n);
  return r ? "ok" : r.error().full();
}

template <class T>
T read_ok(std::string_view text) {
  auto r = from_json<T>(text);
  if (!r) throw std::runtime_error(r.error().full());
  return *r;
}

struct Case {
  const char* text;
  const char* result;
};

}  // namespace tarn_proto::testing
