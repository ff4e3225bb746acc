#pragma once
// The "browser.*" request methods served by Chromium, written against the
// little they need of a surface: one DevTools call on its active page, its
// recorded address and title, its zoom factor and viewport, its page logs
// and its tabs.
//
//   PageSurface& s = ...;                       // the engine's surface, or a test page
//   auto answer = co_await methods::handle(s, "browser.eval", {{"script", "1+1"}});
//
// Every failure is one RpcError: unknown_method for a name outside the
// table, invalid_params for a missing or malformed param, not_found for a
// missing page, element or history entry, a load that failed and a wait
// that timed out, busy for a page that cannot answer yet (its server has
// not, or it keeps a dialog open), unsupported for "browser.open", internal
// for failures of Chromium, page scripts and file writes. Params are read
// before anything is sent, so a bad param changes nothing. A DevTools call
// waits for Chromium as long as the connection lets it (see
// cdp::CdpConnection::kCallLimit); a navigation is waited for up to
// surface::kLandingLimit.

#include "tarn_browser/input/keys.hpp"
#include "tarn_browser/surface/navigation.hpp"
#include "tarn_browser/surface/yield.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/turns.hpp"
#include "tarn_core/browser/method_params.hpp"
#include "tarn_proto/rpc.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_browser::methods {

using Json = nlohmann::json;
using tarn_proto::RpcError;
using Answer = std::expected<Json, RpcError>;
template <class T>
using Task = tarn_core::async::Task<T>;

// The size the page is laid out for: the running screencast's, else the
// surface's own at scale 1.
struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0f;
};

enum class PageLog { console, errors };

// Which navigation under way a request waits for before it acts.
enum class Landing {
  any,        // whatever was asked for last: the request acts on that document
  page_asked, // only one the page asked for itself, which the request would cut off
};

// The JavaScript dialogs a surface's pages opened and closed so far, taken
// before input: Chromium drops input to a page unsaid while it shows one.
struct DialogMark {
  std::uint64_t opened = 0;
  std::uint64_t closed = 0;
};

// What the shown document counted of the input it got (see
// tarn_proto::browser_js::input_seen_expr), and how many frames the
// surface's pages had attached by the time it said so.
struct InputSeen {
  std::uint64_t mousedown = 0;
  std::uint64_t mouseup = 0;
  std::uint64_t keydown = 0;
  std::uint64_t keyup = 0;
  std::uint64_t pointerdown = 0;
  std::uint64_t pointerup = 0;
  std::uint64_t pointercancel = 0;
  std::uint64_t frames = 0;
};

// One document of a surface's page: the tab it is in (by that tab's page
// session), which of the documents that tab committed it is, the address it
// was committed for, and whether the page has set off from it to another
// document (`leaving`, for `going_to`). An action's input goes to the
// document it found its element in, and to no other; nor to one being left,
// whose keys would be lost with it.
struct Document {
  std::string session;
  std::uint64_t number = 0;
  std::string address;
  bool leaving = false;
  std::string going_to;  // when leaving, as far as known
  // This is `aim`, shown and staying (the address is learnt as the page
  // goes; the document is its tab's nth).
  bool still(const Document& aim) const { return session == aim.session && number == aim.number && !leaving; }
  // Another document of the same tab came in place of `aim`'s.
  bool replaced(const Document& aim) const { return session == aim.session && number != aim.number; }
  // Nothing changed since `o` was taken.
  bool same_as(const Document& o) const { return session == o.session && number == o.number && leaving == o.leaving; }
};

// Where the pages a surface's pages opened stand, taken before an action:
// how many were announced, how many are being made tabs (or closed) and how
// many were settled so.
struct PopupMark {
  std::uint64_t opened = 0;
  std::uint64_t begun = 0;
  std::uint64_t settled = 0;
};

// What the pages an action opened came to, once it answers: the index of
// the last that is a tab of the surface, and the address of the last whose
// page was a download, which leaves no tab (Chromium closes the window it
// opened for it).
struct Opened {
  std::optional<std::size_t> tab;
  std::optional<std::string> download;
};

