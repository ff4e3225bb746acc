// What a color field can be given: one opaque color that no page decides.

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "tarn_proto/browser_js.hpp"

namespace tarn_proto::browser_js {

namespace {

// The named colors of CSS, in byte order. Not transparent, currentcolor or
// the system colors (Canvas, ButtonText, ...): those are a page's to decide.
constexpr std::array<std::string_view, 148> kNamed = {
    "aliceblue",      "antiquewhite",   "aqua",           "aquamarine",      "azure",
    "beige",          "bisque",         "black",          "blanchedalmond",  "blue",
    "blueviolet",     "brown",          "burlywood",      "cadetblue",       "chartreuse",
    "chocolate",      "coral",          "cornflowerblue", "cornsilk",        "crimson",
    "cyan",           "darkblue",       "darkcyan",       "darkgoldenrod",   "darkgray",
    "darkgreen",      "darkgrey",       "darkkhaki",      "darkmagenta",     "darkolivegreen",
    "darkorange",     "darkorchid",     "darkred",        "darksalmon",      "darkseagreen",
    "darkslateblue",  "darkslategray",  "darkslategrey",  "darkturquoise",   "darkviolet",
    "deeppink",       "deepskyblue",    "dimgray",        "dimgrey",         "dodgerblue",
    "firebrick",      "floralwhite",    "forestgreen",    "fuchsia",         "gainsboro",
    "ghostwhite",     "gold",           "goldenrod",      "gray",            "green",
    "greenyellow",    "grey",           "honeydew",       "hotpink",         "indianred",
    "indigo",         "ivory",          "khaki",          "lavender",        "lavenderblush",
    "lawngreen",      "lemonchiffon",   "lightblue",      "lightcoral",      "lightcyan",
    "lightgoldenrodyellow", "lightgray", "lightgreen",    "lightgrey",       "lightpink",
    "lightsalmon",    "lightseagreen",  "lightskyblue",   "lightslategray",  "lightslategrey",
    "lightsteelblue", "lightyellow",    "lime",           "limegreen",       "linen",
    "magenta",        "maroon",         "mediumaquamarine", "mediumblue",    "mediumorchid",
    "mediumpurple",   "mediumseagreen", "mediumslateblue", "mediumspringgreen", "mediumturquoise",
    "mediumvioletred", "midnightblue",  "mintcream",      "mistyrose",       "moccasin",
    "navajowhite",    "navy",           "oldlace",        "olive",           "olivedrab",
    "orange",         "orangered",      "orchid",         "palegoldenrod",   "palegreen",
    "paleturquoise",  "palevioletred",  "papayawhip",     "peachpuff",       "peru",
    "pink",           "plum",           "powderblue",     "purple",          "rebeccapurple",
    "red",            "rosybrown",      "royalblue",      "saddlebrown",     "salmon",
    "sandybrown",     "seagreen",       "seashell",       "sienna",          "silver",
    "skyblue",        "slateblue",      "slategray",      "slategrey",       "snow",
    "springgreen",    "steelblue",      "tan",            "teal",            "thistle",
    "tomato",         "turquoise",      "violet",         "wheat",           "white",
    "whitesmoke",     "yellow",         "yellowgreen",
};

constexpr std::array<std::string_view, 10> kFunctions = {"color", "hsl", "hsla", "hwb", "lab",
                                                         "lch",   "oklab", "oklch", "rgb", "rgba"};

// The spaces the first word of color() may name.
constexpr std::array<std::string_view, 9> kSpaces = {"a98-rgb", "display-p3", "prophoto-rgb", "rec2020", "srgb",
                                                     "srgb-linear", "xyz", "xyz-d50", "xyz-d65"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A number with an optional unit; its value, and whether the unit is "%".
struct Amount {
  double value = 0;
  bool percent = false;
};

// The length of the CSS number at the start of `w`: a sign, digits with an
// optional fraction, an optional exponent; 0 when there is none.
std::size_t number_length(std::string_view w) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    return i > from;
  };
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  bool whole = digits();
  bool fraction = false;
  if (i < w.size() && w[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (!whole && !fraction) return 0;
  if (i < w.size() && w[i] == 'e') {
    std::size_t back = i++;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    if (!digits()) i = back;  // "2em": a unit, not an exponent
  }
  return i;
}

std::optional<Amount> amount(std::string_view word) {
  const std::size_t n = number_length(word);
  if (n == 0) return std::nullopt;
  std::string_view digits = word.substr(0, n);
  if (digits.front() == '+') digits.remove_prefix(1);
  Amount a;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), a.value);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  const std::string_view unit = word.substr(n);
  if (unit.empty() || unit == "deg" || unit == "rad" || unit == "grad" || unit == "turn") return a;
  if (unit == "%") {
    a.percent = true;
    return a;
  }
  return std::nullopt;
}

// An alpha that leaves the color as it is: 1 or more, 100% or more.
bool opaque(std::string_view word) {
  auto a = amount(word);
  return a && a->value >= (a->percent ? 100.0 : 1.0);
}

bool colour_function(std::string_view t) {
  const std::size_t open = t.find('(');
  if (open == std::string_view::npos || !t.ends_with(')')) return false;
  const std::string_view name = t.substr(0, open);
  if (!listed(kFunctions, name)) return false;
  const std::string_view inside = t.substr(open + 1, t.size() - open - 2);
  // Numbers alone: a nested function (var(), calc(), a relative color's
  // origin) would be the page's, or its value, to decide.
  if (inside.find_first_of("()") != std::string_view::npos) return false;

  std::vector<std::string_view> words;  // components; "/" and "," kept as their own words
  std::size_t commas = 0;
  for (std::size_t at = 0; at < inside.size();) {
    const char c = inside[at];
    if (blank(c)) {
      ++at;
    } else if (c == '/' || c == ',') {
      commas += c == ',';
      words.push_back(inside.substr(at, 1));
      ++at;
    } else {
      std::size_t end = at;
      while (end < inside.size() && !blank(inside[end]) && inside[end] != '/' && inside[end] != ',') ++end;
      words.push_back(inside.substr(at, end - at));
      at = end;
    }
  }
  std::size_t first = 0;
  if (name == "color") {
    if (words.empty() || !listed(kSpaces, words[0])) return false;
    first = 1;
  }
  std::vector<std::string_view> parts;  // the components, then the alpha if any
  std::optional<std::string_view> alpha;
  for (std::size_t i = first; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == ",") continue;
    if (w == "/") {
      if (alpha || i + 2 != words.size()) return false;
      alpha = words[i + 1];
      break;
    }
    if (w != "none" && !amount(w)) return false;
    parts.push_back(w);
  }
  // The comma form gives its alpha as a fourth component.
  if (commas == 3 && !alpha && parts.size() == 4) {
    alpha = parts.back();
    parts.pop_back();
  }
  if (parts.size() != 3) return false;
  return !alpha || opaque(*alpha);
}

}  // namespace

bool field_colour(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  std::string t(text.substr(b, e - b));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t.starts_with('#')) {
    const std::string_view digits = std::string_view(t).substr(1);
    if (!std::ranges::all_of(digits, hex_digit)) return false;
    switch (digits.size()) {
      case 3:
      case 6:
        return true;
      case 4:
        return digits.back() == 'f';
      case 8:
        return digits.ends_with("ff");
      default:
        return false;
    }
  }
  if (std::ranges::binary_search(kNamed, std::string_view(t))) return true;
  return colour_function(t);
}

}  // namespace tarn_proto::browser_js
