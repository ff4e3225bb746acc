#pragma once
// The answer of "browser.screenshot" once a host has the image, shared by
// every browser host: the base64 text itself, or the image written to a
// file.

#include "tarn_core/async/runtime.hpp"
#include "tarn_proto/rpc.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::browser {

// The image text of a host's answer: its string member `key` (an empty
// string is taken), else `internal` "screenshot returned no data".
std::expected<std::string, tarn_proto::RpcError> screenshot_data(const nlohmann::json& answer, std::string_view key);

// Without a path: {"png_base64": the text as given}. With one: the text
// decoded as strict standard base64 ("{bad_data}: {}" with the decoder's
// text otherwise) and written by write_image_file on the blocking pool, then
// {"path": the path as given}; a failed write is "write {path}: {reason}".
// Errors have code `internal`. The two method families word a text that is
// not base64 each their own way, "bad screenshot" and "bad screenshot
// base64", and both are on the wire already.
inline constexpr std::string_view kBadScreenshot = "bad screenshot";
async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> screenshot_result(
    std::string png_base64, std::optional<std::string> path, std::string_view bad_data = kBadScreenshot);

// Creates or replaces the file at `path` (relative to the working directory)
// with the bytes, so that a reader sees the old file or the new one, never
// half of one: the bytes go to a new file beside it, which is then renamed
// over it. Only a regular file is replaced. Anything else at the path (a
// FIFO or device, which could block or eat the write; a symbolic link, which
// could point anywhere; a directory) is refused, and the path itself is
// never opened. The file is the owner's alone (0600). Leaves no temporary
// file behind. Blocks: run on the pool.
// The error is the reason alone, such as "No such file or directory".
tarn_proto::Result<void> write_image_file(const std::string& path, std::string_view bytes);

}  // namespace tarn_core::browser
