#pragma once
// Records described once, used everywhere.
//
// Every record lists its fields in one table, in declaration order:
//
//   struct Folder {
//     std::string id;
//     std::string name;
//     std::optional<std::string> parent;
//     bool collapsed = false;
//
//     static constexpr std::string_view kName = "Folder";
//     static constexpr auto kFields = std::tuple{
//         field("id", &Folder::id),
//         field("name", &Folder::name),
//         field("parent", &Folder::parent).or_default(),
//         field("collapsed", &Folder::collapsed),
//     };
//   };
//
// That table alone drives the compact writer, the value form
// (nlohmann::json), the direct reader (from text), the buffered reader (from a
// scanned `Node`) and the printed form. Policies on a field:
//   .or_default()   missing on reading gives the member's empty value, and the
//                   array form may end before it;
//   .omit_absent()  an absent optional is left out when writing instead of
//                   written as null;
//   .repeatable()   a key given again is read again into the same member,
//                   whose reader says what a repeat means, instead of
//                   failing with "duplicate field".
// An optional without .or_default() reads as absent when its key is missing,
// but its element must be present (null) in the array form.
//
// Member types: std::string, bool, uint16/32/64_t, float, double,
// nlohmann::json, std::optional, std::vector, std::map / std::unordered_map
// with text keys, Box (for records that contain themselves), unit
// enumerations, records and tagged unions.
//
// Unit enumerations provide `enum_names(E)` (found by argument-dependent
// lookup) returning their wire and printed names in declaration order.
//
// Tagged unions derive from std::variant and name themselves and their tag
// key (kName, kTagKey); each alternative is a record that also has kTag, its
// wire name (kName is then its printed name). A record may end with
// merged(&R::member): a tagged union whose tag and fields sit in the record's
// own object; such a record has no array form.
//
// Public entry points: write_json/to_json, to_value, from_json (direct),
// from_node (buffered), from_value (generic value), print.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tarn_proto/error.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn_proto {

// A heap-held value with value semantics: copies are deep. Used where a
// record contains itself (a split layout holds two layouts). Moving is
// cheap and leaves the source empty: an empty Box may be assigned to, copied,
// compared or destroyed, but not dereferenced.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// One wire and printed name of a unit enumeration value.
struct EnumName {
  std::string_view wire;
  std::string_view printed;
};

namespace json {

// ---------------------------------------------------------------- field tables

enum FieldFlag : std::uint8_t { kOrDefault = 1, kOmitAbsent = 2, kRepeatable = 4 };

template <class C, class M>
struct Field {
  using Record = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  std::uint8_t flags = 0;

  constexpr Field or_default() const { return {key, member, std::uint8_t(flags | kOrDefault)}; }
  constexpr Field omit_absent() const { return {key, member, std::uint8_t(flags | kOmitAbsent)}; }
  constexpr Field repeatable() const { return {key, member, std::uint8_t(flags | kRepeatable)}; }
  constexpr bool has_default() const { return flags & kOrDefault; }
};

template <class C, class M>
struct Merged {
  using Record = C;
  using Member = M;
  M C::*member;
};

}  // namespace json

template <class C, class M>
constexpr json::Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member, 0};
}

template <class C, class M>
constexpr json::Merged<C, M> merged(M C::*member) {
  return {member};
}

namespace json {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class F>
struct IsMerged : std::false_type {};
template <class C, class M>
struct IsMerged<Merged<C, M>> : std::true_type {};

template <class T>
concept RecordType = requires {
  T::kName;
  T::kFields;
};
template <class T>
concept UnionType = requires {
  T::kName;
  T::kTagKey;
  std::variant_size<typename T::variant>::value;
};
template <class T>
concept EnumType = std::is_enum_v<T> && requires(T e) { enum_names(e); };

template <class T, class = void>
struct Codec;

// The fields of a record as a tuple type and count.
template <RecordType T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>;
}
template <RecordType T>
constexpr bool has_merged() {
  return std::apply([](const auto&... f) { return (IsMerged<std::remove_cvref_t<decltype(f)>>::value || ...); },
                    T::kFields);
}
// Fields proper, the merged union not counted.
template <RecordType T>
constexpr std::size_t plain_count() {
  return field_count<T>() - (has_merged<T>() ? 1 : 0);
}

