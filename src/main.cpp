// The service entry: the command line, the signal mask, then the service itself (app/).
#include <csignal>
#include <cstdio>
#include <string_view>

#include "app/run.hpp"
#include "tasks/signal_queue.hpp"
#include "version.hpp"

int main(int argc, char** argv) {
  using namespace ondavel;
  // Settings come from the environment only; the one argument is --version.
  if (argc > 1) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
      std::printf("ondavel %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::fputs("usage: ondavel [--version] (no other arguments; settings come from the environment: VM_ADDR, DEBUG and ONDAVEL_..., see ondavel(8))\n", stderr);
    return 2;
  }
  // A log reader that goes away (`ondavel | head`, a log pipe that exits) must not end the service:
  // writes to it then fail with EPIPE, and failed log writes are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the block (see SignalQueue).
  tasks::HoldSignals({SIGTERM, SIGINT, SIGUSR1});
  return app::Run();
}
