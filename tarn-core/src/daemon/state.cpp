// Loading and saving the tree, and the two tasks that turn bursts of
// change notices into one save and one tree message.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"
#include "daemon/plan.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_core/scrollback/scrollback.hpp"
#include "tarn_core/tree/state_file.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarn_core::daemon {

using namespace std::chrono_literals;

namespace {

// The longest a change waits for its save while notices keep coming.
constexpr auto kSaveAtLatest = 2s;
// A failed save is tried again after this, doubling up to kLastRetry.
constexpr auto kFirstRetry = 1s;
constexpr auto kLastRetry = 10s;
// Failures of a streak logged whatever their reason; later ones, once per
// kFailureLogEvery unless the reason changes.
constexpr std::size_t kFailuresAlwaysLogged = 6;
constexpr auto kFailureLogEvery = 60s;
// After a save, the persister rests this many times as long as it took.
constexpr int kSaveShare = 19;
// The shortest window of the tree broadcaster, and how many times as long
// as its last snapshot took a window lasts at least.
constexpr auto kTreeWindow = 50ms;
constexpr auto kTreeWindowAtMost = 1s;
constexpr int kTreeShare = 20;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // Non-blocking: a FIFO put there must not hang the start. A link is not
  // followed: it is not a state file this daemon wrote.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

FileSeen seen_as(const struct stat& st) {
  return FileSeen{st.st_dev, st.st_ino, st.st_size,
                  static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Writes the whole buffer to a new 0600 file; the error is the system's.
// Whatever is at the path already (a leftover, or a link planted there) is
// removed first and never written through; a failed write removes what it
// wrote, so a full disk is not kept full by half a state file. `durable`:
// on the disk before this returns. `made`, when given, receives the file
// as written (a rename changes what it says of the time).
std::optional<std::string> write_private_file(const std::filesystem::path& path, const std::string& bytes,
                                              bool durable = false, FileSeen* made = nullptr) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  std::optional<std::string> err;
  std::size_t off = 0;
  while (!err && off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = std::strerror(n == 0 ? EIO : errno);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (!err && durable && ::fsync(fd) != 0) err = std::strerror(errno);
  struct stat st{};
  if (!err && made) {
    if (::fstat(fd, &st) == 0)
      *made = seen_as(st);
    else
      err = std::strerror(errno);
  }
  if (::close(fd) != 0 && !err) err = std::strerror(errno);
  if (err) ::unlink(path.c_str());
  return err;
}

// Puts what was renamed in the directory on the disk; the error is the
// system's.
std::optional<std::string> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::optional<std::string> err;
  if (::fsync(fd) != 0) err = std::strerror(errno);
  ::close(fd);
  return err;
}

std::filesystem::path ids_path(const Config& config) { return config.state_dir / "ids.json"; }

// How soon ids shown without room made for them are tried again after a
// failed write.
constexpr auto kIdsRetry = 1s;

// What one request may take: one id of each kind.
constexpr tree::Counters kIdsOfOneRequest{1, 1, 1, 1, 1};

// "workspace 3 to 70, pane 3 to 70": the kinds `after` holds higher.
std::string raised_kinds(const tree::Counters& before, const tree::Counters& after) {
  const std::pair<const char*, std::uint64_t tree::Counters::*> kinds[] = {
      {"folder", &tree::Counters::folder}, {"workspace", &tree::Counters::workspace},
      {"pane", &tree::Counters::pane},     {"surface", &tree::Counters::surface},
      {"notification", &tree::Counters::notification},
  };
  std::string out;
  for (const auto& [name, kind] : kinds)
    if (after.*kind != before.*kind)
      out += fmt::format("{}{} {} to {}", out.empty() ? "" : ", ", name, before.*kind, after.*kind);
  return out;
}

}  // namespace

void take_kept_ids(const Config& config, tree::SessionState& state) {
  const auto path = ids_path(config);
  auto bytes = read_regular_file(path);
  if (!bytes) return;
  auto kept = tarn_proto::from_json<tree::Counters>(*bytes);
  if (!kept) {
    spdlog::warn("ignoring unreadable ids: {} {}", kept.error().message(), kv("path", path.string()));
    return;
  }
  const tree::Counters before = state.counters;
  state.counters = counters_max(state.counters, *kept);
  // After a stop that saved the tree they are the same; after a kill they
  // are ahead by the ids handed out since the last save and the margin.
  if (state.counters != before)
    spdlog::info("id counters raised past the ids kept on disk: {} {}", raised_kinds(before, state.counters),
                 kv("path", path.string()));
}

std::optional<tree::SessionState> load_state(const Config& config) {
  const auto path = config.state_path();
  auto bytes = read_regular_file(path);
  std::optional<tarn_proto::Result<tree::SessionState>> state;
  if (bytes) {
    tree::StateFileNotes notes;
    state = tree::read_state_file(*bytes, notes);
    if (!*state) {
      spdlog::warn("ignoring unreadable state: {} {}", (*state).error().message(), kv("path", path.string()));
    } else {
      for (const auto& what : notes.dropped)
        spdlog::warn("dropped from the state: {} {}", what, kv("path", path.string()));
      for (const auto& what : notes.raised)
        spdlog::warn("id counter behind the ids of the state raised: {} {}", what, kv("path", path.string()));
    }
  } else {
    // Missing is the normal first start. A regular file that exists but
    // cannot be read goes aside like one that does not parse.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  }
  if (!state || !*state) {
    // The next save would replace the only copy of the user's tree: keep it.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const auto suffix = fmt::format(".unreadable-{}", ms);
    auto aside = path;
    aside += suffix;
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) {
      spdlog::warn("moving unreadable state aside: {} {}", ec.message(), kv("path", path.string()));
      return std::nullopt;
    }
    spdlog::warn("unreadable state kept {} {}", kv("path", path.string()), kv("moved_to", aside.string()));
    // Its terminals' scrollback goes with it: the fresh tree hands out the
    // same surface ids again, whose captures would overwrite the files, and
    // the first prune would delete the rest.
    const auto scrollback = scrollback::dir(config.state_dir);
    auto scrollback_aside = scrollback;
    scrollback_aside += suffix;
    std::filesystem::rename(scrollback, scrollback_aside, ec);
    if (!ec)
      spdlog::warn("scrollback of the unreadable state kept {}", kv("moved_to", scrollback_aside.string()));
    else if (ec != std::errc::no_such_file_or_directory)
      spdlog::warn("moving scrollback aside: {} {}", ec.message(), kv("path", scrollback.string()));
    return std::nullopt;
  }
  spdlog::info("loaded state {}", kv("path", path.string()));
  return std::move(**state);
}

namespace {
// Shut while the engine may still make pages: a slot already settled
// without one makes none.
Inner::Reopening pages_to_reopen(const tree::SessionState& state, const browser::EngineSlot* engine) {
  Inner::Reopening pages;
  if (!engine || !engine->may_have_engine()) return pages;
  for (const auto& id : state.all_surface_refs()) {
    const auto* sf = state.surface(id);
    if (!sf || !std::holds_alternative<tarn_proto::surface_kind::Browser>(sf->kind)) continue;
    async::Gate gate;
    auto hold = gate.hold();
    pages.emplace(id, std::pair{std::move(gate), std::move(hold)});
  }
  return pages;
}
}  // namespace

Inner::Inner(Config c, tree::SessionState state, tmux::Tmux t, std::shared_ptr<browser::EngineSlot> e)
    : Inner(pages_to_reopen(state, e.get()), state.counters, std::move(c), std::move(state), std::move(t), e) {}

Inner::Inner(Reopening r, tree::Counters kept_ids, Config c, tree::SessionState&& state, tmux::Tmux t,
             std::shared_ptr<browser::EngineSlot> e)
    : rpc::Services(std::move(c), std::move(state), std::move(t), std::move(e)),
      reopening(std::move(r)),
      kept_ids_(KeptIds{kept_ids, std::nullopt, {}}) {}

async::Task<tarn_proto::Tree> Inner::tree() {
  tarn_proto::Tree snapshot;
  {
    auto tree = co_await session.lock();
    snapshot = tree->to_tree();
  }
  co_await keep_ids_shown();
  co_return snapshot;
}

async::Task<void> Inner::send_all(tarn_proto::ServerMsg msg) {
  co_await keep_ids_shown();
  co_await broadcast(Out::msg(std::move(msg)));
}

async::Task<tree::Counters> Inner::ids_in_use() {
  // The promises first: one given back once its request has counted its
  // ids is then counted twice at most, never not at all.
  const tree::Counters promised = promised_ids_.get();
  tree::Counters counters;
  {
    auto tree = co_await session.lock();
    counters = tree->counters;
  }
  co_return counters_plus(counters, promised);
}

void Inner::forget_lost_ids(KeptIds& kept) const {
  const auto path = ids_path(config);
  struct stat st{};
  std::optional<FileSeen> there;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) there = seen_as(st);
  if (kept.file && there == kept.file) return;
  if (kept.file)
    spdlog::warn("the ids kept on disk are gone or changed since they were written; keeping them again {}",
                 kv("path", path.string()));
  kept.file.reset();
  kept.marks = tree::Counters{};
}

