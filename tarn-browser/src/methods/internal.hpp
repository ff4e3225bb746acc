#pragma once
// Shared by the method files: the request in hand and the signature of one
// method.

#include "tarn_browser/methods/methods.hpp"

namespace tarn_browser::methods {

using tarn_proto::RpcErrorCode;

struct Request {
  PageSurface& surface;
  const Json& params;
  std::string_view method;
};

using Method = Task<Answer> (*)(Request&);

inline std::unexpected<RpcError> failure(RpcError e) { return std::unexpected(std::move(e)); }

// "no element for `{selector}`" unless the script's value has "found": true.
std::expected<void, RpcError> element_found(const Json& value, std::string_view selector);

// Page reading and navigation.
Task<Answer> url(Request& r);
Task<Answer> get(Request& r);
Task<Answer> eval_method(Request& r);
Task<Answer> snapshot(Request& r);
Task<Answer> link_at(Request& r);
Task<Answer> go_to(Request& r);
Task<Answer> back(Request& r);
Task<Answer> forward(Request& r);
Task<Answer> reload(Request& r);
Task<Answer> stop(Request& r);
Task<Answer> zoom(Request& r);

// Element interaction.
Task<Answer> click(Request& r);
Task<Answer> dblclick(Request& r);
Task<Answer> hover(Request& r);
Task<Answer> type(Request& r);
Task<Answer> fill(Request& r);
Task<Answer> press(Request& r);
Task<Answer> select(Request& r);
Task<Answer> scroll(Request& r);

// Waiting, screenshots and page logs.
Task<Answer> wait(Request& r);
Task<Answer> screenshot(Request& r);
Task<Answer> console(Request& r);
Task<Answer> errors(Request& r);

}  // namespace tarn_browser::methods
