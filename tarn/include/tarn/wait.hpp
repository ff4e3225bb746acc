#pragma once
// `wait-for`: named signals and screen text.

#include <string>

#include "tarn/cli.hpp"
#include "tarn_proto/error.hpp"

namespace tarn::wait {

tarn_proto::Result<void> run(const std::string& socket, cli::cmd::WaitFor cmd);

}  // namespace tarn::wait
