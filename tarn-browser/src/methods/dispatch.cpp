// The method table, the param readers, the error forms and the page access
// that every method shares.

#include "methods/internal.hpp"

#include "tarn_browser/surface/events.hpp"
#include "tarn_browser/surface/navigation.hpp"
#include "tarn_core/browser/wait.hpp"
#include "tarn_proto/browser_js.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tarn_browser::methods {

namespace {

Task<Answer> tabs(Request& r) { co_return co_await r.surface.tabs(r.params); }

Task<Answer> open(Request&) { co_return failure(err_unsupported("browser.open is routed by the daemon")); }

// What a method waits for before it acts: nothing; a navigation the page
// asked for itself (a form sent by the click before), which a new address
// would cut off; or the navigation last asked for, whatever it was, since
// the method acts on that document ("read" also says in its answer when it
// gave up waiting). "browser.wait" waits within its own limit.
enum class Before { nothing, page_asked, landed, read };
// Whether a method acts the way that may open a page (a click, a key, a
// script run with the user's gesture), and so answers once it is a tab.
enum class Opens : bool { no, pages };
// Whether a method takes the surface's turn at its input (see handle):
// input that only moves the view (`turn`); input that may set the page
// moving by itself through its handlers (`acts`), which the next request
// first learns about; or a change of what input goes to (`moves`: another
// document or tab), which comes between two inputs, never into one, so that
// each input goes to the document it was asked of. A caller's script needs
// no such care: what it asks for (a navigation, a window) Chromium reports
// before the script's own answer.
enum class Input { none, turn, acts, moves };
// Whether a request cut off by the loss of Chromium may be made again on
// the next Chromium's page: it only reads the page or the surface's logs,
// or sets the page as a person would again (an address, a reload, the
// zoom, a stop).
enum class Again : bool { no, yes };

struct MethodRow {
  std::string_view name;
  Method run;
  Before before;
  Input input;
  Opens opens;
  Again again;
};

constexpr auto kMethods = std::to_array<MethodRow>({
    {"browser.url", url, Before::read, Input::none, Opens::no, Again::yes},
    {"browser.get", get, Before::read, Input::none, Opens::no, Again::yes},
    {"browser.eval", eval_method, Before::read, Input::none, Opens::pages, Again::no},
    {"browser.snapshot", snapshot, Before::read, Input::none, Opens::no, Again::yes},
    {"browser.link_at", link_at, Before::read, Input::none, Opens::no, Again::yes},
    {"browser.goto", go_to, Before::page_asked, Input::moves, Opens::no, Again::yes},
    {"browser.back", back, Before::landed, Input::moves, Opens::no, Again::no},
    {"browser.forward", forward, Before::landed, Input::moves, Opens::no, Again::no},
    {"browser.reload", reload, Before::landed, Input::moves, Opens::no, Again::yes},
    {"browser.stop", stop, Before::nothing, Input::none, Opens::no, Again::yes},
    {"browser.zoom", zoom, Before::nothing, Input::none, Opens::no, Again::yes},
    {"browser.click", click, Before::read, Input::acts, Opens::pages, Again::no},
    {"browser.dblclick", dblclick, Before::read, Input::acts, Opens::pages, Again::no},
    {"browser.hover", hover, Before::read, Input::acts, Opens::no, Again::no},
    {"browser.type", type, Before::read, Input::acts, Opens::pages, Again::no},
    {"browser.fill", fill, Before::read, Input::acts, Opens::pages, Again::no},
    {"browser.press", press, Before::read, Input::acts, Opens::pages, Again::no},
    {"browser.select", select, Before::read, Input::acts, Opens::pages, Again::no},
    {"browser.scroll", scroll, Before::read, Input::turn, Opens::no, Again::no},
    {"browser.wait", wait, Before::nothing, Input::none, Opens::no, Again::yes},
    {"browser.screenshot", screenshot, Before::read, Input::none, Opens::no, Again::yes},
    {"browser.console", console, Before::nothing, Input::none, Opens::no, Again::yes},
    {"browser.errors", errors, Before::nothing, Input::none, Opens::no, Again::yes},
    {"browser.tabs", tabs, Before::nothing, Input::moves, Opens::no, Again::no},
    {"browser.open", open, Before::nothing, Input::none, Opens::no, Again::no},
});

const MethodRow* row_of(std::string_view method) {
  const auto row = std::ranges::find(kMethods, method, &MethodRow::name);
  return row == kMethods.end() ? nullptr : &*row;
}

// The tabs' list only reads.
bool lists_tabs(const MethodRow& row, const Json& params) {
  return row.run == tabs && params.is_object() && params.value("action", Json()) == "list";
}

// Whether the request takes the surface's turn at its input.
bool takes_turn(const MethodRow& row, const Json& params) {
  return row.input != Input::none && !lists_tabs(row, params);
}

// The request as its caller named it: "click", "goto", "tab new".
std::string said_as(const MethodRow& row, const Json& params) {
  std::string_view name = row.name;
  name.remove_prefix(std::string_view("browser.").size());
  if (row.run != tabs) return std::string(name);
  const Json action = params.is_object() ? params.value("action", Json()) : Json();
  return action.is_string() ? "tab " + action.get<std::string>() : std::string("tab");
}

// Chromium hands these calls to the page's renderer, and holds them while
// the page is between two documents.
bool needs_a_document(std::string_view method) { return method.starts_with("Runtime."); }

// The surface as a method that reads the page sees it: its first call into
// the page waits for the page to land. The wait comes after the params are
// read (they are read before any call), so a bad param fails at once.
class LandedPage final : public PageSurface {
 public:
  // `began`: when the request began; what it waited since, for its turn
  // at the page's input (`turn`, told of each input that goes), counts
  // against the wait for the page.
  LandedPage(PageSurface& s, Landing which, tarn_core::async::Clock::time_point began,
             tarn_core::async::Turns::Turn* turn = nullptr)
      : s_(s),
        which_(which),
        began_(began),
        turn_took_(std::chrono::duration_cast<std::chrono::milliseconds>(tarn_core::async::Clock::now() - began)),
        turn_(turn) {}