async::Task<std::optional<std::string>> Inner::write_kept_ids(async::AsyncLocked<KeptIds>::Guard& kept,
                                                              tree::Counters marks) {
  // Below what the disk may hold from here on: a mark brought down counts
  // as down before it is written, one raised only once it is.
  kept->marks = counters_min(kept->marks, marks);
  std::string bytes;
  tarn_proto::write_json(bytes, marks);
  const auto path = ids_path(config);
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  // Once the rename is done, whatever fails after it: the file at the path
  // as it is then, when it is still the one written.
  bool renamed = false;
  std::optional<FileSeen> there;
  // Named, not written inside the co_await (see save_under).
  auto write = [&, bytes = std::move(bytes)]() -> std::optional<std::string> {
    if (auto held = keep_state_dir(); !held) return "writing ids: " + held.error().full();
    FileSeen made;
    if (auto err = write_private_file(tmp, bytes, true, &made)) return "writing ids: " + *err;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      std::string err = std::string("renaming ids: ") + std::strerror(errno);
      ::unlink(tmp.c_str());
      return err;
    }
    renamed = true;
    // Looked at after the rename, which changes the file's time: the look
    // that finds it unchanged later gives the same.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == made.dev && st.st_ino == made.ino)
      there = seen_as(st);
    if (auto err = sync_dir(config.state_dir)) return "writing ids: " + *err;
    return std::nullopt;
  };
  auto outcome = co_await async::blocking(std::move(write));
  if (renamed) kept->file = there;
  std::optional<std::string> failure = outcome ? std::move(*outcome) : "writing ids: " + outcome.error().message();
  // Logged when writes start failing or fail otherwise, and when they work
  // again: a directory that stays full does not fill the log.
  if (failure) {
    if (failure != kept->failing) spdlog::error("{} {}", *failure, kv("path", path.string()));
    kept->failed_at = std::chrono::steady_clock::now();
  } else {
    if (kept->failing) spdlog::info("ids kept on disk again {}", kv("path", path.string()));
    kept->marks = marks;
  }
  kept->failing = failure;
  co_return failure;
}