// Calls fn(field, index) for every field in declaration order; stops at the
// first call returning false.
template <RecordType T, class Fn>
bool each_field(Fn&& fn) {
  return std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        return (fn(f, i++) && ...);
      },
      T::kFields);
}

template <RecordType T>
int field_index(std::string_view key) {
  int found = -1;
  each_field<T>([&](const auto& f, std::size_t i) {
    if constexpr (!IsMerged<std::remove_cvref_t<decltype(f)>>::value) {
      if (f.key == key) {
        found = static_cast<int>(i);
        return false;
      }
    }
    return true;
  });
  return found;
}

// Whether the field at `index` may be given more than once.
template <RecordType T>
bool repeatable_at(int index) {
  bool repeatable = false;
  each_field<T>([&](const auto& f, std::size_t i) {
    if constexpr (!IsMerged<std::remove_cvref_t<decltype(f)>>::value) {
      if (static_cast<int>(i) == index) {
        repeatable = (f.flags & kRepeatable) != 0;
        return false;
      }
    }
    return true;
  });
  return repeatable;
}

// ---------------------------------------------------------------- writing

template <RecordType T>
void write_fields(std::string& out, const T& v, bool& first);

template <RecordType T>
void write_record(std::string& out, const T& v) {
  out.push_back('{');
  bool first = true;
  write_fields(out, v, first);
  out.push_back('}');
}

inline void write_key(std::string& out, std::string_view key, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  write_string(out, key);
  out.push_back(':');
}

template <UnionType U>
void write_union_body(std::string& out, const U& u, bool& first) {
  std::visit(
      [&](const auto& alt) {
        write_key(out, U::kTagKey, first);
        write_string(out, std::remove_cvref_t<decltype(alt)>::kTag);
        write_fields(out, alt, first);
      },
      static_cast<const typename U::variant&>(u));
}

template <RecordType T>
void write_fields(std::string& out, const T& v, bool& first) {
  each_field<T>([&](const auto& f, std::size_t) {
    using F = std::remove_cvref_t<decltype(f)>;
    const auto& m = v.*f.member;
    if constexpr (IsMerged<F>::value) {
      write_union_body(out, m, first);
    } else {
      if constexpr (IsOptional<typename F::Member>::value) {
        if ((f.flags & kOmitAbsent) && !m) return true;
      }
      write_key(out, f.key, first);
      Codec<typename F::Member>::write(out, m);
    }
    return true;
  });
}

template <RecordType T>
void value_fields(nlohmann::json& obj, const T& v);

template <UnionType U>
void value_union_body(nlohmann::json& obj, const U& u) {
  std::visit(
      [&](const auto& alt) {
        obj[std::string(U::kTagKey)] = std::remove_cvref_t<decltype(alt)>::kTag;
        value_fields(obj, alt);
      },
      static_cast<const typename U::variant&>(u));
}

template <RecordType T>
void value_fields(nlohmann::json& obj, const T& v) {
  each_field<T>([&](const auto& f, std::size_t) {
    using F = std::remove_cvref_t<decltype(f)>;
    const auto& m = v.*f.member;
    if constexpr (IsMerged<F>::value) {
      value_union_body(obj, m);
    } else {
      if constexpr (IsOptional<typename F::Member>::value) {
        if ((f.flags & kOmitAbsent) && !m) return true;
      }
      obj[std::string(f.key)] = Codec<typename F::Member>::to_value(m);
    }
    return true;
  });
}

// ---------------------------------------------------------------- printing

template <RecordType T>
void print_record(std::string& out, const T& v, std::string_view name) {
  out += name;
  if constexpr (field_count<T>() == 0) return;  // a variant without fields prints as its name
  out += " { ";
  each_field<T>([&](const auto& f, std::size_t i) {
    using F = std::remove_cvref_t<decltype(f)>;
    if (i) out += ", ";
    if constexpr (IsMerged<F>::value) {
      out += F::Member::kTagKey;  // a merged union prints as one member under its tag key
      out += ": ";
    } else {
      out += f.key;
      out += ": ";
    }
    Codec<typename F::Member>::print(out, v.*f.member);
    return true;
  });
  out += " }";
}

// ---------------------------------------------------------------- reading

// The expected text of a record ("struct Folder", "struct variant
// Layout::Split"), built only when a read fails.
using ExpectedText = std::string (*)();