// Where a navigation a request asked for (a reload, a history step) stands
// once the request stops waiting for it.
struct Arrival {
  enum class Kind {
    arrived,        // a document of its own came (or it ended without one, as a 204 does)
    failed,         // Chromium's error page came instead, for `address`
    still_loading,  // no document yet: `address` has not answered
  };
  Kind kind = Kind::arrived;
  std::string address;
  // Arrived without a document of its own: a step within the document, or
  // a navigation that was cancelled (by a dialog of the page's, say).
  bool without_document = false;
};

// How one request bounds its calls into the page's document (evaluations,
// input, screenshots): a call gives up on a page whose scripts have left
// the question whether they yield unanswered for `yield_limit` (see
// tarn_browser/surface/yield.hpp), and none outlasts `until`.
struct CallBounds {
  std::chrono::milliseconds yield_limit = surface::kYieldLimit;
  std::optional<tarn_core::async::Clock::time_point> until;
};

// Where an evaluation runs in a page: among the page's own scripts (a
// caller's script, which is the page's to shape), or in a world of the
// engine's own, which no script of the page's reaches (tarn's own reads and
// actions: whatever the page replaced, they see what it shows).
enum class World : bool { page, own };

// What the methods use of one surface. Implementations are called from any
// worker thread and must not hold a lock across a DevTools call.
class PageSurface {
 public:
  virtual ~PageSurface() = default;

  // The bounds of this request's calls into the page. Pages that cannot
  // tell whether the page yields keep calls as they are.
  virtual void bound_calls(CallBounds) {}
  // Since when the page shown has not answered whether its scripts yield
  // (asked once a call waited on it); nothing when it has, or was not asked.
  virtual std::optional<tarn_core::async::Clock::time_point> not_yielding_since() const { return std::nullopt; }

  // One DevTools call on the active tab's session: "chromium not running"
  // (internal) without a connection, "surface has no page" (not_found)
  // without an active tab, else the DevTools answer through rpc_from_cdp.
  virtual Task<Answer> page_call(std::string method, Json params) = 0;
  // The same, waiting at most `limit` for Chromium's answer; past it the
  // call fails "page did not answer within {} s" (internal). Pages that
  // cannot bound a call keep this default, which waits as page_call does.
  virtual Task<Answer> page_call_within(std::string method, Json params, std::chrono::milliseconds limit);
  // As page_call, for a call whose reply may take at most `max_reply`
  // bytes: a longer one fails the call ("result too large (over {} MiB)")
  // and is not read. Pages that cannot bound a reply make it as page_call.
  virtual Task<Answer> bounded_call(std::string method, Json params, std::size_t max_reply);
  // The global the shown page keeps its evaluator in, in `world`
  // (tarn_proto::browser_js::bounded_expr). Pages of a caller's own making
  // keep the default name, and have one world.
  virtual std::string evaluator_name(World world) const;
  // A mark for an evaluation of tarn's own, whose evaluator then says when
  // it runs (tarn_proto::browser_js::tell_binding); 0, no mark, for pages
  // that cannot hear it, which keep this default.
  virtual std::uint64_t own_work_mark() { return 0; }
  // The evaluation (`params`: Runtime.evaluate's, or Runtime.callFunctionOn's
  // for a function of `mark`; as bounded_call) that carries `mark`, in
  // `world` of the page shown: while its evaluator says it runs, the page's
  // silence is this work's, not a script of the page's (see
  // surface::OwnWork). For a read that began at `read_began`, it goes only
  // to a document that is parsed, waiting for one (and going again where
  // the document went as it was sent, so nothing of it ran) until
  // surface::kLandingLimit past that; then it fails as still_on_its_way
  // says. Without, it goes to the document as it is. The default, of pages
  // with one world that do not follow navigation, calls a function with
  // the mark in an expression, as bounded_call.
  virtual Task<Answer> own_evaluation(Json params, std::size_t max_reply, std::uint64_t mark, World world,
                                      std::optional<tarn_core::async::Clock::time_point> read_began);
  // How often the guards of typed text in the surface's pages stopped a key
  // for an element that lost the focus (see
  // tarn_proto::browser_js::typing_begin_expr), or lost their watch to a
  // document rewritten. Pages without guards keep 0.
  virtual std::uint64_t focus_lost() const { return 0; }

