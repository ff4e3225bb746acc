// Screenshots: the answer with the image, or the image written to a file.

#include "tarn_core/browser/screenshot.hpp"

#include "tarn_core/browser/method_params.hpp"
#include "tarn_core/process/fd.hpp"
#include "tarn_core/text/base64.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tarn_core::browser {

namespace {

using tarn_core::process::errno_text;
using tarn_core::process::write_all;

// A name in the directory of `path` that nobody can guess ahead of us. It
// is short and of its own length, not the user's name with more added: a
// name near the file system's limit of 255 bytes must still be writable.
std::string temporary_name(const std::string& path) {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<std::uint64_t> fallback{0};
    r = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++fallback;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  name += ".tarn-";
  for (int i = 0; i < 16; ++i, r >>= 4) name.push_back(kHex[r & 15]);
  name += ".tmp";
  return name;
}

}  // namespace

tarn_proto::Result<void> write_image_file(const std::string& path, std::string_view bytes) {
  if (path.empty()) return tarn_proto::fail(errno_text(ENOENT));
  // The path is only looked at, never opened: opening a FIFO would block
  // this thread until a reader came, and a device or link would take the
  // bytes somewhere else. Something swapped in after this look is replaced
  // by the rename, never written through.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return tarn_proto::fail(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return tarn_proto::fail("not a regular file");
  } else if (errno != ENOENT) {
    return tarn_proto::fail(errno_text(errno));
  }
  // O_EXCL and O_NOFOLLOW: the temporary file is new and ours, not a link
  // or a FIFO planted under the name. Private like uploads: a page's image
  // can show anything the page shows.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temporary_name(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return tarn_proto::fail(errno_text(errno));
  }
  if (fd < 0) return tarn_proto::fail(errno_text(EEXIST));
  bool ok = write_all(fd, bytes);
  int err = ok ? 0 : errno;
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    (void)::unlink(tmp.c_str());
    return tarn_proto::fail(errno_text(err));
  }
  return {};
}

std::expected<std::string, tarn_proto::RpcError> screenshot_data(const nlohmann::json& answer, std::string_view key) {
  const nlohmann::json* data = member(answer, key);
  if (data == nullptr || !data->is_string()) return failure(err_internal("screenshot returned no data"));
  return data->get<std::string>();
}

async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> screenshot_result(
    std::string png_base64, std::optional<std::string> path, std::string_view bad_data) {
  using tarn_proto::RpcError;
  using tarn_proto::RpcErrorCode;
  if (!path) co_return nlohmann::json::object({{"png_base64", std::move(png_base64)}});
  auto bytes = text::base64::decode(png_base64);
  if (!bytes)
    co_return std::unexpected(
        RpcError{RpcErrorCode::Internal, std::string(bad_data) + ": " + bytes.error().message()});
  auto job = [p = *path, b = std::move(*bytes)] { return write_image_file(p, b); };
  auto written = co_await async::blocking(std::move(job));
  std::string reason;
  if (!written) reason = written.error().message();  // "background task failed"
  else if (!*written) reason = written->error().message();
  if (!reason.empty()) co_return std::unexpected(RpcError{RpcErrorCode::Internal, "write " + *path + ": " + reason});
  co_return nlohmann::json::object({{"path", std::move(*path)}});
}

}  // namespace tarn_core::browser
