// Commands whose handlers come with later work: each fails plainly until then.

#include "tarn/app.hpp"
#include "tarn/wait.hpp"

namespace tarn {

tarn_proto::Result<void> hooks(cli::HooksCmd, const std::string&) {
  return tarn_proto::fail("hooks: not part of this build yet");
}

tarn_proto::Result<void> ws_probe(cli::cmd::WsProbe) {
  return tarn_proto::fail("ws-probe: not part of this build yet");
}

tarn_proto::Result<void> import::run(Opts, const std::string&, bool) {
  return tarn_proto::fail("import-kelp: not part of this build yet");
}

tarn_proto::Result<void> wait::run(const std::string&, cli::cmd::WaitFor) {
  return tarn_proto::fail("wait-for: not part of this build yet");
}

}  // namespace tarn
