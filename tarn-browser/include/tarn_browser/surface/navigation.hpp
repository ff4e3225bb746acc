#pragma once
// Where one page's document stands, learnt from Chromium's own events on the
// page's session: a navigation the page asked for (a link, a form), one
// started by anyone, the commit of the new document, and its
// DOMContentLoaded and load. A read waits until the navigation last asked
// for has landed, so it acts neither on the document going away nor on half
// of the new one.
//
//   Navigation nav(target_id);          // a page target's main frame has its id
//   bool changed = nav.on_event("Page.frameStartedNavigating", params, now);
//   if (!nav.landed(now)) ...           // wait for the next change, or until nav.gives_up_at()
//
// Pure: no clock, no lock, no I/O. The surface keeps one per tab under its
// tabs lock and wakes whoever waits when on_event says something changed.
// The surface's session must have "Page.setLifecycleEventsEnabled" on.
//
// What Chromium sends, and what it means here (main frame only):
//   Page.frameRequestedNavigation  the page asked to go elsewhere in this tab   -> requested
//   Page.frameStartedNavigating    a navigation to another document started    -> started
//   Page.frameNavigated            the new document replaced the old one       -> committed
//   Page.lifecycleEvent DOMContentLoaded / load
//                                  the document of its loader is parsed /
//                                  loaded (one of a document no longer shown
//                                  changes nothing)                            -> landed
//   Page.domContentEventFired, Page.loadEventFired
//                                  the same, for a tab whose lifecycle events
//                                  have not come, or a document not yet known
//                                  by its loader: they name no document
//   Page.frameStoppedLoading       nothing further comes (failed, cancelled,
//                                  a reply without a page such as 204)         -> landed
//                                  unless it ends the loading of a document
//                                  whose load came (the one shown, or the one
//                                  an earlier navigation committed meanwhile):
//                                  each load is followed by one such end;
//                                  one that may end the loading of a
//                                  navigation replaced before it committed
//                                  lands only if no commit follows soon
//   Page.downloadWillBegin         the reply was handed to the downloads: no
//                                  document comes of it (download())
// Same-document navigations (fragments, history.pushState) never wait.
//
// Chromium may also drop a navigation without a word: one the page asked
// for, when the document that asked is replaced by another navigation's
// before it comes. What tells it is Chromium itself, which holds every
// call into the page while a navigation to another document is on its
// way (once the page left has let it go): a call sent after a start,
// answered once another navigation's document came, or once it turned
// into a download, and before any document or end of its own was seen,
// says it is over (not_under_way).

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/browser/address.hpp"
#include "tarn_proto/rpc.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarn_browser::surface {

class Navigation {
 public:
  using Clock = tarn_core::async::Clock;

  enum class Phase {
    landed,     // the document shown is the one last asked for, parsed
    requested,  // the page asked for a navigation that has not started yet
    started,    // a navigation to another document is under way
    committed,  // its document has replaced the old one and is being parsed
  };

  // A request that no start follows within this is taken as dropped (a
  // navigation the browser refused before it began).
  static constexpr std::chrono::seconds kStartGrace{5};
  // The end of a loading that came while a navigation replaced one that
  // had neither committed nor ended: Chromium ends the old one's loading
  // once the new one is answered, and commits it at once after; a
  // navigation whose own loading that was (a reply without content) lands
  // when no commit follows within this.
  static constexpr std::chrono::seconds kStrayStopGrace{2};

  // A page on its first document (about:blank), parsed and loaded.
  explicit Navigation(std::string main_frame = {});
  // A page another page opened, taken as it stands when its events start
  // to arrive: its navigation may be under way, or its document committed
  // and still being parsed. It counts as not yet parsed until its
  // DOMContentLoaded (which Chromium repeats for a document past it once
  // lifecycle events are switched on) or the end of its loading, unless a
  // navigation starting there (which Chromium repeats for one under way
  // once the page's events are switched on) takes over.
  static Navigation opened(std::string main_frame);