  // The address and title last recorded for the surface.
  virtual Task<std::string> recorded_url() = 0;
  virtual Task<std::string> recorded_title() = 0;
  // A navigation was asked for: loading, the new address, page meta sent.
  virtual Task<void> navigation_started(std::string url) = 0;
  // One that Chromium answered as failed (`failed`, its address `url`):
  // started as above, and the reason kept for the error page it brings
  // (see surface::Navigation::load_failure). Pages that do not follow
  // navigation keep the default, which starts it.
  virtual Task<void> navigation_failed(surface::Navigation::FailedLoad failed) {
    co_await navigation_started(std::move(failed.address));
  }
  // Chromium answered the navigation with this loader as over without a
  // document: once the events the page sent before now are taken in, the
  // surface has it on its way no more. Pages that do not follow navigation
  // keep the default, which does nothing.
  virtual Task<void> navigation_ended(std::string loader) {
    (void)loader;
    co_return;
  }
  // Loading was stopped: not loading, page meta sent.
  virtual Task<void> loading_stopped() = 0;

  virtual double zoom() const = 0;
  virtual void set_zoom(double zoom) = 0;
  virtual Task<Viewport> viewport() = 0;

  // The log's entries, oldest first; emptied after the copy when `clear`.
  virtual Task<std::vector<Json>> read_log(PageLog log, bool clear) = 0;

  // "browser.tabs" with its params as given.
  virtual Task<Answer> tabs(Json params) = 0;

  // ---- Navigation. Pages that cannot follow it keep these defaults: they
  // never wait, and waits poll them.

  // Waits until the navigation last asked for on the shown page has landed
  // (its new document parsed), after first taking in every event the page
  // sent before now; at most `limit`. False when the limit passed first:
  // the page is then read as it is. With Landing::page_asked only a
  // navigation the page asked for itself (a link, a form, a script) is
  // waited for: one that a request gave an address may be replaced.
  virtual Task<bool> until_landed(std::chrono::milliseconds limit, Landing which = Landing::any);
  // Input went to the page by a way of its own (not a page script): it may
  // have started a navigation that the next read must wait for.
  virtual void input_sent() {}
  // Goes up whenever the shown page's navigation, document readiness or
  // address changes.
  virtual std::uint64_t page_changes() const { return 0; }
  // Waits until page_changes() is past `seen`, at most `limit`; false when
  // the limit passed first.
  virtual Task<bool> page_changed_since(std::uint64_t seen, std::chrono::milliseconds limit);
  // The address the shown page is on its way to while it is between two
  // documents: a navigation to another document has started and none of
  // its documents has come. Chromium holds every call into the page's
  // scripts meanwhile, however long the server takes; nothing otherwise.
  virtual std::optional<std::string> between_documents() const { return std::nullopt; }
  // Since when that navigation has been on its way with no document yet;
  // nothing when none is.
  virtual std::optional<tarn_core::async::Clock::time_point> under_way_since() const { return std::nullopt; }
  // Sends a call that moves the page (a reload, a history step) and waits
  // at most `limit` for where its navigation arrives: at a document (for
  // Chromium's error page, once it is parsed), or at its end without one.
  // The call's failure is the answer. The default tells arrival() the
  // documents() seen before the call.
  virtual Task<std::expected<Arrival, RpcError>> navigate(std::string method, Json params,
                                                          std::chrono::milliseconds limit);
  // How long the request waited for the page before its first call (see
  // handle); zero for pages that never wait.
  virtual std::chrono::milliseconds waited_for_page() const { return std::chrono::milliseconds(0); }
  // When the request began, before it waited for its turn at the page's
  // input or for the page: the bound of a navigation it asks for counts
  // from then (see navigation_deadline). Nothing for pages that never
  // wait, whose methods count from their own start.
  virtual std::optional<tarn_core::async::Clock::time_point> began() const { return std::nullopt; }
  // The request gave up on the navigation under way at its bound, which it
  // counted from `since`: a read after it counts that navigation's bound
  // from then too, so that the caller never waits it out twice. Pages that
  // cannot follow navigation keep the default, which does nothing.
  virtual void waited_out(tarn_core::async::Clock::time_point since) { (void)since; }
  // Documents the shown page has committed so far.
  virtual std::uint64_t documents() const { return 0; }
  // Where the shown page's navigation stands; nothing for pages that do
  // not follow it.
  virtual std::optional<surface::Navigation> navigation() const { return std::nullopt; }
  // After a call that moved the page, with documents() taken before it:
  // waits for its navigation as navigate() says. Pages that cannot follow
  // navigation have arrived at once.
  virtual Task<Arrival> arrival(std::uint64_t documents_before, std::chrono::milliseconds limit);

