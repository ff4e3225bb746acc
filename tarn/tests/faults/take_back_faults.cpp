// A running daemon taking its tmux server back while a daemon of another
// state directory starts on it, with the sanitizer build's daemons: slower
// at every step, the one starting reaches the server later, and the points
// late in the sweep are where the two meet.

#include "e2e_util.hpp"
#include "server/take_back.hpp"

// A namespace of its own: the fault tests are built as one unit.
namespace take_back_faults {
namespace {

using namespace std::chrono_literals;

TEST(TakeBackFaults, ADaemonTakingItsServerBackAndOneStartingThereNeverBothDriveIt) {
  tarn::e2e::take_back::sweep_a_start_across_a_take_back({0ms, 20ms, 50ms, 100ms, 250ms, 500ms});
}

}  // namespace
}  // namespace take_back_faults
