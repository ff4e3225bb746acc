#pragma once
// A test's look at (or edit of) the daemon's tree, under the tree lock.

#include "daemon/inner.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/tree/session_state.hpp"

#include <memory>
#include <type_traits>

namespace tarn_test {

template <class F>
tarn_core::async::Task<std::invoke_result_t<F&, tarn_core::tree::SessionState&>> with_tree(
    std::shared_ptr<tarn_core::daemon::Inner> inner, F f) {
  auto g = co_await inner->session.lock();
  co_return f(*g);
}

}  // namespace tarn_test
