// Start-up: parse, find the control socket, hand the command to its handler,
// and turn the outcome into the exit status.

#include "tarn/app.hpp"

#include <csignal>
#include <cstdio>

#include "tarn/client/client.hpp"
#include "tarn/commands/commands.hpp"
#include "tarn/server/server.hpp"
#include "tarn_core/daemon/config.hpp"
#include "tarn_proto/overload.hpp"

namespace tarn {

namespace {

using tarn_proto::Overload;

}  // namespace

// Error messages carry text from the daemon and from the command line: one
// line, with nothing in it that the terminal would act on.
std::string error_line(const tarn_proto::Error& error) { return "tarn: " + commands::visible(error.full()) + "\n"; }

tarn_proto::Result<void> run(cli::Cli cli) {
  if (auto* s = std::get_if<cli::cmd::Server>(&cli.cmd)) {
    // The daemon writes to sockets and pipes whose peers may leave at any time.
    std::signal(SIGPIPE, SIG_IGN);
    tarn_core::daemon::init_logging();
    return server::start(s->args, cli.socket, server::services());
  }
  const std::string socket = cli.socket ? *cli.socket : default_socket();
  if (auto* i = std::get_if<cli::cmd::ImportKelp>(&cli.cmd)) {
    return import::run(import::Opts{std::move(i->only), std::move(i->from), i->move_, i->force, i->dry_run}, socket,
                       cli.json);
  }
  if (auto* h = std::get_if<cli::cmd::Hooks>(&cli.cmd)) return hooks(std::move(h->hooks), socket);
  if (auto* p = std::get_if<cli::cmd::WsProbe>(&cli.cmd)) return ws_probe(std::move(*p));
  return commands::run(socket, std::move(cli.cmd), cli.json);
}

int main(int argc, char** argv) {
  // A client writing into a closed pipe ends quietly, whatever the parent
  // set up for the signal.
  std::signal(SIGPIPE, SIG_DFL);
  cli::Cli cli = parse_cli(argc, argv);
  auto outcome = run(std::move(cli));
  if (!outcome) {
    const std::string line = error_line(outcome.error());
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace tarn
