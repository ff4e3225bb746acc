#pragma once
// Shortest round-trip digits of a float, shared by the JSON writer and the
// printed form, which lay the same digits out differently.

#include <charconv>
#include <string>
#include <string_view>

namespace tarn_proto::json::detail {

// The value is 0.DIGITS times ten to the power `point`: 12.5 is "125", point 2.
struct Shortest {
  bool negative = false;
  std::string digits;
  int point = 0;
};

template <class F>
Shortest shortest(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  Shortest s;
  if (!t.empty() && t[0] == '-') {
    s.negative = true;
    t.remove_prefix(1);
  }
  const auto e = t.find('e');
  for (char c : t.substr(0, e)) {
    if (c != '.') s.digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  s.point = exp + 1;
  return s;
}

}  // namespace tarn_proto::json::detail
