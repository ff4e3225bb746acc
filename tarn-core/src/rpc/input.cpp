// term.* and file.put: typing into terminals, reading their screens, and
// storing uploaded files under "pastes". The text of term.send is never
// logged: it can hold passwords.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "rpc/io.hpp"
#include "tarn_core/process/fd.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/keys.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn_core::rpc {

using namespace detail;

std::string sanitize_paste_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    unsigned char c = static_cast<unsigned char>(name[0]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
      name.remove_prefix(1);
      continue;
    }
    out.push_back('-');
    name.remove_prefix(std::max<std::size_t>(1, text::utf8_char_len(name)));
  }
  return out;
}

namespace {

// ---- Storing a paste

using tarn_core::process::errno_text;
using tarn_core::process::write_all;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Some file systems report a failed write only here.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The pastes directory, made private: uploads are often screenshots. A
// symbolic link in its place is refused rather than followed.
tarn_proto::Result<int> open_pastes_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return tarn_proto::fail(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tarn_proto::fail(errno_text(errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return tarn_proto::fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0700);
  return fd;
}

}  // namespace

// Never replaces a file: a name taken already (by an upload of the same
// millisecond, or by anything else) gets a counter after the time.
StoredPaste store_paste(std::filesystem::path dir, std::string stamp, std::string name, std::string data) {
  StoredPaste out{dir / (stamp + "-" + name), std::nullopt};
  auto d = open_pastes_dir(dir);
  if (!d) {
    out.error = d.error().message();
    return out;
  }
  Fd dirfd(*d);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string file = attempt == 0 ? stamp + "-" + name : stamp + "-" + std::to_string(attempt) + "-" + name;
    out.path = dir / file;
    int fd = ::openat(dirfd.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      out.error = errno_text(errno);
      return out;
    }
    Fd f(fd);
    if (!write_all(fd, data) || !f.close()) {
      out.error = errno_text(errno);
      (void)::unlinkat(dirfd.get(), file.c_str(), 0);
    }
    return out;
  }
  out.error = "too many files of that name";
  return out;
}

namespace {

// ---- Terminal targets

// The request's default surface, resolved under the tree lock.
async::Task<std::optional<std::string>> target_surface(Call& c) {
  auto st = co_await c.svc->session.lock();
  co_return resolve_surface(*st, c.params);
}

RpcResponse no_surface(Call& c) { return c.fail(RpcErrorCode::NotFound, "surface not found"); }
RpcResponse not_terminal(Call& c) { return c.fail(RpcErrorCode::InvalidParams, "not a terminal surface"); }
// The caller is to try again: the terminal's window went with tmux's server.
RpcResponse being_remade(Call& c, const std::string& surface) {
  return c.fail(RpcErrorCode::Busy,
                "terminal " + surface + " is being made again after tmux restarted; try again in a moment");
}
RpcResponse unbound(Call& c, const std::string& surface, Services::Unbound why) {
  return why == Services::Unbound::being_remade ? being_remade(c, surface) : not_terminal(c);
}
RpcResponse tmux_failed(Call& c, const tarn_proto::Error& e) {
  return c.fail(RpcErrorCode::Internal, "tmux: " + e.message());
}

// The request's terminal and, when `required` names one, that string param.
struct TermTarget {
  std::string surface;
  tree::TermMeta term;
  std::string value;
  std::uint64_t mark = 0;  // Services::remake_mark, read before the binding
};

// Checked in this order: the surface, the required param, the terminal.
async::Task<std::expected<TermTarget, RpcResponse>> target_term(Call& c, std::string_view required = {}) {
  auto sf = co_await target_surface(c);
  if (!sf) co_return std::unexpected(no_surface(c));
  std::optional<std::string> value;
  if (!required.empty()) {
    value = s(c.params, required);
    if (!value) co_return std::unexpected(c.fail(RpcErrorCode::InvalidParams, std::string(required) + " required"));
  }
  const std::uint64_t mark = c.svc->remake_mark();
  auto term = co_await c.svc->bound_term(*sf);
  if (!term) co_return std::unexpected(unbound(c, *sf, term.error()));
  co_return TermTarget{std::move(*sf), std::move(*term), std::move(value).value_or(""), mark};
}

// A request that failed in tmux: when the terminal's window went with tmux's
// server meanwhile, what it was to do is to be done again in the new one;
// else `otherwise`.
async::Task<RpcResponse> failed_in_tmux(Call& c, const TermTarget& t, RpcResponse otherwise) {
  const bool remade = co_await c.svc->remade_since(t.surface, t.mark);
  if (remade) co_return being_remade(c, t.surface);
  co_return otherwise;
}

// A capture bound: a number as JSON writes it, or a string as given.
std::optional<std::string> bound(const Params& p, std::string_view key) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(key);
  if (it == p.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return tarn_proto::json::to_text(*it);
  return std::nullopt;
}

}  // namespace

