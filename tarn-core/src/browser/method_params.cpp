// The param readers, error forms and modifier words every browser method
// family shares.

#include "tarn_core/browser/method_params.hpp"

#include "tarn_proto/browser_js.hpp"
#include "tarn_proto/utf8.hpp"

#include <limits>

namespace tarn_core::browser {

using Json = nlohmann::json;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;

// The pointer looks into `params`, so it lasts only while that value lives unchanged. Params that
// are no object read as having no members, while a member set to JSON null still gives a non-null
// pointer.
const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A value of another type reads like a missing one, so req reports a number under `key` as
// missing. An empty string counts as present.
std::optional<std::string> pstr(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only JSON true counts: 1, "true" and a missing member all read as false.
bool flag(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<double> number(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::int64_t> integer(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr) return std::nullopt;
  // The unsigned test comes first because is_number_integer is true for unsigned values as well.
  // Without it, 9223372036854775808, one above the int64 maximum, would turn negative instead of
  // giving nullopt.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Fractions are refused even when whole, so 3.0 gives nullopt, as does -1. The signed branch is
// for non-negative values stored as signed integers, which JSON built from C++ ints can hold.
std::optional<std::uint64_t> count(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::string missing_text(Missing words, std::string_view key) {
  return (words == Missing::named ? "missing required param `" : "missing `") + std::string(key) + "`";
}

std::expected<std::string, RpcError> req(const Json& params, std::string_view key, Missing words) {
  if (auto v = pstr(params, key)) return std::move(*v);
  return failure(err_invalid(missing_text(words, key)));
}

RpcError error(RpcErrorCode code, std::string message) { return RpcError{code, std::move(message)}; }
RpcError err_invalid(std::string message) { return error(RpcErrorCode::InvalidParams, std::move(message)); }
RpcError err_not_found(std::string message) { return error(RpcErrorCode::NotFound, std::move(message)); }
RpcError err_unsupported(std::string message) { return error(RpcErrorCode::Unsupported, std::move(message)); }
RpcError err_internal(std::string message) { return error(RpcErrorCode::Internal, std::move(message)); }

std::string missing_element(std::string_view what, std::string_view target) {
  std::string text(what);
  // A reference names an element of one snapshot; a page that changed since
  // has none of them (or other elements under the same names).
  if (tarn_proto::browser_js::is_reference(target))
    text += ": element references last until the page changes, so take a new snapshot";
  return text;
}

// `value` is what a page script answered; anything but a `found` of true, a missing member
// included, is reported as not found.
std::expected<void, RpcError> element_found(const Json& value, std::string_view target) {
  if (flag(value, "found")) return {};
  return failure(err_not_found(missing_element("no element for `" + std::string(target) + "`", target)));
}

RpcError bad_selector(std::string_view target) {
  return err_invalid("not a valid CSS selector: `" + std::string(target) + "`");
}

// The checks run from the most basic on, so the message names the first obstacle: the element
// exists, it can hold text, it has the focus. Keys skip the middle check, since an element that is
// not editable can still take them.
std::expected<void, RpcError> takes_input(const Json& value, std::string_view target, Takes takes) {
  if (auto f = element_found(value, target); !f) return f;
  // Appended, not joined with +: g++ 12 at -O3 warns falsely about the
  // bounds of an operator+ chain starting with a literal.
  std::string named = "`";
  named.append(target).append("` cannot take ").append(takes == Takes::text ? "text" : "keys");
  if (takes == Takes::text && !flag(value, "editable")) {
    if (flag(value, "readonly")) return failure(err_invalid(named + ": it is read-only"));
    const Json* tag = member(value, "tag");
    named.append(": ");
    // With a tag name the text reads like "`#go` cannot take text: <button> is not a text field or
    // editable content"; without one, "it" stands in for the tag.
    if (tag && tag->is_string())
      named.append("<").append(tag->get_ref<const std::string&>()).append(">");
    else
      named.append("it");
    return failure(err_invalid(named.append(" is not a text field or editable content")));
  }
  if (!flag(value, "focused"))
    return failure(err_invalid(named + ": it did not take the focus (hidden, disabled or inert?)"));
  return {};
}

namespace {

std::string text_member(const Json& value, std::string_view key) {
  const Json* v = member(value, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// What a field of this type takes, in words.
std::string form_of(const std::string& type, const Json& value) {
  if (type == "date") return "a date field takes a date as YYYY-MM-DD, such as 2024-01-02";
  if (type == "time") return "a time field takes a time as hh:mm or hh:mm:ss, such as 13:45";
  if (type == "datetime-local")
    return "a date and time field takes a date and time as YYYY-MM-DDThh:mm, such as 2024-01-02T13:45";
  if (type == "month") return "a month field takes a month as YYYY-MM, such as 2024-01";
  if (type == "week") return "a week field takes a week as YYYY-Www, such as 2024-W01";
  if (type == "number") return "a number field takes a number, such as 42 or -1.5";
  if (type == "color")
    return "a color field takes one opaque color, as #rrggbb, a color name or a color function, such as #ff8800, "
           "red or rgb(255 136 0)";
  // The limits come from the page value, and a missing or empty one falls back to 0, 100 or 1.
  // With min "10", no max, step "5" and held "50" this reads "from 10 to 100 in steps of 5 (it
  // would hold 50)". A step of "any" drops the part on steps.
  if (type == "range") {
    const auto or_else = [&](std::string_view key, std::string fallback) {
      std::string v = text_member(value, key);
      return v.empty() ? fallback : v;
    };
    std::string words = "a range field takes a number from ";
    words += or_else("min", "0");
    words += " to ";
    words += or_else("max", "100");
    if (const std::string step = or_else("step", "1"); step != "any") {
      words += " in steps of ";
      words += step;
    }
    words += " (it would hold ";
    words += text_member(value, "held");
    words += ")";
    return words;
  }
  return "the field cannot hold it";
}

}  // namespace

// Reads the refusal out of the page's answer: `refused` carries the type of the field, `longest`
// its limit in characters. nullopt means that the answer holds neither in the expected form, so
// there is nothing to refuse here.
std::optional<RpcError> fill_refusal(const Json& value, std::string_view target, std::string_view text) {
  std::string named = "`";
  named += target;
  named += "` cannot take ";
  if (const Json* type = member(value, "refused"); type && type->is_string()) {
    named += "`";
    named += text;
    named += "`: ";
    named += form_of(type->get<std::string>(), value);
    return err_invalid(std::move(named));
  }
  // The limit is not compared with the text here: its mere presence as an unsigned number is the
  // refusal, and the count only serves the message.
  if (const Json* longest = member(value, "longest"); longest && longest->is_number_unsigned()) {
    named += std::to_string(tarn_proto::utf8::count_code_points(text));
    named += " characters: it holds at most ";
    named += std::to_string(longest->get<std::uint64_t>());
    return err_invalid(std::move(named));
  }
  return std::nullopt;
}

// Judges a fill by comparing the field's text before it, the text the field was given and the text
// it holds now. A page may reformat what it gets, so a different text is still a success; only a
// field that kept its old text or ended up empty fails.
std::expected<Json, RpcError> fill_outcome(const Json& before, std::string_view gave, const Json& held,
                                           std::string_view text, std::string_view target, Given given) {
  // With no text to read back there is nothing to judge, so the count is that of the text asked
  // for.
  if (!held.is_string()) return Json{{"filled", tarn_proto::utf8::count_code_points(text)}};
  const std::string& holds = held.get_ref<const std::string&>();
  // With "abc" before and "xyz" given, a field still holding "abc" took nothing. Giving "abc"
  // again is no failure, because the field holds just what it was given; hence the last test.
  const bool unchanged = before.is_string() && before.get_ref<const std::string&>() == holds && holds != gave;
  if (unchanged || (!gave.empty() && holds.empty())) {
    std::string named = "`";
    named += target;
    if (gave.empty())
      named += "` was not emptied: the page kept its text";
    else if (given == Given::typed)
      named += "` took none of the text: the page turned it away as it was typed";
    else
      named += "` took none of the text: the page turned it away as it was set";
    return failure(err_invalid(std::move(named)));
  }
  // The count is of what the field holds, and the text itself is added only when it differs from
  // the one asked for: "1234" reformatted to "12-34" answers filled 5 and value "12-34".
  Json answer{{"filled", tarn_proto::utf8::count_code_points(holds)}};
  if (holds != text) answer["value"] = holds;
  return answer;
}

namespace {

// Only `a` is lowered, so `b` must already be in lower case. The folding covers A to Z alone and
// does not depend on the locale.
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

Modifier modifier_named(std::string_view word) {
  struct Word {
    std::string_view name;
    Modifier modifier;
  };
  // These names must stay in lower case, or same_word could not match them.
  static constexpr Word kWords[] = {
      {"alt", Modifier::alt},     {"option", Modifier::alt},   {"ctrl", Modifier::ctrl},
      {"control", Modifier::ctrl}, {"shift", Modifier::shift}, {"meta", Modifier::meta},
      {"cmd", Modifier::meta},    {"command", Modifier::meta}, {"super", Modifier::meta},
  };
  for (const auto& w : kWords)
    if (same_word(word, w.name)) return w.modifier;
  // An unknown or empty word ends here, so callers have to check for Modifier::none.
  return Modifier::none;
}

}  // namespace tarn_core::browser