  // One event of the page's session; true when what waiters look at
  // changed (the phase, the document, its readiness, or its address).
  bool on_event(std::string_view method, const nlohmann::json& params, Clock::time_point now);

  Phase phase() const { return phase_; }
  // Reads act on the document last asked for: nothing is on its way, or a
  // request was dropped (kStartGrace passed without a start), or loading
  // ended and no commit followed (kStrayStopGrace).
  bool landed(Clock::time_point now) const;
  // The navigation under way, if any, was asked for by the page itself (a
  // link followed, a form sent, a script that moved it), not by a request
  // that gave it an address: another such request must not cut it off.
  bool by_page() const { return by_page_; }
  // Landed, or what is on its way was not asked for by the page.
  bool page_settled(Clock::time_point now) const { return !by_page_ || landed(now); }
  // When a request not yet started, or a navigation whose loading may
  // have ended, stops holding reads back; none otherwise.
  std::optional<Clock::time_point> gives_up_at() const;
  // Since when a navigation to another document has been on its way with
  // no answer yet (phase started); none in other phases. A read's wait for
  // it is bounded from then, not from each read: once that bound has gone
  // by, a read answers at once what the surface knows.
  std::optional<Clock::time_point> under_way_since() const;
  // A request that may have set the navigation under way off gave up on it
  // at its bound, counted from `since` (when the request began, before it
  // waited for its turn): the navigation counts as under way since then
  // when it started later, so that a read after the request does not wait
  // for it again. True when that changed anything.
  bool waited_out(Clock::time_point since);

  // Navigations to another document started so far: the number of the
  // last names the one under way (see not_under_way).
  std::uint64_t starts() const { return starts_; }
  // Chromium answered a call into the page that was sent while navigation
  // number `start` was under way, and every event the page sent before that
  // answer has been taken in: when a document of another navigation came
  // after it started, or it turned into a download, and the answer names
  // the document shown (by its `loader`;
  // empty when it names none), that navigation is over without a document
  // or an end of its own, and that document is read as it stands. True
  // when that changed anything.
  bool not_under_way(std::uint64_t start, std::string_view loader);

  // Whether the document of the navigation with this loader came (one of
  // the last kCommitsKept commits), or that navigation is still on its way.
  static constexpr std::size_t kCommitsKept = 8;
  bool came(std::string_view loader) const;
  bool on_its_way(std::string_view loader) const {
    return phase_ == Phase::started && !loader.empty() && pending_loader_ == loader;
  }

  // Where a navigation known by its loader (one asked for from outside,
  // whose start was seen) stands against the document shown:
  enum class Course {
    unknown,     // its start is not among the last kCommitsKept
    on_its_way,  // no document of its own yet, and nothing said it is over
    came,        // the document shown is its own
    sent_on,     // its document came, and the page went on from it (a
                 // navigation that document asked for)
    replaced,    // the document shown is another navigation's, one that
                 // started after it and came instead of it, or one that its
                 // own document did not ask for that committed over it (the
                 // document it left may set one off as it goes)
    ended,       // over without a document (Chromium said so), and none
                 // replaced it: the document shown is the one it set off from
  };
  Course course_of(std::string_view loader) const;
  // Chromium answered the navigation with this loader as over without a
  // document (cancelled, a reply without content, a download): when it is
  // the one under way, the document shown is read as it stands. True when
  // that changed anything.
  bool ended(std::string_view loader);
  // The page asked for, or started, a navigation of its own after the one
  // with this loader started: that one may have cut it off.
  bool page_went_on_after(std::string_view loader) const;

