#pragma once
// Shared by the method files: the request in hand and the signature of one
// method.

#include "tarn_browser/methods/methods.hpp"
#include "tarn_core/browser/page_methods.hpp"

namespace tarn_browser::methods {

using tarn_proto::RpcErrorCode;

// The surface as the methods shared with other engines see it: a page that
// evaluates scripts.
class SurfaceScripts final : public tarn_core::browser::ScriptPage {
 public:
  explicit SurfaceScripts(PageSurface& s) : s_(s) {}
  Task<Answer> evaluate(std::string expression) override { co_return co_await eval(s_, std::move(expression)); }
  // The address that failed for Chromium's error page; while the page is
  // between two documents, the one it is on its way to.
  Task<Answer> address() override;

 private:
  PageSurface& s_;
};

struct Request {
  PageSurface& surface;
  const Json& params;
  std::string_view method;
  SurfaceScripts scripts{surface};
};

using Method = Task<Answer> (*)(Request&);

using tarn_core::browser::failure;
// How this family words a required param that is missing.
inline constexpr auto kMissing = tarn_core::browser::Missing::named;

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