// A record's body on the buffered path: the entries of an object (those
// under `skip`, a union's tag key, left out) or the elements of an array.
struct Body {
  const Node::Entry* entries = nullptr;
  std::size_t n_entries = 0;
  std::string_view skip;
  const Node* items = nullptr;
  std::size_t n_items = 0;
  bool is_array = false;

  static Body object(const std::vector<Node::Entry>& e, std::string_view skip = {}) {
    return {e.data(), e.size(), skip, nullptr, 0, false};
  }
  static Body array(const Node* first, std::size_t n) { return {nullptr, 0, {}, first, n, true}; }
};

template <RecordType T>
bool read_body(const Body& body, T& out, ExpectedText expected, Failure& fail);

template <UnionType U>
bool read_union_entries(const Body& body, U& out, Failure& fail);

// Settles the fields not given, in declaration order: a default, absent, or
// "missing field".
template <RecordType T, std::size_t N>
bool settle_missing(T& out, const std::array<bool, N>& seen, Failure& fail) {
  return each_field<T>([&](const auto& f, std::size_t i) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (IsMerged<F>::value) {
      return true;
    } else {
      if (seen[i]) return true;
      if (f.has_default() || IsOptional<typename F::Member>::value) {
        out.*f.member = typename F::Member{};
        return true;
      }
      return fail.set(missing_field(f.key));
    }
  });
}

// Array form, buffered: the elements in declaration order.
template <RecordType T>
bool read_items(const Node* items, std::size_t n, T& out, ExpectedText expected, Failure& fail) {
  constexpr std::size_t kCount = plain_count<T>();
  bool ok = each_field<T>([&](const auto& f, std::size_t i) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (IsMerged<F>::value) {
      return true;
    } else {
      if (i < n) return Codec<typename F::Member>::read(items[i], out.*f.member, fail);
      if (f.has_default()) {
        out.*f.member = typename F::Member{};
        return true;
      }
      return fail.set(invalid_length(i, length_text(expected(), kCount)));
    }
  });
  if (ok && n > kCount) return fail.set(invalid_length(n, in_sequence(kCount)));
  return ok;
}

template <RecordType T>
bool read_body(const Body& body, T& out, ExpectedText expected, Failure& fail) {
  if (body.is_array) {
    if constexpr (has_merged<T>()) {
      return fail.set(invalid_type("sequence", expected()));
    } else {
      return read_items(body.items, body.n_items, out, expected, fail);
    }
  }
  std::array<bool, field_count<T>()> seen{};
  std::vector<Node::Entry> rest;  // keys left to a merged union
  for (std::size_t k = 0; k < body.n_entries; ++k) {
    const auto& [key, value] = body.entries[k];
    if (!body.skip.empty() && key == body.skip) continue;
    int idx = field_index<T>(key);
    if (idx < 0) {
      if constexpr (has_merged<T>()) rest.emplace_back(key, value);
      continue;
    }
    if (seen[idx] && !repeatable_at<T>(idx)) return fail.set(duplicate_field(key));
    seen[idx] = true;
    bool ok = each_field<T>([&](const auto& f, std::size_t i) {
      using F = std::remove_cvref_t<decltype(f)>;
      if constexpr (!IsMerged<F>::value) {
        if (static_cast<int>(i) == idx) return Codec<typename F::Member>::read(value, out.*f.member, fail);
      }
      return true;
    });
    if (!ok) return false;
  }
  if (!settle_missing(out, seen, fail)) return false;
  if constexpr (has_merged<T>()) {
    return each_field<T>([&](const auto& f, std::size_t) {
      using F = std::remove_cvref_t<decltype(f)>;
      if constexpr (IsMerged<F>::value) {
        return read_union_entries(Body::object(rest), out.*f.member, fail);
      }
      return true;
    });
  }
  return true;
}

// Record on the buffered path.
template <RecordType T>
bool read_record(const Node& n, T& out, ExpectedText expected, Failure& fail) {
  if (n.is(Node::Kind::Object)) return read_body(Body::object(n.entries), out, expected, fail);
  if (n.is(Node::Kind::Array)) return read_body(Body::array(n.items.data(), n.items.size()), out, expected, fail);
  return fail.set(invalid_type(describe(n), expected()));
}

