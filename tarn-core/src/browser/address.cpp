// Addresses as people and agents type them.

#include "tarn_core/browser/address.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarn_core::browser {

std::string invalid_url_message(std::string_view url) {
  return "invalid URL `" + std::string(url) +
         "`: type it whole, with its scheme, such as https://example.org/ or http://localhost:8080/";
}

namespace {

// Schemes an address may really begin with, so "tel:123" is not taken for a
// host and a port.
constexpr std::array<std::string_view, 16> kSchemes = {
    "about", "blob", "chrome", "data", "devtools", "file", "filesystem", "ftp",
    "http",  "https", "javascript", "mailto", "sms", "tel", "view-source", "ws",
};

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port", where a plain host is
// "localhost" or has a dot (a domain or an IPv4 address).
bool looks_like_host(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : authority.substr(1, close - 1))
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return false;
    const std::string_view after = authority.substr(close + 1);
    if (after.empty()) return true;
    return after.starts_with(':') && all_digits(after.substr(1));
  }
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!all_digits(port)) return false;
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return false;
  if (host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
  return lower(host) == "localhost" || host.find('.') != std::string_view::npos;
}

}  // namespace

std::string with_scheme(std::string_view typed) {
  const std::string_view authority = typed.substr(0, typed.find_first_of("/?#"));
  if (authority.empty()) return std::string(typed);
  // Something before a colon that could be a scheme: a real one stays; a
  // host name followed by a port is a host.
  if (const auto colon = typed.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = typed.substr(0, colon);
    const bool scheme_like =
        std::isalpha(static_cast<unsigned char>(scheme.front())) != 0 &&
        std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
        });
    if (scheme_like) {
      const std::string name = lower(scheme);
      if (std::find(kSchemes.begin(), kSchemes.end(), name) != kSchemes.end()) return std::string(typed);
      if (typed.substr(colon + 1).starts_with("//")) return std::string(typed);
      // "localhost:8767" parses as the scheme "localhost"; an address bar
      // reads it as a host and a port.
      if (!looks_like_host(authority)) return std::string(typed);
      return "http://" + std::string(typed);
    }
  }
  if (looks_like_host(authority)) return "http://" + std::string(typed);
  return std::string(typed);
}


namespace {

// A scheme and its colon at the start: a letter, then letters, digits,
// "+", "-" or ".".
bool has_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  return std::isalpha(static_cast<unsigned char>(scheme.front())) != 0 &&
         std::all_of(scheme.begin(), scheme.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
         });
}

}  // namespace

std::optional<tarn_proto::RpcError> address_refusal(std::string_view typed) {
  if (typed.empty() || !has_scheme(with_scheme(typed)))
    return tarn_proto::RpcError{tarn_proto::RpcErrorCode::InvalidParams, invalid_url_message(typed)};
  const bool blank_or_control = std::any_of(typed.begin(), typed.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
  if (blank_or_control)
    return tarn_proto::RpcError{tarn_proto::RpcErrorCode::InvalidParams,
                                "invalid URL `" + std::string(typed) +
                                    "`: an address holds no blanks or control characters (a blank is written %20)"};
  return std::nullopt;
}

}  // namespace tarn_core::browser
