#pragma once
// `tarn ws-probe`: a diagnostic that plays a minimal desktop-app client
// against the daemon's WebSocket. It subscribes to one terminal, prints a
// line for most of what the daemon sends, types a marker command, sends a
// burst of resizes and, after the time limit, prints a one-line summary. It
// passes no verdict: whoever reads the lines judges them.

#include <cstdint>
#include <cstdio>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarn_proto/error.hpp"

namespace tarn {

// Prints to `out`, one flushed line at a time.
boost::asio::awaitable<tarn_proto::Result<void>> ws_probe(std::string surface, std::string addr,
                                                          std::uint64_t timeout_seconds, std::uint64_t resizes,
                                                          std::FILE* out = stdout);

}  // namespace tarn