  // The document shown has fired DOMContentLoaded / load.
  bool dom_ready() const { return dom_ready_; }
  bool loaded() const { return loaded_; }
  // Commits of new documents seen so far.
  std::uint64_t documents() const { return documents_; }
  // The document shown is Chromium's error page for a load that failed;
  // `address` is the one it was committed for (the address that failed,
  // for the error page), empty before the first commit.
  bool error_page() const { return error_page_; }
  const std::string& address() const { return address_; }
  // Chromium answered the navigation asked for (its `loader`, when known,
  // else its `address`) with this reason ("net::ERR_CONNECTION_REFUSED"):
  // its error page, once shown, says it (see load_failure). Kept until a
  // document other than an error page comes.
  struct FailedLoad {
    std::string loader;
    std::string address;
    std::string reason;
    friend bool operator==(const FailedLoad&, const FailedLoad&) = default;
  };
  void load_failed(FailedLoad failed);
  // The reason Chromium gave for the error page shown, when its navigation
  // was asked for with an address; none otherwise.
  std::optional<std::string> load_failure() const;
  // The address the last navigation of the tab turned out to be a
  // download of, which shows no document; none once another has started.
  const std::optional<std::string>& download() const { return download_; }
  // The last navigation to another document ended without one of its own
  // (a download, a reply without content, a failure Chromium shows no page
  // for, one cancelled): the document shown is the one it set off from.
  bool ended_without_document() const {
    return ended_without_document_ || (phase_ == Phase::started && stopped_at_.has_value());
  }
  // The address a navigation under way (phase started) goes to, when its
  // start said; empty in other phases.
  std::string heading_to() const { return phase_ == Phase::started ? heading_to_ : std::string(); }
  // What to ask Chromium for when the navigation under way is held up for
  // good (a dialog of the document being left that cannot be answered):
  // the address it goes to when asking for it again changes nothing (one
  // asked for from outside, or the page's own GET of its own origin); else
  // the address of the document shown, giving the page's own navigation
  // up (a form's POST, whose body cannot be sent again, or another origin,
  // whose checks the page's own request passes and a new one skips).
  // Nothing without a navigation under way.
  struct WayOut {
    std::string address;
    std::optional<std::string> given_up;  // the address of the page's own navigation, when given up
    friend bool operator==(const WayOut&, const WayOut&) = default;
  };
  std::optional<WayOut> way_out() const;
  const std::string& main_frame() const { return main_frame_; }

  friend bool operator==(const Navigation&, const Navigation&) = default;

 private:
  bool is_main(const nlohmann::json& params, const char* key = "frameId") const;
  bool document_event(bool dom_ready, bool load, const std::string* loader);