async::Task<tarn_proto::Result<rpc::IdRoom>> Inner::room_for_ids() {
  auto kept = co_await kept_ids_.lock();
  tree::Counters in_use;
  rpc::IdRoom room;
  {
    // Counted and promised in one hold of the tree lock, under which ids
    // are taken: a reconciliation after it leaves the promised ids alone,
    // and the last id of a kind goes to one taker only.
    auto tree = co_await session.lock();
    in_use = counters_plus(tree->counters, promised_ids_.get());
    if (auto none = no_id_left(in_use))
      co_return tarn_proto::fail(
          fmt::format("{} ({} and {})", *none, config.state_path().string(), ids_path(config).string()));
    promised_ids_.with([](tree::Counters& p) { p = counters_plus(p, kIdsOfOneRequest); });
    room = rpc::IdRoom([self = shared_from_this()] {
      self->promised_ids_.with([](tree::Counters& p) { p = counters_minus(p, kIdsOfOneRequest); });
    });
  }
  forget_lost_ids(*kept);
  const auto plan = plan_ids(counters_plus(in_use, kIdsOfOneRequest), kept->marks);
  if (plan.write) {
    // Within the margin the request goes on while the directory takes no
    // file; past it, it would take an id a restart could give again (the
    // promise goes with `room`).
    auto failure = co_await write_kept_ids(kept, *plan.write);
    if (failure && !plan.covered)
      co_return tarn_proto::fail(fmt::format("the ids it would take cannot be kept past a restart of tarn: {} ({})",
                                             *failure, ids_path(config).string()));
  }
  co_return std::move(room);
}