  // ---- Dialogs. Pages without them keep these defaults: input always
  // reaches the page.
  virtual DialogMark dialog_mark() const { return {}; }
  // Whether a dialog was open at `before` or opened since, once the events
  // the page sent before now are taken in: input sent meanwhile may have
  // been dropped.
  virtual Task<bool> dialog_since(DialogMark before);
  // Navigations of the page's own given up so far, each for a dialog that
  // held it up for good (see surface::Navigation::way_out), and what is
  // said of the latest.
  virtual std::pair<std::uint64_t, std::string> navigations_given_up() const { return {0, {}}; }
  // After an action: when it set the page off to another document of the
  // page's own asking, waits at most `limit` until that document has come
  // or its way was given up.
  virtual Task<void> until_left(std::chrono::milliseconds) { co_return; }
  // What the shown document counted of the input it got, in a world of the
  // engine's own, at most `limit`; `frames` is taken once the events the
  // page sent before its answer are taken in. Nothing when it cannot say
  // (or did not in time): input is then never sent again.
  virtual Task<std::optional<InputSeen>> input_seen(std::chrono::milliseconds) { co_return std::nullopt; }

  // ---- Input. A surface takes one input at a time (a request's or a
  // viewer's), in the order asked for. Pages that take input from nowhere
  // else keep the default, which gives an empty turn at once.

  // The surface's turn at its input, once every input asked for before it
  // has ended; nothing once the input ahead has held the turn for `limit`
  // without ending. The turn ends with the value.
  virtual Task<std::optional<tarn_core::async::Turns::Turn>> input_turn(std::chrono::milliseconds limit);

  // ---- Documents. Pages that cannot follow theirs keep these defaults:
  // one document for good, and input to it is a page call.

  // The document shown, once every event the page sent before now has been
  // taken in.
  virtual Task<Document> document();
  // One input call ("Input.*") for the document `aim` only: to its tab,
  // whichever tab is shown by then; a tab that went fails the call.
  virtual Task<Answer> input_call(Document aim, std::string method, Json params);

  // ---- Pages that actions open. Pages without tabs keep these defaults:
  // an action never waits for one.

  // Taken before an action.
  virtual PopupMark popup_mark() const { return {}; }
  // After an action: when the page announced pages it opens since `before`
  // (a window.open, a link to a new window), waits until each is a tab of
  // the surface or closed, then until the address each opened with has
  // answered (a download leaves no tab), and gives what they came to:
  // nothing when none became a tab. It waits at most `limit` for Chromium
  // to report each page, and once each is being made a tab, as long as a
  // read waits for a page (surface::kLandingLimit), for Chromium's part in
  // the answers too; each server is given kPopupAnswerLimit.
  virtual Task<Opened> opened(PopupMark before, std::chrono::milliseconds limit);
};

// ---- The dispatcher