namespace detail {

async::Task<RpcResponse> term_send(Call& c) {
  auto t = co_await target_term(c, "text");
  if (!t) co_return std::move(t.error());
  // Enter is a carriage return to the terminal.
  std::replace(t->value.begin(), t->value.end(), '\n', '\r');
  // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
  tmux::Meant pane{t->term.pane, t->surface};
  auto sent = co_await c.svc->tmux.send_bytes(std::move(pane), std::move(t->value));
  if (!sent) {
    // Named: g++ 12 destroys temporaries inside a co_await expression twice.
    auto failed = tmux_failed(c, sent.error());
    co_return co_await failed_in_tmux(c, *t, std::move(failed));
  }
  co_return c.done({{"surface", t->surface}});
}

async::Task<RpcResponse> term_send_key(Call& c) {
  auto t = co_await target_term(c, "key");
  if (!t) co_return std::move(t.error());
  tmux::Meant pane{t->term.pane, t->surface};
  auto sent = co_await c.svc->tmux.send_named_key(std::move(pane), std::move(t->value));
  if (!sent) {
    auto refused = c.fail(RpcErrorCode::InvalidParams, sent.error().message());
    // A name that is no key is that, whatever tmux is doing.
    if (!tmux::keys::map_key_name(t->value)) co_return refused;
    co_return co_await failed_in_tmux(c, *t, std::move(refused));
  }
  co_return c.done({{"surface", t->surface}});
}

async::Task<RpcResponse> term_read_screen(Call& c) {
  auto t = co_await target_term(c);
  if (!t) co_return std::move(t.error());
  const std::string& pane = t->term.pane;
  const bool scrollback = is_true(c.params, "scrollback");
  std::optional<std::uint32_t> lines;
  if (auto n = u(c.params, "lines"))
    lines = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
  auto start = bound(c.params, "start");
  auto end = bound(c.params, "end");
  const bool escape = is_true(c.params, "escape");
  const bool join = is_true(c.params, "join");

  tarn_proto::Result<std::string> text;
  if (!start && !end && !escape && !join) {
    text = co_await c.svc->tmux.read_screen(pane, lines, scrollback);
  } else {
    for (const auto* b : {&start, &end})
      if (*b && !tmux::valid_capture_line(**b))
        co_return c.fail(RpcErrorCode::InvalidParams, "bad line " + **b + ": use a number or '-'");
    text = co_await c.svc->tmux.capture_range(pane, std::move(start), std::move(end), escape, join);
  }
  if (!text) {
    auto failed = tmux_failed(c, text.error());
    co_return co_await failed_in_tmux(c, *t, std::move(failed));
  }
  co_return c.done({{"surface", t->surface}, {"text", tarn_proto::utf8::repair(*text)}});
}

async::Task<RpcResponse> term_clear_history(Call& c) {
  auto sf = co_await target_surface(c);
  if (!sf) co_return no_surface(c);
  auto term = co_await c.svc->bound_term(*sf);
  // Nothing to clear is not a failure; a terminal being made again gets its
  // scrollback back, which is no clearing.
  if (!term && term.error() == Services::Unbound::being_remade) co_return being_remade(c, *sf);
  if (!term) co_return c.done({{"surface", *sf}});
  tmux::Meant pane{term->pane, *sf};
  auto cleared = co_await c.svc->tmux.clear_history(std::move(pane));
  if (!cleared) co_return tmux_failed(c, cleared.error());
  co_return c.done({{"surface", *sf}});
}

async::Task<RpcResponse> file_put(Call& c) {
  std::string name = sanitize_paste_name(s(c.params, "name").value_or("paste.png"));
  auto data = s(c.params, "data");
  if (!data) co_return c.fail(RpcErrorCode::InvalidParams, "data required");
  // Checked on the encoded length so an oversized upload is never decoded.
  if (data->size() > (kMaxPasteBytes + 2) / 3 * 4)
    co_return c.fail(RpcErrorCode::InvalidParams, "data is too large (at most 64 MiB)");
  auto bytes = decode_base64(*data);
  if (!bytes) co_return c.fail(RpcErrorCode::InvalidParams, "data is not base64");
  if (bytes->size() > kMaxPasteBytes)
    co_return c.fail(RpcErrorCode::InvalidParams, "data is too large (at most 64 MiB)");
  data.reset();
  auto dir = c.svc->config.state_dir / "pastes";
  std::string stamp = std::to_string(now_ms());
  const std::filesystem::path intended = dir / (stamp + "-" + name);
  auto job = [dir, stamp = std::move(stamp), name = std::move(name), bytes = std::move(*bytes)]() mutable {
    return store_paste(std::move(dir), std::move(stamp), std::move(name), std::move(bytes));
  };
  auto stored = co_await async::blocking(std::move(job));
  if (!stored)
    co_return c.fail(RpcErrorCode::Internal,
                     "saving " + tarn_proto::utf8::repair(intended.string()) + ": " + stored.error().message());
  std::string path = tarn_proto::utf8::repair(stored->path.string());
  if (stored->error) co_return c.fail(RpcErrorCode::Internal, "saving " + path + ": " + *stored->error);
  co_return c.done({{"path", path}});
}

}  // namespace detail
}  // namespace tarn_core::rpc
