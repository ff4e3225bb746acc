#pragma once
// Addresses as people and agents type them: what an engine is given to load,
// and what is refused before anything is made because it cannot be an
// address at all.

#include "tarn_proto/rpc.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::browser {

// An address as a person types it into an address bar, made one an engine
// can load: a host name or address with an optional port and path but no
// scheme ("localhost:8767", "example.test/path", "127.0.0.1:8767/x",
// "[::1]:8080") gets "http://"; everything else, a scheme included
// ("about:blank", "data:...", "https://..."), is left as it is.
std::string with_scheme(std::string_view typed);

// The message for an address an engine cannot load: names it and shows the
// form to type.
std::string invalid_url_message(std::string_view url);

// invalid_params when the text cannot be an address: it is empty, holds a
// blank or a control character, or has no scheme even after with_scheme
// (a word such as "notes", a path such as "/tmp/a.html"). Nothing for any
// other text, whether or not it loads.
std::optional<tarn_proto::RpcError> address_refusal(std::string_view typed);

}  // namespace tarn_core::browser