// One request on a surface already found. Method names match exactly.
// A method that reads or acts on the page (everything but "browser.goto",
// stop, zoom, tabs, waits and the page logs) first waits, up to
// surface::kLandingLimit, for the navigation last asked for to land; when
// it has not by then, a read reads the page as it is and its answer says
// "still_loading": true. A page still between two documents by then has
// no document to read: "browser.url" and "browser.get" url answer the
// address it is loading, a screenshot shows what it still shows, and
// anything else that needs the page fails at once (busy, naming the
// address). History steps and reload wait the same way, since they move
// from the document last asked for (a step sent while that one is on its
// way would start from the one before it, or find its page between two
// documents); "browser.goto" waits only for a navigation the page asked for
// itself (a form an action sent), which it would cut off.
// That wait, and the wait for its turn at the page's input below, count
// against the bound of a request that then moves the page itself: its own
// navigation waits what is left of surface::kLandingLimit, but at least
// kLeastNavigationLimit, so such a request answers within one bound and
// that moment, never two bounds one after the other (see
// navigation_deadline). One that gave up on its navigation so leaves it
// counted from the request's start, which the reads after it wait no
// longer for either.
// An action whose page set off to another document and was held there for
// good by a dialog of its own, its way given up (see
// surface::Navigation::way_out), fails saying so (busy): it did not leave.
// Input (click, dblclick, hover, type, fill, press, select, scroll) takes
// the surface's turn first and keeps it until it is answered, so two inputs
// to one page never mix their events and each learns of the pages it
// opened alone; so do the requests that change what input goes to
// ("browser.goto", reload, the history steps, and the tabs' new, switch and
// close), so that each input goes to the document it was asked of. It waits
// as long as the input ahead
// gets on (each event it sends reaches the page); one held up by an input
// ahead that has neither ended nor got on for kInputTurnLimit fails (busy,
// see input_held_up; still_on_its_way when the page is between two
// documents then, which is what holds the input ahead too) having sent
// nothing, and the wait counts against its wait for the page.
// An element action's events go to the document it found its element in,
// and to no other (see dispatch_key, dispatch_mouse): should the page show
// another document before anything counted went (a press, a key, a text),
// the element is looked up again in that one, a few times at most; after,
// nothing more is sent and the action fails saying what went where, and
// what the new document says it got (busy, see went_on). So does one whose
// last key or release went as the page went on, when the new document says
// it got some of it.
// An action that opened a page (click, dblclick, type, fill, press, select,
// eval) answers once that page is a tab and its address has answered (see
// PageSurface::opened), and says which tab in "opened_tab"; one whose
// address was a download is no tab, and is named in "opened_download"
// instead. "browser.goto", "browser.reload" and the history steps
// wait for their navigation up to surface::kLandingLimit ("browser.goto"
// until the document it came to is parsed, too): a load that failed is an
// error naming the address and Chromium's reason (not_found), and one whose
// document has not come by then is one too (busy), while the page goes on
// loading it. A call whose document was replaced before it
// answered (DevTools' "Inspected target navigated or closed") fails busy,
// "the page went on to another document before the call answered; what it
// ran there may have run in part".
Task<Answer> handle(PageSurface& surface, std::string method, Json params);

inline constexpr std::chrono::milliseconds kPopupLimit{2000};
// How long the server of the address a popup opened with is given to
// answer, from the moment the popup asked it, before the action that
// opened the popup answers all the same (naming it, still loading): one on
// the same machine answers in milliseconds.
inline constexpr std::chrono::milliseconds kPopupAnswerLimit{2000};
// What a navigation a request asks for is given at the least, however long
// the request first waited for the page's own (see handle): Chromium
// accepts an address whose server answers in a few milliseconds.
inline constexpr std::chrono::milliseconds kLeastNavigationLimit{2000};
// Until when a request that moves the page waits for the navigation it
// asks for: its bound (surface::kLandingLimit) counted from when it
// `began`, before its turn at the page's input and its wait for the page,
// and at least kLeastNavigationLimit from when those waits ended (`ready`).
tarn_core::async::Clock::time_point navigation_deadline(tarn_core::async::Clock::time_point began,
                                                        tarn_core::async::Clock::time_point ready);

// The method names served, in table order ("browser.open" included).
const std::vector<std::string_view>& method_names();

// As long as a read waits for its page (surface::kLandingLimit).
inline constexpr std::chrono::milliseconds kInputTurnLimit{10000};

// Whether a request cut off by the loss of Chromium may be made again,
// whole, on the page the next Chromium makes: it only reads, or sets the
// page as a person would again (goto, reload, zoom, stop). Any other may
// have done part of its work on the page that was lost.
bool repeatable(std::string_view method);

// ---- Page access shared by the methods

