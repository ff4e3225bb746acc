// The terminal family: typing, keys, pastes, reading the screen, waiting.

#include "commands/family.hpp"

namespace tarn::commands {

namespace {

using namespace cli::cmd;
using cli::grammar::Def;
using cli::grammar::kKelp;
using tarn_proto::fail;

Result<Translation> send_text(Send& c) {
  // The end-of-flags marker only ever separates options from text.
  std::erase(c.text, std::string(cli::kEndOfFlags));
  std::string text = join(c.text);
  if (text.empty() && !c.enter) return tarn_proto::fail("send requires text");
  if (!c.paste) text = unescape_send(text);
  if (c.enter) text += '\n';
  return tr("term.send", with(target(c.target), Json{{"text", text}}), ok_box);
}

Result<void> paste(Paste& c, bool json, const Io& io) {
  const Flag flags[] = {{"--submit", &c.submit}, {"--force", &c.force}};
  take_flags(c.text, c.target, flags);
  std::string text;
  if (c.text.empty() || (c.text.size() == 1 && c.text[0] == "-")) {
    auto in = io.read_stdin();
    if (!in) return fail(std::move(in.error()));
    text = std::move(*in);
  } else {
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      if (i > 0) text += ' ';
      text += c.text[i];
    }
  }
  if (text.empty()) return fail("paste: nothing to paste");
  auto sent = io.call("term.send", with(target(c.target), Json{{"text", text}}));
  if (!sent) return fail(std::move(sent.error()));
  if (c.submit) {
    Json surface = (sent->is_object() && sent->contains("surface") && (*sent)["surface"].is_string())
                       ? (*sent)["surface"]
                       : (c.target.surface ? Json(*c.target.surface) : Json());
    Json params{{"surface", std::move(surface)},
                {"workspace", c.target.workspace ? Json(*c.target.workspace) : Json()},
                {"key", "enter"}};
    auto key = io.call("term.send_key", std::move(params));
    if (!key) return fail(std::move(key.error()));
  }
  return print_result(io, *sent, json);
}

}  // namespace