// Record on the direct path.
template <RecordType T>
bool read_record(Scanner& s, T& out, ExpectedText expected) {
  constexpr std::size_t kCount = plain_count<T>();
  int c = s.peek_ws();
  if (c < 0) return s.fail_peek("EOF while parsing a value");
  if (c == '[' && !has_merged<T>()) {
    if (!s.enter()) return false;
    bool first = true, done = false;
    bool ok = each_field<T>([&](const auto& f, std::size_t i) {
      using F = std::remove_cvref_t<decltype(f)>;
      if constexpr (IsMerged<F>::value) {
        return true;
      } else {
        if (!done && !s.next_element(first, done)) return false;
        if (!done) return Codec<typename F::Member>::read(s, out.*f.member);
        if (f.has_default()) {
          out.*f.member = typename F::Member{};
          return true;
        }
        return s.fail(invalid_length(i, length_text(expected(), kCount)));
      }
    });
    s.leave();
    return ok ? s.end_array() : s.abandon_array();
  }
  if (c != '{') return s.invalid_type(expected());
  if (!s.enter()) return false;
  std::array<bool, field_count<T>()> seen{};
  std::vector<Node::Entry> rest;  // keys left to a merged union
  bool first = true, done = false;
  std::string key;
  auto body = [&] {
    for (;;) {
      if (!s.next_key(first, key, done)) return false;
      if (done) break;
      int idx = field_index<T>(key);
      if (idx < 0) {
        if (!s.colon()) return false;
        if constexpr (has_merged<T>()) {
          auto& e = rest.emplace_back(key, Node{});
          if (!s.read_node(e.second)) return false;
        } else if (!s.skip_value()) {
          return false;
        }
        continue;
      }
      if (seen[idx] && !repeatable_at<T>(idx)) return s.fail(duplicate_field(key));
      seen[idx] = true;
      if (!s.colon()) return false;
      bool ok = each_field<T>([&](const auto& f, std::size_t i) {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (!IsMerged<F>::value) {
          if (static_cast<int>(i) == idx) return Codec<typename F::Member>::read(s, out.*f.member);
        }
        return true;
      });
      if (!ok) return false;
    }
    if (!settle_missing(out, seen, s.failure())) return false;
    if constexpr (has_merged<T>()) {
      return each_field<T>([&](const auto& f, std::size_t) {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (IsMerged<F>::value) {
          return read_union_entries(Body::object(rest), out.*f.member, s.failure());
        }
        return true;
      });
    }
    return true;
  };
  bool ok = body();
  s.leave();
  return ok ? s.end_object() : s.abandon_object();
}

// ---------------------------------------------------------------- unions

template <UnionType U>
constexpr std::size_t variant_count() {
  return std::variant_size_v<typename U::variant>;
}

template <UnionType U>
constexpr auto tag_names() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{
        std::variant_alternative_t<I, typename U::variant>::kTag...};
  }(std::make_index_sequence<variant_count<U>()>{});
}

template <UnionType U>
inline constexpr auto kTagNames = tag_names<U>();

template <UnionType U, class Alt>
std::string variant_expected() {
  // Appended in place: g++ 12 at -O3 sees a bound overrun in the chain of
  // temporaries that is not there.
  std::string out = "struct variant ";
  out.append(U::kName).append("::").append(Alt::kName);
  return out;
}

// Reads the chosen alternative from its body (always buffered).
template <UnionType U, std::size_t I = 0>
bool read_alternative(std::size_t index, const Body& body, U& out, Failure& fail) {
  if constexpr (I < variant_count<U>()) {
    if (index != I) return read_alternative<U, I + 1>(index, body, out, fail);
    using Alt = std::variant_alternative_t<I, typename U::variant>;
    Alt alt{};
    if (!read_body(body, alt, &variant_expected<U, Alt>, fail)) return false;
    out = U(std::move(alt));
    return true;
  } else {
    return false;
  }
}

