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
  auto& line = it->second.turns;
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

void Turns::Turn::moved() {
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  auto it = s_->lines.find(key_);
  if (it == s_->lines.end() || it->second.turns.empty() || it->second.turns.front() != id_) return;
  ++it->second.moves;
  s_->waiters.wake_all();
}

Task<Turns::Turn> Turns::take(std::string key) {
  auto s = s_;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s->mutex);
    id = ++s->asked;
    s->lines[key].turns.push_back(id);
  }
  auto mine = [&] {
    auto it = s->lines.find(key);
    return it != s->lines.end() && it->second.turns.front() == id;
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

namespace {

// Where a key's line stands for one waiting in it: who holds the turn, and
// how often holders said they got on.
struct Standing {
  std::uint64_t holder = 0;
  std::uint64_t moves = 0;
  friend bool operator==(const Standing&, const Standing&) = default;
};

// Until the key's line no longer stands at `seen`; ends by an exception
// when cancelled. The key's line holds a turn of the caller's meanwhile.
template <class State>
Task<void> until_moved(std::shared_ptr<State> s, std::string key, Standing seen) {
  auto moved = [&] {
    const auto& line = s->lines.find(key)->second;
    return Standing{line.turns.front(), line.moves} != seen;
  };
  // The wait list is every key's: a wake-up may be another line's.
  for (;;) {
    if (!co_await detail::wait(s, s->mutex, s->waiters, moved)) detail::throw_aborted();
    std::lock_guard lock(s->mutex);
    if (moved()) co_return;
  }
}

}  // namespace

Task<std::optional<Turns::Turn>> Turns::take(std::string key, Clock::duration stalled) {
  auto s = s_;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s->mutex);
    id = ++s->asked;
    s->lines[key].turns.push_back(id);
  }
  // The place goes unless the turn was handed out, also when the wait is
  // cancelled.
  struct Place {
    State& s;
    const std::string& key;
    std::uint64_t id;
    bool kept = false;
    ~Place() {
      if (kept) return;
      std::lock_guard lock(s.mutex);
      leave(s, key, id);
    }
  } place{*s, key, id};
  // Called with the mutex held: the line holds this turn until it leaves.
  auto standing = [&] {
    const auto& line = s->lines.find(key)->second;
    return Standing{line.turns.front(), line.moves};
  };
  for (;;) {
    Standing seen;
    {
      std::lock_guard lock(s->mutex);
      seen = standing();
    }
    if (seen.holder != id) (void)co_await timeout(stalled, until_moved(s, key, seen));
    std::lock_guard lock(s->mutex);
    const Standing now = standing();
    if (now.holder == id) {
      place.kept = true;
      co_return Turn(s, std::move(key), id);
    }
    if (now == seen) co_return std::nullopt;
  }
}

std::size_t Turns::in_line(const std::string& key) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->lines.find(key);
  return it == s_->lines.end() ? 0 : it->second.turns.size();
}

}  // namespace tarn_core::async
