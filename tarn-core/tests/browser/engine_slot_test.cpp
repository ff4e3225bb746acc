// The engine slot as requests see it while the engine starts and once it has
// settled: where the launch stands, why there is no engine, and the answers
// built from them.

#include "tarn_core/browser/backend.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using tarn_core::browser::EngineSlot;

// Runs an EngineSlot from its starting state through short scripts of note_start, settle and
// settle_unavailable, then reads back what a request can ask of it: the current note, whether it
// has settled, and why there is no engine. Notes replace one another until the slot settles; after
// a failure has settled it, later notes and reasons are dropped. A second table checks the error
// answers built from such notes and reasons, and needs no slot.
TEST(EngineSlot, ANoteSaysWhereTheLaunchStandsUntilItSettlesAndAReasonOnlyWhenTheWantedEngineFailed) {
  struct Case {
    const char* name;
    std::function<void(EngineSlot&)> steps;
    // An empty note is not the same as no note: "" means still starting with nothing said yet.
    std::optional<std::string> note;  // nullopt: settled
    std::string why;
  };
  const std::vector<Case> cases = {
      {"starting", [](EngineSlot&) {}, "", ""},
      {"noted", [](EngineSlot& s) { s.note_start("try 2 of 6; try 1 failed: x"); }, "try 2 of 6; try 1 failed: x", ""},
      {"noted again", [](EngineSlot& s) {
         s.note_start("try 1 of 6");
         s.note_start("try 2 of 6");
       }, "try 2 of 6", ""},
      {"failed",
       [](EngineSlot& s) {
         s.note_start("try 6 of 6");
         s.settle_unavailable("it exited");
       },
       std::nullopt, "it exited"},
      // The launch's last word comes after the settle: it changes nothing.
      {"noted after it failed",
       [](EngineSlot& s) {
         s.settle_unavailable("it exited");
         s.note_start("try 6 of 6");
         s.settle_unavailable("another");
       },
       std::nullopt, "it exited"},
      {"stopped", [](EngineSlot& s) {
         s.note_start("try 1 of 6");
         s.settle_unavailable();
       }, std::nullopt, ""},
      {"none by choice", [](EngineSlot& s) {
         // Settling on a null engine leaves the reason empty, just as a stop without a reason
         // does.
         s.note_start("try 1 of 6");
         s.settle(nullptr);
       }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A new slot for each case, since settling is not undone.
    auto slot = EngineSlot::starting();
    c.steps(*slot);
    EXPECT_EQ(slot->start_note(), c.note) << c.name;
    EXPECT_EQ(slot->is_settled(), !c.note.has_value()) << c.name;
    EXPECT_EQ(slot->why_unavailable(), c.why) << c.name;
  }
}

TEST(EngineSlot, TheAnswersOfABrowserRequestWithoutAnEngineNameWhatIsKnown) {
  struct Case {
    tarn_proto::RpcError got;
    std::string want;
  };
  using tarn_core::browser::still_starting;
  using tarn_core::browser::unsupported;
  // The method name and the reason are each left out when empty, and the words about terminals
  // come only with a reason.
  const std::vector<Case> cases = {
      {unsupported("browser.open"), "browser backend not available for browser.open"},
      {unsupported(""), "browser backend not available"},
      {unsupported("browser.open", "the browser engine could not be started: it exited"),
       "browser backend not available for browser.open: the browser engine could not be started: it exited; "
       "terminals still work"},
      {unsupported("", "why"), "browser backend not available: why; terminals still work"},
      {still_starting(""), "the browser engine is still starting; try again"},
      {still_starting("try 3 of 6; try 2 failed: it exited"),
       "the browser engine is still starting (try 3 of 6; try 2 failed: it exited); try again"},
  };
  for (const auto& c : cases) {
    // Both builders give the same code, so only the message tells a caller that trying again may
    // help.
    EXPECT_EQ(c.got.code, tarn_proto::RpcErrorCode::Unsupported) << c.want;
    EXPECT_EQ(c.got.message, c.want);
  }
}

}  // namespace