async::Task<void> Inner::keep_ids_shown() {
  tree::Counters counters;
  {
    auto tree = co_await session.lock_fast();
    counters = tree->counters;
  }
  auto kept = co_await kept_ids_.lock_fast();
  forget_lost_ids(*kept);
  if (counters_within(counters, kept->marks)) co_return;
  // Tried again a second after a failure at the soonest: the tree
  // broadcaster comes here many times a second.
  if (kept->failing && std::chrono::steady_clock::now() - kept->failed_at < kIdsRetry) co_return;
  const auto plan = plan_ids(co_await ids_in_use(), kept->marks);
  if (plan.write && !plan.covered) (void)co_await write_kept_ids(kept, *plan.write);
}

async::Task<void> Inner::keep_ids_ahead() {
  auto kept = co_await kept_ids_.lock();
  forget_lost_ids(*kept);
  const auto plan = plan_ids(co_await ids_in_use(), kept->marks);
  if (plan.write) (void)co_await write_kept_ids(kept, *plan.write);
}

async::Task<void> Inner::lower_kept_ids() {
  auto kept = co_await kept_ids_.lock();
  forget_lost_ids(*kept);
  const auto in_use = co_await ids_in_use();
  if (kept->marks != in_use) (void)co_await write_kept_ids(kept, in_use);
}

tarn_proto::Result<void> Inner::keep_state_dir() const {
  if (!dir_locked_) return {};
  auto lock = dir_lock_.lock();
  if (!lock) return tarn_proto::fail("the daemon has let go of its state directory");
  return lock->keep();
}

async::Task<bool> Inner::may_write_state_dir() const {
  auto kept = co_await async::blocking([this] { return keep_state_dir(); });
  co_return kept && *kept;
}

bool Inner::state_dir_lost() const {
  auto lock = dir_lock_.lock();
  return lock && lock->lost();
}

async::Task<std::optional<std::string>> Inner::persist(std::chrono::steady_clock::duration* text_took) {
  // One save at a time: the final save never interleaves with one the
  // persister has begun on the same temporary file.
  auto last = co_await save_.lock();
  co_return co_await save_under(std::move(last), text_took);
}