  bool still_loading() const { return still_loading_; }
  // Navigations given up by the time the page had landed for the request;
  // nothing when it never waited.
  std::optional<std::uint64_t> given_up_at_landing() const { return given_up_; }

  Task<Answer> page_call(std::string method, Json params) override {
    if (auto refused = co_await land(method)) co_return failure(std::move(*refused));
    co_return co_await s_.page_call(std::move(method), std::move(params));
  }
  Task<Answer> page_call_within(std::string method, Json params, std::chrono::milliseconds limit) override {
    if (auto refused = co_await land(method)) co_return failure(std::move(*refused));
    co_return co_await s_.page_call_within(std::move(method), std::move(params), after_landing(limit));
  }
  Task<Answer> bounded_call(std::string method, Json params, std::size_t max_reply) override {
    if (auto refused = co_await land(method)) co_return failure(std::move(*refused));
    co_return co_await s_.bounded_call(std::move(method), std::move(params), max_reply);
  }
  std::string evaluator_name(World world) const override { return s_.evaluator_name(world); }
  std::uint64_t own_work_mark() override { return s_.own_work_mark(); }
  // Once the page has landed, the read goes to a parsed document within
  // its bound; one whose landing gave up reads the page as it is.
  Task<Answer> own_evaluation(Json params, std::size_t max_reply, std::uint64_t mark, World world,
                              std::optional<tarn_core::async::Clock::time_point> read_began) override {
    if (auto refused = co_await land("Runtime.evaluate")) co_return failure(std::move(*refused));
    if (!still_loading_ && !read_began) read_began = began_;
    co_return co_await s_.own_evaluation(std::move(params), max_reply, mark, world, read_began);
  }
  std::uint64_t focus_lost() const override { return s_.focus_lost(); }
  void bound_calls(CallBounds bounds) override { s_.bound_calls(bounds); }
  std::optional<tarn_core::async::Clock::time_point> not_yielding_since() const override {
    return s_.not_yielding_since();
  }
  Task<std::string> recorded_url() override { co_return co_await s_.recorded_url(); }
  Task<std::string> recorded_title() override { co_return co_await s_.recorded_title(); }
  Task<void> navigation_started(std::string url) override { co_await s_.navigation_started(std::move(url)); }
  Task<void> navigation_failed(tarn_browser::surface::Navigation::FailedLoad failed) override {
    co_await s_.navigation_failed(std::move(failed));
  }
  Task<void> navigation_ended(std::string loader) override { co_await s_.navigation_ended(std::move(loader)); }
  Task<void> loading_stopped() override { co_await s_.loading_stopped(); }
  double zoom() const override { return s_.zoom(); }
  void set_zoom(double z) override { s_.set_zoom(z); }
  Task<Viewport> viewport() override { co_return co_await s_.viewport(); }
  Task<std::vector<Json>> read_log(PageLog log, bool clear) override { co_return co_await s_.read_log(log, clear); }
  Task<Answer> tabs(Json params) override { co_return co_await s_.tabs(std::move(params)); }
  Task<bool> until_landed(std::chrono::milliseconds limit, Landing which) override {
    co_return co_await s_.until_landed(limit, which);
  }
  void input_sent() override {
    // Input behind this request's waits as long as this one gets on.
    if (turn_ != nullptr) turn_->moved();
    s_.input_sent();
  }
  std::uint64_t page_changes() const override { return s_.page_changes(); }
  Task<bool> page_changed_since(std::uint64_t seen, std::chrono::milliseconds limit) override {
    co_return co_await s_.page_changed_since(seen, limit);
  }
  std::optional<std::string> between_documents() const override { return s_.between_documents(); }
  std::optional<tarn_core::async::Clock::time_point> under_way_since() const override { return s_.under_way_since(); }
  DialogMark dialog_mark() const override { return s_.dialog_mark(); }
  std::pair<std::uint64_t, std::string> navigations_given_up() const override { return s_.navigations_given_up(); }
  Task<void> until_left(std::chrono::milliseconds limit) override { co_await s_.until_left(limit); }
  Task<std::optional<InputSeen>> input_seen(std::chrono::milliseconds limit) override {
    co_return co_await s_.input_seen(limit);
  }
  Task<bool> dialog_since(DialogMark before) override { co_return co_await s_.dialog_since(before); }
  std::uint64_t documents() const override { return s_.documents(); }
  std::optional<tarn_browser::surface::Navigation> navigation() const override { return s_.navigation(); }
  Task<Arrival> arrival(std::uint64_t before, std::chrono::milliseconds limit) override {
    co_return co_await s_.arrival(before, limit);
  }
  // Counted from the document the page landed on, not one still coming.
  Task<std::expected<Arrival, RpcError>> navigate(std::string method, Json params,
                                                  std::chrono::milliseconds limit) override {
    if (auto refused = co_await land(method)) co_return std::unexpected(std::move(*refused));
    co_return co_await s_.navigate(std::move(method), std::move(params), after_landing(limit));
  }
  std::chrono::milliseconds waited_for_page() const override { return landing_took_; }
  std::optional<tarn_core::async::Clock::time_point> began() const override { return began_; }
  void waited_out(tarn_core::async::Clock::time_point since) override { s_.waited_out(std::min(since, began_)); }
  PopupMark popup_mark() const override { return s_.popup_mark(); }
  Task<Opened> opened(PopupMark before, std::chrono::milliseconds limit) override {
    co_return co_await s_.opened(before, limit);
  }
  Task<Document> document() override { co_return co_await s_.document(); }
  Task<Answer> input_call(Document aim, std::string method, Json params) override {
    if (auto refused = co_await land(method)) co_return failure(std::move(*refused));
    co_return co_await s_.input_call(std::move(aim), std::move(method), std::move(params));
  }