  std::string main_frame_;
  Phase phase_ = Phase::landed;
  std::string pending_loader_;  // of the navigation started or committed, when known
  std::string heading_to_;      // the address of the navigation last started
  std::uint64_t starts_ = 0;
  // An earlier navigation's document came while the one under way was on
  // its way (see the commit of an earlier navigation in on_event).
  bool overtaken_ = false;
  bool by_page_ = false;
  bool posts_ = false;          // the page's own navigation sends a form's POST
  Clock::time_point requested_at_{};
  Clock::time_point started_at_{};  // of the navigation last started
  std::string document_loader_;  // of the document shown, once known
  // The last commits, by documents_ (number: the value of documents_ it made).
  struct Commit {
    std::string loader;
    std::uint64_t number = 0;
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  std::array<Commit, kCommitsKept> commits_{};
  // The last starts of navigations to another document, by starts_: which
  // number each was, and how many documents had come by then.
  struct Start {
    std::string loader;
    std::uint64_t number = 0;
    std::uint64_t documents = 0;
    // documents_ when the document shown asked for it; none for one that
    // came with an address from outside, or from a document already left
    // (whose asking Chromium no longer reports).
    std::optional<std::uint64_t> asked_at;
    friend bool operator==(const Start&, const Start&) = default;
  };
  std::array<Start, kCommitsKept> starts_seen_{};
  const Start* start_of(std::string_view loader) const;
  const Commit* commit_of(std::string_view loader) const;
  void note_ended(std::string_view loader);
  // The navigation under way is over without a document of its own;
  // `another_came`: another navigation's document came meanwhile.
  void over_without_its_document(bool another_came);
  // Loaders of the last navigations Chromium said were over without a document.
  std::array<std::string, kCommitsKept> ended_{};
  std::uint64_t ended_count_ = 0;
  // starts_ and documents_ when the page last asked for a navigation of
  // its own.
  std::optional<std::uint64_t> asked_at_start_;
  std::uint64_t asked_documents_ = 0;
  // A document's load came and the end of its loading has not: that end is
  // its own, not that of a navigation under way by then.
  bool stop_owed_ = false;
  // The navigation last started has neither committed nor ended its loading.
  bool unended_start_ = false;
  // The navigation under way replaced such a one: the next end of loading
  // may be that one's.
  bool stray_stop_ = false;
  // When such an end came, the navigation under way not having committed.
  std::optional<Clock::time_point> stopped_at_;
  // The tab's loading was seen to start (a page another page opened is
  // seen from the middle).
  bool loading_seen_ = true;
  // The tab's lifecycle events come (they name the document of each).
  bool lifecycle_events_ = false;
  bool dom_ready_ = true;
  bool loaded_ = true;
  std::uint64_t documents_ = 0;
  bool error_page_ = false;
  std::string address_;
  std::optional<std::string> download_;
  bool ended_without_document_ = false;
  // The last navigation asked for that failed.
  std::optional<FailedLoad> failed_load_;
};

// How long a read waits for a navigation to land before it reads the page
// as it is (and says so): long enough for a slow page on a loaded machine,
// short enough that a page which never finishes does not hold a caller up
// for long.
inline constexpr std::chrono::seconds kLandingLimit{10};

// Chromium's own page for a load that failed: what the page shows then,
// not the address it was asked for.
bool is_error_page(std::string_view url);

// The address of a main frame that committed (a "Page.frameNavigated"
// frame): the one it could not load, for Chromium's error page.
std::string committed_url(const nlohmann::json& frame);

// Where "Page.getNavigationHistory" says the page stands: the index of its
// current entry (0 when not given), the last index (-1 for no entries) and
// the current entry's address, when there is one.
struct HistoryPlace {
  std::int64_t current = 0;
  std::int64_t last = 0;
  std::optional<std::string> url;
  std::optional<std::string> title;  // the current entry's, as Chromium keeps it
};

// The most a page's history may take as Chromium answers it: far above 50
// entries (as many as it keeps) of everyday addresses and titles, and far
// below 50 addresses of the 2 MiB Chromium lets an address be. A longer
// answer is not read: the call fails.
inline constexpr std::size_t kMaxHistoryReply = 16u * 1024 * 1024;
HistoryPlace history_place(const nlohmann::json& history);

// What Chromium answered to "Page.navigate".
struct NavigateReply {
  std::optional<std::string> loader;      // the new document's, for a cross-document navigation
  std::optional<std::string> error_text;  // such as "net::ERR_CONNECTION_REFUSED"
  bool download = false;                  // the address gave a download, not a page
  friend bool operator==(const NavigateReply&, const NavigateReply&) = default;
};
NavigateReply read_navigate_reply(const nlohmann::json& result);

// The failure a caller is told when Chromium did not load `url`, or none:
// a navigation that loaded is fine, and so is an answer with an HTTP error
// status (a browser shows either the server's page or, for an empty one,
// its own). A download is a failure: the page stays where it was.
std::optional<std::string> navigation_failure(std::string_view url, const NavigateReply& reply);

// The same as a request error (not_found), for the caller of a navigation.
std::optional<tarn_proto::RpcError> navigate_error(std::string_view url, const nlohmann::json& result);

// Chromium's error text for an address it cannot parse at all ("Cannot
// navigate to invalid URL"), whatever wraps it.
bool is_invalid_url_error(std::string_view text);
// The failure of a call that got no answer within its limit ("page did not
// answer within {} s"), whatever wraps it.
bool is_unanswered(std::string_view text);
// The message for such an address (shared with the daemon, which refuses
// what cannot be an address before it makes anything).
using tarn_core::browser::invalid_url_message;

// An address as a person types it into an address bar, made one Chromium
// can load (see tarn_core/browser/address.hpp).
using tarn_core::browser::with_scheme;

}  // namespace tarn_browser::surface
