#include "tarn_browser/surface/navigation.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tarn_browser::surface {

using nlohmann::json;

namespace {

const json& field(const json& obj, const char* key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

const std::string* text_field(const json& obj, const char* key) {
  const json& v = field(obj, key);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

}  // namespace

Navigation::Navigation(std::string main_frame) : main_frame_(std::move(main_frame)) {}

Navigation Navigation::opened(std::string main_frame) {
  Navigation nav(std::move(main_frame));
  nav.phase_ = Phase::committed;
  nav.dom_ready_ = nav.loaded_ = false;
  // Its document may have loaded before its events came: the load Chromium
  // then tells again has no end of loading to follow.
  nav.loading_seen_ = false;
  return nav;
}

bool Navigation::is_main(const json& params, const char* key) const {
  const std::string* frame = text_field(params, key);
  return frame != nullptr && !main_frame_.empty() && *frame == main_frame_;
}

bool Navigation::landed(Clock::time_point now) const {
  if (phase_ == Phase::landed) return true;
  if (const auto at = gives_up_at()) return now >= *at;
  return false;
}

std::optional<Navigation::Clock::time_point> Navigation::gives_up_at() const {
  if (phase_ == Phase::requested) return requested_at_ + kStartGrace;
  if (phase_ == Phase::started && stopped_at_) return *stopped_at_ + kStrayStopGrace;
  return std::nullopt;
}

std::optional<Navigation::Clock::time_point> Navigation::under_way_since() const {
  if (phase_ != Phase::started) return std::nullopt;
  return started_at_;
}

bool Navigation::waited_out(Clock::time_point since) {
  if (phase_ != Phase::started || since >= started_at_) return false;
  started_at_ = since;
  return true;
}

// The document shown fired DOMContentLoaded or load. `loader` is the
// event's, when it names one: an event of a document that is no longer
// shown changes nothing. The page-wide events name no document: once the
// tab's lifecycle events (which do) are known to come, and the document
// shown is known by its loader, those say it, and a late page-wide event of
// the document being replaced is not taken for the new one's.
bool Navigation::document_event(bool dom_ready, bool load, const std::string* loader) {
  if (loader == nullptr && lifecycle_events_ && !document_loader_.empty()) return false;
  const bool of_pending = loader != nullptr && !pending_loader_.empty() && *loader == pending_loader_ &&
                          (phase_ == Phase::started || phase_ == Phase::committed);
  if (of_pending && phase_ == Phase::started) {
    // Its commit went by unseen (it came before the tab was known).
    document_loader_ = *loader;
    dom_ready_ = loaded_ = false;
    ++documents_;
    phase_ = Phase::committed;
  }
  const bool of_shown = loader == nullptr || document_loader_.empty() || *loader == document_loader_;
  if (!of_shown) return false;
  bool changed = false;
  if ((dom_ready || load) && !dom_ready_) dom_ready_ = changed = true;
  if (load && !loaded_) {
    loaded_ = changed = true;
    // The end of its loading is reported next, whatever is under way by
    // then, and is not the end of that.
    stop_owed_ = loading_seen_;
  }
  if (phase_ == Phase::committed && dom_ready_) {
    phase_ = Phase::landed;
    pending_loader_.clear();
    by_page_ = false;
    changed = true;
  }
  return changed;
}

bool Navigation::on_event(std::string_view method, const json& params, Clock::time_point now) {
  if (method == "Page.frameRequestedNavigation") {
    if (!is_main(params)) return false;
    // Only a navigation of this tab replaces its document.
    const std::string* disposition = text_field(params, "disposition");
    if (disposition != nullptr && *disposition != "currentTab") return false;
    phase_ = Phase::requested;
    requested_at_ = now;
    stopped_at_.reset();
    pending_loader_.clear();
    by_page_ = true;
    const std::string* reason = text_field(params, "reason");
    posts_ = reason != nullptr && *reason == "formSubmissionPost";
    asked_at_start_ = starts_;
    asked_documents_ = documents_;
    return true;
  }
  if (method == "Page.frameStartedNavigating") {
    if (!is_main(params)) return false;
    const std::string* type = text_field(params, "navigationType");
    if (type != nullptr && (*type == "sameDocument" || *type == "historySameDocument")) return false;
    const std::string* loader = text_field(params, "loaderId");
    // The page's own navigations are asked for first; one that starts
    // unasked came with an address from outside (goto, reload, history).
    by_page_ = phase_ == Phase::requested;
    if (!by_page_) posts_ = false;
    ++starts_;
    overtaken_ = false;
    // The one it replaces had neither its document nor the end of its
    // loading: Chromium may end that loading once this one is answered,
    // just before this one's commit.
    stray_stop_ = std::exchange(unended_start_, true);
    stopped_at_.reset();
    phase_ = Phase::started;
    started_at_ = now;
    download_.reset();
    ended_without_document_ = false;
    pending_loader_ = loader != nullptr ? *loader : std::string();
    if (!pending_loader_.empty()) {
      starts_seen_[starts_ % kCommitsKept] =
          Start{pending_loader_, starts_, documents_, by_page_ ? std::optional(asked_documents_) : std::nullopt};
    }
    const std::string* url = text_field(params, "url");
    heading_to_ = url != nullptr ? *url : std::string();
    return true;
  }
  if (method == "Page.frameNavigated") {
    const json& frame = field(params, "frame");
    if (!field(frame, "parentId").is_null()) return false;
    if (const std::string* id = text_field(frame, "id")) {
      if (main_frame_.empty()) main_frame_ = *id;
      if (*id != main_frame_) return false;
    }
    const std::string* loader = text_field(frame, "loaderId");
    document_loader_ = loader != nullptr ? *loader : std::string();
    ++documents_;
    commits_[documents_ % kCommitsKept] = Commit{document_loader_, documents_};
    // Whichever navigation committed, the loading that ends next is its
    // document's, and ends as any document's does.
    stray_stop_ = false;
    stopped_at_.reset();
    ended_without_document_ = false;
    const std::string* shown = text_field(frame, "url");
    error_page_ = shown != nullptr && is_error_page(*shown);
    address_ = committed_url(frame);
    if (!error_page_) failed_load_.reset();
    // The commit of a navigation before the one under way: Chromium answers
    // a navigation once it commits, and the renderer's report of that
    // commit may come after the next navigation has started. The new
    // document is shown, and what was asked for last is still on its way.
    if (phase_ == Phase::started && !pending_loader_.empty() && !document_loader_.empty() &&
        document_loader_ != pending_loader_) {
      dom_ready_ = loaded_ = false;
      // Should the page have asked for the one under way, from the document
      // this one replaced, Chromium may drop it without a word.
      overtaken_ = true;
      return true;
    }
    overtaken_ = false;
    unended_start_ = false;
    const std::string* type = text_field(params, "type");
    if (type != nullptr && *type == "BackForwardCacheRestore") {
      // A document brought back whole: it was parsed long ago.
      dom_ready_ = loaded_ = true;
      phase_ = Phase::landed;
      pending_loader_.clear();
      by_page_ = false;
      return true;
    }
    dom_ready_ = loaded_ = false;
    phase_ = Phase::committed;
    pending_loader_ = document_loader_;
    return true;
  }
  if (method == "Page.lifecycleEvent") {
    if (!is_main(params)) return false;
    lifecycle_events_ = true;
    const std::string* name = text_field(params, "name");
    if (name == nullptr) return false;
    const bool dcl = *name == "DOMContentLoaded";
    const bool load = *name == "load";
    if (!dcl && !load) return false;
    return document_event(dcl, load, text_field(params, "loaderId"));
  }
  if (method == "Page.domContentEventFired") return document_event(true, false, nullptr);
  if (method == "Page.loadEventFired") return document_event(false, true, nullptr);
  if (method == "Page.frameStartedLoading") {
    if (is_main(params)) loading_seen_ = true;
    return false;
  }
  if (method == "Page.frameStoppedLoading") {
    if (!is_main(params)) return false;
    // The end of the loading of a document whose load came: the one shown,
    // or the one a commit just replaced.
    if (std::exchange(stop_owed_, false)) return false;
    if (phase_ == Phase::started && !download_ && std::exchange(stray_stop_, false)) {
      // Perhaps the end of the loading this navigation replaced, perhaps
      // its own end without a document: its commit, which follows the
      // former at once, tells them apart, or the time it does not come in.
      stopped_at_ = now;
      return true;
    }
    unended_start_ = false;
    if (phase_ == Phase::landed) return false;
    // Loading is over and the document that was asked for never came (a
    // failure Chromium shows no page for, a reply without content, a
    // download, a cancelled navigation): the one shown stays.
    ended_without_document_ = phase_ == Phase::started;
    if (ended_without_document_) note_ended(pending_loader_);
    phase_ = Phase::landed;
    pending_loader_.clear();
    by_page_ = false;
    return true;
  }
  if (method == "Page.navigatedWithinDocument") return is_main(params);
  if (method == "Page.downloadWillBegin") {
    if (!is_main(params)) return false;
    const std::string* url = text_field(params, "url");
    download_ = url != nullptr ? *url : heading_to_;
    return true;
  }
  return false;
}

bool Navigation::came(std::string_view loader) const { return commit_of(loader) != nullptr; }

void Navigation::load_failed(FailedLoad failed) { failed_load_ = std::move(failed); }

std::optional<std::string> Navigation::load_failure() const {
  if (!error_page_ || !failed_load_) return std::nullopt;
  const bool its_own = failed_load_->loader.empty() ? failed_load_->address == address_
                                                    : failed_load_->loader == document_loader_;
  if (!its_own) return std::nullopt;
  return failed_load_->reason;
}

namespace {
// The latest entry of a ring of commits or starts made by the navigation
// with this loader; none for an empty loader.
template <class Entry, std::size_t N>
const Entry* latest_of(const std::array<Entry, N>& ring, std::string_view loader) {
  if (loader.empty()) return nullptr;
  const Entry* found = nullptr;
  for (const Entry& e : ring)
    if (e.loader == loader && (found == nullptr || e.number > found->number)) found = &e;
  return found;
}
}  // namespace

const Navigation::Commit* Navigation::commit_of(std::string_view loader) const { return latest_of(commits_, loader); }

const Navigation::Start* Navigation::start_of(std::string_view loader) const { return latest_of(starts_seen_, loader); }

Navigation::Course Navigation::course_of(std::string_view loader) const {
  const Start* mine = start_of(loader);
  if (mine == nullptr) return Course::unknown;
  if (document_loader_ == loader) return Course::came;
  // The document shown, by the start of its navigation. One whose start
  // went by unseen (it came before the tab was known) is judged by when it
  // came.
  const Start* shown = start_of(document_loader_);
  const Commit* shown_commit = commit_of(document_loader_);
  if (const Commit* own = commit_of(loader)) {
    if (shown == nullptr) return Course::sent_on;
    return shown->asked_at && *shown->asked_at >= own->number ? Course::sent_on : Course::replaced;
  }
  // Its document never came: what came after it started, of a navigation
  // that started after it, took its place. An earlier navigation's
  // document may still come before it.
  if (!on_its_way(loader)) {
    if (shown != nullptr ? shown->number > mine->number
                         : shown_commit != nullptr && shown_commit->number > mine->documents)
      return Course::replaced;
    if (std::ranges::find(ended_, loader) != ended_.end()) return Course::ended;
  }
  return Course::on_its_way;
}

void Navigation::note_ended(std::string_view loader) {
  if (loader.empty() || std::ranges::find(ended_, loader) != ended_.end()) return;
  ended_[ended_count_++ % kCommitsKept] = std::string(loader);
}

void Navigation::over_without_its_document(bool another_came) {
  ended_without_document_ = !another_came;
  note_ended(pending_loader_);
  overtaken_ = false;
  stray_stop_ = unended_start_ = false;
  stopped_at_.reset();
  by_page_ = false;
  // The document shown (one another navigation brought while this one was
  // on its way, or the one it set off from) is read as it stands, parsed or
  // not yet.
  phase_ = dom_ready_ ? Phase::landed : Phase::committed;
  pending_loader_ = dom_ready_ ? std::string() : document_loader_;
}

bool Navigation::ended(std::string_view loader) {
  note_ended(loader);
  if (!on_its_way(loader)) return false;
  over_without_its_document(false);
  return true;
}

bool Navigation::page_went_on_after(std::string_view loader) const {
  const Start* mine = start_of(loader);
  if (mine == nullptr) return false;
  return starts_ > mine->number || (asked_at_start_ && *asked_at_start_ >= mine->number);
}

bool Navigation::not_under_way(std::uint64_t start, std::string_view loader) {
  if (phase_ != Phase::started || start != starts_) return false;
  // Chromium answers at once while the page is still asked whether it may
  // be left, before it holds calls for the navigation: only a document of
  // another navigation committed since, or the navigation turned into a
  // download, makes the answer say it is over.
  if (!overtaken_ && !download_) return false;
  if (!loader.empty() && !document_loader_.empty() && loader != document_loader_) return false;
  over_without_its_document(overtaken_);
  return true;
}

namespace {
// "scheme://host:port" of an http or https address, as written; empty for
// any other.
std::string web_origin(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return {};
  const auto rest = url.substr(colon + 3);
  std::string host(rest.substr(0, rest.find_first_of("/?#")));
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.empty()) return {};
  return scheme + "://" + host;
}
}  // namespace

std::optional<Navigation::WayOut> Navigation::way_out() const {
  if (phase_ != Phase::started) return std::nullopt;
  if (!by_page_) {
    if (heading_to_.empty()) return std::nullopt;
    return WayOut{heading_to_, std::nullopt};
  }
  const std::string to = web_origin(heading_to_);
  if (!posts_ && !to.empty() && to == web_origin(address_)) return WayOut{heading_to_, std::nullopt};
  if (address_.empty()) return std::nullopt;
  return WayOut{address_, heading_to_};
}

HistoryPlace history_place(const json& history) {
  HistoryPlace place;
  if (!history.is_object()) return place;
  const json c = history.value("currentIndex", json());
  if (c.is_number_integer() && !c.is_number_unsigned())
    place.current = c.get<std::int64_t>();
  else if (c.is_number_unsigned() && c.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    place.current = static_cast<std::int64_t>(c.get<std::uint64_t>());
  const json e = history.value("entries", json());
  if (!e.is_array()) return place;
  place.last = static_cast<std::int64_t>(e.size()) - 1;
  if (place.current >= 0 && place.current <= place.last) {
    const json& entry = e[static_cast<std::size_t>(place.current)];
    if (entry.is_object()) {
      if (auto u = entry.find("url"); u != entry.end() && u->is_string()) place.url = u->get<std::string>();
      if (auto t = entry.find("title"); t != entry.end() && t->is_string()) place.title = t->get<std::string>();
    }
  }
  return place;
}

NavigateReply read_navigate_reply(const json& result) {
  NavigateReply r;
  if (const std::string* loader = text_field(result, "loaderId")) r.loader = *loader;
  if (const std::string* error = text_field(result, "errorText"); error != nullptr && !error->empty())
    r.error_text = *error;
  r.download = field(result, "isDownload") == true;
  return r;
}

bool is_error_page(std::string_view url) { return url.starts_with("chrome-error:"); }

std::string committed_url(const json& frame) {
  if (const std::string* tried = text_field(frame, "unreachableUrl"); tried != nullptr && !tried->empty()) return *tried;
  const std::string* url = text_field(frame, "url");
  return url != nullptr ? *url : std::string();
}

std::optional<std::string> navigation_failure(std::string_view url, const NavigateReply& reply) {
  // Chromium hands the reply to its downloads and leaves the page where it
  // was: the address was never shown.
  if (reply.download) return "could not load " + std::string(url) + ": it is a download, not a page";
  if (!reply.error_text) return std::nullopt;
  if (*reply.error_text == "net::ERR_HTTP_RESPONSE_CODE_FAILURE") return std::nullopt;
  return "could not load " + std::string(url) + ": " + *reply.error_text;
}

std::optional<tarn_proto::RpcError> navigate_error(std::string_view url, const json& result) {
  auto failure = navigation_failure(url, read_navigate_reply(result));
  if (!failure) return std::nullopt;
  return tarn_proto::RpcError{tarn_proto::RpcErrorCode::NotFound, std::move(*failure)};
}

bool is_invalid_url_error(std::string_view text) { return text.find("Cannot navigate to invalid URL") != std::string_view::npos; }

bool is_unanswered(std::string_view text) { return text.find(" did not answer within ") != std::string_view::npos; }

}  // namespace tarn_browser::surface
