#pragma once
// Script templates: readable script text with "__NAME__" placeholders.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarn_proto::browser_js::detail {

using Slot = std::pair<std::string_view, std::string_view>;  // placeholder, text put in its place

// Puts each slot's text in place of every occurrence of its placeholder, in
// one pass over the template: text already put in is never searched again,
// so a value that happens to hold a placeholder stays as it is.
std::string fill(std::string_view script, std::initializer_list<Slot> slots);

}  // namespace tarn_proto::browser_js::detail
