/*
 * Implements the page interface over an optional connection and session: DevTools calls go to the
 * real session, while address, title, logs and loading state are plain fields that a test sets and
 * reads back. The string, log and counter fields share one mutex; the zoom is atomic, and the
 * connection and session are not changed after construction.
 */
#pragma once
// A page for the request methods that is one DevTools page session and a
// few plain fields, so the methods can be tried on a page created directly
// over a connection.

#include "tarn_browser/cdp/connection.hpp"
#include "tarn_browser/methods/methods.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tarn_browser::testing {

class CdpPage final : public methods::PageSurface {
 public:
  // Either argument may be left out to try the failure paths: without a connection calls answer
  // "chromium not running", and without a session "surface has no page". The connection is checked
  // first.
  CdpPage(std::optional<cdp::CdpConnection> conn, std::optional<std::string> session)
      : conn_(std::move(conn)), session_(std::move(session)) {}

  methods::Task<methods::Answer> page_call(std::string method, methods::Json params) override {
    if (!conn_) co_return std::unexpected(methods::err_internal("chromium not running"));
    if (!session_) co_return std::unexpected(methods::err_not_found("surface has no page"));
    auto r = co_await conn_->call(std::move(method), std::move(params), session_);
    if (!r) co_return std::unexpected(cdp::rpc_from_cdp(std::move(r.error())));
    co_return std::move(*r);
  }
  // Works as page_call does, but also hands the connection a limit for the reply's size. The time
  // limit has to be spelled out as kCallLimit because it comes before that argument.
  methods::Task<methods::Answer> bounded_call(std::string method, methods::Json params, std::size_t max_reply) override {
    if (!conn_) co_return std::unexpected(methods::err_internal("chromium not running"));
    if (!session_) co_return std::unexpected(methods::err_not_found("surface has no page"));
    auto r = co_await conn_->call(std::move(method), std::move(params), session_, cdp::CdpConnection::kCallLimit,
                                  max_reply);
    if (!r) co_return std::unexpected(cdp::rpc_from_cdp(std::move(r.error())));
    co_return std::move(*r);
  }
  methods::Task<std::string> recorded_url() override { co_return get(url_); }
  methods::Task<std::string> recorded_title() override { co_return get(title_); }
  methods::Task<void> navigation_started(std::string url) override {
    // The guard is held only up to co_return, with no co_await in between, so the coroutine never
    // suspends while it owns the mutex.
    std::lock_guard g(m_);
    loading_ = true;
    url_ = std::move(url);
    ++metas_;
    co_return;
  }
  methods::Task<void> loading_stopped() override {
    std::lock_guard g(m_);
    loading_ = false;
    ++metas_;
    co_return;
  }
  double zoom() const override { return zoom_.load(); }
  void set_zoom(double z) override { zoom_.store(z); }
  methods::Task<methods::Viewport> viewport() override { co_return methods::Viewport{1280, 800, 1.0f}; }
  methods::Task<std::vector<methods::Json>> read_log(methods::PageLog log, bool clear) override {
    std::lock_guard g(m_);
    auto& list = log == methods::PageLog::console ? console_ : errors_;
    // Copied and cleared under one lock, so an entry pushed from another thread is either in this
    // answer or still there for the next one.
    auto copy = list;
    if (clear) list.clear();
    co_return copy;
  }
  methods::Task<methods::Answer> tabs(methods::Json) override {
    co_return std::unexpected(methods::err_unsupported("no tabs here"));
  }

  // The names its evaluator goes by, one per asking, as a page that is
  // made again (a new session) names it anew; the last one stays. None:
  // the default name.
  void evaluator_names(std::vector<std::string> names) {
    std::lock_guard g(m_);
    names_ = std::move(names);
  }
  // Asking uses up a name although the method is const. With the names "a" and "b", three calls
  // give "a", "b", "b", since the last one is not removed.
  std::string evaluator_name(methods::World world) const override {
    std::lock_guard g(m_);
    if (names_.empty()) return PageSurface::evaluator_name(world);
    std::string name = names_.front();
    if (names_.size() > 1) names_.erase(names_.begin());
    return name;
  }

  void push(methods::PageLog log, methods::Json entry) {
    std::lock_guard g(m_);
    (log == methods::PageLog::console ? console_ : errors_).push_back(std::move(entry));
  }
  void set_recorded(std::string url, std::string title) {
    std::lock_guard g(m_);
    url_ = std::move(url);
    title_ = std::move(title);
  }
  bool loading() const {
    std::lock_guard g(m_);
    return loading_;
  }
  // Counts the calls of navigation_started and loading_stopped together, so one full load adds 2.
  int metas() const {
    std::lock_guard g(m_);
    return metas_;
  }
  const std::optional<std::string>& session() const { return session_; }

 private:
  // Takes the field by reference and copies it under the lock. The mutex is not recursive, so this
  // must not be called with m_ already held.
  std::string get(const std::string& s) const {
    std::lock_guard g(m_);
    return s;
  }
  std::optional<cdp::CdpConnection> conn_;
  std::optional<std::string> session_;
  mutable std::mutex m_;
  std::string url_ = "about:blank", title_;
  bool loading_ = false;
  int metas_ = 0;
  std::vector<methods::Json> console_, errors_;
  std::atomic<double> zoom_{1.0};
  mutable std::vector<std::string> names_;
};

}  // namespace tarn_browser::testing
