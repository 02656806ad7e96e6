// ondavel-connect: the client side of the service port. Usage errors exit with 2, failures with 1.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "connect/options.hpp"
#include "connect/report.hpp"
#include "connect/stdio_mode.hpp"
#include "connect/forwards.hpp"
#include "version.hpp"

namespace {

using namespace ondavel::connect;

asio::awaitable<int> run(const Options& options) {
  if (options.mode == Mode::Forwards) return RunForwards(options);
  return RunStdio(options);
}

// Each forwarded connection holds two descriptors; the usual soft limit of a shell would cap a
// SOCKS server for a browser far below what the process can hold.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = ParseArgs(args);
  if (!options) {
    Complain(options.error().text + "; see ondavel-connect --help");
    return 2;
  }
  if (options->mode == Mode::Help) {
    std::fwrite(HelpText().data(), 1, HelpText().size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options->mode == Mode::Version) {
    std::printf("ondavel-connect %.*s\n", static_cast<int>(ondavel::kVersion.size()), ondavel::kVersion.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // A reader that went away shows up as a write error, reported like any other.
  std::signal(SIGPIPE, SIG_IGN);
  if (options->mode == Mode::Forwards) raiseOpenFileLimit();

  asio::io_context io(1);
  int status = 1;
  asio::co_spawn(io, run(*options), [&](std::exception_ptr failure, int result) {
    status = failure ? 1 : result;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        Complain(std::string("internal failure: ") + e.what());
      }
    }
    io.stop();  // connections still being forwarded end with the process
  });
  io.run();
  return status;
}