 private:
  // The first call waits for the page to land. Once that wait gave up on a
  // page still between two documents, a call Chromium would hold until a
  // document comes is not sent: the caller is told at once what it waits for.
  Task<std::optional<RpcError>> land(std::string_view method) {
    const std::chrono::milliseconds limit = after_landing(tarn_browser::surface::kLandingLimit);
    if (!waited_) {
      waited_ = true;
      const auto start = tarn_core::async::Clock::now();
      still_loading_ = !co_await s_.until_landed(limit, which_);
      landing_took_ = turn_took_ + std::chrono::duration_cast<std::chrono::milliseconds>(
                                    tarn_core::async::Clock::now() - start);
      given_up_ = s_.navigations_given_up().first;
    }
    if (!still_loading_ || !needs_a_document(method)) co_return std::nullopt;
    auto address = s_.between_documents();
    if (!address) co_return std::nullopt;
    // The request's bound, or what it waited in all when that was longer
    // (its turn behind input that got on); a wait cut short by the
    // navigation's own bound had that bound of the page.
    co_return still_on_its_way(*address, std::max(landing_took_, std::chrono::milliseconds(tarn_browser::surface::kLandingLimit)));
  }

  // What is left of a call's bound once the waits before it took their
  // share, at least kLeastNavigationLimit (see handle).
  std::chrono::milliseconds after_landing(std::chrono::milliseconds limit) const {
    return std::max(limit - std::max(landing_took_, turn_took_), std::min(limit, kLeastNavigationLimit));
  }

  PageSurface& s_;
  const Landing which_;
  const tarn_core::async::Clock::time_point began_;
  const std::chrono::milliseconds turn_took_;
  tarn_core::async::Turns::Turn* const turn_;
  bool waited_ = false;
  bool still_loading_ = false;
  std::chrono::milliseconds landing_took_{0};
  std::optional<std::uint64_t> given_up_;
};

}  // namespace

bool repeatable(std::string_view method) {
  const MethodRow* row = row_of(method);
  return row != nullptr && row->again == Again::yes;
}

static_assert(kInputTurnLimit == tarn_browser::surface::kLandingLimit);