async::Task<std::optional<std::string>> Inner::save_under(async::AsyncLocked<LastSave>::Guard last,
                                                          std::chrono::steady_clock::duration* text_took) {
  std::string bytes;
  {
    auto tree = co_await session.lock();
    // Read under the tree lock: every change marked before it is in the text.
    last->held = changes_marked();
    const auto began = std::chrono::steady_clock::now();
    bytes = tree::write_state_file(*tree);
    if (text_took) *text_took = std::chrono::steady_clock::now() - began;
  }
  auto path = config.state_path();
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  // Named, not written inside the co_await: g++ 12 would destroy the
  // lambda, and the text it owns, twice.
  auto save = [&, bytes = std::move(bytes)]() mutable -> std::optional<std::string> {
    // Into a directory that is still this daemon's only.
    if (auto kept = keep_state_dir(); !kept) return "writing state: " + kept.error().full();
    if (auto err = write_private_file(tmp, bytes)) return "writing state: " + *err;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      std::string err = std::string("renaming state: ") + std::strerror(errno);
      ::unlink(tmp.c_str());
      return err;
    }
    // The file's text is the daemon's largest allocation; free it and hand
    // the memory back to the system, so an idle daemon does not keep its
    // peak. Off the workers, like the write.
    std::string().swap(bytes);
    ::malloc_trim(0);
    return std::nullopt;
  };
  auto outcome = co_await async::blocking(std::move(save));
  std::optional<std::string> failure;
  if (!outcome)
    failure = "writing state: " + outcome.error().message();
  else
    failure = std::move(*outcome);
  // The user hears once when saves start failing and once when they work
  // again, not at every attempt in between.
  const bool streak_starts = failure && !last->error;
  const bool streak_ends = !failure && last->error;
  if (failure) {
    ++last->failures;
    // Each failure is logged while the retries still grow apart, and when
    // its reason changes; after that once a minute, so a directory that
    // stays unwritable for a day does not fill the log.
    const auto now = std::chrono::steady_clock::now();
    if (last->failures <= kFailuresAlwaysLogged || failure != last->error || now - last->logged >= kFailureLogEvery) {
      spdlog::error("{} {} {}", *failure, kv("path", path.string()), kv("failures", last->failures));
      last->logged = now;
    }
  } else {
    last->failures = 0;
  }
  last->error = failure;
  {
    auto trouble = trouble_.lock();
    if (!failure)
      trouble->reset();
    else if (streak_starts)
      *trouble = rpc::SaveTrouble{*failure, now_ms()};
    else if (*trouble)
      (*trouble)->error = *failure;
  }
  failing_.store(failure.has_value(), std::memory_order_release);
  last.unlock();
  if (streak_ends) spdlog::info("state saved again {}", kv("path", path.string()));
  if ((streak_starts || streak_ends) && !stopping_.load(std::memory_order_acquire)) {
    std::string body = streak_starts ? fmt::format("Saving failed: {}. tarn keeps trying; until a save works, "
                                                   "changes are lost if it stops.",
                                                   *failure)
                                     : std::string("Saving works again.");
    co_await tell_user(std::move(body));
  }
  co_return failure;
}

async::Task<std::optional<std::string>> Inner::save_now() {
  auto failure = co_await persist();
  // The saver keeps trying until a save works.
  if (failure) mark_dirty();
  co_return failure;
}

async::Task<std::optional<std::string>> Inner::save_if_failing(std::uint64_t marked) {
  if (!saves_failing()) co_return std::nullopt;
  auto last = co_await save_.lock();
  if (!last->error) co_return std::nullopt;
  // Requests that changed the tree while one save ran share the next one
  // instead of each making its own.
  if (last->held >= marked) co_return last->error;
  co_return co_await save_under(std::move(last), nullptr);
}

async::Task<std::vector<std::string>> Inner::not_on_disk() {
  std::string now;
  {
    auto tree = co_await session.lock();
    now = tree::write_state_file(*tree);
  }
  auto path = config.state_path();
  auto read = [&]() { return read_regular_file(path); };
  auto on_disk = co_await async::blocking(std::move(read));
  nlohmann::json saved;
  if (on_disk && *on_disk) saved = nlohmann::json::parse(**on_disk, nullptr, false);
  if (saved.is_discarded()) saved = nullptr;
  co_return unsaved_changes(saved, nlohmann::json::parse(now, nullptr, false));
}

async::Task<void> Inner::tell_user(std::string body) {
  // Nested: the notice is no change of a client's to be reported unsaved.
  nlohmann::json params = {{"title", "tarn"}, {"body", std::move(body)}};
  std::string method = "notify.create";
  (void)co_await rpc::sub_call(shared_from_this(), std::move(method), std::move(params));
}

