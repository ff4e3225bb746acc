#pragma once
// The test-support library that every test binary links. Take the lowest
// rung that shows the fault; each rung up costs more set-up and time:
//
//   1. pure function: call it; files through TempDir/read_file (temp_dir.hpp).
//   2. request harness: one request line in, its answer out, real tmux and
//      tree, no servers: RpcHarness (tarn-core/tests/rpc/harness.hpp).
//   3. in-process daemon: the whole daemon started in the test process,
//      state prepared on disk and reached directly: DaemonFixture
//      (tarn-core/tests/daemon/fixture.hpp); with its WebSocket and log:
//      InProcessDaemon (tarn-core/tests/daemon/test_util.hpp).
//   4. daemon process: signals, exit status, descriptors of a process of its
//      own: DaemonProcess (tarn-core/tests/daemon/test_util.hpp).
//   5. built binary end to end: `tarn server` and `tarn …` as a user runs
//      them: tarn::e2e::Server (tarn/tests/e2e_util.hpp); the client alone
//      against a scripted socket: exe_runner.hpp with FakeDaemon.
//
// Under all of them: TmuxTestServer (a private tmux server), eventually and
// run_program (processes.hpp), LogCapture (the code's log), answer
// (answer.hpp), which reads a daemon's answer as JSON and fails the test
// with its text when it is none, and end_at_exit, which ends every process
// a test started in a directory's name when the test process ends, however
// it ends.

#include "tarn_test/answer.hpp"
#include "tarn_test/log_capture.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/temp_dir.hpp"
#include "tarn_test/tmux_server.hpp"