tarn_core::async::Clock::time_point navigation_deadline(tarn_core::async::Clock::time_point began,
                                                        tarn_core::async::Clock::time_point ready) {
  return std::max(began + tarn_browser::surface::kLandingLimit, ready + kLeastNavigationLimit);
}

const std::vector<std::string_view>& method_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& row : kMethods) v.push_back(row.name);
    return v;
  }();
  return names;
}

namespace {
// DevTools' answers to a call into a document that was replaced before the
// call answered (by a navigation of the page's own, or another caller's):
// the first where the new document has a frame host of its own, the second
// where it takes over the old one's.
bool document_replaced(const RpcError& e) {
  return e.code == RpcErrorCode::Internal &&
         (e.message.find("Inspected target navigated or closed") != std::string::npos ||
          e.message.find("Execution context was destroyed") != std::string::npos);
}
}  // namespace

Task<Answer> handle(PageSurface& surface, std::string method, Json params) {
  const MethodRow* found = row_of(method);
  if (found == nullptr) co_return failure(err_unknown(method));
  // What the surface knows without the page is answered from its record
  // once the page has kept it waiting a moment; anything else gives the
  // page's scripts as long as a read may take.
  namespace yield = tarn_browser::surface;
  surface.bound_calls(CallBounds{method == "browser.url" ? yield::kQuickYieldLimit : yield::kYieldLimit, {}});
  const auto began = tarn_core::async::Clock::now();
  // Input takes the surface's turn before it looks at the page, and keeps
  // it until it is answered: what it sends, and the pages it opens, are
  // its own. The wait counts against the wait for the page; an input ahead
  // that holds the page for good is not waited for past the bound.
  tarn_core::async::Turns::Turn turn;
  if (takes_turn(*found, params)) {
    auto mine = co_await surface.input_turn(kInputTurnLimit);
    if (!mine) {
      // The input ahead waits on the page's next document, as this one
      // would: that is what the caller is told, whichever bound ends first.
      if (auto address = surface.between_documents()) co_return failure(still_on_its_way(*address, kInputTurnLimit));
      co_return failure(input_held_up(said_as(*found, params), kInputTurnLimit));
    }
    turn = std::move(*mine);
  }
  const PopupMark popups = surface.popup_mark();
  // Given up before the request acted (while it waited for the page, say)
  // is none of its doing.
  std::uint64_t given_up = surface.navigations_given_up().first;
  Answer answer;
  if (found->before == Before::nothing) {
    Request r{surface, params, method};
    answer = co_await found->run(r);
  } else {
    LandedPage page(surface, found->before == Before::page_asked ? Landing::page_asked : Landing::any, began,
                    &turn);
    Request r{page, params, method};
    answer = co_await found->run(r);
    // Said in the answer, so a caller knows what it read may be partial.
    if (found->before == Before::read && answer && page.still_loading() && answer->is_object())
      (*answer)["still_loading"] = true;
    if (auto at_landing = page.given_up_at_landing()) given_up = *at_landing;
  }
  // Said in the caller's words: what ran may have done part of its work.
  if (!answer && document_replaced(answer.error()))
    answer = failure(RpcError{RpcErrorCode::Busy, "the page went on to another document before the call answered; "
                                                  "what it ran there may have run in part"});
  // Also after a failure: the part that ran may have set the page moving.
  if (found->input == Input::acts) surface.input_sent();
  const auto acted = tarn_core::async::Clock::now();
  // A page the action opened is a tab by the time the caller is answered,
  // so the next step can switch to it; one that was a download, which
  // leaves none, is said instead.
  if (answer && answer->is_object() && found->opens == Opens::pages) {
    const Opened opened = co_await surface.opened(popups, kPopupLimit);
    if (opened.tab) (*answer)["opened_tab"] = *opened.tab;
    if (opened.download) (*answer)["opened_download"] = surface::bounded_text(*opened.download);
  }
  // An action that set the page off answers once it has left, or not,
  // within what is left of the popups' bound.
  if (answer && found->input == Input::acts) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(tarn_core::async::Clock::now() - acted);
    co_await surface.until_left(std::max(kPopupLimit - spent, std::chrono::milliseconds(0)));
    if (auto [count, said] = surface.navigations_given_up(); count != given_up)
      co_return failure(RpcError{RpcErrorCode::Busy, std::move(said)});
  }
  co_return answer;
}

Task<Opened> PageSurface::opened(PopupMark, std::chrono::milliseconds) { co_return Opened{}; }

Task<bool> PageSurface::until_landed(std::chrono::milliseconds, Landing) { co_return true; }

Task<bool> PageSurface::dialog_since(DialogMark) { co_return false; }