namespace {

using T = Rows<cli::Cmd>;

constexpr Row<cli::Cmd> kTerminals[] = {
    T::add(Def<Send>("send", "Type text into a terminal. \\n and \\r press Enter, \\t presses Tab")
               .pos<&Send::text>("TEXT", {.hyphen = true})
               .target<&Send::target>()
               .opt<&Send::enter>("--enter", {.help = "Press Enter after the text"})
               .opt<&Send::paste>("--paste", {.help = "Send the text as is, like `paste`"})
               .opt<&Send::force>("--force", {.help = kKelp}),
           fn<send_text>,
           [](Send& c, bool json, const Io& io) -> Result<void> {
             const Flag flags[] = {{"--enter", &c.enter}, {"--paste", &c.paste}, {"--force", &c.force}};
             take_flags(c.text, c.target, flags);
             return request(send_text(c), json, io);
           }),
    T::add(Def<SendKey>("send-key", "Press a key: enter, tab, escape, up, ctrl+c, ...")
               .pos<&SendKey::key>("KEY", {.required = true})
               .target<&SendKey::target>()
               .opt<&SendKey::force>("--force", {.help = kKelp}),
           [](SendKey& c) -> Result<Translation> {
             return tr("term.send_key", with(target(c.target), Json{{"key", c.key}}), ok_box);
           }),
    T::add_run(Def<Paste>("paste", "Send text as is (no escapes); with no text, or `-`, read stdin")
                   .pos<&Paste::text>("TEXT", {.hyphen = true})
                   .target<&Paste::target>()
                   .opt<&Paste::submit>("--submit", {.help = "Press Enter after the paste"})
                   .opt<&Paste::force>("--force", {.help = kKelp}),
               fn<paste>),
    T::add(
        Def<ReadScreen>("read-screen", "Print a terminal's screen as plain text")
            .target<&ReadScreen::target>()
            .opt<&ReadScreen::scrollback>("--scrollback", {.help = "Include scrollback, not just the visible screen"})
            .opt<&ReadScreen::lines>("--lines", {.help = "Only the last N lines (implies --scrollback)"}),
        [](ReadScreen& c) -> Result<Translation> {
          return tr("term.read_screen",
                    with(target(c.target), Json{{"scrollback", c.scrollback || c.lines}, {"lines", opt(c.lines)}}),
                    text_box);
        }),
    T::add(
        Def<CapturePane>("capture-pane", "tmux-style read-screen: capture-pane [-p] [-S start] [-E end] [-J] [-e]")
            .target<&CapturePane::target>()
            .opt<&CapturePane::tmux_target>("-t", {.value = "SURFACE", .help = "The target surface, as tmux's -t"})
            .opt<&CapturePane::print>("-p", {.help = "Print to stdout (always on; accepted for tmux compatibility)"})
            .opt<&CapturePane::start>(
                "-S", {.value = "START",
                       .help = "First line: 0 is the top of the screen, negative reaches into history, - is the start "
                               "of history",
                       .hyphen = true})
            .opt<&CapturePane::end>(
                "-E", {.value = "END", .help = "Last line, as -S; - is the end of the screen", .hyphen = true})
            .opt<&CapturePane::join>("-J", {.help = "Join wrapped lines"})
            .opt<&CapturePane::escape>("-e", {.help = "Keep colour escapes"})
            .opt<&CapturePane::scrollback>("--scrollback", {.help = "Include scrollback (as read-screen)"})
            .opt<&CapturePane::lines>("--lines", {.help = "Only the last N lines (implies --scrollback)"}),
        [](CapturePane& c) -> Result<Translation> {
          Json t = target(c.target);
          t["surface"] = opt(first_of(c.target.surface, c.tmux_target));
          return tr("term.read_screen",
                    compact(with(std::move(t), Json{{"scrollback", c.scrollback || c.lines},
                                                    {"lines", opt(c.lines)},
                                                    {"start", opt(c.start)},
                                                    {"end", opt(c.end)},
                                                    {"join", c.join ? Json(true) : Json()},
                                                    {"escape", c.escape ? Json(true) : Json()}})),
                    text_box);
        }),
    T::row(
        Def<WaitFor>("wait-for", "Wait for text on a terminal's screen (--text), or for a named signal")
            .long_about("Wait for text on a terminal's screen (--text), or for a named signal.\n\n"
                        "`wait-for --text PATTERN` polls the target terminal's screen until PATTERN appears. "
                        "`wait-for NAME` blocks until `wait-for -S NAME` is run; a signal sent first is kept "
                        "until a waiter takes it.")
            .pos<&WaitFor::name>("NAME", {.help = "The signal name (not with --text)"})
            .opt<&WaitFor::signal>("--signal", {.help = "Send the signal instead of waiting for it", .short_name = 'S'})
            .opt<&WaitFor::text>("--text",
                                 {.value = "PATTERN", .help = "Wait until this text is on the target's screen"})
            .opt<&WaitFor::scrollback>("--scrollback", {.help = "Search the scrollback too (with --text)"})
            .target<&WaitFor::target>()
            .opt<&WaitFor::timeout>("--timeout", {.help = "Seconds to wait before failing"})
            .done(cli::grammar::as_cmd)),
    T::add(Def<ClearHistory>("clear-history", "Clear a terminal's scrollback")
               .target<&ClearHistory::target>()
               .opt<&ClearHistory::tmux_target>("-t", {.value = "SURFACE", .help = "The target surface, as tmux's -t"}),
           [](ClearHistory& c) -> Result<Translation> {
             Json t = target(c.target);
             t["surface"] = opt(first_of(c.target.surface, c.tmux_target));
             return tr("term.clear_history", std::move(t), refs({"surface"}));
           }),
};

}  // namespace

void add_terminals(Registry& r) { add_rows<kTerminals>(r); }

}  // namespace tarn::commands
