#pragma once
// Turns per key: one task holds a key's turn at a time, and the others get
// it in the order they asked. Whatever a holder does with the key over
// several awaits (a text typed into a terminal chunk by chunk) is not mixed
// with what the next holder does, while the holders of other keys go on.
//
//   Turns typing;
//   auto turn = co_await typing.take("%3");  // after every earlier turn of "%3"
//   ...                                      // the turn ends with `turn`
//
// Unlike Mutex, a turn is never taken ahead of one asked for earlier. A
// wait that is cancelled gives up its place without holding up the turns
// asked for after it.

#include "tarn_core/async/detail/wait_list.hpp"
#include "tarn_core/async/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarn_core::async {

class Turns {
  struct State {
    std::mutex mutex;
    struct Line {
      std::deque<std::uint64_t> turns;  // in the order asked, the holder first
      std::uint64_t moves = 0;          // times its holders said they got on
    };
    // Per key; a key without turns has no entry. Guarded by mutex.
    std::unordered_map<std::string, Line> lines;
    std::uint64_t asked = 0;  // guarded by mutex
    detail::WaitList waiters{mutex};
  };

 public:
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : s_(std::exchange(o.s_, nullptr)), key_(std::move(o.key_)), id_(o.id_) {}
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        end();
        s_ = std::exchange(o.s_, nullptr);
        key_ = std::move(o.key_);
        id_ = o.id_;
      }
      return *this;
    }
    ~Turn() { end(); }
    // Hands the key to the next in line.
    void end();
    // The holder got on with what it holds the turn for (a key of a long
    // text reached the page): a bounded wait behind it starts its bound
    // again.
    void moved();
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class Turns;
    Turn(std::shared_ptr<State> s, std::string key, std::uint64_t id)
        : s_(std::move(s)), key_(std::move(key)), id_(id) {}
    std::shared_ptr<State> s_;
    std::string key_;
    std::uint64_t id_ = 0;
  };

  Turns() : s_(std::make_shared<State>()) {}

  // The key's turn, once every turn of it asked for earlier has ended. The
  // place in line is taken before the first suspension, so of two calls the
  // one that starts first goes first.
  Task<Turn> take(std::string key);
  // The same, given up once the turn ahead has neither been handed on nor
  // moved (Turn::moved) for `stalled`: a line that moves is waited in
  // however long it is, one held up by a holder that does not get on is
  // left. Nothing when given up; the place in line goes then, as it does
  // with a cancelled wait.
  Task<std::optional<Turn>> take(std::string key, Clock::duration stalled);

  // The turns of the key held or waited for.
  std::size_t in_line(const std::string& key) const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tarn_core::async
