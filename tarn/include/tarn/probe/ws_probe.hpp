#pragma once
// `tarn ws-probe`: a diagnostic that plays a minimal desktop-app client
// against the daemon's WebSocket. It subscribes to one terminal, prints a
// line for most of what the daemon sends, types a marker command, sends a
// burst of resizes and, after the time limit, prints a one-line summary. It
// passes no verdict: whoever reads the lines judges them.

#include <cstdio>

#include "tarn/cli/cli.hpp"
#include "tarn_proto/error.hpp"

namespace tarn {

// The whole command, printing to standard output.
tarn_proto::Result<void> ws_probe(cli::cmd::WsProbe cmd);

// The same printing to `out`, one flushed line at a time.
tarn_proto::Result<void> ws_probe_to(const cli::cmd::WsProbe& cmd, std::FILE* out);

}  // namespace tarn
