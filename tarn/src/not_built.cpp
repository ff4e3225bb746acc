// Commands whose handlers come with later work: each fails plainly until then.

#include "tarn/app.hpp"

namespace tarn {

tarn_proto::Result<void> import::run(Opts, const std::string&, bool) {
  return tarn_proto::fail("import-kelp: not part of this build yet");
}

}  // namespace tarn