// The most JSON an evaluation's value may take. Chromium takes seconds per
// ten MiB to send a value, and the page answers nothing else meanwhile: a
// larger value is measured in the page and never sent (see
// tarn_proto::browser_js::bounded_expr), and the connection reads no reply
// to an evaluation much longer than that, whatever the page did.
inline constexpr std::uint64_t kMaxResult = 32u * 1024 * 1024;

// What a page script is: one of the engine's own expressions, or a caller's
// script, which may hold statements and declarations. A script runs as an
// expression when it compiles as one, else as global code through an
// indirect eval (its value the completion value of its last statement).
enum class Code : bool { expression, script };

// Evaluates the code in the page (promises awaited) and gives its value:
// an expression of the engine's in its own world (World::own), a caller's
// script among the page's own (World::page). One DevTools call, but when
// the page shown changed as it went (it is made again as the page shown
// then names its evaluator), and where the page has no evaluator (one is
// brought along). The value: null for undefined or what cannot be sent by value; an
// exception or an error value fails with code internal and its
// description; a value past kMaxResult fails with code internal, "result
// too large: {} MiB (limit {} MiB)" (with "at least " before the size when
// the page stopped counting once past the limit), one nested past 1000
// levels with "Object reference chain is too long".
Task<Answer> eval(PageSurface& surface, std::string code, Code kind = Code::expression);

// How an answer names an input event that the page's dialogs kept from it
// however often it went (see dispatch_key): what of the same action had
// reached the page before it (empty when nothing had), and the event.
struct KeptOff {
  std::string reached;
  std::string event;
};
// Busy: "the page kept a dialog open, and takes no input while one is: "
// then "{event} did not reach it", or "{reached} reached it, {event} did
// not".
RpcError kept_off(const KeptOff& said);

// An action's input went only to the document it acts on, `from`, and the
// page showed another, `to`, before `said.event` went (see went_on): Busy,
// "{reached} went to {from}; the page went on to {to} before {event}, which
// was not sent", or with nothing reached, "the page went on from {from} to
// {to} before {event} was sent; nothing of it was sent", or with no event
// left, "{reached} went to {from} as the page went on to {to}"; for another
// tab shown, "the surface went on to another tab ({to})". `got`, when not
// empty, follows after "; ": what `to` says it got.
RpcError went_on(const KeptOff& said, const Document& from, const Document& to, std::string_view got = {});

// A call whose tab closed as it went (the page closed it, or a close of
// its tab), while the surface stays (not_found).
inline constexpr std::string_view kTabClosed = "the tab shown closed as the call went; `tab list` shows the tabs left";

// Why an input event did not go: its call failed (`error`), or the page
// showed another document, `now`, than the action's before it went.
// `went`: events of the same press that had gone before (a key's down).
struct Unsent {
  std::optional<RpcError> error;
  Document now;
  std::size_t went = 0;
};

// A key press, down then up, to the document `aim` only; no key-up follows
// a failed key-down. Each goes again while the page's dialogs keep it off,
// and never once the page got it; `down` and `up` name each should the
// dialogs keep it off for good. No key-down goes once the page shows
// another document than `aim`, and no key-up either: one whose key-down
// went is done with.
Task<std::expected<void, Unsent>> dispatch_key(PageSurface& surface, Document aim, KeySpec key,
                                               std::uint32_t bits, KeptOff down, KeptOff up);
// One mouse event in page pixels, without modifiers, to the document `aim`
// only; a press or release goes again as a key does, `said` naming it.
Task<std::expected<void, Unsent>> dispatch_mouse(PageSurface& surface, Document aim, std::string type, double x,
                                                 double y, std::string button, std::uint32_t click_count,
                                                 std::uint32_t buttons, KeptOff said);

// ---- Errors: the forms every browser method family shares, and the name
// of a method outside this table.

