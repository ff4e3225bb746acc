// The kelp export reader on any JSON text: it never fails, and every
// workspace it gives can be rebuilt as it stands: each pane has a tab, ratios
// lie within 0.05 and 0.95, agent sessions have plain ids, and the record
// travels through "workspace.import" params unchanged. The import record's
// own reader gets the same text.

#include "fuzz_check.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/kelp/export.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using tarn_proto::kelp::ImportLayout;
using tarn_proto::kelp::ImportWorkspace;

bool plain_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The words a POSIX shell makes of a line of bare words, single-quoted
// pieces and backslash escapes, separated by blanks.
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      FUZZ_CHECK(end != std::string_view::npos);
      word.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end;
    } else if (c == '\\') {
      FUZZ_CHECK(i + 1 < line.size());
      word.push_back(line[++i]);
      in_word = true;
    } else {
      FUZZ_CHECK(std::string_view("$`\"*?[]#~;&|<>(){}!\t\n").find(c) == std::string_view::npos);
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

void check_layout(const ImportLayout& l) {
  if (const auto* split = std::get_if<ImportLayout::Split>(&l)) {
    FUZZ_CHECK(split->ratio >= 0.05f && split->ratio <= 0.95f);
    check_layout(*split->first);
    check_layout(*split->second);
    return;
  }
  const auto& pane = std::get<ImportLayout::Pane>(l);
  FUZZ_CHECK(!pane.tabs.empty());
  FUZZ_CHECK(pane.selected < pane.tabs.size());
  for (const auto& tab : pane.tabs) {
    FUZZ_CHECK(tab.type == "terminal" || tab.type == "browser");
    if (!tab.agent) continue;
    FUZZ_CHECK(tab.type == "terminal" && !tab.command);
    FUZZ_CHECK(tab.agent->agent == "claude" && plain_id(tab.agent->id));
    std::vector<std::string> argv{"claude", "--resume", tab.agent->id};
    argv.insert(argv.end(), tab.agent->args.begin(), tab.agent->args.end());
    FUZZ_CHECK(shell_words(tab.agent->resume_command()) == argv);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tarn_proto::json::parse_value(text);
  if (!doc) return 0;
  for (const auto& w : tarn_proto::kelp::from_kelp_export(*doc)) {
    check_layout(w.layout);
    const ImportWorkspace sent{w.title, w.folder, w.layout};
    const auto params = tarn_proto::to_value(sent);
    auto back = tarn_proto::from_value<ImportWorkspace>(params);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(tarn_proto::json::to_text(tarn_proto::to_value(*back)) == tarn_proto::json::to_text(params));
  }
  if (auto w = tarn_proto::from_value<ImportWorkspace>(*doc)) {
    const auto params = tarn_proto::to_value(*w);
    auto again = tarn_proto::from_value<ImportWorkspace>(params);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(tarn_proto::json::to_text(tarn_proto::to_value(*again)) == tarn_proto::json::to_text(params));
  } else {
    FUZZ_CHECK(!w.error().full().empty());
  }
  return 0;
}