Task<std::optional<tarn_core::async::Turns::Turn>> PageSurface::input_turn(std::chrono::milliseconds) {
  co_return tarn_core::async::Turns::Turn();
}

Task<Document> PageSurface::document() { co_return Document{}; }

Task<Answer> PageSurface::input_call(Document, std::string method, Json params) {
  co_return co_await page_call(std::move(method), std::move(params));
}

Task<Answer> PageSurface::page_call_within(std::string method, Json params, std::chrono::milliseconds) {
  co_return co_await page_call(std::move(method), std::move(params));
}

Task<Arrival> PageSurface::arrival(std::uint64_t, std::chrono::milliseconds) { co_return Arrival{}; }

Task<std::expected<Arrival, RpcError>> PageSurface::navigate(std::string method, Json params,
                                                             std::chrono::milliseconds limit) {
  const std::uint64_t before = documents();
  auto sent = co_await page_call_within(std::move(method), std::move(params), limit);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await arrival(before, limit);
}

std::string PageSurface::evaluator_name(World) const { return std::string(tarn_proto::browser_js::kEvaluatorName); }

Task<Answer> PageSurface::bounded_call(std::string method, Json params, std::size_t) {
  co_return co_await page_call(std::move(method), std::move(params));
}

Task<Answer> PageSurface::own_evaluation(Json params, std::size_t max_reply, std::uint64_t mark, World,
                                         std::optional<tarn_core::async::Clock::time_point>) {
  // One world: a function of the mark is called there as an expression.
  if (auto declared = params.find("functionDeclaration"); declared != params.end()) {
    std::string expression = "(" + declared->get<std::string>() + ")(" + std::to_string(mark) + ")";
    params.erase("functionDeclaration");
    params.erase("arguments");
    params["expression"] = std::move(expression);
  }
  co_return co_await bounded_call("Runtime.evaluate", std::move(params), max_reply);
}

Task<bool> PageSurface::page_changed_since(std::uint64_t, std::chrono::milliseconds limit) {
  const auto pause = std::min<std::chrono::milliseconds>(limit, tarn_core::browser::kWaitPoll);
  co_await tarn_core::async::sleep(pause);
  co_return false;
}

// ---------------------------------------------------------------- errors and params

RpcError err_unknown(std::string_view method) {
  return {RpcErrorCode::UnknownMethod, "unknown browser method `" + std::string(method) + "`"};
}