RpcError err_unknown(std::string_view method);
// A page still between two documents once a read waited `waited` for it
// (busy): "the page is still loading {address} after {} s and cannot be read
// until it arrives".
RpcError still_on_its_way(std::string_view address, std::chrono::milliseconds waited);
// A navigation asked for whose document has not come within `waited`
// (busy): "{address} did not answer within {} s; the page is still loading
// it".
RpcError not_answered(std::string_view address, std::chrono::milliseconds waited);
// A navigation asked for, to `asked`, that another navigation (the page's
// own, mostly) replaced before its document came (busy): "the page went on
// to {shown} before {asked} came; it shows {shown}", or, while that one has
// not answered within `waited` either, "the page went on to {to} before
// {asked} came; {to} did not answer within {} s and the page is still
// loading it".
RpcError went_elsewhere(std::string_view asked, std::string_view shown);
RpcError went_elsewhere(std::string_view asked, std::string_view to, std::chrono::milliseconds waited);
// A page whose scripts have not yielded for `waited` (busy): "the page
// {address} is running a script that does not yield (no answer for {} s)",
// then ", and answers nothing until it does", or for input sent to it,
// "; what was sent to it may still reach it once it does".
enum class Sent : bool { nothing, input };
RpcError not_yielding(std::string_view address, std::chrono::milliseconds waited, Sent sent = Sent::nothing);
// A request in the surface's input line (`what`, as its caller named it:
// "click", "goto", "tab new") held up by an input ahead of it that neither
// ended nor got on for `waited` (busy): "input sent to the page before this
// {click} has not got on for {} s; nothing of this {click} was sent".
RpcError input_held_up(std::string_view what, std::chrono::milliseconds waited);
// An evaluation left unanswered for `limit` by a page that answered other
// calls meanwhile (internal), saying what it waited for as its evaluator
// told (`stands`): "the promise did not settle within {} s" for a promise
// its code gave; "the script has not returned within {} s, while the page
// answered other calls: it waits inside a call the browser has not
// answered (window.open waits so until its new window is ready)" for code
// that ran and did not come back; else "the evaluation did not answer
// within {} s".
RpcError evaluation_outlasted(std::chrono::milliseconds limit, surface::OwnWork::Stands stands);
using tarn_core::browser::err_internal;
using tarn_core::browser::err_invalid;
using tarn_core::browser::err_not_found;
using tarn_core::browser::err_unsupported;

// ---- Param readers, shared with the methods over page steps (see
// tarn_core/browser/method_params.hpp).

using tarn_core::browser::count;
using tarn_core::browser::flag;
using tarn_core::browser::integer;
using tarn_core::browser::number;
using tarn_core::browser::pstr;
// A JSON string, else invalid_params "missing required param `{key}`".
std::expected<std::string, RpcError> req(const Json& params, std::string_view key);

// ---- Pages that did not load as asked

// What "browser.url" adds for Chromium's error page, from the code the page
// shows and the HTTP status its navigation came with (0 for none):
// {"http_status": n} for an HTTP error answered without a page of the
// server's ("HTTP ERROR 404"; also when the page does not show its code yet,
// its script not having run, and the navigation came with status n >= 400),
// else {"load_error": "net::ERR_..."} (or "unknown reason" when the page
// shows no code).
Json load_outcome(std::string_view code, std::int64_t status);

// ---- Zoom

// The zoom factors a step moves between, ascending.
inline constexpr double kZoomSteps[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3};
inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 3;

// Only the step's sign counts: 0 resets to 1, else the neighbouring zoom
// step in that direction, a factor between steps moving to the nearest one.
double step_zoom(std::int64_t step, double zoom);

// ---- JavaScript dialogs

// A page's alert, confirm, prompt or beforeunload dialog stops its scripts,
// so every later evaluation on that page would wait for it for good. The
// engine answers each as it opens: "Page.handleJavaScriptDialog" params that
// dismiss alert, confirm and prompt (confirm gives false, prompt null) and
// accept beforeunload, so the navigation or close that raised it goes on.
Json dialog_answer(const Json& opening_params);
// The console entry that records a dialog answered this way.
Json dialog_entry(const Json& opening_params);
// What is said of a navigation of the page's own that a dialog it opened
// as it was left held up for good, given up for the address shown; and the
// console entry that records it.
std::string given_up_text(std::string_view given_up, std::string_view shown);
Json given_up_entry(std::string text);

}  // namespace tarn_browser::methods
