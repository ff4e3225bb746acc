#include "tarn_core/async/turns.hpp"

#include "tarn_core/async/sync.hpp"

#include <algorithm>

namespace tarn_core::async {

namespace {

// Takes `id` out of the key's line, wherever it stands, and drops the line
// once empty; wakes the waiters when the front changed. Called with the
// state's mutex held.
template <class State>
void leave(State& s, const std::string& key, std::uint64_t id) {
  auto it = s.lines.find(key);
  if (it == s.lines.end()) return;
  auto& line = it->second;
  const bool was_front = !line.empty() && line.front() == id;
  line.erase(std::remove(line.begin(), line.end(), id), line.end());
  if (line.empty()) s.lines.erase(it);
  // Every waiter looks again; only the new front goes on.
  if (was_front) s.waiters.wake_all();
}

}  // namespace

void Turns::Turn::end() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    leave(*s_, key_, id_);
  }
  s_ = nullptr;
}

Task<Turns::Turn> Turns::take(std::string key) {
  auto s = s_;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s->mutex);
    id = ++s->asked;
    s->lines[key].push_back(id);
  }
  auto mine = [&] {
    auto it = s->lines.find(key);
    return it != s->lines.end() && it->second.front() == id;
  };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (mine()) co_return Turn(s, std::move(key), id);
    }
    if (!co_await detail::wait(s, s->mutex, s->waiters, mine)) {
      // Cancelled: the place goes, and the turn with it when it had come.
      {
        std::lock_guard lock(s->mutex);
        leave(*s, key, id);
      }
      detail::throw_aborted();
    }
  }
}

std::size_t Turns::in_line(const std::string& key) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->lines.find(key);
  return it == s_->lines.end() ? 0 : it->second.size();
}

}  // namespace tarn_core::async