namespace {
std::string address_or_page(std::string_view address) {
  return address.empty() ? std::string("a new page") : std::string(address);
}
long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

RpcError went_elsewhere(std::string_view asked, std::string_view shown) {
  return {RpcErrorCode::Busy, fmt::format("the page went on to {} before {} came; it shows {}", address_or_page(shown),
                                          asked, address_or_page(shown))};
}

RpcError went_elsewhere(std::string_view asked, std::string_view to, std::chrono::milliseconds waited) {
  return {RpcErrorCode::Busy,
          fmt::format("the page went on to {} before {} came; {} did not answer within {} s and the page is still "
                      "loading it",
                      address_or_page(to), asked, address_or_page(to), whole_seconds(waited))};
}

RpcError still_on_its_way(std::string_view address, std::chrono::milliseconds waited) {
  return {RpcErrorCode::Busy, fmt::format("the page is still loading {} after {} s and cannot be read until it arrives",
                                          address_or_page(address), whole_seconds(waited))};
}

RpcError not_answered(std::string_view address, std::chrono::milliseconds waited) {
  return {RpcErrorCode::Busy, fmt::format("{} did not answer within {} s; the page is still loading it",
                                          address_or_page(address), whole_seconds(waited))};
}

RpcError not_yielding(std::string_view address, std::chrono::milliseconds waited, Sent sent) {
  return {RpcErrorCode::Busy,
          fmt::format("the page {} is running a script that does not yield (no answer for {} s){}",
                      address_or_page(address), whole_seconds(waited),
                      sent == Sent::input ? "; what was sent to it may still reach it once it does"
                                          : ", and answers nothing until it does")};
}

RpcError input_held_up(std::string_view what, std::chrono::milliseconds waited) {
  return {RpcErrorCode::Busy, fmt::format("input sent to the page before this {} has not got on for {} s; nothing "
                                          "of this {} was sent",
                                          what, whole_seconds(waited), what)};
}

RpcError evaluation_outlasted(std::chrono::milliseconds limit, surface::OwnWork::Stands stands) {
  const long long s = whole_seconds(limit);
  switch (stands) {
    case surface::OwnWork::Stands::on_a_promise:
      return err_internal(fmt::format("the promise did not settle within {} s", s));
    case surface::OwnWork::Stands::held:
      return err_internal(fmt::format("the script has not returned within {} s, while the page answered other calls: "
                                      "it waits inside a call the browser has not answered (window.open waits so "
                                      "until its new window is ready)",
                                      s));
    case surface::OwnWork::Stands::unsaid:
    case surface::OwnWork::Stands::running:
      break;
  }
  return err_internal(fmt::format("the evaluation did not answer within {} s", s));
}

std::expected<std::string, RpcError> req(const Json& params, std::string_view key) {
  return tarn_core::browser::req(params, key, kMissing);
}

// ---------------------------------------------------------------- page access

namespace {
// The page's measure of a value it did not send: {over: bytes, cut}.
std::string too_large(const Json& measured) {
  const Json& over = measured["over"];
  const double mib = over.is_number() ? over.get<double>() / (1024.0 * 1024.0) : 0.0;
  const bool cut = measured.contains("cut") && measured["cut"] == true;
  return fmt::format("result too large: {}{:.1f} MiB (limit {} MiB)", cut ? "at least " : "", mib, kMaxResult >> 20);
}

// What DevTools may send for an evaluation: its bounded value and the
// message around it. The connection reads no more, whatever the page did.
constexpr std::size_t kMaxEvaluationReply = kMaxResult + 64 * 1024;

// By value, promises awaited, as a user gesture.
Json evaluation(Json params) {
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  params["userGesture"] = true;
  return params;
}

// The page has no evaluator of its own: the script answered null.
bool without_evaluator(const Json& res) {
  if (!res.is_object() || res.contains("exceptionDetails")) return false;
  auto result = res.find("result");
  if (result == res.end() || !result->is_object()) return false;
  auto value = result->find("value");
  return value != result->end() && value->is_null();
}

// How often an evaluation is made again when the page shown changed as it
// went (its tab, or Chromium itself made again, with an evaluator by
// another name).
constexpr int kEvaluatorLooks = 3;

}  // namespace

Task<Answer> eval(PageSurface& surface, std::string code, Code kind) {
  namespace js = tarn_proto::browser_js;
  // One round trip: the page's evaluator runs the code, measures its value
  // and sends it wrapped; tarn's own work is said to run while it does, so
  // that the time it takes is not held against the page's scripts. Named
  // as the page shown now names it: should another page be shown by the
  // time the call goes (another tab, or the page made again), it finds
  // none by that name, and the call is made again as that one names it.
  // The engine's own expressions go as one function of the mark, the same
  // text each time, which the page compiles once; a caller's script is its
  // own each time.
  const World world = kind == Code::script ? World::page : World::own;
  const auto evaluate = [&](js::Evaluator evaluator, const std::string& name) -> Task<Answer> {
    const std::uint64_t mark = surface.own_work_mark();
    Json params = kind == Code::script
                      ? Json{{"expression", js::bounded_script(code, kMaxResult, evaluator, name, mark)}}
                      : Json{{"functionDeclaration", js::bounded_function(code, kMaxResult, evaluator, name)},
                             {"arguments", Json::array({Json{{"value", mark}}})}};
    co_return co_await surface.own_evaluation(evaluation(std::move(params)), kMaxEvaluationReply, mark, world,
                                              std::nullopt);
  };
  Answer answer;
  for (int look = 1;; ++look) {
    const std::string name = surface.evaluator_name(world);
    answer = co_await evaluate(js::Evaluator::page, name);
    if (!answer || !without_evaluator(*answer)) break;
    if (look < kEvaluatorLooks && surface.evaluator_name(world) != name) continue;
    // A document made before it could be given its evaluator (where the
    // engine cannot hold a new page, or a caller's page of its own making)
    // gets one now, from the script: in the engine's own world one no
    // script of the page's reaches.
    answer = co_await evaluate(js::Evaluator::brought, name);
    break;
  }
  if (!answer) co_return answer;
  const Json& res = *answer;
  if (res.is_object() && res.contains("exceptionDetails")) {
    const Json& d = res["exceptionDetails"];
    std::string text = "evaluation failed";
    if (d.is_object()) {
      auto ex = d.find("exception");
      auto t = d.find("text");
      if (ex != d.end() && ex->is_object() && ex->contains("description") && (*ex)["description"].is_string())
        text = (*ex)["description"].get<std::string>();
      else if (ex != d.end() && ex->is_object() && ex->contains("value") && (*ex)["value"].is_string())
        text = (*ex)["value"].get<std::string>();  // a thrown text
      else if (t != d.end() && t->is_string())
        text = t->get<std::string>();
    }
    co_return failure(err_internal(std::move(text)));
  }
  Json result = res.is_object() ? res.value("result", Json()) : Json();
  if (result.is_object() && result.contains("value")) {
    Json& wrapped = result["value"];
    if (!wrapped.is_object()) co_return Json();
    if (wrapped.contains("over")) co_return failure(err_internal(too_large(wrapped)));
    if (wrapped.contains("deep")) co_return failure(err_internal("Object reference chain is too long"));
    // Without "v": a value DevTools sends as none (undefined, NaN, ...).
    if (auto v = wrapped.find("v"); v != wrapped.end()) co_return std::move(*v);
    co_return Json();
  }
  if (result.is_object() && result.value("subtype", Json()) == "error") {
    const Json desc = result.value("description", Json());
    co_return failure(err_internal(desc.is_string() ? desc.get<std::string>() : "evaluation error"));
  }
  co_return Json();
}

namespace {

// Chromium drops input to a page unsaid while the page shows a JavaScript
// dialog, and a page may open one after another. So whenever a dialog was
// open or opened as a press or release of a key or of the pointer went to
// a page that showed dialogs before, the page's document is asked whether
// it got it (it counts them where its scripts cannot reach, see
// PageSurface::input_seen), and it goes again until it did. A pointer's
// press or release counts as got when the document saw either its mouse or
// its pointer event: a page that cancels pointerdown sees no mouse event
// for it, yet runs its own handler each time the press comes. Where the
// document cannot say, or the page changed meanwhile (another document, a
// frame the input may have landed in), it went once: the page never gets
// it twice.
enum class Counted { no, press, release, keydown, keyup };

// How long, and how often, input goes again to a page that keeps a dialog
// open. A page that opens one every millisecond got about one in two on a
// quiet machine, fewer on a busy one.
constexpr std::chrono::milliseconds kInputLimit = surface::kLandingLimit;
constexpr int kInputTries = 50;
// How long the page may take to say what it counted.
constexpr std::chrono::milliseconds kCountLimit{2000};
// How long, and how often, a tab that closed under input is looked for
// among the surface's tabs until it is gone from them.
constexpr std::chrono::milliseconds kTabGoneLimit{2000};
constexpr std::chrono::milliseconds kTabGonePoll{10};

std::uint64_t count_of(const InputSeen& seen, Counted as) {
  switch (as) {
    case Counted::press: return seen.mousedown + seen.pointerdown;
    case Counted::release: return seen.mouseup + seen.pointerup + seen.pointercancel;
    case Counted::keydown: return seen.keydown;
    case Counted::keyup: return seen.keyup;
    case Counted::no: break;
  }
  return 0;
}

// One input event for the document `aim`, sent again while a dialog kept it
// from the page. `counted_as` is the DOM event the page counts for it;
// Counted::no for one that is never sent again (a pointer's move). The
// first failure of the call is the answer; `said` names the event when the
// dialogs kept it off for good. It does not go once the page shows another
// document than `aim`: not into a document that replaced it, nor to
// another tab. A key-up whose key-down went there is then done with: the
// page that had the key is gone (the key may well have sent it off, as
// Enter sends a form), and a key-up alone types nothing in the new one. A
// pointer's release is not: without it the press clicked nothing.
Task<std::expected<void, Unsent>> deliver(PageSurface& surface, const Document& aim, std::string method, Json params,
                                          Counted counted_as, const KeptOff& said) {
  std::optional<InputSeen> seen;
  if (counted_as != Counted::no && surface.dialog_mark().opened > 0) seen = co_await surface.input_seen(kCountLimit);
  const auto deadline = tarn_core::async::Clock::now() + kInputLimit;
  for (int tries = 1;; ++tries) {
    if (Document now = co_await surface.document(); !now.still(aim)) {
      // Gone once already: the page that had it is gone, and it went once.
      if (tries > 1 || counted_as == Counted::keyup) break;
      co_return std::unexpected(Unsent{std::nullopt, std::move(now)});
    }
    const DialogMark dialogs = surface.dialog_mark();
    const std::uint64_t changes = surface.page_changes();
    auto sent = co_await surface.input_call(aim, method, params);
    surface.input_sent();
    if (!sent) {
      // Its tab closed as it was sent (a crash says so itself): said with
      // the tab shown instead, once the surface has let the closed one go
      // (a moment after its page's session ended).
      if (sent.error().code == RpcErrorCode::NotFound && sent.error().message == kTabClosed) {
        const auto until = tarn_core::async::Clock::now() + kTabGoneLimit;
        for (;;) {
          Document now = co_await surface.document();
          if (now.session != aim.session) co_return std::unexpected(Unsent{std::nullopt, std::move(now)});
          if (tarn_core::async::Clock::now() >= until) break;
          co_await tarn_core::async::sleep(kTabGonePoll);
        }
      }
      co_return std::unexpected(Unsent{std::move(sent.error()), {}});
    }
    if (!seen || !co_await surface.dialog_since(dialogs)) break;
    auto now_seen = co_await surface.input_seen(kCountLimit);
    // Taken in with the answer: a document that came meanwhile counts
    // afresh, and a frame may have taken the input unseen.
    if (!now_seen || surface.page_changes() != changes || now_seen->frames != seen->frames) break;
    const std::uint64_t before = count_of(*seen, counted_as);
    const std::uint64_t after = count_of(*now_seen, counted_as);
    seen = now_seen;
    if (after != before) break;
    if (tries >= kInputTries || tarn_core::async::Clock::now() >= deadline)
      co_return std::unexpected(Unsent{kept_off(said), {}});
  }
  co_return std::expected<void, Unsent>();
}

}  // namespace

RpcError kept_off(const KeptOff& said) {
  std::string text = "the page kept a dialog open, and takes no input while one is: ";
  text += said.reached.empty() ? said.event + " did not reach it" : said.reached + " reached it, " + said.event + " did not";
  return {RpcErrorCode::Busy, std::move(text)};
}

RpcError went_on(const KeptOff& said, const Document& from, const Document& to, std::string_view got) {
  // Input goes to one tab: another one shown is named as such; a document
  // being left, by where the page is going.
  const bool tab = from.session != to.session;
  const std::string to_address = address_or_page(to.leaving ? to.going_to : to.address);
  const std::string there = tab ? fmt::format("another tab ({})", to_address) : to_address;
  const std::string who = tab ? "the surface" : "the page";
  std::string text;
  if (said.reached.empty())
    text = fmt::format("{} went on from {} to {} before {} was sent; nothing of it was sent", who,
                       address_or_page(from.address), there, said.event);
  else if (said.event.empty())
    text = fmt::format("{} went to {} as {} went on to {}", said.reached, address_or_page(from.address), who, there);
  else
    text = fmt::format("{} went to {}; {} went on to {} before {}, which was not sent", said.reached,
                       address_or_page(from.address), who, there, said.event);
  if (!got.empty()) text += "; " + std::string(got);
  // Addresses are the pages' to make long.
  return {RpcErrorCode::Busy, surface::bounded_text(std::move(text))};
}

Task<std::expected<void, Unsent>> dispatch_key(PageSurface& surface, Document aim, KeySpec key, std::uint32_t bits,
                                               KeptOff down, KeptOff up) {
  Json down_params = key_down_params(key, bits);
  auto sent = co_await deliver(surface, aim, "Input.dispatchKeyEvent", std::move(down_params), Counted::keydown, down);
  if (!sent) co_return sent;
  Json up_params = key_up_params(key, bits);
  auto released = co_await deliver(surface, aim, "Input.dispatchKeyEvent", std::move(up_params), Counted::keyup, up);
  if (!released) released.error().went = 1;
  co_return released;
}

Task<std::expected<void, Unsent>> dispatch_mouse(PageSurface& surface, Document aim, std::string type, double x,
                                                 double y, std::string button, std::uint32_t click_count,
                                                 std::uint32_t buttons, KeptOff said) {
  const Counted counted_as = type == "mousePressed"    ? Counted::press
                             : type == "mouseReleased" ? Counted::release
                                                       : Counted::no;
  Json params = mouse_params(type, x, y, button, click_count, buttons);
  co_return co_await deliver(surface, aim, "Input.dispatchMouseEvent", std::move(params), counted_as, said);
}

// ---------------------------------------------------------------- dialogs

Json dialog_answer(const Json& opening) {
  const bool leaving = opening.is_object() && opening.value("type", Json()) == "beforeunload";
  return Json{{"accept", leaving}};
}

std::string given_up_text(std::string_view given_up, std::string_view shown) {
  return surface::bounded_text("a dialog the page opened as it was left held its way to " + std::string(given_up) +
                               " up; it stays at " + std::string(shown));
}

Json given_up_entry(std::string text) {
  return Json{{"type", "dialog"}, {"level", "warning"}, {"text", std::move(text)}, {"timestamp", nullptr}};
}

Json dialog_entry(const Json& opening) {
  std::string type;
  std::string message;
  if (opening.is_object()) {
    if (auto t = opening.value("type", Json()); t.is_string()) type = t.get<std::string>();
    if (auto m = opening.value("message", Json()); m.is_string()) message = m.get<std::string>();
  }
  const bool leaving = type == "beforeunload";
  return Json{{"type", "dialog"},
              {"level", "info"},
              {"text", surface::bounded_text((type.empty() ? "" : type + " ") +
                                             (leaving ? "dialog accepted" : "dialog dismissed") +
                                             (message.empty() ? std::string() : ": " + message))},
              {"timestamp", nullptr}};
}

}  // namespace tarn_browser::methods
