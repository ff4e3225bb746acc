#pragma once
// Start-up and dispatch of the `tarn` executable, and the handlers it hands
// whole commands to.

#include <string>

#include "tarn/cli/cli.hpp"
#include "tarn/import/import.hpp"
#include "tarn_proto/error.hpp"

namespace tarn {

// Parses the process arguments, dispatches, and gives the exit status.
int main(int argc, char** argv);

// Dispatches one parsed command line; the handler's result is its result.
tarn_proto::Result<void> run(cli::Cli cli);

// "tarn: " and the error with its causes, as one line for standard error.
std::string error_line(const tarn_proto::Error& error);

// Agent hook events (`hooks claude ...`).
tarn_proto::Result<void> hooks(cli::HooksCmd cmd, const std::string& socket);
// The WebSocket diagnostic.
tarn_proto::Result<void> ws_probe(cli::cmd::WsProbe cmd);

}  // namespace tarn