async::Task<void> state_persister(std::shared_ptr<Inner> inner) {
  for (;;) {
    co_await inner->dirty.wait();
    // Quiet period: every further notice restarts the full 250 ms. Changes
    // that never pause still cannot hold the save back more than 2 s, so a
    // crash under steady load loses at most that much.
    const auto due = std::chrono::steady_clock::now() + kSaveAtLatest;
    for (;;) {
      const auto left = due - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto wait = inner->dirty.wait();
      const bool noticed =
          co_await async::timeout(std::min<std::chrono::steady_clock::duration>(250ms, left), std::move(wait));
      if (!noticed) break;
    }
    // The changes live only in memory until a save works: a failed one is
    // tried again by itself, not only when the next change comes, and the
    // tree is on disk within kLastRetry of the directory taking it again.
    std::chrono::steady_clock::duration retry = kFirstRetry;
    auto took = std::chrono::steady_clock::duration::zero();
    for (;;) {
      const bool saved = !co_await inner->persist(&took);
      if (saved) break;
      co_await async::sleep(std::max<std::chrono::steady_clock::duration>(retry, kSaveShare * took));
      // A request's own save may have worked meanwhile; what changed after
      // it is marked and comes round again.
      if (!inner->saves_failing()) break;
      retry = std::min<std::chrono::steady_clock::duration>(retry * 2, kLastRetry);
    }
    // A save writes the whole tree as text: with thousands of workspaces
    // that takes a while, and saving after every pause between requests
    // would make each new workspace cost more the more there are. A pause
    // of kSaveShare times that keeps saving to a twentieth of the workers'
    // time at most (the disk's part runs off them); notices that come
    // meanwhile wait for the next save. The rest never exceeds the longest
    // a save may be held back, so a crash still loses at most that much more.
    co_await async::sleep(std::min<std::chrono::steady_clock::duration>(kSaveShare * took, kSaveAtLatest));
  }
}

void Coalescer::arm(Clock::time_point now) {
  if (!deadline) deadline = now + window;
}

std::optional<Coalescer::Clock::duration> Coalescer::remaining(Clock::time_point now) const {
  if (!deadline) return std::nullopt;
  if (now >= *deadline) return Clock::duration::zero();
  return *deadline - now;
}

bool Coalescer::fire(Clock::time_point now) {
  if (!deadline || now < *deadline) return false;
  deadline.reset();
  return true;
}

async::Task<void> tree_broadcaster(std::shared_ptr<Inner> inner) {
  Coalescer window(kTreeWindow);
  for (;;) {
    co_await inner->tree_notify.wait();
    window.arm();
    while (auto left = window.remaining()) {
      auto limit = std::max<Coalescer::Clock::duration>(*left, 1ms);
      auto wait = inner->tree_notify.wait();
      const bool noticed = co_await async::timeout(limit, std::move(wait));
      if (!noticed) break;
      window.arm();
    }
    if (!window.fire()) continue;
    // A tree nobody receives is not built: a client that connects later is
    // sent one of its own.
    if (inner->clients.lock()->sinks.empty()) continue;
    const auto began = Coalescer::Clock::now();
    auto tree = co_await inner->tree();
    // Every removal of a surface from the tree comes past here.
    co_await inner->forget_gone_surfaces(tree);
    auto msg = Out::msg(tarn_proto::server_msg::Tree{std::move(tree)});
    co_await inner->broadcast(std::move(msg));
    // The snapshot and its text cost in proportion to the tree: the window
    // grows with them, so broadcasting takes a twentieth of the daemon's
    // time at most however many workspaces there are; a viewer still sees
    // a change within kTreeWindowAtMost.
    window.window = std::clamp<Coalescer::Clock::duration>(kTreeShare * (Coalescer::Clock::now() - began), kTreeWindow,
                                                           kTreeWindowAtMost);
  }
}

}  // namespace tarn_core::daemon
