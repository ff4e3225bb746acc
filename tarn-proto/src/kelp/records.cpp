#include "tarn_proto/kelp/records.hpp"

#include <string_view>

namespace tarn_proto::kelp {
namespace {

bool bare_word_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_=./:@%+,").find(c) != std::string_view::npos;
}

// A word the shell reads back as itself: bare when nothing in it is special
// to the shell, so the usual command lines stay readable; quoted otherwise.
void append_word(std::string& out, std::string_view word) {
  bool bare = !word.empty();
  for (char c : word) bare = bare && bare_word_char(c);
  if (bare) {
    out += word;
    return;
  }
  out.push_back('\'');
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
}

}  // namespace

std::string ImportAgent::resume_command() const {
  std::string out = "claude --resume ";
  // The export reader and "agent.session" admit only letters, digits and "-",
  // which stay bare; an id from anywhere else must still not reach the shell
  // as syntax.
  append_word(out, id);
  for (const auto& arg : args) {
    out.push_back(' ');
    append_word(out, arg);
  }
  return out;
}

std::vector<const ImportTab*> ImportLayout::tabs() const {
  // Iterative, so no layout is too deep to walk.
  std::vector<const ImportTab*> out;
  std::vector<const ImportLayout*> todo{this};
  while (!todo.empty()) {
    const ImportLayout* node = todo.back();
    todo.pop_back();
    if (const auto* split = std::get_if<Split>(node)) {
      todo.push_back(&*split->second);  // taken after everything under first
      todo.push_back(&*split->first);
    } else {
      for (const auto& tab : std::get<Pane>(*node).tabs) out.push_back(&tab);
    }
  }
  return out;
}

}  // namespace tarn_proto::kelp