// The tag on the buffered path: a name, or a whole number choosing by position.
template <UnionType U>
bool tag_from_node(const Node& n, std::size_t& index, Failure& fail) {
  constexpr auto& names = kTagNames<U>;
  if (n.is(Node::Kind::String)) {
    for (index = 0; index < names.size(); ++index) {
      if (names[index] == n.s) return true;
    }
    return fail.set(unknown_variant(n.s, names));
  }
  if (n.is(Node::Kind::U64)) {
    if (n.u < names.size()) {
      index = n.u;
      return true;
    }
    return fail.set(invalid_value(describe(n), "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return fail.set(invalid_type(describe(n), "variant identifier"));
}

template <UnionType U>
bool read_union_entries(const Body& body, U& out, Failure& fail) {
  std::optional<std::size_t> tag;
  for (std::size_t k = 0; k < body.n_entries; ++k) {
    const auto& [key, value] = body.entries[k];
    if (key != U::kTagKey) continue;
    if (tag) return fail.set(duplicate_field(U::kTagKey));
    std::size_t index = 0;
    if (!tag_from_node<U>(value, index, fail)) return false;
    tag = index;
  }
  if (!tag) return fail.set(missing_field(U::kTagKey));
  Body rest = body;
  rest.skip = U::kTagKey;
  return read_alternative(*tag, rest, out, fail);
}

template <UnionType U>
std::string union_expected() {
  return std::string("internally tagged enum ").append(U::kName);
}

template <UnionType U>
bool read_union(const Node& n, U& out, Failure& fail) {
  if (n.is(Node::Kind::Object)) return read_union_entries(Body::object(n.entries), out, fail);
  if (n.is(Node::Kind::Array)) {
    if (n.items.empty()) return fail.set(missing_field(U::kTagKey));
    std::size_t index = 0;
    if (!tag_from_node<U>(n.items[0], index, fail)) return false;
    return read_alternative(index, Body::array(n.items.data() + 1, n.items.size() - 1), out, fail);
  }
  return fail.set(invalid_type(describe(n), union_expected<U>()));
}

// Direct path: the object or array is scanned into a tree, the tag read
// where the scanner meets it (by name only); the alternative is then read
// from the tree.
template <UnionType U>
bool read_union(Scanner& s, U& out) {
  constexpr auto& names = kTagNames<U>;
  int c = s.peek_ws();
  if (c < 0) return s.fail_peek("EOF while parsing a value");
  std::optional<std::size_t> tag;
  if (c == '{') {
    if (!s.enter()) return false;
    std::vector<Node::Entry> rest;
    bool first = true, done = false;
    std::string key;
    auto scan = [&] {
      for (;;) {
        if (!s.next_key(first, key, done)) return false;
        if (done) break;
        if (key == U::kTagKey) {
          if (tag) return s.fail(duplicate_field(U::kTagKey));
          std::size_t index = 0;
          if (!s.colon() || !s.read_identifier(names, index)) return false;
          tag = index;
          continue;
        }
        if (!s.colon()) return false;
        auto& e = rest.emplace_back(std::move(key), Node{});
        if (!s.read_node(e.second)) return false;
      }
      if (!tag) return s.fail(missing_field(U::kTagKey));
      return true;
    };
    bool ok = scan();
    s.leave();
    if (!(ok ? s.end_object() : s.abandon_object())) return false;
    return read_alternative(*tag, Body::object(rest), out, s.failure());
  }
  if (c == '[') {
    if (!s.enter()) return false;
    std::vector<Node> rest;
    bool first = true, done = false;
    auto scan = [&] {
      if (!s.next_element(first, done)) return false;
      if (done) return s.fail(missing_field(U::kTagKey));
      std::size_t index = 0;
      if (!s.read_identifier(names, index)) return false;
      tag = index;
      for (;;) {
        if (!s.next_element(first, done)) return false;
        if (done) return true;
        if (!s.read_node(rest.emplace_back())) return false;
      }
    };
    bool ok = scan();
    s.leave();
    if (!(ok ? s.end_array() : s.abandon_array())) return false;
    return read_alternative(*tag, Body::array(rest.data(), rest.size()), out, s.failure());
  }
  return s.invalid_type(union_expected<U>());
}

// ---------------------------------------------------------------- codecs

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  // Text from outside may not be valid UTF-8; the value form must stay writable.
  static nlohmann::json to_value(const std::string& v) { return utf8::is_valid(v) ? v : utf8::repair(v); }
  static bool read(Scanner& s, std::string& out) { return s.read_string(out, "a string"); }
  static bool read(const Node& n, std::string& out, Failure& fail) {
    if (!n.is(Node::Kind::String)) return fail.set(invalid_type(describe(n), "a string"));
    out = n.s;
    return true;
  }
  static void print(std::string& out, const std::string& v) { out += quote_debug(v); }
};

template <>
struct Codec<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static nlohmann::json to_value(bool v) { return v; }
  static bool read(Scanner& s, bool& out) { return s.read_bool(out, "a boolean"); }
  static bool read(const Node& n, bool& out, Failure& fail) {
    if (!n.is(Node::Kind::Bool)) return fail.set(invalid_type(describe(n), "a boolean"));
    out = n.b;
    return true;
  }
  static void print(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// The number a buffered node holds; false when it holds something else.
inline bool node_number(const Node& n, Number& out) {
  switch (n.kind) {
    case Node::Kind::U64: out = {Number::Kind::U64, n.u, 0, 0}; return true;
    case Node::Kind::I64: out = {Number::Kind::I64, 0, n.i, 0}; return true;
    case Node::Kind::F64: out = {Number::Kind::F64, 0, 0, n.f}; return true;
    default: return false;
  }
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                                 std::is_same_v<T, std::uint64_t>>> {
  static constexpr std::string_view kExpected = sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  static void write(std::string& out, T v) { write_u64(out, v); }
  static nlohmann::json to_value(T v) { return static_cast<std::uint64_t>(v); }
  static bool from_number(const Number& n, T& out, std::string& err) {
    std::uint64_t v = 0;
    if (!number_to(n, std::numeric_limits<T>::max(), kExpected, v, err)) return false;
    out = static_cast<T>(v);
    return true;
  }
  static bool read(Scanner& s, T& out) {
    Number n;
    std::string err;
    if (!s.read_number(n, kExpected)) return false;
    return from_number(n, out, err) || s.fail_here(std::move(err));
  }
  static bool read(const Node& n, T& out, Failure& fail) {
    Number num;
    if (!node_number(n, num)) return fail.set(invalid_type(describe(n), kExpected));
    std::string err;
    return from_number(num, out, err) || fail.set(std::move(err));
  }
  static void print(std::string& out, T v) { write_u64(out, v); }
};

void print_f32(std::string& out, float v);
void print_f64(std::string& out, double v);

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr std::string_view kExpected = sizeof(T) == 4 ? "f32" : "f64";
  static void write(std::string& out, T v) {
    if constexpr (sizeof(T) == 4) {
      write_f32(out, v);
    } else {
      write_f64(out, v);
    }
  }
  static nlohmann::json to_value(T v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
  }
  static bool read(Scanner& s, T& out) {
    Number n;
    std::string err;
    if (!s.read_number(n, kExpected)) return false;
    return number_to(n, out, err) || s.fail_here(std::move(err));
  }
  static bool read(const Node& n, T& out, Failure& fail) {
    Number num;
    if (!node_number(n, num)) return fail.set(invalid_type(describe(n), kExpected));
    std::string err;
    return number_to(num, out, err) || fail.set(std::move(err));
  }
  static void print(std::string& out, T v) {
    if constexpr (sizeof(T) == 4) {
      print_f32(out, v);
    } else {
      print_f64(out, v);
    }
  }
};

void print_value(std::string& out, const nlohmann::json& v);

template <>
struct Codec<nlohmann::json> {
  static void write(std::string& out, const nlohmann::json& v) { write_value(out, v); }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
  static bool read(Scanner& s, nlohmann::json& out) { return s.read_value(out); }
  static bool read(const Node& n, nlohmann::json& out, Failure&) {
    out = json::to_value(n);
    return true;
  }
  static void print(std::string& out, const nlohmann::json& v) { print_value(out, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
  static nlohmann::json to_value(const std::optional<T>& v) {
    return v ? Codec<T>::to_value(*v) : nlohmann::json(nullptr);
  }
  static bool read(Scanner& s, std::optional<T>& out) {
    bool was_null = false;
    if (!s.take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    return Codec<T>::read(s, out.emplace());
  }
  static bool read(const Node& n, std::optional<T>& out, Failure& fail) {
    if (n.is(Node::Kind::Null)) {
      out.reset();
      return true;
    }
    return Codec<T>::read(n, out.emplace(), fail);
  }
  static void print(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::print(out, *v);
    out += ")";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
  static nlohmann::json to_value(const std::vector<T>& v) {
    auto a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return a;
  }
  static bool read(Scanner& s, std::vector<T>& out) {
    int c = s.peek_ws();
    if (c < 0) return s.fail_peek("EOF while parsing a value");
    if (c != '[') return s.invalid_type("a sequence");
    if (!s.enter()) return false;
    out.clear();
    bool first = true, done = false, ok = true;
    for (;;) {
      if (!(ok = s.next_element(first, done)) || done) break;
      if (!(ok = Codec<T>::read(s, out.emplace_back()))) break;
    }
    s.leave();
    return ok ? s.end_array() : s.abandon_array();
  }
  static bool read(const Node& n, std::vector<T>& out, Failure& fail) {
    if (!n.is(Node::Kind::Array)) return fail.set(invalid_type(describe(n), "a sequence"));
    out.clear();
    out.reserve(n.items.size());
    for (const auto& e : n.items) {
      if (!Codec<T>::read(e, out.emplace_back(), fail)) return false;
    }
    return true;
  }
  static void print(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::print(out, v[i]);
    }
    out.push_back(']');
  }
};

// A map from text keys, written as a JSON object in the map's own order. On
// reading, a repeated key keeps its last value.
template <class M>
struct MapCodec {
  using V = typename M::mapped_type;
  static void write(std::string& out, const M& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      write_key(out, k, first);
      Codec<V>::write(out, v);
    }
    out.push_back('}');
  }
  static nlohmann::json to_value(const M& m) {
    auto obj = nlohmann::json::object();
    for (const auto& [k, v] : m) obj[Codec<std::string>::to_value(k).template get<std::string>()] = Codec<V>::to_value(v);
    return obj;
  }
  static bool read(Scanner& s, M& out) {
    int c = s.peek_ws();
    if (c < 0) return s.fail_peek("EOF while parsing a value");
    if (c != '{') return s.invalid_type("a map");
    if (!s.enter()) return false;
    out.clear();
    bool first = true, done = false, ok = true;
    std::string key;
    for (;;) {
      if (!(ok = s.next_key(first, key, done)) || done) break;
      V v{};
      if (!(ok = s.colon() && Codec<V>::read(s, v))) break;
      out.insert_or_assign(key, std::move(v));
    }
    s.leave();
    return ok ? s.end_object() : s.abandon_object();
  }
  static bool read(const Node& n, M& out, Failure& fail) {
    if (!n.is(Node::Kind::Object)) return fail.set(invalid_type(describe(n), "a map"));
    out.clear();
    for (const auto& [k, e] : n.entries) {
      V v{};
      if (!Codec<V>::read(e, v, fail)) return false;
      out.insert_or_assign(k, std::move(v));
    }
    return true;
  }
  static void print(std::string& out, const M& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      out += quote_debug(k);
      out += ": ";
      Codec<V>::print(out, v);
    }
    out.push_back('}');
  }
};

template <class V>
struct Codec<std::map<std::string, V>> : MapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>> : MapCodec<std::unordered_map<std::string, V>> {};

template <class T>
struct Codec<Box<T>> {
  static void write(std::string& out, const Box<T>& v) { Codec<T>::write(out, *v); }
  static nlohmann::json to_value(const Box<T>& v) { return Codec<T>::to_value(*v); }
  static bool read(Scanner& s, Box<T>& out) { return Codec<T>::read(s, *out); }
  static bool read(const Node& n, Box<T>& out, Failure& fail) { return Codec<T>::read(n, *out, fail); }
  static void print(std::string& out, const Box<T>& v) { Codec<T>::print(out, *v); }
};

template <EnumType E>
struct Codec<E> {
  static constexpr auto kNames = enum_names(E{});
  static constexpr auto wires() {
    std::array<std::string_view, kNames.size()> w{};
    for (std::size_t i = 0; i < kNames.size(); ++i) w[i] = kNames[i].wire;
    return w;
  }
  static constexpr auto kWires = wires();

  static bool from_name(std::string_view name, E& out, std::string& err) {
    for (std::size_t i = 0; i < kWires.size(); ++i) {
      if (kWires[i] == name) {
        out = static_cast<E>(i);
        return true;
      }
    }
    err = unknown_variant(name, kWires);
    return false;
  }
  static void write(std::string& out, E v) { write_string(out, kWires[static_cast<std::size_t>(v)]); }
  static nlohmann::json to_value(E v) { return kWires[static_cast<std::size_t>(v)]; }
  // A name, or an object holding the name as its only key with a null value.
  static bool read(Scanner& s, E& out) {
    int c = s.peek_ws();
    if (c < 0) return s.fail_peek("EOF while parsing a value");
    std::size_t index = 0;
    if (c == '"') {
      if (!s.read_identifier(kWires, index)) return false;
      out = static_cast<E>(index);
      return true;
    }
    if (c != '{') return s.fail_peek("expected value");
    if (!s.enter()) return false;
    bool was_null = false;
    if (!s.read_identifier(kWires, index) || !s.colon()) return false;
    if (s.peek_ws() < 0) return s.fail_peek("EOF while parsing a value");
    if (!s.take_null(was_null)) return false;
    if (!was_null) return s.invalid_type("unit");
    s.leave();
    int e = s.peek_ws();
    if (e == '}') {
      s.eat();
      out = static_cast<E>(index);
      return true;
    }
    return s.fail_here(e < 0 ? "EOF while parsing an object" : "expected value");
  }
  static bool read(const Node& n, E& out, Failure& fail) {
    std::string err;
    if (n.is(Node::Kind::String)) return from_name(n.s, out, err) || fail.set(std::move(err));
    if (!n.is(Node::Kind::Object)) return fail.set(invalid_type(describe(n), "string or map"));
    if (n.entries.size() != 1) return fail.set(invalid_value("map", "map with a single key"));
    const auto& [name, unit] = n.entries[0];
    if (!from_name(name, out, err)) return fail.set(std::move(err));
    if (unit.is(Node::Kind::Null) || (unit.is(Node::Kind::Object) && unit.entries.empty())) return true;
    return fail.set(invalid_type(describe(unit), "unit"));
  }
  static void print(std::string& out, E v) { out += kNames[static_cast<std::size_t>(v)].printed; }
};

template <RecordType T>
struct Codec<T> {
  static std::string expected() { return std::string("struct ").append(T::kName); }
  static void write(std::string& out, const T& v) { write_record(out, v); }
  static nlohmann::json to_value(const T& v) {
    auto obj = nlohmann::json::object();
    value_fields(obj, v);
    return obj;
  }
  static bool read(Scanner& s, T& out) { return read_record(s, out, &expected); }
  static bool read(const Node& n, T& out, Failure& fail) { return read_record(n, out, &expected, fail); }
  static void print(std::string& out, const T& v) { print_record(out, v, T::kName); }
};

template <UnionType U>
struct Codec<U> {
  static void write(std::string& out, const U& v) {
    out.push_back('{');
    bool first = true;
    write_union_body(out, v, first);
    out.push_back('}');
  }
  static nlohmann::json to_value(const U& v) {
    auto obj = nlohmann::json::object();
    value_union_body(obj, v);
    return obj;
  }
  static bool read(Scanner& s, U& out) { return read_union(s, out); }
  static bool read(const Node& n, U& out, Failure& fail) { return read_union(n, out, fail); }
  static void print(std::string& out, const U& v) {
    std::visit([&](const auto& alt) { print_record(out, alt, std::remove_cvref_t<decltype(alt)>::kName); },
               static_cast<const typename U::variant&>(v));
  }
};

}  // namespace json

// ---------------------------------------------------------------- entry points

// Appends the compact JSON text of `v`.
template <class T>
void write_json(std::string& out, const T& v) {
  json::Codec<T>::write(out, v);
}
template <class T>
std::string to_json(const T& v) {
  std::string out;
  json::Codec<T>::write(out, v);
  return out;
}
// The generic value of `v`: keys in ascending byte order, 32-bit floats widened.
template <class T>
nlohmann::json to_value(const T& v) {
  return json::Codec<T>::to_value(v);
}
// Reads one complete JSON text directly; errors carry their position.
template <class T>
Result<T> from_json(std::string_view text) {
  json::Scanner s(text);
  T out{};
  if (!json::Codec<T>::read(s, out) || !s.finish()) return fail(s.failure().to_error());
  return out;
}
// Reads from an already scanned tree; errors carry no position.
template <class T>
Result<T> from_node(const json::Node& n) {
  json::Failure f;
  T out{};
  if (!json::Codec<T>::read(n, out, f)) return fail(f.to_error());
  return out;
}
// Reads from a generic value (request params); errors carry no position.
template <class T>
Result<T> from_value(const nlohmann::json& v) {
  return from_node<T>(json::to_node(v));
}
// The one-line printed form used in diagnostics.
template <class T>
std::string print(const T& v) {
  std::string out;
  json::Codec<T>::print(out, v);
  return out;
}

}  // namespace tarn_proto
